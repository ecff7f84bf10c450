// The progress screen: the framed bar, the elapsed and estimate rows, and their refresh,
// which shows the progress line instead where the screen does not fit; elapsed seconds.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "console/progress_wording.h"

// Returned by elapsed_seconds when the clock cannot be read.
constexpr std::uint64_t clock_unavailable = std::numeric_limits<std::uint64_t>::max();

// Clears the screen and draws the heading, the scale and the empty frame in wording, which
// the refreshes go on using; the cursor ends at column 1 of row 21. On a terminal without
// screen control nothing is drawn: the refreshes show the progress line instead.
void show_progress_screen(const progress_wording& wording);

// Refreshes the display for position bytes consumed of input_size bytes (0 or less when
// unknown): the bar, the elapsed line, and each estimate once its threshold is reached.
// Draws the screen again first when the console reports it lost. On a terminal without
// screen control the progress line shows the same instead (show_progress_line). Returns
// false, after the clock's failure message, when the clock cannot be read; the refresh
// stops there.
bool update_progress(std::int64_t position, std::int64_t input_size);

// Draws the progress screen again as it stood (frame, bar cells, the last elapsed and
// estimate texts, the cursor) when the console reports it lost; otherwise does nothing.
void restore_progress_screen();

// Whole seconds since the process started, for the refresh and for the fast mode's line.
// Prints message and returns clock_unavailable when the clock cannot be read.
std::uint64_t elapsed_seconds(std::string_view message);
