// The terminal's description: its entry in the terminal database, its window, NO_COLOR.
#pragma once

#include <string>

// What the console may send to a terminal, taken from its entry with padding removed.
struct terminal_description {
    bool positioned = false; // the entry can clear the screen and address the cursor
    int colours = 0;         // foreground colours it can choose; 0 without any or under NO_COLOR

    // Sequences without parameters; an empty one is not offered by the entry.
    std::string clear;             // blank the screen, cursor home
    std::string hide_cursor;       // cursor invisible
    std::string show_cursor;       // cursor normal
    std::string bold;              // brighter foreground on terminals of 8 colours
    std::string normal_colour;     // default foreground and background
    std::string normal_attributes; // every attribute off, bold and colour included
    std::string bell_sound;        // audible signal
    std::string line_end_blanking;    // blank from the cursor to the end of its row
    std::string screen_end_blanking;  // blank from the cursor to the end of the screen
    std::string row_up;            // the cursor one row up, in its column

    // Formats that take parameters.
    std::string cursor_address_format; // row and column, counted from 0
    std::string foreground_format;     // colour number
};

// Reads the entry of terminal_name from the terminal database. A null or empty name, a
// name the database does not know, or an entry that cannot clear the screen or address the
// cursor gives a description that is not positioned. Never prints and never ends the run.
terminal_description describe_terminal(const char* terminal_name);

// The sequence that puts the cursor at (column, row), both 1-based.
std::string cursor_address_text(const terminal_description& terminal, int column, int row);

// The sequence that chooses colour (0-255 as the terminal numbers them) for the foreground.
std::string foreground_text(const terminal_description& terminal, int colour);

// Tells whether the window on descriptor holds the 80x24 screen; an unknown size does.
bool window_holds_screen(int descriptor);

// The window's width on descriptor in columns; 80 when it is not known.
int window_columns(int descriptor);

// Tells whether NO_COLOR is set to a non-empty value, asking for no colour at all.
bool colour_refused();
