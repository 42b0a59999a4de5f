// The register windows of the adapters that discovery claimed. A backend of
// real hardware serves a memory or port access only inside one of them, so
// an address the program computes past its adapter's BARs never reaches
// another device's registers.
#pragma once

#include <cstdint>

struct ClaimedWindow {
    uint32_t start;  // as the program addresses it
    uint32_t size;
    uint8_t io;      // 1: ports, 0: memory
    uint8_t bar;     // 0 to 5
    uint16_t owner;  // the backend's own number for the function
};

// Six BARs of each of the eight adapters.
constexpr int MAX_CLAIMED_WINDOWS = 48;

// false when the table is full or the window is empty.
bool claim_window(const ClaimedWindow& window);
// The window that holds all width bytes at address, or null.
const ClaimedWindow* claimed_window(uint32_t address, uint32_t width, bool io);
void forget_claimed_windows();
