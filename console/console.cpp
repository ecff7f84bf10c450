// Console services: screen control from the terminal's description, and the pending output.
#include "console/console.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <unistd.h>

#include "console/file_io.h"
#include "console/glyphs.h"
#include "console/names.h"
#include "console/output_writer.h"
#include "console/terminal.h"
#include "console/terminal_settings.h"

namespace {

constexpr int screen_columns = 80;
constexpr int screen_rows = 25;
constexpr int default_colour = -1; // the terminal's own foreground
// The PC's colour at start: light grey, the console's normal text.
constexpr int pc_normal_colour = 7;
constexpr std::size_t pending_capacity_bytes = 64 * 1024;
constexpr std::size_t pending_flush_bytes = 32 * 1024;
// Terminals of 8 colours show the bright half of the PC colours with bold.
constexpr int bright_colours_from = 8;
// The bell where the terminal's entry names none (TERM unset or unknown).
constexpr std::string_view plain_bell = "\a";

struct console_record {
    int output_descriptor = STDOUT_FILENO;
    bool on_terminal = false;   // the output is a terminal
    bool names_visible = false; // names are shown visibly: on a terminal, or on a line of their own
    bool positioned = false;    // screen control is in effect (terminal mode)
    bool text_dropped = false;  // nothing but the bell is written (a quiet run)
    terminal_description terminal;
    std::string pending; // screen control and text not yet written, in order

    // What the terminal shows, so that only changes are sent.
    int chosen_colour = pc_normal_colour; // colour for the next direct output
    int shown_colour = default_colour;    // foreground the terminal uses now
    bool shown_bold = false;              // bold is on for that colour
    int cursor_column = 0;                // where the cursor is known to be; 0 when unknown
    int cursor_row = 0;
    bool cursor_hidden_asked = false; // the program hid the cursor
    bool cursor_hidden_shown = false; // the terminal's cursor is hidden now
    bool screen_lost = false;         // a stop or a resize took the screen away

