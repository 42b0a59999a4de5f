// Busy waits on the interval timer's channel 0 count; they work with
// interrupts disabled and never reprogram the timer.
#pragma once

#include <cstdint>

void delay_1ms();
void delay_10us();
void delay_ms(uint16_t n);
// Waits ceil(n / 10) times 10 microseconds.
void delay_us(uint32_t n);
