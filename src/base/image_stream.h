// The streams through which every image and data file is opened, sought and
// told. An armed self-flash copy carries its image behind its own program
// file: for that file alone, offsets are shifted by self_flash_base.
#pragma once

#include <cstdint>
#include <cstdio>

// Offset in the program's own file at which an appended image begins.
extern uint32_t self_flash_base;

// Which file an open stream reads: equal identities are the same file,
// whatever names led to it.
struct FileIdentity {
    uint64_t device;
    uint64_t inode;
};
// 0 and the identity, or -1 when the stream's file cannot be told.
using StreamIdentityFn = int (*)(FILE* stream, FileIdentity* identity);

// The program's own file: the base name the armed copy gives its image, the
// resolved path (empty when unknown) and how streams are told apart. The
// texts must outlive the run.
void set_own_file(const char* name, const char* path, StreamIdentityFn identity);
// The resolved path of the program's own file; empty when unknown.
const char* own_path();

// What a name is before it is opened. Only regular files are opened: a
// pipe or a device could wait for ever or never end, and a folder is no
// file. FILE_TOO_LARGE is a regular file of 2 GiB or more, whose length a
// DOS file position cannot hold. FILE_LINK is a symbolic link at the name,
// which only own_file_kind (platform/own_file.h) tells. Defined by the
// platform.
enum FileKind : int { FILE_ABSENT, FILE_REGULAR, FILE_TOO_LARGE, FILE_OTHER, FILE_LINK };
FileKind file_kind(const char* name);

// Ends the program with status 1 and "%s is not a regular file!!" (or, for
// reading, "%s is too large!!") when the name is there but cannot be used.
FILE* open_image_stream(const char* name, const char* mode);
int seek_image_stream(FILE* stream, long offset, int origin);
long tell_image_stream(FILE* stream);
