// Message output hooks, the console key reader and the two confirmation
// idioms.
#pragma once

#include <cstdio>

using OutputHook = void (*)();  // any slot's function, stored untyped
typedef int (*StreamPrintFn)(FILE*, const char*, ...) __attribute__((format(printf, 2, 3)));
typedef int (*StringPrintFn)(char*, const char*, ...) __attribute__((format(printf, 2, 3)));
typedef int (*ConsolePrintFn)(const char*, ...) __attribute__((format(printf, 1, 2)));

int set_output_hook(int slot, OutputHook function);
OutputHook get_output_hook(int slot);

// Slot 3, the console print, typed; never null (a slot cleared with a null
// function prints nothing). Kept by set_output_hook.
extern ConsolePrintFn g_ConsolePrint;
inline ConsolePrintFn console_print_hook() { return g_ConsolePrint; }

// Every message of the program: one call of slot 3 per message, with the
// format and arguments as given (formats are checked by the compiler).
#define print(...) (g_ConsolePrint(__VA_ARGS__))

// Slot 3's function as main installs it: formats the message and hands it
// to the console, which keeps its last whole line for the run's report
// (base/run.h). On a terminal a progress line (a message that ends with
// "\r") is one line overwritten in place, cleared before a message that
// does not begin a line of its own; elsewhere the text goes out as it is.
int console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Standard output is a terminal (on DOS a character device); set at start.
extern bool g_ConsoleIsTerminal;
// Text that went to standard output past slot 3, for the report's line.
void console_note(const char* text);
// A progress line left on a terminal's screen is ended, at the end of the run.
void console_finish();

// The console key reader of the confirmations: one key, no echo. Until one
// is installed every read is the end of input.
using KeyReaderFn = int (*)();
void set_key_reader(KeyReaderFn reader);

// Plain confirmation: prints the prompt; MODE_ASSUME_YES goes on without a
// key, else "y"/"Y" goes on. Returns 1 to go on, 0 when cancelled (the
// caller prints its own cancellation message).
int confirm_plain(const char* prompt);

// Capital-Y confirmation before destructive erases: always reads a key;
// only "Y" goes on (1). Anything else prints the cancellation line and
// gives 0.
int confirm_capital_y();
