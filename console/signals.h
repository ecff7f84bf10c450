// Signals: handlers that only record what arrived, installed from the caller's table, and the
// masks and dispositions around them.
#pragma once

#include <csignal>
#include <span>

// What the program does with a signal, as a row of the caller's table gives it.
enum class signal_action {
    end,       // recorded; the run ends by the same signal at its next safe point
    break_key, // recorded; the run's break routine, then the end by the signal
    stop,      // recorded; the run stops for job control at its next safe point
    resume,    // recorded; the run takes the terminal up again
    window,    // recorded; the run looks at the window's size again
    crash,     // a fault of the program's: the caller's handler, then the default action
    ignore,    // ignored: the call that raised it fails with an error the caller reports
};

// One row of the table: a signal and what is done with it.
struct signal_row {
    int number;           // the signal; real_time_range for SIGRTMIN to SIGRTMAX
    signal_action action; // what is done with it
    bool keep_ignored;    // one ignored at start stays ignored (nohup, a background job)
};

// Stands in a row for every real-time signal, SIGRTMIN to SIGRTMAX, which the C library
// knows only at run time.
constexpr int real_time_range = 0;

// Installs the handlers of the table's rows whose action is recorded (end, break_key, stop,
// resume, window), each unless it was ignored at start where the row keeps it so, and
// remembers the table for the masks below. Waiting calls are interrupted, not restarted,
// so that the run can act at once.
void install_signal_handlers(std::span<const signal_row> table);

// Installs handler for the table's crash rows whose action is still the default, reset to
// the default as it runs (SA_RESETHAND): one ignored at start, or a sanitizer's handler,
// stays.
void catch_crash_signals(std::span<const signal_row> table, void (*handler)(int));

// Ignores the table's ignore rows. Call once at start-up.
void ignore_signals(std::span<const signal_row> table);

// Tells whether a recorded signal whose action is end or break_key waits to be taken.
bool ending_requested();

// Tells whether any recorded signal waits to be taken.
bool signal_pending();

// Each of these takes one recorded signal: returns whether it had arrived (for the end
// action, its number, or 0) and forgets it.
int take_ending_signal();
bool take_break();
bool take_stop();
bool take_continue();
bool take_window_change();

// Stops the process for job control (SIGTSTP with its default action) and returns when it
// is continued. The kernel drops a stop of a group without a job-control shell: then it
// returns at once.
void stop_for_job_control();

// Blocks the recorded signals, saving the mask in force in previous_mask, for a wait that
// unblocks them atomically (ppoll).
void block_caught_signals(sigset_t& previous_mask);

// Puts back the mask that block_caught_signals saved.
void restore_signal_mask(const sigset_t& previous_mask);

// Unblocks the recorded signals, which a key wait may have left blocked.
void unblock_caught_signals();

// The break key is ignored from now on and one pressed since is dropped.
void ignore_break_key();
