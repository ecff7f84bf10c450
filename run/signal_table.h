// The signals the program handles and what each one does to a run: the one table that the
// console's installer walks. Adding a signal is adding its row.
#pragma once

#include <csignal>

#include "console/signals.h"

// Every signal whose default action ends the process is here but for SIGKILL, which no
// program can catch. An ending signal, a stop and the break key are acted on at the run's
// safe points (run/ending.cpp); a crash is the handler's own.
inline constexpr signal_row signal_table[] = {
    // The break key: the break routine, then the end by SIGINT.
    {SIGINT, signal_action::break_key, true},
    // The end by the same signal, without the exit actions, the input kept.
    {SIGTERM, signal_action::end, true},
    {SIGHUP, signal_action::end, true},
    {SIGQUIT, signal_action::end, true},
    {SIGUSR1, signal_action::end, true},
    {SIGUSR2, signal_action::end, true},
    {SIGALRM, signal_action::end, true},
    {SIGVTALRM, signal_action::end, true},
    {SIGPROF, signal_action::end, true},
    {SIGXCPU, signal_action::end, true},
    {SIGPWR, signal_action::end, true},
    {SIGIO, signal_action::end, true},
    {SIGSTKFLT, signal_action::end, true},
    {real_time_range, signal_action::end, true},
    // Job control and the window.
    {SIGTSTP, signal_action::stop, true},
    {SIGCONT, signal_action::resume, false},
    {SIGWINCH, signal_action::window, false},
    // Faults of the program's own, and those a sandbox or a debugger's trap raises in it:
    // the terminal is given back in the handler and the default action (a core dump) follows.
    {SIGSEGV, signal_action::crash, true},
    {SIGBUS, signal_action::crash, true},
    {SIGFPE, signal_action::crash, true},
    {SIGILL, signal_action::crash, true},
    {SIGABRT, signal_action::crash, true},
    {SIGTRAP, signal_action::crash, true},
    {SIGSYS, signal_action::crash, true},
    // A write to a pipe without a reader, or past the file size limit, fails with an error
    // the run reports instead (the run ends by SIGPIPE itself when it is -O -'s).
    {SIGPIPE, signal_action::ignore, false},
    {SIGXFSZ, signal_action::ignore, false},
};

// A quiet run without K or tones touches no terminal and deletes nothing: a signal's default
// end leaves what its safe point would, and only the break key has a line to tell.
inline constexpr signal_row quiet_signal_table[] = {
    {SIGINT, signal_action::break_key, true},
};
