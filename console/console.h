// Console services: the terminal screen, standard output and error, keys, tones and the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Cursor shapes for set_cursor_shape.
constexpr int cursor_hidden = 0;
constexpr int cursor_normal = 2;

// Makes sure descriptors 0-2 are open, decides terminal or redirected mode from standard
// output, and arranges for pending output to be written at normal exit. Call once at start-up.
void console_start();

// Points the console at a descriptor in the given mode, as console_start does for standard
// output. Lets a test read the exact bytes the services produce.
void console_open(int output_descriptor, bool terminal_mode);

// Blanks the screen and puts the cursor at (1, 1).
void clear_screen();

// Puts the cursor at (column, row), both 1-based; a position off the 80x25 screen is ignored.
void move_cursor(int column, int row);

// Chooses the PC colour (0-15) of later direct output; standard-output text stays uncoloured.
void set_text_colour(int colour);

// Writes text at the cursor in the chosen colour, bypassing standard-output text.
void console_print(std::string_view text);

// Hides (cursor_hidden) or shows (cursor_normal) the cursor.
void set_cursor_shape(int shape);

// Appends the UTF-8 form of one code page 437 character to text.
void append_glyph(std::string& text, unsigned char cp437_code);

// Writes text to standard output as it stands.
void print_text(std::string_view text);

// Writes one line to standard error, after everything pending on standard output.
void print_error_line(std::string_view text);

// Writes all pending output now. Returns false once any write to standard output has failed.
bool console_flush();

// Waits for one key press without echo and returns its code; returns -1 at once at the end
// of a non-terminal input or on an error. A break request during the wait ends the run.
int read_key();

// Sounds the speaker at frequency_hz where the system allows it, else rings the terminal bell.
void tone_on(std::uint16_t frequency_hz);

// Silences the speaker.
void tone_off();

// Returns once milliseconds have passed, after writing pending output.
void pause_ms(std::uint16_t milliseconds);

// Milliseconds since the process started on a monotonic clock, or -1 when it cannot be read.
std::int64_t clock_ms();

// Ends the process at once with status 3, after pending output and the line
// "Abnormal program termination" on standard error. No at-exit routine runs.
[[noreturn]] void abort_program();

// Installs the break-key (SIGINT) handler, unless the break key was ignored at start.
// The handler only records the request.
void install_break_handler();

// Tells whether the break key has been pressed since the handler was installed.
bool break_requested();

// The console-interrupt routine: ignores further breaks, prints the abort message, shows
// the cursor, restores the terminal settings and ends the process normally with status 1.
[[noreturn]] void end_on_break();

// Writes all of data to the descriptor, going on after partial writes and interrupted calls.
// Returns false with errno set when a write fails; a write that takes no byte counts as EIO.
// With stop_on_break, an interruption by the break key also returns false, with errno EINTR.
bool write_all(int descriptor, const void* data, std::size_t size, bool stop_on_break);

// Reads what is available, up to size bytes: the count, 0 at the end of the input, or -1
// with errno set on an error. Interrupted calls are retried unless the break key was pressed,
// which returns -1 with errno EINTR.
long read_some(int descriptor, void* buffer, std::size_t size);

// Ignores SIGPIPE and SIGXFSZ, so that a write to a pipe without a reader or past the file
// size limit fails with an error the caller reports. Call once at start-up.
void ignore_write_signals();
