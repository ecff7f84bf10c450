// The command line: the options, the long options and the help pages' trigger.
#pragma once

#include <string_view>

// Alone on the command line, --help (or -h) and --version answer without the screen.
// Returns whether argument was one of them.
bool answer_long_option(std::string_view argument);

// Started without arguments: the two help pages, each with its key wait, then status 0.
void show_help_pages();

// The options until the scan ends, then the line that names what it left unread, if
// anything. In a quiet run every line written begins "kelvarin: ", the scanner's too.
void scan_options(int argument_count, const char* const* arguments);

// Tells whether the input is typed at the terminal: "-" with standard input a terminal.
bool input_typed_at_terminal();

// Where the program's text goes, settled before anything is written: nowhere with -q; to
// standard error when standard output carries the converted data, through "-" or a name that
// leads to it (a stream, or the terminal it shows). A display drawn or written among data it
// shows is left out, and so is one drawn over the keys typed as the input: the run goes as
// in fast mode.
void settle_text_destination();
