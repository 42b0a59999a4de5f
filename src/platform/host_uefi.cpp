// The host's terminal and clock in the UEFI shell: its console is taken as
// no terminal, so KSFLASH.EFI prints what the other binaries print piped,
// and it keeps no clock of its own for the report's duration.
#include "platform/host.h"

bool stdout_is_terminal() { return false; }

uint32_t clock_ms() { return 0; }
