// How a run ends: the function that turns its outcome (run/run_outcome.h) into the process's
// end, the safe point that acts on signals, the crash signals' handler, the clock's abnormal
// end and memory that cannot be had.
#pragma once

#include <string>
#include <string_view>

#include "run/run_outcome.h"

// A failed check: its message and the contact lines, status 1; with point_to_help the
// message is followed by a line that points to --help.
run_outcome check_failed(std::string message, bool point_to_help = false);

// At start-up: sets memory aside for the message when memory runs out, catches the crash
// signals of the signal table to put the terminal back before their default action, and
// has the console's writes stop waiting once an ending signal arrives.
void prepare_ending();

// From now on end_run runs exit_actions (T, the trailer, the cursor) unless the outcome
// says otherwise.
void arm_exit_actions();

// The one way the process ends but for a crash, the clock's failure, a second lack of memory
// and a signal that comes before the handlers are installed (see ARCHITECTURE.md). In this
// order:
//  1. the reader thread stops, and a progress line shown is ended;
//  2. the failure is told (tell_failure): the message and the line that says the input was
//     kept, on standard output as they stand or, in a quiet run, as one line on standard
//     error that begins "kelvarin: " (the kept line alone goes to standard error when
//     standard output has failed); the pointer to --help; the contact lines; then the
//     cursor is shown;
//  3. the exit actions, when the outcome asks for them and they are armed, cut short by an
//     ending signal;
//  4. unless a signal ends the run, the arguments left unread are named on standard error;
//  5. the screen and the terminal are given back;
//  6. a failed standard output is told on standard error and fails the run (status 1),
//     unless the input is deleted already or a signal ends the run;
//  7. the end: by the outcome's signal; or by an ending signal that came after the last
//     safe point (K's last steps, the tones, the trailer), or by SIGINT for the break key
//     still heard there (after a failed check); else exit with the status.
[[noreturn]] void end_run(run_outcome outcome);

// The safe point: acts on the signals recorded since the last call. An ending signal ends
// the run by that signal, without the exit actions (the input stays); the break key ends it
// with the break message and the exit actions, then by SIGINT; a stop gives the terminal
// back, stops, and on return (or on a continue after a stop from elsewhere) sets it up
// again and notes that the screen must be drawn again; a window change goes to
// follow_window_size. Last, settings that the background kept from being set are set.
void act_on_signals();

// The clock could not be read (its message is printed already): gives the terminal back,
// writes "Abnormal program termination" on standard error and ends with status 3 at once,
// without the exit actions.
[[noreturn]] void end_abnormally();

// Marks the run as settled once the input is deleted: a later failure to write standard
// output is still told on standard error but does not fail the run. An ending signal still
// ends it by that signal, as it does any run whose outcome is settled.
void settle_run();
