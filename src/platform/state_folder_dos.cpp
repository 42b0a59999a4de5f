// Where KSFLASH.EXE keeps the files of a flash. It asks the program for its
// own path, so it stays in the program's code segment, beside the rest of
// own_file_dos.cpp in the library segment.
#include <cstring>

#include "base/image_stream.h"
#include "platform/own_file.h"

// The folder of KSFLASH.EXE itself (argv[0] is its full name): a boot
// stick keeps its journal whichever drive the current folder is on.
const char* state_folder(size_t* length) {
    const char* path = own_path();
    size_t n = strlen(path);
    while (n > 0 && path[n - 1] != '\\' && path[n - 1] != ':') --n;
    *length = n;
    return path;
}
