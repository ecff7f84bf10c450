// The terminal's description: capabilities from the terminal database, window size, NO_COLOR.
#include "console/terminal.h"

#include <cstdlib>

#include <sys/ioctl.h>
#include <unistd.h>

// The database's header defines names such as clear_screen as macros: it comes last.
#include <term.h>

namespace {

// The screen needs 80 columns and the rows up to the summary; 80x24 is the classic size.
constexpr unsigned window_least_columns = 80;
constexpr unsigned window_least_rows = 24;

// Delays written as "$<5>" ask old terminals for time; a terminal emulator needs none, and
// written out they would show as text.
std::string without_padding(const char* capability)
{
    std::string text;
    for (const char* next = capability; *next != '\0'; ++next) {
        if (next[0] == '$' && next[1] == '<') {
            const char* end = next + 2;
            while (*end != '\0' && *end != '>')
                ++end;
            if (*end == '>') {
                next = end;
                continue;
            }
        }
        text += *next;
    }
    return text;
}

// A string capability of the loaded entry, or empty when it has none.
std::string capability_text(const char* name)
{
    char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<char*>(-1))
        return "";
    return without_padding(value);
}

std::string formatted(const std::string& format, int first, int second)
{
    if (format.empty())
        return "";
    const char* text = tiparm(format.c_str(), first, second);
    return text != nullptr ? std::string(text) : std::string();
}

} // namespace

terminal_description describe_terminal(const char* terminal_name)
{
    terminal_description terminal;
    if (terminal_name == nullptr || *terminal_name == '\0')
        return terminal;
    int status = 0;
    // With a status to fill in, the library reports an unknown entry instead of printing
    // and ending the process.
    TERMINAL* previous = cur_term;
    if (setupterm(terminal_name, STDOUT_FILENO, &status) != 0 || status != 1)
        return terminal;
    terminal.clear = capability_text("clear");
    terminal.cursor_address_format = capability_text("cup");
    terminal.hide_cursor = capability_text("civis");
    terminal.show_cursor = capability_text("cnorm");
    terminal.bold = capability_text("bold");
    terminal.normal_colour = capability_text("op");
    terminal.normal_attributes = capability_text("sgr0");
    terminal.bell_sound = capability_text("bel");
    terminal.line_end_blanking = capability_text("el");
    terminal.screen_end_blanking = capability_text("ed");
    terminal.row_up = capability_text("cuu1");
    terminal.foreground_format = capability_text("setaf");
    int colours = tigetnum("colors");
    terminal.colours = terminal.foreground_format.empty() || colours < 0 ? 0 : colours;
    terminal.positioned = !terminal.clear.empty() && !terminal.cursor_address_format.empty();
    // Everything needed is copied out, so the loaded entry is not kept.
    TERMINAL* loaded = set_curterm(previous);
    if (loaded != nullptr && loaded != previous)
        (void)del_curterm(loaded); // only frees memory
    return terminal;
}

std::string cursor_address_text(const terminal_description& terminal, int column, int row)
{
    return without_padding(formatted(terminal.cursor_address_format, row - 1, column - 1).c_str());
}

std::string foreground_text(const terminal_description& terminal, int colour)
{
    return without_padding(formatted(terminal.foreground_format, colour, 0).c_str());
}

bool window_holds_screen(int descriptor)
{
    winsize size{};
    if (ioctl(descriptor, TIOCGWINSZ, &size) != 0)
        return true;
    bool unknown = size.ws_col == 0 || size.ws_row == 0;
    return unknown || (size.ws_col >= window_least_columns && size.ws_row >= window_least_rows);
}

int window_columns(int descriptor)
{
    winsize size{};
    if (ioctl(descriptor, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return static_cast<int>(window_least_columns);
    return size.ws_col;
}

bool colour_refused()
{
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && *value != '\0';
}
