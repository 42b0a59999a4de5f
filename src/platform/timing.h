// Busy waits on the interval timer's channel 0 count; they work with
// interrupts disabled and never reprogram the timer.
#pragma once

#include <cstdint>

void delay_1ms();
void delay_10us();
void delay_ms(uint16_t n);
// Waits ceil(n / 10) times 10 microseconds.
void delay_us(uint32_t n);
// Waits n microseconds, and up to one reading of the timer (six port
// accesses) more; 0 waits not at all. For waits that steps of 10 us are
// too coarse for.
void delay_us_short(uint8_t n);

// Time since stopwatch_start, across any number of wraps of the 16-bit
// count, as long as it is looked at more often than the count wraps (every
// 27 ms).
struct Stopwatch {
    uint16_t last;
    uint32_t counts;
};
void stopwatch_start(Stopwatch* watch);
// Reads the timer; true once at least limit_ms have passed.
bool stopwatch_expired(Stopwatch* watch, uint32_t limit_ms);
// As stopwatch_expired, with the time of the last reading.
bool stopwatch_passed(const Stopwatch* watch, uint32_t limit_ms);
// Waits us microseconds on the watch's own count, so the pause is counted.
void stopwatch_pause_us(Stopwatch* watch, uint16_t us);
