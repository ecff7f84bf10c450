// The record of a file as the run opened it, as the cut's proof is handed the two files.
#pragma once

#include <string>

#include "run/file_identity.h"

// A file as the run opened it.
struct named_file {
    int descriptor = -1;         // the open file
    const std::string& name;     // the name it was given
    const file_snapshot& status; // what the open saw
};
