// The self-flash executable and the image streams through which every image
// and data file is opened, sought and told.
#pragma once

#include <cstdint>
#include <cstdio>

// Offset in the program's own file at which an appended image begins.
extern uint32_t self_flash_base;

// 0 when this run prepared the copy (main then ends), -1 otherwise. Takes
// "--sfx" off the arguments.
int check_self_flash(int* argc, char** argv);

// File offset of the program's marker in the file, or -1.
long find_self_flash_marker(FILE* file);

FILE* open_image_stream(const char* name, const char* mode);
int seek_image_stream(FILE* stream, long offset, int origin);
long tell_image_stream(FILE* stream);
