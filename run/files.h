// The run's two files: opening them, refusing what must not be written, closing them.
#pragma once

#include <string>

#include <sys/stat.h>

#include "run/pass.h"

// A file opened for the run, or the message that refuses it (descriptor -1).
struct file_opening {
    int descriptor = -1;
    std::string refusal; // the whole failure message, with the file's name
};

// Tells whether two descriptions are of one file: the same device and inode.
bool same_file(const struct stat& first, const struct stat& second);

// Opens the input for reading and describes it in input_status, waiting if it must (a FIFO
// without a peer) and acting on signals meanwhile. A directory is refused as an input that
// cannot be opened.
file_opening open_input(const std::string& input_name, struct stat& input_status);

// Opens the output for writing, locks it for the run and empties it, describing it in
// output_status, unless it is the input (input_name, input_status) under any name, the
// standard output, or locked by another run: then nothing in it changes and the run is
// refused. A new output gets the input's permission bits.
file_opening open_output(const std::string& output_name, const std::string& input_name,
                         const struct stat& input_status, struct stat& output_status);

// Closes both files, keeping the first failure in failure. With keep_output_lock (K on a
// regular output) the output is synced first and its lock kept on a second descriptor,
// which is returned (-1 when none), so that no other run can take the output before the
// input is deleted.
int close_files(int input, int output, bool keep_output_lock, pass_failure& failure);
