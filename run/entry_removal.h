// The input's entry in its directory: taken when the input is opened, checked, and removed
// without a moment in which another file could take its place.
#pragma once

#include <string>

#include "console/file_io.h"
#include "run/deletion_result.h"
#include "run/file_identity.h"
#include "run/input_writers.h"
#include "run/kept_files.h"
#include "run/opened_files.h"

// The output's final entry, found through every symbolic link in its name.
struct output_entry {
    owned_descriptor directory; // a read handle of the directory that holds it
    std::string name;           // its name in that directory
};

// Takes a handle of the directory that holds input_name and records its entry, which must
// lead to the open input (described by record.input_status); the input stays open until
// the run ends (kept_files), so its inode cannot pass to another file. A failure is kept in
// the record and told when the deletion is attempted.
void take_input_directory(opened_files& record, const std::string& input_name);

// Checks that both files are as they were: the input, through its descriptor, alike
// input_before in the way asked, and the output unchanged since its last write
// (kept.output_written). Returns passed, or the refusal that names the one that changed.
deletion_result check_files_since(int input, const file_snapshot& input_before, likeness how,
                                  const kept_files& kept);

// Checks that the input's entry is the one that was opened and leads to the file that was
// read. Returns passed, or the refusal or failure that keeps the input.
deletion_result check_entry(const opened_files& record);

// Removes the input's entry with nothing in between the last check and the removal: the
// entry is moved to a name of this run's own in the same directory, which nobody else
// uses, and checked there; only what was checked is removed. A file renamed onto the
// input's name meanwhile is what gets moved, so it fails the check and gets its name back.
// An output that existed before the run must still be listed once the input's entry is
// gone from its name, and no program may have opened the input for writing (writers) by
// the moment of the removal. Returns the result, deleted when the entry is gone.
deletion_result remove_entry(const opened_files& record, int input,
                             const file_snapshot& input_before, const kept_files& kept,
                             const output_entry& output, const writer_watch& writers);
