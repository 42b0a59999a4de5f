// The flash command: the program's default command. It chooses the adapters,
// prepares each one and hands it to the full-image update or the
// single-file write.
#pragma once

#include <cstdint>

// The device identifier of "-forcedid"; 0 when none was given.
extern uint16_t g_ForcedDeviceId;

// The options of one run of the flash command.
struct FlashOptions {
    uint32_t offset;        // "-off": flash offset of the single-file write
    bool raw;               // "-raw": the file is written as raw flash bytes
    int chip_select;        // "-cs": picks the flash record on family 3
    bool protect;           // "-p": protect what is written
    int adapter_index;      // "-aid": -1 for every adapter
    int argc;               // the command's argument vector, for the lookups
    char** argv;            // of the modes ("-b", "-m")
};

// The options of the run in progress.
extern FlashOptions g_FlashOptions;

// A step of one adapter returns this to go on with the next adapter; 0, -1
// and 2 end the flash command with that result.
constexpr int FLASH_NEXT_ADAPTER = 1;
// The adapter failed (erase, write or verify); the next adapter is still
// handled, but the flash command ends with -1.
constexpr int FLASH_ADAPTER_FAILED = 3;
// The question was declined for this adapter; the next one is still
// handled, and the flash command ends with RESULT_DECLINED.
constexpr int FLASH_ADAPTER_DECLINED = 5;
// The adapter was skipped with a line that says why (no known flash there,
// an image made for other adapters); a run that skips every adapter it
// names has done nothing and fails.
constexpr int FLASH_ADAPTER_SKIPPED = 7;

// "Skip adapter ... which didn't contain known flash chip"; gives
// FLASH_ADAPTER_SKIPPED.
int skip_adapter(int index);

// Runs after the letter rule of the command line (parse_mode_letters), which
// names the image and sets the mode flags. 0: done (exit status 0); 2: an
// adapter in AHCI mode (the autoload step follows); RESULT_DECLINED: a
// question was declined; -1: failed ("Flash Failed").
int16_t flash_command(int argc, char** argv);
