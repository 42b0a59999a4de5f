// The output hook table, the key reader and the two confirmation idioms.
#include "base/output.h"

#include "base/globals.h"
#include "base/run.h"

namespace {

int silent_stream_print(FILE*, const char*, ...) { return 0; }
int silent_string_print(char*, const char*, ...) { return 0; }
int silent_console_print(const char*, ...) { return 0; }

// Slot n lives at index n - 1. Each holds a function of its slot's calling
// form; until main installs the C library's, every slot prints nothing.
OutputHook s_Hooks[3] = {
    reinterpret_cast<OutputHook>(&silent_stream_print),
    reinterpret_cast<OutputHook>(&silent_string_print),
    reinterpret_cast<OutputHook>(&silent_console_print),
};

int end_of_input() { return -1; }
KeyReaderFn s_KeyReader = &end_of_input;

int read_key_flushed() {
    fflush(stdout);  // the prompt must be on screen before we wait for a key
    return s_KeyReader();
}

}  // namespace

ConsolePrintFn g_ConsolePrint = &silent_console_print;

int set_output_hook(int slot, OutputHook function) {
    if (slot < 1 || slot > 3) return -1;
    s_Hooks[slot - 1] = function;
    // A slot cleared with a null function prints nothing rather than crash.
    if (slot == 3)
        g_ConsolePrint = function != nullptr ? reinterpret_cast<ConsolePrintFn>(function) : &silent_console_print;
    return 0;
}

OutputHook get_output_hook(int slot) {
    if (slot < 1 || slot > 3) return nullptr;
    return s_Hooks[slot - 1];
}

void set_key_reader(KeyReaderFn reader) { s_KeyReader = reader != nullptr ? reader : &end_of_input; }

int confirm_plain(const char* prompt) {
    print("%s", prompt);
    int key = mode_is(MODE_ASSUME_YES) ? 'y' : read_key_flushed();
    if (key != 'y' && key != 'Y') return 0;
    run_working();
    return 1;
}

int confirm_capital_y() {
    print("Press Capital \"Y\" to start, other to skip..\n");
    if (read_key_flushed() == 'Y') return 1;
    print("Flash Cancelled!!  Make sure to press Capital \"Y\" to continue\n");
    return 0;
}
