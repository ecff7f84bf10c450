// The record of a file the opening opened for the run, or refused.
#pragma once

#include <string>

#include "console/file_io.h"

// A file opened for the run, or the message that refuses it.
struct file_opening {
    owned_descriptor descriptor; // the open file, or -1 when refused
    std::string refusal;         // the whole failure message, with the file's name
    int error_number = 0;        // the system's reason when the file could not be opened, or 0
    bool created = false;        // the output did not exist before this run
};
