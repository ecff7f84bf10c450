// Option scanner: walks the command line one option letter per call.
#pragma once

// The scanner's position, kept between calls for the whole process.
struct option_scanner_record {
    int option_index = 1;                  // argument being scanned or to be scanned next
    const char* next_letter = nullptr;     // next letter inside the current group, or none
    const char* option_argument = nullptr; // argument of the letter last returned, or none
    int unread_from = 0; // after an end: the first argument the scan did not read, if any

    // How an error is told, set by the caller before the scan.
    bool errors_silent = false; // nothing is written (a look ahead at the options)
    const char* error_prefix = ""; // written before the error line
};

extern option_scanner_record option_scanner;

constexpr int option_end = -1;   // no more options
constexpr int option_error = 63; // "?": unknown letter or missing argument

// Returns the next option letter of the argument list (as an unsigned character code),
// option_end when the options are over (option_scanner.unread_from then names the argument
// that ended them, or the argument count when every argument was read), or option_error
// after writing "get command line option: Invalid argument" to standard error (after
// option_scanner.error_prefix, and not at all while option_scanner.errors_silent). A letter
// followed by ':' in letters takes an argument, left in option_scanner.option_argument.
int get_command_line_option(int argument_count, const char* const* arguments, const char* letters);
