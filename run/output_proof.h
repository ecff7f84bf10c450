// Telling an existing output from the input before any of it is cut: shown apart by where
// both lie, or by its old bytes, which the pass compares with the input's before it writes
// over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "run/named_file.h"
#include "run/opened_files.h"
#include "run/output_proof_record.h"

// Settles, before the pass, what cutting the output will rest on. Nothing needs proving
// for an output this run created or one that is not a regular file. The output is apart
// when the input is not a regular file, or when both lie on file systems whose inode
// numbers can be trusted (they are two files, or the open would have refused them).
// Otherwise an old output that has bytes is compared by the pass, the input read from
// input_start: an alias read through a stale view of its size is exactly the input's
// bytes and then more. Where a file system may keep pages of a name's own (FUSE), both
// are read from the file rather than from those pages. Nothing is compared, and the output
// is never cut, for two files on two devices that both number their files themselves (one
// may be a view of the other), or for two files on FUSE whose paths, as the open files
// resolve them, end in names that differ in case alone: a FUSE view of a stick that folds
// case sits above the stick's own pages for each spelling, which no run can drop, so their
// bytes can differ where the file does not.
output_proof prepare_output_proof(const named_file& input, std::int64_t input_start,
                                  const named_file& output, bool output_created);

// The same for the run's two files as the opening left them (files), named input_name and
// output_name. Standard output is never cut, so it needs no proof: what it held, and where
// it was written from, are its opener's.
output_proof prepare_output_proof(const opened_files& files, const std::string& input_name,
                                  const std::string& output_name);

// Compares count bytes of the input, read at position from input_start and not lowered
// yet, with the old output's bytes at position, reading them into scratch (twice count
// bytes of room); an input read from elsewhere than the start is read again at position.
// The first difference shows the output apart and ends the comparison; so does the end of
// either, past which nothing differs. A read that fails ends it unproven, its reason kept;
// a signal that cuts a read short is acted on.
void compare_old_bytes(output_proof& proof, const unsigned char* input_bytes, std::size_t count,
                       std::int64_t position, unsigned char* scratch);

// Why an output longer than the conversion may not be cut after a complete pass: the proof
// does not show it apart from the input. Empty when the proof shows it apart.
std::string uncut_reason(const output_proof& proof);
