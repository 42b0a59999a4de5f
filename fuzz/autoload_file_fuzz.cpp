// The autoload file of "-eset" (read, written, compared) and the autoload
// data at the start of the flash that "-eget" saves.
#include "commands/autoload_command.h"

#include "fake_adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_program();
    fuzz::Input in{data, size};
    bool get = in.byte() & 1;
    fuzz::install_fake_adapter(0x5D07, get ? in.data : nullptr, get ? in.size : 0);
    if (!get) fuzz::write_file("autoload.bin", in.data, in.size);

    static char program[] = "ksflash", command_set[] = "-eset", command_get[] = "-eget", word[] = "autoload",
                file[] = "autoload.bin", did[] = "-did", device[] = "5D07";
    char* argv[] = {program, get ? command_get : command_set, word, file, did, device, nullptr};
    fuzz::run([&] { autoload_get_set(6, argv, 0); });
    return 0;
}
