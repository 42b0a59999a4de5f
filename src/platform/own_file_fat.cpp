// The program's own file and the files it keeps where both runtimes of
// their own run it, KSFLASH.EXE under DOS and KSFLASH.EFI in the UEFI shell:
// FAT has no links, a running program's file may be written in place, and
// the C library of dos/ and uefi/ names and commits a stream's file. Where
// the program is and what a name is are each system's (own_file_dos.cpp,
// own_file_uefi.cpp).
#include <cstdio>

#include "dos/file_key.h"
#include "platform/own_file.h"

int replace_file_bytes(const char* path, uint32_t offset, const void* data, uint32_t count) {
    FILE* file = fopen(path, "r+b");
    if (file == nullptr) return -1;
    bool inside = fseek(file, 0, SEEK_END) == 0 && uint32_t(ftell(file)) >= offset + count && offset + count >= offset;
    bool written = inside && fseek(file, long(offset), SEEK_SET) == 0 && fwrite(data, 1, count, file) == count;
    return (fclose(file) == 0 && written) ? 0 : -1;
}

int stream_identity(FILE* stream, FileIdentity* identity) {
    uint32_t volume, key;
    if (rt_stream_key(stream, &volume, &key) != 0) return -1;
    identity->device = volume;
    identity->inode = key;
    return 0;
}

// DOS's commit call, the FAT driver's Flush (data, then folder entry, then
// the disk's cache); the program closes the file after it.
int commit_file(FILE* stream, const char*) { return rt_stream_commit(stream); }

// remove() puts the folder entry's removal on the disk before it returns.
int remove_committed(const char* path) { return remove(path) == 0 ? 0 : -1; }

// No links: the program's own names are plain files, and the report's file
// is written under its name.
FileKind own_file_kind(const char* name) { return file_kind(name); }
FILE* create_own_file(const char* name, const char* mode) { return fopen(name, mode); }
FILE* rewrite_own_file(const char* name) { return fopen(name, "wb"); }
FILE* open_own_file(const char* name, bool append) { return fopen(name, append ? "ab" : "rb"); }

FILE* open_replacement(const char* name) { return fopen(name, "wb"); }

int close_replacement(FILE* file, const char*) { return fclose(file) == 0 ? 0 : -1; }

// "/" begins switches; paths use "\".
bool is_absolute_path(const char*) { return false; }
