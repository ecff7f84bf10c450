// Tones and the clock: the speaker or the terminal's bell, pauses, milliseconds since start.
#pragma once

#include <cstdint>

// Sounds the speaker at frequency_hz where the system allows it, else rings the terminal bell.
void tone_on(std::uint16_t frequency_hz);

// Silences the speaker.
void tone_off();

// Waits milliseconds, after writing pending output. Returns 0 once they have passed, or
// the milliseconds still left when a signal interrupted the wait.
std::uint16_t pause_ms(std::uint16_t milliseconds);

// Milliseconds since the process started on a monotonic clock, or -1 when it cannot be read.
std::int64_t clock_ms();
