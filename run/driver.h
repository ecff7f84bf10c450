// The run driver: the whole of a run, from the command line to the exit status.
#pragma once

// Runs the program on its argument list and returns the exit status: 0 after a finished
// conversion, 1 after a failed check or a failed pass. Failed checks, the help pages, the
// break key and the signals that end a run end the process from inside (see run/ending.h).
int run_kelvarin(int argument_count, const char* const* arguments);
