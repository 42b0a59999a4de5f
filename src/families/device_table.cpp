// The shipped device table: every supported adapter is of family 5.
#include "families/adapter_table.h"

const DeviceEntry g_DeviceTable[] = {
#include "families/shipped_devices.inc"
    {0, 0},
};
const int g_DeviceTableLength = sizeof g_DeviceTable / sizeof g_DeviceTable[0] - 1;
