// Progress arithmetic: the percentage, the bar cells, the estimates' thresholds, the
// positions where the display changes, and the texts of the time rows.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "console/progress_wording.h"

// The estimates: each is written once, when the percentage reaches its threshold, as the
// seconds read then times its factor. The first multiplies by 19, not the 9 that 11 %
// would suggest: its users know the program's estimates by this figure, so it stays.
constexpr float first_estimate_percent = 11.0f;
constexpr float second_estimate_percent = 55.0f;
constexpr std::uint64_t first_estimate_factor = 19;
constexpr std::uint64_t second_estimate_factor = 2;

// Returned by next_refresh_position when no later position changes the bar or the estimates.
constexpr std::int64_t no_refresh_position = std::numeric_limits<std::int64_t>::max();

struct minutes_and_seconds {
    std::uint64_t minutes; // whole minutes
    std::uint64_t seconds; // the seconds left over, 0 to 59
};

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

// The elapsed row's text for a number of seconds: wording's elapsed form filled with the
// minutes and the seconds left over.
std::string elapsed_text(const progress_wording& wording, std::uint64_t seconds);

// The estimate row's text: wording's estimate form filled in the same way with seconds
// times factor.
std::string estimate_text(const progress_wording& wording, std::uint64_t seconds,
                          std::uint64_t factor);
