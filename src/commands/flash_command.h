// The flash command: the program's default command. It chooses the adapters,
// prepares each one and hands it to the full-image update or the
// single-file write.
#pragma once

#include <cstdint>

#include "commands/flash_options.h"

// The device identifier of "-forcedid"; 0 when none was given.
extern uint16_t g_ForcedDeviceId;

// Runs after the letter rule of the command line (parse_mode_letters), which
// names the image and sets the mode flags. 0: done (exit status 0); 2: an
// adapter in AHCI mode (the autoload step follows); RESULT_DECLINED: a
// question was declined; -1: failed ("Flash Failed").
int16_t flash_command(int argc, char** argv);
