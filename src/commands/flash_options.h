// What the flash command hands each of its ways of writing (the full-image
// update, the single-file write): the options of the run, and what a way
// of writing answers for one adapter.
#pragma once

#include <cstdint>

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
