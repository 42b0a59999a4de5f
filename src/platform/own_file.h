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

// The names the program chooses itself (the journal, the plan and the
// room probe of a flash, the "-o" device file, the read-out file) are its
// own: never followed through a link, created only where nothing is, and
// replaced by removing the old file first. Names a user gives (backup,
// image, raw and ROM files) follow links, as every tool's do. DOS has no
// links: there these are the plain calls.

// As file_kind, but a symbolic link at the name is FILE_LINK, whatever it
// leads to (or none).
FileKind own_file_kind(const char* name);
// Creates the file where nothing is at the name, a link included, and opens
// it with mode ("wb", "w+b"). Null when the name holds anything or the file
// cannot be made.
FILE* create_own_file(const char* name, const char* mode);
// Writes an own file of the name again from its start, in place, so that
// the name never goes without the file: null when it is a link, no regular
// file, or has another name too (a hard link to someone else's file).
FILE* rewrite_own_file(const char* name);
// Opens an own file for reading, or for appending to it (append): null
// when it is a link or no regular file, or to append to, one with a second
// name.
FILE* open_own_file(const char* name, bool append = false);

// The folder that keeps the files of a flash (journal, plan): one place
// per machine, whatever the current folder. Its first *length characters
// name it, with its separator at the end; none for the current folder.
// Defined by the backend.
const char* state_folder(size_t* length);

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
