// The console's writes: waiting ones, the way out's through a terminal opened anew without
// waiting or polled, and the crash signals' reset prepared at start.
#include "console/output_writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "console/file_io.h"
#include "console/signals.h"
#include "console/terminal_settings.h"

namespace {

// On the way out a terminal that takes nothing (its output stopped) gets this long, once,
// before what is left is dropped.
constexpr int leaving_wait_ms = 100;
// Where the terminal could not be opened anew, a blocking write is made only after poll has
// said the terminal takes more, and no larger than a terminal then surely takes.
constexpr std::size_t polled_write_bytes = 256;
// Room for the reset a crash signal's handler writes: far more than any terminal's.
constexpr std::size_t reset_capacity_bytes = 128;

// How the console's writes leave. The terminals opened anew are opened at the first write
// that must not wait and kept open for the rest of the way out: they close only when the
// process ends.
struct leaving_record {
    bool leaving = false;                        // writes never wait from now on
    bool once_ending = false;                    // nor once an ending signal is recorded
    owned_descriptor nonblocking_descriptors[3]; // terminals on 1 and 2, opened anew
    bool open_failed[3] = {};                    // the terminal is not tried again
    bool terminal_blocked = false;               // a wait on the way out gave up
};

leaving_record leaving_output;

// What a crash signal's handler may read: prepared when the console opens, and flags that
// are safe to read in a handler.
struct crash_reset_record {
    char text[reset_capacity_bytes] = {};       // cursor shown, attributes off
    std::atomic<std::size_t> length{0};         // 0: nothing to write
    std::atomic<int> descriptor{STDOUT_FILENO}; // where the console writes
    std::atomic<bool> needed{false};            // the cursor is hidden or a colour is shown
};

crash_reset_record crash_reset;

// Tells whether the console's writes must not wait now.
bool leaving_without_waiting()
{
    return leaving_output.leaving || (leaving_output.once_ending && ending_requested());
}

// A descriptor of the same terminal as descriptor (1 or 2) whose writes do not wait: a new
// open of the device, so that the shell's own descriptor stays as it is. Only for a
// terminal: a file opened anew would be written from its start. -1 when there is none.
int nonblocking_descriptor(int descriptor)
{
    if (descriptor < 1 || descriptor > 2 || isatty(descriptor) != 1)
        return -1;
    owned_descriptor& copy = leaving_output.nonblocking_descriptors[descriptor];
    if (copy < 0 && !leaving_output.open_failed[descriptor]) {
        std::string path = "/proc/self/fd/" + std::to_string(descriptor);
        copy.reset(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        // No /proc, or the device is not ours to open.
        leaving_output.open_failed[descriptor] = copy < 0;
    }
    return copy;
}

// Waits once, briefly, for the terminal to take more. Returns false, and from then on at
// once, when it did not.
bool terminal_takes_more(int descriptor)
{
    pollfd waiting{descriptor, POLLOUT, 0};
    if (leaving_output.terminal_blocked || poll(&waiting, 1, leaving_wait_ms) <= 0) {
        leaving_output.terminal_blocked = true;
        return false;
    }
    return true;
}

// Between the parts of a waiting write that a signal cut short: the rest waits as well
// unless the way out has begun, since the next call would wait in full.
bool write_on_waiting(int, int error_number)
{
    return error_number == EINTR && !leaving_without_waiting();
}

// Between the parts of a write through the terminal opened anew: one that takes nothing
// gets its one short wait.
bool write_on_when_taken(int descriptor, int error_number)
{
    return error_number == EINTR || (error_number == EAGAIN && terminal_takes_more(descriptor));
}

// Between the polled parts of a write through a descriptor that may block: each part waits
// for the terminal to take more.
bool write_on_when_polled(int descriptor, int)
{
    return terminal_takes_more(descriptor);
}

} // namespace

void leave_without_waiting()
{
    leaving_output.leaving = true;
}

void leave_without_waiting_once_ending()
{
    leaving_output.once_ending = true;
}

bool write_text(int descriptor, std::string_view text)
{
    if (text.empty())
        return true;
    if (leaving_without_waiting())
        return write_without_waiting(descriptor, text);
    transfer_outcome outcome = write_all(descriptor, text.data(), text.size(), write_on_waiting);
    text.remove_prefix(outcome.bytes);
    if (outcome.error_number == EINTR)
        return write_without_waiting(descriptor, text); // the way out began between the parts
    if (outcome.error_number != 0) {
        errno = outcome.error_number;
        return false;
    }
    return true;
}

bool write_without_waiting(int descriptor, std::string_view text)
{
    if (text.empty())
        return true;
    int target = nonblocking_descriptor(descriptor);
    transfer_outcome outcome;
    if (target >= 0) {
        outcome = write_all(target, text.data(), text.size(), write_on_when_taken);
    } else {
        // The descriptor itself may block: each part is polled first.
        if (!terminal_takes_more(descriptor))
            return true;
        outcome = write_all(descriptor, text.data(), text.size(), write_on_when_polled,
                            polled_write_bytes);
    }
    // A write that ended for want of room dropped the rest, as it must on the way out.
    if (outcome.error_number == 0 || outcome.error_number == EINTR ||
        outcome.error_number == EAGAIN)
        return true;
    errno = outcome.error_number;
    return false;
}

void write_reset_past_stopped_output()
{
    std::size_t length = crash_reset.length;
    int descriptor = crash_reset.descriptor;
    if (!leaving_output.terminal_blocked || length == 0 || isatty(descriptor) != 1 ||
        in_background_of(descriptor) || !restart_stopped_output(descriptor))
        return;
    // A terminal that still takes nothing has a full buffer: the reset is dropped too.
    pollfd waiting{descriptor, POLLOUT, 0};
    if (poll(&waiting, 1, 0) <= 0)
        return;
    int target = nonblocking_descriptor(descriptor);
    (void)!write(target >= 0 ? target : descriptor, crash_reset.text, length); // or dropped
}

void prepare_crash_reset(int descriptor, const std::string& text)
{
    crash_reset.length = 0;
    if (text.size() <= sizeof crash_reset.text) {
        std::copy(text.begin(), text.end(), crash_reset.text);
        crash_reset.length = text.size();
    }
    crash_reset.descriptor = descriptor;
}

void note_crash_reset_needed(bool needed)
{
    crash_reset.needed = needed;
}

void write_reset_from_handler()
{
    std::size_t length = crash_reset.length;
    if (length == 0 || !crash_reset.needed)
        return;
    int descriptor = crash_reset.descriptor;
    pollfd waiting{descriptor, POLLOUT, 0};
    if (poll(&waiting, 1, 0) > 0)
        (void)!write(descriptor, crash_reset.text, length); // once, what the terminal takes now
}
