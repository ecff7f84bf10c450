// The run's shared record: settings from the command line and what the run has done.
#pragma once

#include <cstdint>
#include <string>

struct run_state_record {
    // Settings from the command line.
    std::string input_name;    // option I: the file to convert
    std::string output_name;   // option O: the file to write
    bool delete_input = false; // option K: delete the input after a finished conversion
    bool beep_on_exit = false; // option T: three tones at exit
    bool show_progress = true; // false after option S (fast mode), with q, and on data shown
    bool quiet = false;        // option q: nothing on standard output, a failure in one line
    std::string unread_note;   // what names the arguments left unread, for standard error
    bool standard_input_closed = false;  // descriptor 0 was closed at start: "-" has no input
    bool standard_output_closed = false; // descriptor 1 was closed at start: "-" takes nothing

    // What the run has done.
    std::uint64_t converted_count = 0; // bytes lowered from A-Z to a-z
    std::int64_t input_size = 0;       // input length in bytes; 0 or less when unknown
};

extern run_state_record run_state;
