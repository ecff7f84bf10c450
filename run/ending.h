// How a run ends: the at-exit routine and its order, the safe point that acts on signals,
// and every way out the program takes on its own (a failed check, the break key, an ending
// signal, the clock's failure, memory that cannot be had).
#pragma once

#include <string_view>

// At start-up: sets memory aside for the message when memory runs out, registers the one
// routine that runs at every normal exit, and catches the crash signals of the signal table
// to put the terminal back before their default action. Until
// arm_exit_actions, the at-exit routine only gives the terminal back and reports a failed
// standard output.
void prepare_ending();

// From now on every normal exit runs exit_actions (T, the trailer, the cursor) first.
void arm_exit_actions();

// The safe point: acts on the signals recorded since the last call. An ending signal gives
// the terminal back and ends the process by that signal, without the exit actions (the
// input stays); the break key runs the break routine, which prints the break message and
// ends the process normally, so the exit actions run, and at the very end by SIGINT; a stop gives
// the terminal back, stops, and on return sets it up again and notes that the screen must be drawn
// again; a window change goes to follow_window_size.
void act_on_signals();

// A failed check: the message (told as tell_failure does) and the contact lines, the
// cursor back, status 1 through the normal exit.
[[noreturn]] void fail_check(std::string_view message, bool point_to_help = false);

// Tells a failure's message, one line or more: on standard output as it stands, followed
// with point_to_help by a line on standard error that points to --help; in a quiet run on
// standard error as one line that begins "kelvarin: ", the pointer joined to it.
void tell_failure(std::string_view message, bool point_to_help = false);

// The clock could not be read (its message is printed already): gives the terminal back,
// writes "Abnormal program termination" on standard error and ends with status 3 at once,
// without the exit actions.
[[noreturn]] void end_abnormally();

// The contact lines that follow every failure message.
void print_contact_lines();

// After the input was deleted the run has done its work for good: ending signals are
// ignored from now on, and a later failure to write standard output is still told on
// standard error but no longer fails the run, since the exit status must say what became
// of the files.
void settle_run();
