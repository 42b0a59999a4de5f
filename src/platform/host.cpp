// The host's terminal and clock on Linux.
#include "platform/host.h"

#include <time.h>
#include <unistd.h>

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

uint32_t clock_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint32_t((uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000) % 86400000);
}
