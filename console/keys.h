// Keys and the terminal's settings: the key wait, echo, and giving the settings back.
#pragma once

// Returned by read_key when the screen was lost during the wait (a stop, a window change)
// and must be drawn again before waiting on.
constexpr int key_redraw = -2;

// Waits for one key press without echo and returns its code. Returns -1 at once when
// standard input is not a terminal and holds no byte yet, at its end, or on an error.
// Signals during the wait are acted on at once: the break key and the ending signals end
// the run, a stop gives the terminal back until the run goes on.
int read_key();

// Turns input echo off for the rest of the run, when standard input is the terminal and
// the program is in its foreground, so that keys typed do not land on the screen.
void quiet_keys();

// Gives the terminal the settings it had before the program changed them, if it did.
void restore_terminal_settings();

// After a stop: sets again what the run wants (echo off, or the key wait's single keys).
void reapply_terminal_settings();

// Sets what the run wants if it could not be set before because the program was in the
// background: a shell's fg brings a running job to the foreground without a signal.
void catch_up_terminal_settings();
