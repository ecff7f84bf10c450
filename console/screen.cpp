// The screen: control sequences from the terminal's description, and what the terminal is
// known to show, so that only changes are sent.
#include "console/screen.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "console/glyphs.h"
#include "console/output_sink.h"
#include "console/output_writer.h"
#include "console/terminal.h"
#include "console/terminal_settings.h"

namespace {

constexpr int screen_columns = 80;
constexpr int screen_rows = 25;
constexpr int default_colour = -1; // the terminal's own foreground
// The PC's colour at start: light grey, the console's normal text.
constexpr int pc_normal_colour = 7;
// Terminals of 8 colours show the bright half of the PC colours with bold.
constexpr int bright_colours_from = 8;
// The bell where the terminal's entry names none (TERM unset or unknown).
constexpr std::string_view plain_bell = "\a";

struct screen_record {
    bool positioned = false;       // the entry and the window allow screen control
    terminal_description terminal; // the entry's sequences; empty when none was read

    // What the terminal shows, so that only changes are sent.
    int chosen_colour = pc_normal_colour; // colour for the next direct output
    int shown_colour = default_colour;    // foreground shown while the sink notes a colour
    bool shown_bold = false;              // bold is on for that colour
    int cursor_column = 0;                // where the cursor was placed; 0 when unknown
    int cursor_row = 0;                   // the row it was placed on
    std::uint64_t texts_at_cursor = 0; // the sink's count of texts when it was placed
    bool cursor_hidden_asked = false;  // the program hid the cursor
    bool screen_lost = false;          // a stop or a resize took the screen away
    bool in_background = false;        // the terminal's foreground is another job's
};

screen_record screen;

// Screen control is in effect only while the output takes more than plain text.
bool screen_control()
{
    return screen.positioned && !output_takes_plain_text_only() && !screen.in_background;
}

void place_cursor(int column, int row)
{
    screen.cursor_column = column;
    screen.cursor_row = row;
    screen.texts_at_cursor = texts_printed();
}

void forget_cursor()
{
    place_cursor(0, 0);
}

// The cursor's column, or 0 when it is not known: a text printed since it was placed moved
// it, and the next move is written in full.
int known_cursor_column()
{
    return screen.texts_at_cursor == texts_printed() ? screen.cursor_column : 0;
}

// The colour the terminal shows now; text and a flush bring back its own.
int colour_on_terminal()
{
    return colour_shown() ? screen.shown_colour : default_colour;
}

bool bold_on_terminal()
{
    return colour_shown() && screen.shown_bold;
}

void show_chosen_colour()
{
    const terminal_description& terminal = screen.terminal;
    if (colour_on_terminal() == screen.chosen_colour || terminal.colours < 8)
        return;
    // PC colour numbers to the terminal's: the PC counts blue, green, red; the terminal red,
    // green, blue.
    constexpr int terminal_colours[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
    int colour = terminal_colours[screen.chosen_colour & 15];
    bool bold = false;
    if (terminal.colours < 16 && colour >= bright_colours_from) {
        colour -= bright_colours_from;
        bold = !terminal.bold.empty();
    }
    if (bold_on_terminal() && !bold)
        give_back_colour();
    append_screen_control(foreground_text(terminal, colour));
    if (bold && !bold_on_terminal())
        append_screen_control(terminal.bold);
    screen.shown_colour = screen.chosen_colour;
    screen.shown_bold = bold;
    // Only the full reset turns bold off.
    note_colour_shown(bold || terminal.normal_colour.empty() ? terminal.normal_attributes
                                                             : terminal.normal_colour);
}

// Shows the cursor and the normal colour where screen control hid or changed them.
void give_back_cursor_and_colour()
{
    give_back_colour();
    if (cursor_hidden_shown())
        append_screen_control(screen.terminal.show_cursor);
    note_cursor_hidden_shown(false);
}

void open_console(int output_descriptor, bool on_terminal, const char* terminal_name)
{
    screen = screen_record{};
    open_output_sink(output_descriptor, on_terminal);
    if (on_terminal)
        screen.terminal = describe_terminal(terminal_name);
    if (colour_refused())
        screen.terminal.colours = 0;
    screen.positioned = screen.terminal.positioned && window_holds_screen(output_descriptor);
    prepare_crash_reset(output_descriptor,
                        screen.terminal.show_cursor + screen.terminal.normal_attributes);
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
    follow_foreground(); // started with &: nothing is drawn until fg
    // Nothing the program prints can reach anyone: the run fails as on a full device, and
    // what holds the descriptor's place takes nothing.
    if (closed.output)
        record_output_failure(EBADF);
    return closed;
}

bool console_positioned()
{
    return screen_control();
}

void clear_screen()
{
    if (!screen_control())
        return;
    give_back_colour();
    append_screen_control(screen.terminal.clear);
    place_cursor(1, 1);
    screen.screen_lost = false;
}

void move_cursor(int column, int row)
{
    if (!screen_control() || column < 1 || column > screen_columns || row < 1 || row > screen_rows)
        return;
    if (column == known_cursor_column() && row == screen.cursor_row)
        return;
    append_screen_control(cursor_address_text(screen.terminal, column, row));
    place_cursor(column, row);
}

void set_text_colour(int colour)
{
    screen.chosen_colour = colour & 15;
}

void console_print(std::string_view text)
{
    if (!screen_control())
        return;
    show_chosen_colour();
    append_screen_control(text);
    if (known_cursor_column() != 0) {
        screen.cursor_column += static_cast<int>(text_columns(text));
        if (screen.cursor_column > screen_columns)
            forget_cursor();
    }
}

void set_cursor_shape(int shape)
{
    screen.cursor_hidden_asked = shape == cursor_hidden;
    if (!screen_control())
        return;
    append_screen_control(shape == cursor_hidden ? screen.terminal.hide_cursor
                                                 : screen.terminal.show_cursor);
    note_cursor_hidden_shown(shape == cursor_hidden && !screen.terminal.hide_cursor.empty());
}

void print_text_over(std::string_view text, std::size_t covered_columns)
{
    int column = known_cursor_column();
    int row = screen.cursor_row;
    print_text(text);
    std::size_t columns = text_columns(text);
    if (!screen_control() || column == 0 || columns >= covered_columns)
        return;
    append_screen_control(std::string(covered_columns - columns, ' '));
    move_cursor(column + static_cast<int>(columns), row);
}

void ring_bell()
{
    if (!output_on_terminal())
        return;
    if (screen.terminal.bell_sound.empty())
        append_screen_control(plain_bell);
    else
        append_screen_control(screen.terminal.bell_sound);
}

void suspend_screen()
{
    give_back_cursor_and_colour();
    (void)console_flush(); // a failure is reported at exit
    write_reset_past_stopped_output();
    forget_cursor();
    restore_terminal_settings();
}

void resume_screen()
{
    follow_foreground();
    if (!screen_control())
        return;
    if (screen.cursor_hidden_asked)
        set_cursor_shape(cursor_hidden);
    screen.screen_lost = true;
    forget_cursor();
}

void follow_window_size()
{
    // Once the text goes elsewhere, or nowhere, no screen is drawn again, not even after a
    // resize.
    if (!output_on_terminal() || !screen.terminal.positioned || output_takes_plain_text_only())
        return;
    if (window_holds_screen(console_output_descriptor())) {
        // Grown back to the screen's size, or changed within it: drawn again as it stands.
        if (!screen.positioned) {
            screen.positioned = true;
            if (screen.cursor_hidden_asked)
                set_cursor_shape(cursor_hidden);
        }
        forget_cursor();
        screen.screen_lost = true;
        return;
    }
    if (!screen.positioned)
        return;
    // Too small for the screen: the text goes out as it stands until it grows again.
    give_back_cursor_and_colour();
    screen.positioned = false;
    forget_cursor();
    (void)console_flush(); // a failure is reported at exit
}

bool console_shows_line()
{
    return output_on_terminal() && !screen_control() && !screen.in_background;
}

void rewrite_progress_line(std::string_view line, std::size_t old_columns)
{
    const terminal_description& terminal = screen.terminal;
    auto columns = static_cast<std::size_t>(std::max(console_window_columns(), 1));
    // The cursor stands after the old line: on the row a wrap took it to.
    std::size_t rows_up = old_columns > 0 ? (old_columns - 1) / columns : 0;
    bool can_go_up = !terminal.row_up.empty() && !terminal.screen_end_blanking.empty();
    print_text("\r");
    if (rows_up > 0 && can_go_up) {
        for (std::size_t row = 0; row < rows_up; ++row)
            append_screen_control(terminal.row_up);
        print_text(line);
        append_screen_control(terminal.screen_end_blanking);
        return;
    }
    print_text(line);
    std::size_t shown = std::min(old_columns, columns - 1);
    if (shown <= line.size())
        return;
    if (!terminal.line_end_blanking.empty())
        append_screen_control(terminal.line_end_blanking);
    else
        append_screen_control(std::string(shown - line.size(), ' '));
}

void follow_foreground()
{
    bool background = output_on_terminal() && in_background_of(console_output_descriptor());
    if (background == screen.in_background)
        return;
    screen.in_background = background;
    forget_cursor();
    // Back in the foreground (fg): taken up again as after a stop.
    if (!background)
        catch_up_terminal_settings();
    if (!background && screen_control()) {
        if (screen.cursor_hidden_asked)
            set_cursor_shape(cursor_hidden);
        screen.screen_lost = true;
    }
}

bool console_in_background()
{
    return screen.in_background;
}

int console_window_columns()
{
    return window_columns(console_output_descriptor());
}

bool screen_needs_redraw()
{
    bool lost = screen_control() && screen.screen_lost;
    screen.screen_lost = false;
    return lost;
}
