// The laboratory device table of ksflash-lab: the shipped entries plus one
// or more identifiers of every other family, so that each family's code
// path can run end to end on the emulated PC.
#include "adapters/adapter.h"

const DeviceEntry g_DeviceTable[] = {
    {0x5D00, 5}, {0x5D01, 5}, {0x5D02, 5}, {0x5D03, 5}, {0x5D04, 5}, {0x5D05, 5},
    {0x5D06, 5}, {0x5D07, 5}, {0x5D08, 5}, {0x5D09, 5}, {0x5D0A, 5}, {0x5D0B, 5},
    {0x5D0C, 5}, {0x5D0D, 5}, {0x5D0E, 5}, {0x5D0F, 5}, {0x5D10, 5}, {0x5D11, 5},
    {0x5D12, 5}, {0x5D13, 5}, {0x5D14, 5}, {0x5D15, 5}, {0x5D16, 5}, {0x5D17, 5},
    {0x5D18, 5}, {0x5D19, 5}, {0x5D1A, 5}, {0x5D1B, 5}, {0x5D1C, 5}, {0x5D1D, 5},
    {0x5D1E, 5}, {0x5D1F, 5}, {0x5D20, 5}, {0x5D21, 5}, {0x5D22, 5}, {0x5D23, 5},
    {0x5D24, 5}, {0x5D25, 5}, {0x5D26, 5}, {0x5D27, 5}, {0x5D28, 5}, {0x5D29, 5},
    {0x1A01, 1}, {0x2A01, 2}, {0x3C21, 3}, {0x4A01, 4},
    {0x6A01, 6},  // identifier A: reports the controller's AHCI mode
    {0x6B01, 6}, {0x6C01, 6}, {0x6D01, 6},  // identifiers B, C and D
    {0, 0},
};
const int g_DeviceTableLength = 50;
