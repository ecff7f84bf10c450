// Telling an existing output from the input before any of it is cut: shown apart by where
// both lie, or by its old bytes, which the pass compares with the input's before it writes
// over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "console/file_io.h"
#include "run/file_identity.h"

// What cutting an existing output after a complete pass rests on.
struct output_proof {
    bool apart = false;         // the output is shown to be another file than the input
    bool comparing = false;     // the pass compares old bytes, until the first difference
    bool compared = false;      // the old output was longer than the input, so it was compared
    owned_descriptor old_bytes; // the output opened again for reading, while comparing
    int unreadable_errno = 0;   // why the output could not be read for the comparison, or 0
};

// Settles, before the pass, what cutting the output will rest on. Nothing needs proving
// for an output this run created or one that is not a regular file. The output is apart
// when the input is not a regular file, or when both lie on file systems whose inode
// numbers can be trusted (they are two files, or the open would have refused them).
// Otherwise an old output longer than the input_bytes the pass is to read is compared by
// the pass: an alias read through a stale view of its size is exactly the input's bytes
// and then more.
output_proof prepare_output_proof(int input, const file_snapshot& input_status,
                                  std::int64_t input_bytes, int output,
                                  const file_snapshot& output_status, bool output_created);

// Compares count bytes of the input, read at position and not lowered yet, with the old
// output's bytes there, reading them into scratch (count bytes of room). The first
// difference shows the output apart and ends the comparison; so does the old output's end,
// past which nothing differs. A read that fails ends it unproven, its reason kept.
void compare_old_bytes(output_proof& proof, const unsigned char* input_bytes, std::size_t count,
                       std::int64_t position, unsigned char* scratch);

// Why the output may not be cut to bytes_written after a complete pass, or empty when it
// may: it is longer than that and the proof does not show it apart from the input.
std::string uncut_reason(const output_proof& proof);
