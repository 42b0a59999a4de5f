#include "commands/backup.h"

int backup_command(int, char**) { return -1; }
