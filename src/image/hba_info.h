// The optional "hba_info.txt" beside the program: serial number, model and
// partition count, acknowledged on the console only.
#pragma once

#include <cstdint>

struct AdapterInfo;
struct FlashInfo;

constexpr uint32_t HBA_INFO_RECORD_SIZE = 516;
constexpr uint32_t HBA_INFO_TEXT_OFFSET = 1024;  // the text sits in g_ImageBuffer from here on

void read_hba_info(AdapterInfo* adapter, FlashInfo* flash, uint8_t* record);
