// The program's own file under DOS: argv[0] is its full path, and a running
// program's file may be written in place.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dos/dos.h"
#include "platform/own_file.h"

const char* own_file_path(const char* argv0) { return argv0 != nullptr ? argv0 : ""; }

int replace_file_bytes(const char* path, uint32_t offset, const void* data, uint32_t count) {
    FILE* file = fopen(path, "r+b");
    if (file == nullptr) return -1;
    bool inside = fseek(file, 0, SEEK_END) == 0 && uint32_t(ftell(file)) >= offset + count && offset + count >= offset;
    bool written = inside && fseek(file, long(offset), SEEK_SET) == 0 && fwrite(data, 1, count, file) == count;
    return (fclose(file) == 0 && written) ? 0 : -1;
}

int stream_identity(FILE* stream, FileIdentity* identity) {
    uint32_t drive, key;
    if (dos_stream_key(stream, &drive, &key) != 0) return -1;
    identity->device = drive;
    identity->inode = key;
    return 0;
}

int commit_file(FILE* stream, const char*) { return dos_stream_commit(stream); }

// remove() has DOS write its folder entry out.
int remove_committed(const char* path) { return remove(path) == 0 ? 0 : -1; }

// A folder cannot be opened (access denied); a device opens but has no
// file behind it; a file of 2 GiB or more has no position at its end.
FileKind file_kind(const char* name) {
    FILE* file = fopen(name, "rb");
    if (file == nullptr) return errno == EACCES ? FILE_OTHER : FILE_ABSENT;
    uint32_t drive, key;
    const bool device = dos_stream_key(file, &drive, &key) != 0;
    const bool large = !device && fseek(file, 0, SEEK_END) != 0;
    fclose(file);
    return device ? FILE_OTHER : large ? FILE_TOO_LARGE : FILE_REGULAR;
}

// DOS has no links: the program's own names are plain files.
FileKind own_file_kind(const char* name) { return file_kind(name); }
FILE* create_own_file(const char* name, const char* mode) { return fopen(name, mode); }
FILE* rewrite_own_file(const char* name) { return fopen(name, "wb"); }
FILE* open_own_file(const char* name, bool append) { return fopen(name, append ? "ab" : "rb"); }

FILE* open_replacement(const char* name) { return fopen(name, "wb"); }

int close_replacement(FILE* file, const char*) { return fclose(file) == 0 ? 0 : -1; }

bool is_absolute_path(const char*) { return false; }

