// The progress line: the progress display in one line, where the screen does not fit.
#pragma once

#include <string>

#include "console/progress_wording.h"

// Writes the progress line over the one shown before, in place, when it has changed: the
// percentage (none when percent is below 0, the size being unknown), elapsed and estimate
// (none when empty) in wording, never wider than the window less one column.
void show_progress_line(const progress_wording& wording, int percent, const std::string& elapsed,
                        const std::string& estimate);

// Notes that no progress line is shown any more (a new or cleared screen took it away), so
// that the next one is written whole.
void forget_progress_line();

// Ends a progress line shown on the terminal with a newline, so that what follows starts
// on a line of its own; does nothing when none is shown.
void end_progress_line();
