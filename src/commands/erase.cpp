#include "commands/erase.h"

int erase_command(int, char**) { return -1; }
