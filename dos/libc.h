// Declarations shared by the sources of KSFLASH.EXE's C library, and of
// KSFLASH.EFI's (uefi/). The program itself is compiled against the host's
// C headers, so every constant here takes the value those headers give it.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

constexpr int EOF_VALUE = -1;
constexpr int SEEK_FROM_START = 0, SEEK_FROM_CURRENT = 1, SEEK_FROM_END = 2;
constexpr int UNBUFFERED = 2;  // _IONBF

// errno values.
constexpr int E_NOENT = 2, E_IO = 5, E_BADF = 9, E_NOMEM = 12, E_ACCES = 13, E_EXIST = 17, E_INVAL = 22,
              E_MFILE = 24, E_NOSPC = 28, E_SPIPE = 29, E_RANGE = 34;

struct _IO_FILE;
using FILE = _IO_FILE;

extern "C" {
extern FILE* stdin;
extern FILE* stdout;
extern FILE* stderr;
int* __errno_location();
int fflush(FILE* stream);
int fclose(FILE* stream);
int fgetc(FILE* stream);
int ungetc(int c, FILE* stream);
int fputc(int c, FILE* stream);
int fputs(const char* text, FILE* stream);
int fprintf(FILE* stream, const char* format, ...);
size_t fwrite(const void* data, size_t size, size_t count, FILE* stream);
[[noreturn]] void exit(int status);
}

// The program's arguments (its path first) and their count; sets up the
// standard streams too. Once, at start-up.
int dos_arguments(char*** argv);
// Every open stream, flushed and closed; at the end of the program.
void close_all_streams();
// Sets up the three standard streams; at start-up.
void open_standard_streams();
// Maps a DOS error code to errno and gives -1 (KSFLASH.EXE).
int dos_failed(uint16_t code);
