// What the C library of both runtimes keeps per file beyond the C
// interface, for the program's own files (platform/own_file_fat.cpp).
#pragma once

#include <stdint.h>

extern "C" {

// What names the file behind a stream: its volume (DOS: its drive letter)
// and a hash of its full name, case left out, so that two names of one file
// give one key. 0 when known, -1 for a stream that is not an open file.
int rt_stream_key(void* stream, uint32_t* volume, uint32_t* key);

// Writes what the stream holds and has the system put the file, its folder
// entry included, on the disk. 0, or -1.
int rt_stream_commit(void* stream);

}
