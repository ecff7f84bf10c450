// The conversion pass: one loop over the input's blocks, lowering, writing and refreshing.
#pragma once

#include <cstdint>

#include "run/output_proof_record.h"
#include "run/pass_failure.h"

// What the driver hands the pass, which reads none of it from run_state.
struct pass_settings {
    bool input_regular = false;  // the input is a regular file
    std::int64_t input_size = 0; // its length from where it is read; 0 or less when unknown
    bool show_progress = false;  // the default mode: the display is refreshed
    std::int64_t sync_from = -1; // where the pass begins writing an output that must reach
                                 // storage before the run ends (K), or -1
};

// Copies input to output with A-Z lowered, adding the capitals lowered to converted_count
// and refreshing the display with settings.show_progress at each position where the screen
// changes and after each block. Large regular inputs are read ahead by a second thread.
// Returns the number of bytes copied; a failed read or write ends the pass and is kept in
// failure, as is memory for the pass that cannot be had. Ends the process abnormally when
// the clock cannot be read for the display. While proof asks for it, each block is first
// compared with the output's old bytes that it is about to replace (compare_old_bytes), and
// the reader thread starts only once that comparison is over. With settings.sync_from the
// output's write-back is started during the pass, a few MiB behind the writer; -1 leaves it
// to the system.
std::int64_t copy_lowered(int input, int output, const pass_settings& settings,
                          output_proof& proof, pass_failure& failure,
                          std::uint64_t& converted_count);
