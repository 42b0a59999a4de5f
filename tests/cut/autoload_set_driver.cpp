// Autoload set on its own: the start-up of the program up to discovery,
// then autoload_get_set with the command line as given. The power-cut
// matrix drives the set through this, from before the command line could
// reach it, and keeps it so that its numbers stay comparable.
#include <cstdio>

#include "families/discovery.h"
#include "base/globals.h"
#include "base/output.h"
#include "commands/autoload_command.h"
#include "platform/flat.h"

int main(int argc, char** argv) {
    set_output_hook(3, reinterpret_cast<OutputHook>(&printf));
    set_key_reader(&pc_read_key);
    enable_a20();
    enter_unreal_mode();
    discover_adapters();
    autoload_get_set(argc, argv, 0);
    exit_program(0);
}
