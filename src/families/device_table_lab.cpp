// The laboratory device table of ksflash-lab: the shipped entries plus one
// or more identifiers of every other family, so that each family's code
// path can run end to end on the emulated PC.
#include "families/adapter_table.h"

const DeviceEntry g_DeviceTable[] = {
#include "families/shipped_devices.inc"
    {0x1A01, 1}, {0x2A01, 2}, {0x3C21, 3}, {0x4A01, 4},
    {0x6A01, 6},  // identifier A: reports the controller's AHCI mode
    {0x6B01, 6}, {0x6C01, 6}, {0x6D01, 6},  // identifiers B, C and D
    {0, 0},
};
const int g_DeviceTableLength = sizeof g_DeviceTable / sizeof g_DeviceTable[0] - 1;
