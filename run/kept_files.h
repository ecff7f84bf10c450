// The record of what the close keeps open for K, from the close to the end of the run.
#pragma once

#include "console/file_io.h"
#include "run/file_identity.h"

// What close_files keeps open after the close: descriptors that hold the files' locks until
// the run ends (release_kept_files), and the output as the last write left it.
struct kept_files {
    owned_descriptor input;          // with K, a regular input, read only; -1 when none
    owned_descriptor output;         // with K, a regular output, write only; -1 when none
    int keep_errno = 0;              // why one of them could not be kept, or 0
    file_snapshot output_written;    // the output after the pass's last write and its sync
};
