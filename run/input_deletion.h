// Deleting the input with K: only the file that was converted, only while its copy is safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/file_io.h"
#include "run/ending.h"
#include "run/files.h"

// What every run knows of its two files as it opened them; with K also the input's entry in
// its directory, and all of it checked again just before the input is deleted.
struct opened_files {
    // The input, as it was when it was opened; its directory and entry only with K.
    owned_descriptor directory;    // handle of the directory that held the input; -1 when none
    int directory_errno = 0;       // why no handle could be taken, or 0
    bool entry_matched = false;    // the entry led to the open input when the handle was taken
    std::string entry_name;        // the input's last name component, inside that directory
    file_snapshot entry_status;    // the entry itself: the file, or a symbolic link to it
    file_snapshot input_status;    // the file that was read
    bool input_standard = false;   // the input is standard input ("-"), which has no name

    // The output, as it was when it was opened.
    file_snapshot output_status;    // the file that was written
    bool output_created = false;    // made by this run, so it cannot be the input

    std::int64_t bytes_copied = 0; // read from the input and written to the output
};

// Takes a handle of the directory that holds input_name and records its entry, which must
// lead to the open input (described by record.input_status); the input stays open until
// the run ends (kept_files), so its inode cannot pass to another file. A failure is kept in
// the record and told when the deletion is attempted.
void take_input_directory(opened_files& record, const std::string& input_name);

// K at the end of a finished run: removes the input only when standard output took every
// line so far and every check of input_deletion.cpp passes (among them a read-back of both
// files, the input through kept.input, and their times against kept.output_written).
// Returns the run's outcome: finished, or the input kept, the reason, and status 1. Once
// the input is gone the run is settled (settle_run), so that no later failure can lead a
// script to remove the only copy.
run_outcome delete_input_if_safe(opened_files& record, const std::string& output_name,
                                 const kept_files& kept);
