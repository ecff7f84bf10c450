// Progress display and timing: the framed bar screen, its refresh, elapsed seconds.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

// The texts the progress screen shows, in the caller's wording.
struct progress_wording {
    std::string heading;                    // empty line, banner and revision date lines
    std::string_view please_wait_line;      // the line above the scale
    std::string_view scale_line;            // "0%" and "100%" above the frame
    std::string_view elapsed_label;         // before the elapsed minutes and seconds
    std::string_view estimate_label;        // before the estimated minutes and seconds
    std::string_view minutes_unit;          // between the minutes and the seconds
    std::string_view seconds_unit;          // after the seconds
    std::string_view percent_sign;          // after the percentage on the progress line
    std::string_view line_gap;              // between the progress line's parts
    std::string_view clock_failure_message; // printed when the clock cannot be read
};

// Returned by elapsed_seconds when the clock cannot be read.
constexpr std::uint64_t clock_unavailable = std::numeric_limits<std::uint64_t>::max();

// Marks that nothing has been written on the elapsed row yet.
constexpr std::uint64_t no_seconds_shown = std::numeric_limits<std::uint64_t>::max();

// Returned by next_refresh_position when no later position changes the bar or the estimates.
constexpr std::int64_t no_refresh_position = std::numeric_limits<std::int64_t>::max();

struct minutes_and_seconds {
    std::uint64_t minutes;
    std::uint64_t seconds;
};

// Clears the screen and draws the heading, the scale and the empty frame in wording, which
// the refreshes go on using; the cursor ends at column 1 of row 21. On a terminal without
// screen control nothing is drawn: the refreshes show the progress line instead.
void show_progress_screen(const progress_wording& wording);

// Refreshes the display for position bytes consumed of input_size bytes (0 or less when
// unknown): the bar, the elapsed line, and each estimate once its threshold is reached.
// Draws the screen again first when the console reports it lost. On a terminal without
// screen control the progress line is written over in place instead, when it changes:
// the percentage where the size is known, the elapsed time and the last estimate, never
// wider than the window less one column. Returns false, after the clock's failure
// message, when the clock cannot be read; the refresh stops there.
bool update_progress(std::int64_t position, std::int64_t input_size);

// Ends a progress line shown on the terminal with a newline, so that what follows starts
// on a line of its own; does nothing when none is shown.
void end_progress_line();

// Draws the progress screen again as it stood (frame, bar cells, the last elapsed and
// estimate texts, the cursor) when the console reports it lost; otherwise does nothing.
void restore_progress_screen();

// Whole seconds since the process started. Prints message and returns clock_unavailable
// when the clock cannot be read.
std::uint64_t elapsed_seconds(std::string_view message);

// Splits seconds into whole minutes and the seconds that remain.
minutes_and_seconds split_minutes(std::uint64_t seconds);

// The share of size that position is, in percent, rounded to single precision and capped at
// 100. Returns -1 when size is 0 or less (unknown).
float percent_of(std::int64_t position, std::int64_t size);

// Bar cells shown for a truncated percentage: half of it, from 0 to 50.
int bar_cells_for(int percent);

// The first position after position at which the refresh would add a bar cell or write an
// estimate, or no_refresh_position when there is none (or size is unknown).
std::int64_t next_refresh_position(std::int64_t position, std::int64_t size);

// The elapsed row's text for a number of seconds in wording: its label, the minutes, its
// minutes unit, the seconds and its seconds unit.
std::string elapsed_text(const progress_wording& wording, std::uint64_t seconds);

// The estimate row's text for a clock reading and a factor, in the same form.
std::string estimate_text(const progress_wording& wording, std::uint64_t seconds,
                          std::uint64_t factor);
