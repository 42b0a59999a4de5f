// Command lines: words split at NUL bytes, through the option finder, the
// check that every word is read, the letter rule, the "-o" size, the numeric option readers and the commands'
// own option handling.
#include <vector>

#include "base/options.h"
#include "commands/autoload_command.h"
#include "commands/backup.h"
#include "commands/erase.h"
#include "commands/flash_command.h"
#include "fuzz_support.h"
#include "shell/options.h"
#include "shell/startup.h"

namespace {

constexpr int kMaxWords = 40;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_program();
    // Each word gets its own allocation, so reading past one is seen.
    std::vector<std::vector<char>> words;
    words.push_back({'k', 's', 'f', 'l', 'a', 's', 'h', '\0'});
    std::vector<char> word;
    for (size_t i = 0; i < size && (int)words.size() < kMaxWords; ++i) {
        if (data[i] == '\0') {
            word.push_back('\0');
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(char(data[i]));
        }
    }
    if (!word.empty() && (int)words.size() < kMaxWords) {
        word.push_back('\0');
        words.push_back(word);
    }
    char* argv[kMaxWords + 1];
    int argc = 0;
    for (auto& w : words) argv[argc++] = w.data();
    argv[argc] = nullptr;

    fuzz::run([&] {
        int o = find_option(argc - 1, argv + 1, "-o");
        uint32_t size = 0;
        if (o >= 0 && argv[o + 2] != nullptr) parse_output_size(argv[o + 2], &size);
        for (int i = 1; i < argc; ++i) {
            parse_output_size(argv[i], &size);
            letters_to_mask(0, "sScCIi"[i % 6], argv[i]);
        }
        int index = 0;
        uint32_t device = 0;
        uint32_t offset = 0;
        read_decimal_option(argc, argv, "-aid", &index);
        refuse_unreadable(read_hex_option(argc, argv, "-did", &device), argc, argv, "-did");
        read_hex_option(argc, argv, "-off", &offset);
        read_hex_option(argc, argv, "-len", &offset);
        count_matching_adapters(device);
        take_option(&argc, argv, "-dbg");
        take_option(&argc, argv, "-nohw");
        take_option(&argc, argv, "-reset");
        unread_word(argc, argv);
        parse_mode_letters(argc, argv);
    });
    // With no adapter present every command reads its options and stops
    // before it touches a file or the flash.
    fuzz::run([&] { backup_command(argc, argv); });
    fuzz::run([&] { erase_command(argc, argv); });
    fuzz::run([&] { autoload_command(argc, argv); });
    fuzz::run([&] { flash_command(argc, argv); });
    return 0;
}
