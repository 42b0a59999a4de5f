#include "commands/full_image.h"

#include "shell/output.h"

int full_image_update(AdapterInfo*, FlashInfo*, int, const FlashOptions&) {
    print("Full image update is not available in this build\n");
    return -1;
}