    bool output_failed = false; // a write to standard output failed
    int output_errno = 0;       // the reason of the first such failure
};

console_record console;

// Keeps the crash signals' handler in step with what the terminal shows.
void note_reset_needed()
{
    note_crash_reset_needed(console.cursor_hidden_shown || console.shown_colour != default_colour);
}

void write_pending()
{
    if (console.pending.empty())
        return;
    if (!console.output_failed && !write_text(console.output_descriptor, console.pending)) {
        console.output_failed = true;
        console.output_errno = errno;
    }
    console.pending.clear();
}

void forget_cursor()
{
    console.cursor_column = 0;
    console.cursor_row = 0;
}

// Brings the terminal back to the default foreground before uncoloured output.
void reset_colour()
{
    if (console.shown_colour == default_colour)
        return;
    const terminal_description& terminal = console.terminal;
    // Only the full reset turns bold off.
    if (console.shown_bold || terminal.normal_colour.empty())
        console.pending += terminal.normal_attributes;
    else
        console.pending += terminal.normal_colour;
    console.shown_colour = default_colour;
    console.shown_bold = false;
    note_reset_needed();
}

void show_chosen_colour()
{
    const terminal_description& terminal = console.terminal;
    if (console.shown_colour == console.chosen_colour || terminal.colours < 8)
        return;
    // PC colour numbers to the terminal's: the PC counts blue, green, red; the terminal red,
    // green, blue.
    constexpr int terminal_colours[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
    int colour = terminal_colours[console.chosen_colour & 15];
    bool bold = false;
    if (terminal.colours < 16 && colour >= bright_colours_from) {
        colour -= bright_colours_from;
        bold = !terminal.bold.empty();
    }
    if (console.shown_bold && !bold)
        reset_colour();
    console.pending += foreground_text(terminal, colour);
    if (bold && !console.shown_bold)
        console.pending += terminal.bold;
    console.shown_colour = console.chosen_colour;
    console.shown_bold = bold;
    note_reset_needed();
}

// Shows the cursor and the normal colour where screen control hid or changed them.
void give_back_cursor_and_colour()
{
    reset_colour();
    if (console.cursor_hidden_shown)
        console.pending += console.terminal.show_cursor;
    console.cursor_hidden_shown = false;
    note_reset_needed();
}

void open_console(int output_descriptor, bool on_terminal, const char* terminal_name)
{
    console = console_record{};
    console.output_descriptor = output_descriptor;
    console.on_terminal = on_terminal;
    console.names_visible = on_terminal;
    if (on_terminal)
        console.terminal = describe_terminal(terminal_name);
    if (colour_refused())
        console.terminal.colours = 0;
    console.positioned = console.terminal.positioned && window_holds_screen(output_descriptor);
    console.pending.reserve(pending_capacity_bytes);
    prepare_crash_reset(output_descriptor,
                        console.terminal.show_cursor + console.terminal.normal_attributes);
}

// No screen control from now on, not even after a resize: the description keeps only the
// bell.
void forget_screen_control()
{
    terminal_description bell_only;
    bell_only.bell_sound = console.terminal.bell_sound;
    console.terminal = bell_only;
    console.positioned = false;
}

} // namespace

void console_open(int output_descriptor, const char* terminal_name)
{
    open_console(output_descriptor, terminal_name != nullptr, terminal_name);
}

closed_standard_descriptors console_start()
{
    closed_standard_descriptors closed = open_closed_standard_descriptors();
    open_console(STDOUT_FILENO, isatty(STDOUT_FILENO) == 1, std::getenv("TERM"));
    if (closed.output) {
        // Nothing the program prints can reach anyone: the run fails as on a full device,
        // and what holds the descriptor's place takes nothing.
        console.output_failed = true;
        console.output_errno = EBADF;
    }
    return closed;
}

bool console_positioned()
{
    return console.positioned;
}

void clear_screen()
{
    if (!console.positioned)
        return;
    reset_colour();
    console.pending += console.terminal.clear;
    console.cursor_column = 1;
    console.cursor_row = 1;
    console.screen_lost = false;
}

void move_cursor(int column, int row)
{
    if (!console.positioned || column < 1 || column > screen_columns || row < 1 ||
        row > screen_rows)
        return;
    if (column == console.cursor_column && row == console.cursor_row)
        return;
    console.pending += cursor_address_text(console.terminal, column, row);
    console.cursor_column = column;
    console.cursor_row = row;
}

void set_text_colour(int colour)
{
    console.chosen_colour = colour & 15;
}

void console_print(std::string_view text)
{
    if (!console.positioned)
        return;
    show_chosen_colour();
    console.pending += text;
    if (console.cursor_column != 0) {
        console.cursor_column += static_cast<int>(text_columns(text));
        if (console.cursor_column > screen_columns)
            forget_cursor();
    }
}

void set_cursor_shape(int shape)
{
    console.cursor_hidden_asked = shape == cursor_hidden;
    if (!console.positioned)
        return;
    console.pending +=
        shape == cursor_hidden ? console.terminal.hide_cursor : console.terminal.show_cursor;
    console.cursor_hidden_shown = shape == cursor_hidden && !console.terminal.hide_cursor.empty();
    note_reset_needed();
}

void print_text(std::string_view text)
{
    if (console.text_dropped)
        return;
    reset_colour();
    console.pending += text;
    // Text moves the cursor in ways not followed here; the next move is written in full.
    forget_cursor();
    if (console.pending.size() >= pending_flush_bytes)
        write_pending();
}

void print_text_over(std::string_view text, std::size_t covered_columns)
{
    int column = console.cursor_column;
    int row = console.cursor_row;
    print_text(text);
    std::size_t columns = text_columns(text);
    if (!console.positioned || column == 0 || columns >= covered_columns)
        return;
    console.pending.append(covered_columns - columns, ' ');
    move_cursor(column + static_cast<int>(columns), row);
}

std::string visible_name(std::string_view name)
{
    return name_shown(name, console.names_visible);
}

std::string visible_error_name(std::string_view name)
{
    return name_shown(name, isatty(STDERR_FILENO) == 1);
}

void print_error_line(std::string_view text)
{
    (void)console_flush();                 // a failure is reported at exit
    (void)write_text(STDERR_FILENO, text); // nowhere else to tell
}

int standard_output_error()
{
    return console.output_failed ? console.output_errno : 0;
}

bool console_flush()
{
    reset_colour();
    write_pending();
    return !console.output_failed;
}

void ring_bell()
{
    if (!console.on_terminal)
        return;
    if (console.terminal.bell_sound.empty())
        console.pending += plain_bell;
    else
        console.pending += console.terminal.bell_sound;
}

int console_output_descriptor()
{
    return console.output_descriptor;
}

void console_send_text_to_standard_error()
{
    write_pending();
    console.output_descriptor = STDERR_FILENO;
    // Standard output carries only the data from now on: its failure is the data's.
    console.output_failed = false;
    console.output_errno = 0;
    prepare_crash_reset(STDERR_FILENO, "");
    console.on_terminal = isatty(STDERR_FILENO) == 1;
    console.names_visible = console.on_terminal;
    // Plain text it stays, whatever standard error is: the mode was decided from standard
    // output, and a screen there would be drawn over the data.
    forget_screen_control();
}

void console_drop_text()
{
    console.pending.clear();
    forget_screen_control();
    console.text_dropped = true;
    console.names_visible = true;
    // Nothing is written there from now on, so nothing can fail there: a standard output
    // closed at start is no failure of a quiet run.
    console.output_failed = false;
    console.output_errno = 0;
}

void suspend_screen()
{
    give_back_cursor_and_colour();
    write_pending();
    forget_cursor();
    restore_terminal_settings();
}

void resume_screen()
{
    if (!console.positioned)
        return;
    if (console.cursor_hidden_asked)
        set_cursor_shape(cursor_hidden);
    console.screen_lost = true;
    forget_cursor();
}

void follow_window_size()
{
    if (!console.on_terminal || !console.terminal.positioned)
        return;
    if (window_holds_screen(console.output_descriptor)) {
        // Grown back to the screen's size, or changed within it: drawn again as it stands.
        if (!console.positioned) {
            console.positioned = true;
            if (console.cursor_hidden_asked)
                set_cursor_shape(cursor_hidden);
        }
        forget_cursor();
        console.screen_lost = true;
        return;
    }
    if (!console.positioned)
        return;
    // Too small for the screen: the text goes out as it stands until it grows again.
    give_back_cursor_and_colour();
    console.positioned = false;
    forget_cursor();
    write_pending();
}

bool console_shows_line()
{
    return console.on_terminal && !console.positioned;
}

int console_window_columns()
{
    return window_columns(console.output_descriptor);
}

bool screen_needs_redraw()
{
    bool lost = console.positioned && console.screen_lost;
    console.screen_lost = false;
    return lost;
}
