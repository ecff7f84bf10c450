// The record of what cutting an existing output rests on: settled before the pass, filled
// by its comparison, read by the cut.
#pragma once

#include "console/file_io.h"

// What cutting an existing output after a complete pass rests on.
struct output_proof {
    bool apart = false;         // the output is shown to be another file than the input
    bool comparing = false;     // the pass compares old bytes, until the first difference
    bool compared = false;      // the old output had bytes, so they were compared
    owned_descriptor old_bytes; // the output opened again for reading, while comparing
    int input = -1;             // the input, read again where the output is written, when the
                                // pass reads it elsewhere (standard input where it stood), or -1
    int unreadable_errno = 0;   // why the output could not be read for the comparison, or 0
    bool named_alike = false;   // both on FUSE under one name but for case: bytes prove nothing
    bool on_two_views = false;  // on two file systems that may show one file: bytes prove nothing
};
