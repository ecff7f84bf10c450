// The run's two files: opening them, refusing what must not be written, closing them.
#pragma once

#include <cstdint>
#include <string>

#include "console/file_io.h"
#include "run/file_identity.h"
#include "run/file_opening.h"
#include "run/kelvarin.h"
#include "run/kept_files.h"
#include "run/opened_files.h"
#include "run/pass_failure.h"
#include "run/run_outcome.h"

// Opens the input for reading and describes it in input_status, waiting if it must (a FIFO
// without a peer) and acting on signals meanwhile, and takes a shared lock on a regular
// input for the rest of the run; the name "-" takes standard input as it is open. A
// directory is refused as an input that cannot be opened, and so is "-" when standard input
// was closed at start (standard_input_closed); an input locked by a run that writes it is
// refused as in use.
file_opening open_input(const std::string& input_name, bool standard_input_closed,
                        file_snapshot& input_status);

// Tells whether output_name leads to standard output while that is a pipe, a FIFO, a socket
// or a device: through /dev/stdout, /proc/self/fd/1 or its own path, or as /dev/tty when
// standard output is the terminal that controls the run's session. The program's own text
// must then go to standard error, so that the stream carries only the converted bytes, and
// no screen may be drawn among them.
bool output_is_standard_output(const std::string& output_name);

// Tells whether the output is standard output by its name: "-", or a name of descriptor 1
// (/dev/stdout, /dev/fd/1, /proc/self/fd/1), which is taken as "-" is, wherever it goes.
bool output_named_standard(const std::string& output_name);

// Opens the output for writing and locks it for the run, describing it in output_status,
// unless it is the input (input_name, input_status) under any name where one file keeps
// its bytes or is a FIFO, standard output as a regular file, standard error (other than a
// terminal), or locked by another run: then nothing in it changes and the run is refused.
// The input under another name is found by device and inode, and on file systems that fold
// case by the names' spelling. A new output
// gets the input's permission bits; an existing one is not emptied, but written in place.
file_opening open_output(const std::string& output_name, const std::string& input_name,
                         const file_snapshot& input_status, file_snapshot& output_status);

// Once the pass is complete, cuts a regular output that is longer than the conversion to
// bytes_written, but only where the cut's proof shows it apart from the input, which is when
// uncut (uncut_reason in run/output_proof.h) is empty: otherwise its old bytes past the
// conversion may be the input's own, unread through a stale view of its size. Returns
// uncut when the output was left at its length, or empty; a failure of the cut is kept in
// failure. Never called after a failed pass, whose old bytes after what was written may be
// the input's unread tail.
std::string trim_output(int output, std::int64_t bytes_written, const std::string& uncut,
                        pass_failure& failure);

// Takes standard output as the output ("-", or output_name that names its descriptor, as
// /dev/stdout does), describing it in output_status: whatever it is,
// from where it stands, never created or emptied here, since whoever opened it chose that.
// It is refused as open_output refuses it when it is the input, the standard error (other
// than a terminal, and unless the run is quiet) or locked by another run, and fails as an
// output that cannot be opened when it was closed at start (standard_output_closed).
file_opening open_standard_output(const std::string& output_name, const std::string& input_name,
                                  const file_snapshot& input_status, bool quiet,
                                  bool standard_output_closed, file_snapshot& output_status);

// Closes both files, keeping the first failure in failure (a failed sync with in_sync).
// With K on regular files (keep_input_lock, keep_output_lock) the output is synced first,
// and each file's lock is kept on a second descriptor, so that no other run can take
// either file before the input is deleted; a descriptor that cannot be had for that is
// told in keep_errno, since it only keeps the input.
kept_files close_files(owned_descriptor& input, bool keep_input_lock, owned_descriptor& output,
                       bool keep_output_lock, pass_failure& failure);

// Closes the descriptors close_files kept, which gives their locks up.
void release_kept_files(kept_files& kept);

// The opening: the banner, which asks the user to wait; both names checked as given (the
// failure points to --help); then the input and the output ("-" for standard output), as
// settings name them, opened and refused as open_input, open_output and open_standard_output
// tell, and what the
// run knows of both kept in files: their descriptors, where the input is read from and its
// length from there, where standard output is written from, and with K (settings.delete_input)
// which locks outlive the close and where the output's write-back starts. Returns false,
// with the failure's outcome in refusal, when a name is missing or a file could not be
// opened or was refused.
bool open_files(const run_state_record& settings, opened_files& files, run_outcome& refusal);
