// The conversion pass: one loop over the input's blocks, lowering, writing and refreshing.
#pragma once

#include <cstdint>

#include "run/output_proof_record.h"
#include "run/pass_failure.h"

// The pass's safe point: acts on signals and, in the default mode, draws a lost screen
// again at once, even when the pass goes on to wait.
void act_on_signals_and_redraw();

// Copies input to output with A-Z lowered, adding the capitals lowered to
// run_state.converted_count and refreshing the display in the default mode at each
// position where the screen changes and after each block. Large regular inputs are read
// ahead by a second thread. Returns the number of bytes copied; a failed read or write
// ends the pass and is kept in failure, as is memory for the pass that cannot be had. Ends
// the process abnormally when the clock cannot be read for the display. While proof asks
// for it, each block is first compared with the output's old bytes that it is about to
// replace (compare_old_bytes), and the reader thread starts only once that comparison is
// over. An output that must reach storage before the run ends (K) gives the offset at which
// the pass begins writing it in sync_from: its write-back is then started during the pass,
// a few MiB behind the writer; -1 leaves it to the system.
std::int64_t copy_lowered(int input, int output, bool input_regular, std::int64_t sync_from,
                          output_proof& proof, pass_failure& failure);
