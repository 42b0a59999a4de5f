// The program's own file: where it lives and how to change its bytes while
// it runs. A running executable cannot be opened for writing here, and
// argv[0] may be a bare name found through the search path. Files that
// must survive a power cut as they were written, and what a name is before
// it is opened (file_kind, base/image_stream.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/image_stream.h"

// The path of the running program's file, for the run: the system's name
// for it, or argv0 where the system cannot name it (on DOS argv0 is the
// full path); empty when neither can be had.
const char* own_file_path(const char* argv0);

// Replaces count bytes at offset of the file at path with data. The updated
// copy is written beside the file, flushed to disk and renamed over it with
// the file's mode bits, so the change is all or nothing. The bytes must lie
// inside the file. Returns 0, or -1 with the file unchanged.
int replace_file_bytes(const char* path, uint32_t offset, const void* data, uint32_t count);

// Which file an open stream reads (a StreamIdentityFn). Returns 0, or -1
// when the stream's file cannot be told.
int stream_identity(FILE* stream, FileIdentity* identity);

// Puts what the stream holds on the disk, the file's folder entry included,
// so that a power cut after it leaves the file as written. 0, or -1.
int commit_file(FILE* stream, const char* path);

// Removes the file and puts the removal on the disk. 0, or -1.
int remove_committed(const char* path);

// A file written whole, as the run's report is: the text goes to a new
// file of its own beside the name (made where nothing is, never through a
// link) and replaces what the name held once it is complete, a link
// included. DOS has no links: there the name is written itself.
FILE* open_replacement(const char* name);
// Closes it and puts it in place. 0, or -1 with errno and the name as it was.
int close_replacement(FILE* file, const char* name);

// True when a word that begins with "/" is an absolute path ("/" between
// folders) rather than a switch; never on DOS, where "/" begins switches.
bool is_absolute_path(const char* word);
