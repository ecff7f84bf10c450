// The terminal's settings (termios): echo off for the run, single keys for a key wait, and
// the settings the terminal had given back.
#pragma once

// Tells whether standard input is a terminal; asked once, since it stays the same
// descriptor for the whole run.
bool input_is_terminal();

// Tells whether the program is known to be in the background of its terminal (a terminal
// that is not the controlling one has no foreground to wait for).
bool input_in_background();

// Turns input echo off for the rest of the run, when standard input is the terminal and
// the program is in its foreground, so that keys typed do not land on the screen.
void quiet_terminal_input();

// For a key wait: echo off and each key read as it is typed, until end_single_keys.
void start_single_keys();

// After a key wait: back to what the run wanted before it (echo off, or the terminal's own).
void end_single_keys();

// Gives the terminal the settings it had before the program changed them, if it did.
void restore_terminal_settings();

// After a stop: sets again what the run wants (echo off, or the key wait's single keys).
void reapply_terminal_settings();

// Sets what the run wants if it could not be set before because the program was in the
// background: a shell's fg brings a running job to the foreground without a signal.
void catch_up_terminal_settings();
