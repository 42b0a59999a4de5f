// The claimed register windows.
#include "platform/claimed.h"

namespace {

ClaimedWindow s_Windows[MAX_CLAIMED_WINDOWS];
int s_Count = 0;
const ClaimedWindow* s_Last = nullptr;  // a driver works in one window at a time

bool holds(const ClaimedWindow& w, uint32_t address, uint32_t width, bool io) {
    // In 64 bits, so that neither end wraps around 4 GiB.
    return w.io == io && address >= w.start && uint64_t(address) + width <= uint64_t(w.start) + w.size;
}

}  // namespace

bool claim_window(const ClaimedWindow& window) {
    if (s_Count == MAX_CLAIMED_WINDOWS || window.size == 0) return false;
    s_Windows[s_Count++] = window;
    return true;
}

const ClaimedWindow* claimed_window(uint32_t address, uint32_t width, bool io) {
    if (s_Last != nullptr && holds(*s_Last, address, width, io)) return s_Last;
    for (int i = 0; i < s_Count; ++i) {
        if (holds(s_Windows[i], address, width, io)) return s_Last = &s_Windows[i];
    }
    return nullptr;
}

void forget_claimed_windows() {
    s_Count = 0;
    s_Last = nullptr;
}
