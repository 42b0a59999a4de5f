// The program's own file under DOS: argv[0] is its full path; what a name
// is. The rest is own_file_fat.cpp's.
#include <cerrno>
#include <cstdio>

#include "dos/file_key.h"
#include "platform/own_file.h"

const char* own_file_path(const char* argv0) { return argv0 != nullptr ? argv0 : ""; }

// A folder cannot be opened (access denied); a device opens but has no
// file behind it; a file of 2 GiB or more has no position at its end.
FileKind file_kind(const char* name) {
    FILE* file = fopen(name, "rb");
    if (file == nullptr) return errno == EACCES ? FILE_OTHER : FILE_ABSENT;
    uint32_t drive, key;
    const bool device = rt_stream_key(file, &drive, &key) != 0;
    const bool large = !device && fseek(file, 0, SEEK_END) != 0;
    fclose(file);
    return device ? FILE_OTHER : large ? FILE_TOO_LARGE : FILE_REGULAR;
}
