// The output sink: the pending output, where it goes (standard output, standard error, or
// nowhere but the bell) and whether writing it failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Adds text, as it stands, to the output pending for standard output (or where the text
// goes instead), after the reset of a colour the screen left; drops it in a quiet run.
void print_text(std::string_view text);

// Writes one line to standard error, after everything pending on standard output.
void print_error_line(std::string_view text);

// Writes all pending output now, ending with the normal colour. Returns false once any
// write to standard output has failed.
bool console_flush();

// The reason (errno) of the first failed write to standard output, or 0 when none failed.
// Standard output closed at start counts as EBADF.
int standard_output_error();

// The descriptor the console writes to.
int console_output_descriptor();

// Sends everything meant for standard output to standard error from now on, as plain text
// with names shown as standard error needs, once standard output carries the converted
// data; on a terminal too, where no screen is drawn over the data. Call before anything is
// written.
void console_send_text_to_standard_error();

// For a quiet run: from now on nothing is written to standard output but the bell, on a
// terminal; text and screen control are dropped, and names are shown visibly, as the
// messages that are told on standard error need them. Call before anything is written.
void console_drop_text();

// The form of a file name for a message, as name_shown gives it: shown visibly where the
// text goes to a terminal, and in a quiet run; elsewhere as it stands.
std::string visible_name(std::string_view name);

// The same for a message on standard error, judged by where standard error goes.
std::string visible_error_name(std::string_view name);

// Points the sink at descriptor, a terminal or not, with nothing pending, no failure and
// nothing that the screen left on the terminal.
void open_output_sink(int descriptor, bool on_terminal);

// Records that the output failed for error_number, as a failed write would: for an output
// that can take nothing from the start.
void record_output_failure(int error_number);

// Tells whether the output goes to a terminal.
bool output_on_terminal();

// Tells whether the output takes plain text only, whatever it is: once text goes to
// standard error or is dropped, no screen may be drawn there.
bool output_takes_plain_text_only();

// Adds screen control (escape sequences, the bell, blanks) after what is pending. Unlike
// text, it is kept in a quiet run and leaves the colour as the screen set it.
void append_screen_control(std::string_view sequence);

// How many texts print_text has taken since the sink was opened: a text moves the cursor
// in ways that the screen does not follow.
std::uint64_t texts_printed();

// Notes that the screen has left a colour on the terminal: reset_sequence, which brings the
// normal colour back, is written before the next text and at the next flush.
void note_colour_shown(std::string_view reset_sequence);

// Tells whether a colour that the screen left is still shown.
bool colour_shown();

// Adds the reset of the colour that the screen left to the pending output; nothing when
// none is shown.
void give_back_colour();

// Notes whether the screen has left the cursor hidden, which a crash signal's handler then
// shows again.
void note_cursor_hidden_shown(bool hidden);

// Tells whether the screen has left the cursor hidden.
bool cursor_hidden_shown();
