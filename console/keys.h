// The key wait: one key without echo, reporting signals and a lost screen to the caller.
#pragma once

// Returned by read_key when the screen was lost during the wait (a stop, a window change)
// and must be drawn again before waiting on.
constexpr int key_redraw = -2;

// Returned by read_key when a signal arrived during the wait: the caller acts on it and,
// if the run goes on, waits again.
constexpr int key_signal = -3;

// Waits for one key press without echo and returns its code (the first byte of a character
// or an escape sequence, whose other bytes are read with it). Returns -1 at once when
// standard input is not the terminal the console draws on, at its end, or on an error;
// key_signal when a recorded signal waits to be acted on, and key_redraw when the screen
// must be drawn again. In the background the wait goes on until the job is in the
// foreground.
int read_key();
