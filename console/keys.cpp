// The key wait: single keys in the foreground, with the caught signals unblocked only while
// it waits.
#include "console/keys.h"

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <unistd.h>

#include "console/file_io.h"
#include "console/output_sink.h"
#include "console/screen.h"
#include "console/signals.h"
#include "console/terminal_settings.h"

namespace {

constexpr unsigned char escape_key = 0x1B;
// The bytes of one character typed come in one write; a terminal across a network may
// split them, so the rest of one gets this long.
constexpr int character_rest_wait_ms = 50;
// How often a wait in the background looks whether the job has come to the foreground.
constexpr timespec background_recheck{0, 250'000'000};

bool input_ready(int timeout_ms)
{
    pollfd waiting{STDIN_FILENO, POLLIN, 0};
    return poll(&waiting, 1, timeout_ms) > 0;
}

// Reads the key that is ready: its code, or -1 at the end of the input or on an error.
int take_key()
{
    unsigned char key = 0;
    long count = read_some(STDIN_FILENO, &key, 1);
    if (count != 1)
        return -1;
    // A function or arrow key sends ESC and more bytes at once; they belong to the same
    // key press and must not answer the next wait.
    unsigned char rest[32];
    while (key == escape_key && input_ready(0) && read_some(STDIN_FILENO, rest, sizeof rest) > 0) {
    }
    // A character of more than one byte in UTF-8 (é, €) is one key too: its lead byte says
    // how many continuation bytes follow, and none of them may be left for the next wait
    // or the shell.
    int continuation_bytes = key >= 0xF0 && key <= 0xF7   ? 3
                             : key >= 0xE0 && key <= 0xEF ? 2
                             : key >= 0xC0 && key <= 0xDF ? 1
                                                          : 0;
    for (int left = continuation_bytes; left > 0; --left) {
        unsigned char next = 0;
        if (!input_ready(character_rest_wait_ms) || read_some(STDIN_FILENO, &next, 1) != 1 ||
            (next & 0xC0) != 0x80)
            break;
    }
    return key;
}

} // namespace

int read_key()
{
    (void)console_flush(); // the prompt must be visible; a failure is reported at exit
    // Keys come only from the terminal that shows the prompt: with the pages written to a
    // file or a pipe, or read from one, nobody could see that a key is wanted.
    if (!keys_come_from_terminal())
        return -1;
    start_single_keys();
    // Blocked but for the wait itself, so that a signal cannot slip in between the look at
    // the flags and the wait.
    sigset_t previous_mask;
    block_caught_signals(previous_mask);
    int key = -1;
    for (;;) {
        if (signal_pending()) {
            key = key_signal;
            break;
        }
        follow_foreground(); // pages written in the background are drawn again at fg
        if (screen_needs_redraw()) {
            key = key_redraw;
            break;
        }
        // In the background the keys typed are the shell's, and reading them would stop the
        // program: the wait looks again now and then until the job is in the foreground,
        // which a shell's fg does without a signal when the job was running.
        bool foreground = !input_in_background();
        if (foreground)
            catch_up_terminal_settings();
        pollfd waiting{STDIN_FILENO, POLLIN, 0};
        int ready = ppoll(&waiting, foreground ? 1 : 0, foreground ? nullptr : &background_recheck,
                          &previous_mask);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (!foreground || ready == 0)
            continue;
        key = take_key();
        break;
    }
    restore_signal_mask(previous_mask);
    end_single_keys();
    return key;
}
