// Signals: the break key, the signals that end or stop the run, and window changes.
#pragma once

#include <csignal>

// Installs the handlers, which only record what arrived: the break key (SIGINT), SIGTERM,
// SIGHUP, SIGQUIT and SIGTSTP unless each was ignored at start, and SIGCONT and SIGWINCH.
// Waiting calls are interrupted, not restarted, so that the run can act at once.
void install_signal_handlers();

// Tells whether the break key has been pressed since the handlers were installed.
bool break_requested();

// Tells whether a signal that ends the run waits to be acted on.
bool ending_requested();

// The safe point: acts on what arrived since the last call. The break key runs end_on_break.
// SIGTERM, SIGHUP and SIGQUIT show the cursor, give back the terminal's settings and end the
// process by the same signal, without the at-exit routines (the input stays). SIGTSTP gives
// the terminal back, stops, and on return sets it up again and notes that the screen must
// be drawn again (screen_needs_redraw); SIGCONT alone does the same return. A window change
// goes to check_window.
void act_on_signals();

// The console-interrupt routine: ignores further breaks, prints the abort message, shows
// the cursor and ends the process normally with status 1, so the at-exit routines run.
[[noreturn]] void end_on_break();

// At the very end of a normal exit: ends the process by SIGTERM, SIGHUP or SIGQUIT if one
// came after the last safe point, so that the caller still learns of it.
void end_on_late_signal();

// Blocks the handled signals, saving the mask in force in previous_mask, for a wait that
// unblocks them atomically (ppoll).
void block_caught_signals(sigset_t& previous_mask);

// Puts back the mask that block_caught_signals saved.
void restore_signal_mask(const sigset_t& previous_mask);

// After the pass's last safe point: the break key is ignored from now on and one pressed
// since is dropped, so that the summary and the trailer are written whole.
void ignore_break_key();

// After the last safe point of a run whose work is done for good: SIGINT, SIGTERM, SIGHUP
// and SIGQUIT are ignored from now on and any that arrived since the last safe point is
// dropped, so that the run ends as it stands.
void ignore_ending_signals();

// Ignores SIGPIPE and SIGXFSZ, so that a write to a pipe without a reader or past the file
// size limit fails with an error the caller reports. Call once at start-up.
void ignore_write_signals();
