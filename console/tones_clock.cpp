// Tones and the clock: the PC speaker through the console's tone ioctl, a monotonic clock.
#include "console/tones_clock.h"

#include <cerrno>
#include <ctime>

#include <linux/kd.h>
#include <sys/ioctl.h>

#include "console/output_sink.h"
#include "console/screen.h"

namespace {

// The PC speaker's timer runs at this rate; the tone ioctl takes a divisor of it.
constexpr unsigned long speaker_clock_hz = 1193180;

bool speaker_on = false; // the tone ioctl sounds the speaker now

// Milliseconds on the monotonic clock, or -1 when it cannot be read.
std::int64_t read_monotonic_ms()
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return -1;
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Read before main runs, so that the elapsed time covers the whole process.
const std::int64_t process_start_ms = read_monotonic_ms();

} // namespace

void tone_on(std::uint16_t frequency_hz)
{
    if (frequency_hz != 0 &&
        ioctl(console_output_descriptor(), KIOCSOUND, speaker_clock_hz / frequency_hz) == 0) {
        speaker_on = true;
        return;
    }
    ring_bell();
}

void tone_off()
{
    if (speaker_on)
        (void)ioctl(console_output_descriptor(), KIOCSOUND, 0); // silence is all that is asked
    speaker_on = false;
}

std::uint16_t pause_ms(std::uint16_t milliseconds)
{
    (void)console_flush(); // a failure is reported at exit
    timespec remaining{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    if (nanosleep(&remaining, &remaining) == 0 || errno != EINTR)
        return 0;
    // Rounded up, so that a wait cut short never counts as over.
    long left_ms = remaining.tv_sec * 1000 + (remaining.tv_nsec + 999999) / 1000000;
    return static_cast<std::uint16_t>(left_ms > 0 ? left_ms : 1);
}

std::int64_t clock_ms()
{
    std::int64_t now = read_monotonic_ms();
    if (now < 0 || process_start_ms < 0)
        return -1;
    return now - process_start_ms;
}
