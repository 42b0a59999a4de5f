// Placeholder until the self-flash executable lands: an ordinary program
// whose image streams are plain files.
#include "shell/self_flash.h"

uint32_t self_flash_base;

int check_self_flash(int*, char**) { return -1; }

FILE* open_image_stream(const char* name, const char* mode) { return fopen(name, mode); }
int seek_image_stream(FILE* stream, long offset, int origin) { return fseek(stream, offset, origin); }
long tell_image_stream(FILE* stream) { return ftell(stream); }
