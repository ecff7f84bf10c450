// Deleting the input with K: only the file that was converted, only while its copy is safe.
#pragma once

#include <string>

#include "run/kept_files.h"
#include "run/opened_files.h"
#include "run/run_outcome.h"

// K at the end of a finished run: removes the input only when standard output took every
// line so far and every check passes (among them a read-back of both files, the input
// through kept.input, and their times against kept.output_written).
// Returns the run's outcome: finished, or the input kept, the reason, and status 1. Once
// the input is gone the run is settled (settle_run), so that no later failure can lead a
// script to remove the only copy.
run_outcome delete_input_if_safe(opened_files& record, const std::string& output_name,
                                 const kept_files& kept);
