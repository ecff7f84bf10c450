// The read-back before K deletes the input: both files read once more and compared.
#pragma once

#include <string>

#include "run/deletion_result.h"
#include "run/file_identity.h"
#include "run/input_writers.h"
#include "run/opened_files.h"

// Reads the input once more from its start and the output, opened again by its name, from
// where the pass began writing it, as storage holds it rather than as memory kept it, and compares the output with the input lowered as the
// pass lowers it: passed when it is the lowered input with the length the pass wrote. When
// it is not, the input's times tell which one changed: the input's change leaves its times
// other than at its open, while an output emptied and written again during the pass leaves
// no trace once the pass has written on. A read that fails is told with the system's reason.
// A program that opens the input for writing meanwhile (writers) ends the read-back at once.
deletion_result check_copy(const opened_files& record, const std::string& output_name, int input,
                           const file_snapshot& input_before, const writer_watch& writers);
