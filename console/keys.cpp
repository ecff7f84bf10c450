// Keys and the terminal's settings: a key wait that acts on signals, echo off, restoring.
#include "console/keys.h"

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "console/console.h"
#include "console/file_io.h"
#include "console/signals.h"

namespace {

constexpr unsigned char escape_key = 0x1B;

enum class settings_wish {
    as_found,    // the terminal's own settings
    quiet,       // echo off
    single_keys, // echo off, each key read as it is typed
};

struct keys_record {
    termios found{};                                // the settings before the program changed them
    bool changed = false;                           // the terminal holds settings of the program's
    settings_wish wanted = settings_wish::as_found; // what the terminal should have now
    settings_wish run_wanted = settings_wish::as_found; // the same outside a key wait
    int input_terminal = -1; // whether standard input is a terminal: -1 until first asked
};

keys_record keys;

// Asked once: the pass looks at every block whether the settings need catching up, and
// standard input stays the same descriptor for the whole run.
bool input_is_terminal()
{
    if (keys.input_terminal == -1)
        keys.input_terminal = isatty(STDIN_FILENO) == 1 ? 1 : 0;
    return keys.input_terminal == 1;
}

// Changing the settings from the background would stop the program (SIGTTOU), and they
// belong to the job in the foreground then.
bool in_foreground()
{
    pid_t group = tcgetpgrp(STDIN_FILENO);
    return group != -1 && group == getpgrp();
}

// Known to be in the background of its terminal (a terminal that is not the controlling
// one has no foreground to wait for).
bool in_background()
{
    pid_t group = tcgetpgrp(STDIN_FILENO);
    return group != -1 && group != getpgrp();
}

void apply_wanted_settings()
{
    if (keys.wanted == settings_wish::as_found) {
        restore_terminal_settings();
        return;
    }
    if (!input_is_terminal() || !in_foreground())
        return;
    // Taken afresh whenever the terminal has its own settings: they may have been changed
    // while the program was stopped.
    if (!keys.changed && tcgetattr(STDIN_FILENO, &keys.found) != 0)
        return;
    termios settings = keys.found;
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    if (keys.wanted == settings_wish::single_keys) {
        settings.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
    }
    if (tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0)
        keys.changed = true;
}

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
    return key;
}

} // namespace

int read_key()
{
    (void)console_flush(); // the prompt must be visible; a failure is reported at exit
    if (!input_is_terminal())
        return input_ready(0) ? take_key() : -1;
    keys.wanted = settings_wish::single_keys;
    apply_wanted_settings();
    // Blocked but for the wait itself, so that a signal cannot slip in between the look at
    // the flags and the wait.
    sigset_t previous_mask;
    block_caught_signals(previous_mask);
    int key = -1;
    for (;;) {
        act_on_signals();
        if (screen_needs_redraw()) {
            key = key_redraw;
            break;
        }
        // In the background the keys typed are the shell's, and reading them would stop the
        // program: the wait looks again now and then until the job is in the foreground,
        // which a shell's fg does without a signal when the job was running.
        bool foreground = !in_background();
        if (foreground)
            apply_wanted_settings();
        constexpr timespec background_recheck{0, 250'000'000};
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
    keys.wanted = keys.run_wanted;
    apply_wanted_settings();
    return key;
}

void quiet_keys()
{
    keys.run_wanted = settings_wish::quiet;
    keys.wanted = settings_wish::quiet;
    apply_wanted_settings();
}

void restore_terminal_settings()
{
    if (!keys.changed)
        return;
    // Given back even from the background: they are the program's own changes.
    sigset_t output_stop;
    sigset_t previous_mask;
    sigemptyset(&output_stop);
    sigaddset(&output_stop, SIGTTOU);
    (void)sigprocmask(SIG_BLOCK, &output_stop, &previous_mask); // cannot fail on a valid set
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &keys.found);        // best effort on the way out
    (void)sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    keys.changed = false;
}

void reapply_terminal_settings()
{
    apply_wanted_settings();
}

void catch_up_terminal_settings()
{
    if (keys.wanted != settings_wish::as_found && !keys.changed)
        apply_wanted_settings();
}
