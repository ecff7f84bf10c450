// The screen: the console's mode (screen control, a line, plain text), the cursor, the
// colour and the window, written as control into the output sink's pending output.
#pragma once

#include <cstddef>
#include <string_view>

#include "console/file_io.h"

// Cursor shapes for set_cursor_shape.
constexpr int cursor_hidden = 0;
constexpr int cursor_normal = 2;

// Makes sure descriptors 0-2 are open and decides the mode from standard output: screen
// control on a terminal whose entry (TERM) can clear and address the cursor and whose window
// holds the screen, plain text otherwise. Call once at start-up; the caller gives the screen
// back (suspend_screen) on every way out. Returns which of descriptors 0-2 were closed.
closed_standard_descriptors console_start();

// Points the console at a descriptor as console_start does for standard output, with the
// entry terminal_name, or with plain text when it is null. Lets a test read the exact bytes
// the services produce.
void console_open(int output_descriptor, const char* terminal_name);

// Tells whether screen control is in effect (terminal mode).
bool console_positioned();

// Blanks the screen and puts the cursor at (1, 1); nothing without screen control.
void clear_screen();

// Puts the cursor at (column, row), both 1-based; a position off the 80x25 screen is ignored.
void move_cursor(int column, int row);

// Chooses the PC colour (0-15) of later direct output; standard-output text stays uncoloured.
void set_text_colour(int colour);

// Writes text at the cursor in the chosen colour, bypassing standard-output text; nothing
// without screen control.
void console_print(std::string_view text);

// Hides (cursor_hidden) or shows (cursor_normal) the cursor.
void set_cursor_shape(int shape);

// Writes text at the cursor over a text that covered covered_columns cells: in terminal mode
// the cells it no longer covers are blanked and the cursor ends just after text.
void print_text_over(std::string_view text, std::size_t covered_columns);

// Rings the terminal's bell, as its entry (bel) sounds it or as BEL where the entry has
// none, whenever the output is a terminal, at any size and TERM.
void ring_bell();

// Before a stop or the end: writes what is pending, shows the cursor, brings back the
// normal colour and gives the terminal its own settings back, keeping what the program
// asked for so that resume_screen and reapply_terminal_settings can return to it.
void suspend_screen();

// After a stop: hides the cursor again if the program had hidden it, and notes that the
// screen must be drawn again.
void resume_screen();

// After a change of window size: a window too small for the screen ends screen control
// (text goes on as it stands) until it grows again; a window that holds the screen, grown
// back or changed within it, notes that the screen must be drawn again.
void follow_window_size();

// Tells whether the output is a terminal without screen control (an entry that cannot
// address the cursor, or a window too small): the progress display is one line there.
bool console_shows_line();

// Looks whether the program is in the background of the terminal it draws on (after bg,
// or started with &): there nothing is drawn, the cursor is not hidden, and the text goes
// out as plain text, as any background job's. Back in the foreground, the cursor is hidden
// again if the program had hidden it, and the screen is noted lost so that it is drawn
// again.
void follow_foreground();

// Tells whether the program was found in the background of its terminal when last looked.
bool console_in_background();

// Writes line as the progress line over one of old_columns written before it, from the
// start of the cursor's row. Where the window is now narrower than the old line, the
// terminal may have wrapped it onto more rows: the cursor goes up over them and they are
// cleared. The rest of the row is cleared with the terminal's capability, or with blanks,
// never past the window less one column, where it has none.
void rewrite_progress_line(std::string_view line, std::size_t old_columns);

// The window's width in columns; 80 when it is not known.
int console_window_columns();

// Tells, once, that the screen was lost (a stop, a window change) and must be drawn again.
bool screen_needs_redraw();
