// The record of what a run knows of its two files, kept from their opening to K's checks.
#pragma once

#include <cstdint>
#include <string>

#include "console/file_io.h"
#include "run/file_identity.h"

// What every run knows of its two files as it opened them; with K also the input's entry in
// its directory, and all of it checked again just before the input is deleted.
struct opened_files {
    // The input, as it was when it was opened; its directory and entry only with K.
    owned_descriptor directory;  // handle of the directory that held the input; -1 when none
    int directory_errno = 0;     // why no handle could be taken, or 0
    bool entry_matched = false;  // the entry led to the open input when the handle was taken
    std::string entry_name;      // the input's last name component, inside that directory
    file_snapshot entry_status;  // the entry itself: the file, or a symbolic link to it
    file_snapshot input_status;  // the file that was read
    bool input_standard = false; // the input is standard input ("-"), which has no name
    owned_descriptor input;      // the open input until close_files
    bool input_regular = false;  // a regular file, whose length is known in advance
    std::int64_t input_start = 0; // where it is read from: standard input where it stood
    std::int64_t input_size = 0;  // its length from there; 0 when not a regular file
    bool keep_input_lock = false; // with K on a regular input: its lock outlives the close

    // The output, as it was when it was opened.
    file_snapshot output_status; // the file that was written
    owned_descriptor output;     // the open output until close_files
    bool output_standard = false; // the output is standard output ("-"), never cut
    bool keep_output_lock = false; // with K on a regular output: synced, its lock outlives the
                                   // close
    std::int64_t sync_from = -1;   // where its write-back starts during the pass (K), or -1
    bool output_created = false; // made by this run, so it cannot be the input
    std::int64_t output_start = 0; // where the pass began writing: 0 for a named output; for
                                   // "-" where standard output stood (its end when appending)

    std::int64_t bytes_copied = 0; // read from the input and written to the output
};
