// The console's writes: whole writes of its text, the writer that does not wait on the way
// out, and the reset that a crash signal's handler writes.
#pragma once

#include <string>
#include <string_view>

// Writes text to descriptor, going on after interruptions and partial writes; on the way
// out (below) through write_without_waiting instead. Returns false with errno set when a
// write fails.
bool write_text(int descriptor, std::string_view text);

// From now on every write of the console's goes through write_without_waiting.
void leave_without_waiting();

// From now on the console's writes also go through write_without_waiting once an ending
// signal is recorded (ending_requested), before the run has acted on it: the end must come
// even when the terminal's output is stopped.
void leave_without_waiting_once_ending();

// Writes text to descriptor (1 or 2) without waiting on a terminal that takes nothing:
// through a new open of the terminal whose writes do not wait, or where there is none with
// each write polled first. After one short wait what is left is dropped, and later calls
// drop theirs at once. Returns false with errno set on a failure other than that.
bool write_without_waiting(int descriptor, std::string_view text);

// After a way out whose writes a terminal did not take (its output stopped by Ctrl-S):
// starts the terminal's output again and writes the reset (the cursor shown, attributes
// off), so that the cursor shows. Only in the terminal's foreground; nothing when every
// write was taken.
void write_reset_past_stopped_output();

// Prepares what write_reset_from_handler writes, and where: the sequences that show the
// cursor and turn every attribute off. Empty text, or one too long for the room set aside,
// leaves nothing to write.
void prepare_crash_reset(int descriptor, const std::string& text);

// Notes whether the terminal shows something of the program's (a hidden cursor, a colour)
// that the reset would give back.
void note_crash_reset_needed(bool needed);

// For a crash signal's handler, and safe there: writes the prepared reset once, and only if
// the terminal takes it at once, when one is needed.
void write_reset_from_handler();
