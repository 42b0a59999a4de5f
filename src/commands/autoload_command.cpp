#include "commands/autoload_command.h"

int autoload_command(int, char**) { return -1; }
