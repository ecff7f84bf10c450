// Signals: handlers that only record what arrived, and the masks and dispositions around them.
#pragma once

#include <csignal>

// Installs the handlers, which only record what arrived: the break key (SIGINT), every
// other signal whose default ends the process but for the crash signals and those the
// program ignores itself (SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
// SIGPROF, SIGXCPU, SIGPWR, SIGIO and SIGSTKFLT where they exist), and SIGTSTP, each
// unless it was ignored at start; and SIGCONT and SIGWINCH. Waiting calls are interrupted,
// not restarted, so that the run can act at once.
void install_signal_handlers();

// Tells whether a signal that ends the run (the break key included) waits to be taken.
bool ending_requested();

// Tells whether any recorded signal waits to be taken.
bool signal_pending();

// Each of these takes one recorded signal: returns whether it had arrived (for the ending
// signals, its number, or 0) and forgets it.
int take_ending_signal();
bool take_break();
bool take_stop();
bool take_continue();
bool take_window_change();

// Stops the process for job control (SIGTSTP with its default action) and returns when it
// is continued. The kernel drops a stop of a group without a job-control shell: then it
// returns at once.
void stop_for_job_control();

// Blocks the handled signals, saving the mask in force in previous_mask, for a wait that
// unblocks them atomically (ppoll).
void block_caught_signals(sigset_t& previous_mask);

// Puts back the mask that block_caught_signals saved.
void restore_signal_mask(const sigset_t& previous_mask);

// Unblocks the handled signals, which a key wait may have left blocked.
void unblock_caught_signals();

// The break key is ignored from now on and one pressed since is dropped.
void ignore_break_key();

// The break key and the other ending signals are ignored from now on and any that arrived
// is dropped.
void ignore_ending_signals();

// Ignores SIGPIPE and SIGXFSZ, so that a write to a pipe without a reader or past the file
// size limit fails with an error the caller reports. Call once at start-up.
void ignore_write_signals();
