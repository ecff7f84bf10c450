// A record the steps hand each other: what a run came to, for the driver and end_run.
#pragma once

#include <string>

// What a run came to. The driver returns one to main, which hands it to end_run; the
// opening, the ending of the pass and K hand theirs to the driver; the safe point (the break
// key, an ending signal) and memory that cannot be had hand theirs to end_run themselves.
struct run_outcome {
    int status = 0;             // the exit status unless a signal ends the process
    std::string message;        // what failed, with its names shown safely; empty for none
    bool point_to_help = false; // a line that points to --help follows the message
    bool contact_lines = false; // the contact lines follow the message
    int reason_errno = 0;       // the system's reason for a message that gives none, or 0
    std::string reason_name;    // the name it concerns, as in "kelvarin: NAME: REASON"
    bool input_kept = false;    // K was asked for and the input stays
    std::string kept_reason;    // why, as " Input file NAME was not deleted: REASON." says it
    int ending_signal = 0;      // the process ends by this signal after the way out, or 0
    bool exit_actions = true;   // T, the trailer and the cursor run first, once armed
};
