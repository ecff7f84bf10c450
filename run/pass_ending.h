// The ending of the pass, once both files are closed.
#pragma once

#include <string>

#include "run/kept_files.h"
#include "run/opened_files.h"
#include "run/pass_failure.h"
#include "run/run_outcome.h"

// After close_files: acts on the signals that came meanwhile (the pass's last safe point),
// after which the break key is ignored, shows the cursor again and ends a progress line.
// Returns true once the summary is printed: the pass is complete and the output cut where
// it had to be. Returns false, with kept released and the run's outcome in outcome, for a
// failed pass (failure), an output left at its length (uncut, the reason) and standard
// output's reader gone, which ends the run by SIGPIPE at once, before the safe point.
bool end_pass(const opened_files& files, const pass_failure& failure, const std::string& uncut,
              kept_files& kept, run_outcome& outcome);
