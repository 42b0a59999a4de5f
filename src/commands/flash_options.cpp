// The options of the flash command's run, and the line of an adapter it
// skips.
#include "commands/flash_options.h"

#include "base/output.h"

FlashOptions g_FlashOptions;

int skip_adapter(int index) {
    print("Skip adapter %d which didn't contain known flash chip\n", index);
    return FLASH_ADAPTER_SKIPPED;
}
