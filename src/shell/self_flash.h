// The self-flash executable: a copy of the program that carries an image
// behind its own file.
#pragma once

#include <cstdint>
#include <cstdio>

// 0 when this run prepared the copy (main then ends), -1 otherwise. Takes
// "--sfx" off the arguments.
int check_self_flash(int* argc, char** argv);

// File offset of the program's marker in the file, or -1.
long find_self_flash_marker(FILE* file);
