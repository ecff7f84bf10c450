// The terminal's settings: what the run wants of them, set in the foreground, given back.
#include "console/terminal_settings.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

enum class settings_wish {
    as_found,    // the terminal's own settings
    quiet,       // echo off
    single_keys, // echo off, each key read as it is typed
};

struct terminal_settings_record {
    termios found{}; // the settings before the program changed them
    std::atomic<bool> changed{false}; // the terminal holds settings of the program's; atomic,
                                      // as a crash handler clears it; found is set while clear
    settings_wish wanted = settings_wish::as_found; // what the terminal should have now
    settings_wish run_wanted = settings_wish::as_found; // the same outside a key wait
    // The terminal the console draws on, or -1; atomic, as a crash handler reads it.
    std::atomic<int> descriptor{STDIN_FILENO};
    int keys_from_terminal = -1; // standard input is that terminal: -1 until first asked
};

terminal_settings_record settings;

// The process's group, which only the process itself could change once it runs, so it is
// asked once: the refreshes compare it with the terminal's foreground again and again.
pid_t own_group()
{
    static const pid_t group = getpgrp();
    return group;
}

// Changing the settings from the background would stop the program (SIGTTOU), and they
// belong to the job in the foreground then.
bool in_foreground()
{
    pid_t group = tcgetpgrp(settings.descriptor);
    // A terminal that is not the session's controlling one (ENOTTY, as under setsid) has no
    // foreground to wait for, and changing its settings stops nobody.
    if (group == -1)
        return errno == ENOTTY;
    return group == own_group();
}

void apply_wanted_settings()
{
    if (settings.wanted == settings_wish::as_found) {
        restore_terminal_settings();
        return;
    }
    int descriptor = settings.descriptor;
    if (descriptor < 0 || isatty(descriptor) != 1 || !in_foreground())
        return;
    // Taken afresh whenever the terminal has its own settings: they may have been changed
    // while the program was stopped.
    if (!settings.changed && tcgetattr(descriptor, &settings.found) != 0)
        return;
    termios wanted = settings.found;
    wanted.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // The break key typed again during the way out is ignored, but the terminal would still
    // throw away what waits to be shown (the tones, the trailer).
    wanted.c_lflag |= NOFLSH;
    if (settings.wanted == settings_wish::single_keys) {
        wanted.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        wanted.c_cc[VMIN] = 1;
        wanted.c_cc[VTIME] = 0;
    }
    if (tcsetattr(descriptor, TCSANOW, &wanted) == 0)
        settings.changed = true;
}

} // namespace

void use_terminal_for_settings(int descriptor)
{
    settings.descriptor = descriptor;
    settings.keys_from_terminal = -1;
}

bool keys_come_from_terminal()
{
    if (settings.keys_from_terminal == -1) {
        struct stat terminal {};
        struct stat input {};
        int descriptor = settings.descriptor;
        bool same = descriptor >= 0 && isatty(descriptor) == 1 && isatty(STDIN_FILENO) == 1 &&
                    fstat(descriptor, &terminal) == 0 && fstat(STDIN_FILENO, &input) == 0 &&
                    terminal.st_rdev == input.st_rdev;
        settings.keys_from_terminal = same ? 1 : 0;
    }
    return settings.keys_from_terminal == 1;
}

bool in_background_of(int descriptor)
{
    pid_t group = tcgetpgrp(descriptor);
    return group != -1 && group != own_group();
}

bool input_in_background()
{
    return settings.descriptor >= 0 && in_background_of(settings.descriptor);
}

bool terminal_echoes_keys()
{
    return echoes_keys(settings.descriptor);
}

bool echoes_keys(int descriptor)
{
    termios now{};
    if (descriptor < 0 || tcgetattr(descriptor, &now) != 0)
        return false;
    tcflag_t both = ECHO | ECHOCTL;
    return (now.c_lflag & both) == both && (now.c_lflag & ISIG) != 0;
}

void quiet_terminal_input()
{
    settings.run_wanted = settings_wish::quiet;
    settings.wanted = settings_wish::quiet;
    apply_wanted_settings();
}

void start_single_keys()
{
    settings.wanted = settings_wish::single_keys;
    apply_wanted_settings();
}

void end_single_keys()
{
    settings.wanted = settings.run_wanted;
    apply_wanted_settings();
}

bool restart_stopped_output(int descriptor)
{
    // tcflow's TCOON ends only a stop that tcflow made; Linux ends the stop key's when
    // XON/XOFF is turned off, so it is turned off and on again at once.
    termios now{};
    if (tcflow(descriptor, TCOON) != 0 || tcgetattr(descriptor, &now) != 0)
        return false;
    if ((now.c_iflag & IXON) == 0)
        return true;
    termios without_stop_key = now;
    without_stop_key.c_iflag &= ~static_cast<tcflag_t>(IXON);
    if (tcsetattr(descriptor, TCSANOW, &without_stop_key) != 0)
        return false;
    (void)tcsetattr(descriptor, TCSANOW, &now); // as it was; the output flows on
    return true;
}

void restore_terminal_settings()
{
    if (!settings.changed)
        return;
    // Given back even from the background: they are the program's own changes.
    sigset_t output_stop;
    sigset_t previous_mask;
    sigemptyset(&output_stop);
    sigaddset(&output_stop, SIGTTOU);
    (void)sigprocmask(SIG_BLOCK, &output_stop, &previous_mask); // cannot fail on a valid set
    (void)tcsetattr(settings.descriptor, TCSANOW, &settings.found); // best effort on the way out
    (void)sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    settings.changed = false;
}

void reapply_terminal_settings()
{
    // Stopped and sent on in the background (bg): the shell has set the terminal as it
    // wants it, and giving back the settings found before would stop the program.
    if (settings.changed && input_in_background())
        settings.changed = false;
    apply_wanted_settings();
}

void catch_up_terminal_settings()
{
    if (settings.wanted != settings_wish::as_found && !settings.changed)
        apply_wanted_settings();
}
