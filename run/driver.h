// The run driver: the sequence of a run, from the command line to the exit status.
#pragma once

#include "run/run_outcome.h"

// Runs the program on its argument list and returns the run's outcome for end_run: status
// 0 after a finished conversion (with K, the input deleted), --help, --version and the help
// pages; 1 after a failed check (a name missing, a file refused or not opened, no memory
// for the pass), a failed pass, an output left at its length or an input that K kept; and
// the end by SIGPIPE when standard output as the output loses its reader. The break key and
// the signals that end a run (at a safe point), the clock's failure and other memory that
// cannot be had end the process from inside (see run/ending.h).
run_outcome run_kelvarin(int argument_count, const char* const* arguments);
