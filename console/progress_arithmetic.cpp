// Progress arithmetic: what the display shows for a position, computed without showing it.
#include "console/progress_arithmetic.h"

#include "console/screen_layout.h"
#include "console/text_form.h"

namespace {

// Past 100 %: no bar cell or threshold is left to reach.
constexpr float beyond_full_percent = 1000.0f;

std::string minutes_text(std::string_view form, std::uint64_t seconds)
{
    minutes_and_seconds split = split_minutes(seconds);
    return fill_form(form, {std::to_string(split.minutes), std::to_string(split.seconds)});
}

} // namespace

minutes_and_seconds split_minutes(std::uint64_t seconds)
{
    return {seconds / 60, seconds % 60};
}

float percent_of(std::int64_t position, std::int64_t size)
{
    if (size <= 0)
        return -1.0f;
    // The quotient and product are formed in double and then stored in single precision:
    // 58 / 100 * 100.0 is 57.99999999999999 in double and exactly 58 once stored.
    float percent =
        static_cast<float>(static_cast<double>(position) / static_cast<double>(size) * 100.0);
    // A file that grows while it is read would otherwise push the bar past its frame.
    return percent > 100.0f ? 100.0f : percent;
}

int bar_cells_for(int percent)
{
    int half = percent >> 1;
    if (half < 0)
        return 0;
    return half > bar_cells_full ? bar_cells_full : half;
}

std::int64_t next_refresh_position(std::int64_t position, std::int64_t size)
{
    if (size <= 0 || position >= size)
        return no_refresh_position;
    float now = percent_of(position, size);
    int cells = bar_cells_for(static_cast<int>(now));
    // The screen changes only where the percentage reaches the next bar cell or a threshold.
    float target = beyond_full_percent;
    if (cells < bar_cells_full)
        target = static_cast<float>(2 * (cells + 1));
    if (now < first_estimate_percent && first_estimate_percent < target)
        target = first_estimate_percent;
    if (now < second_estimate_percent && second_estimate_percent < target)
        target = second_estimate_percent;
    if (target > 100.0f)
        return no_refresh_position;
    // The percentage never falls as the position grows, and the end reaches 100 %, so the
    // first position that reaches the target can be found by halving.
    std::int64_t low = position + 1;
    std::int64_t high = size;
    while (low < high) {
        std::int64_t middle = low + (high - low) / 2;
        if (percent_of(middle, size) >= target)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

std::string elapsed_text(const progress_wording& wording, std::uint64_t seconds)
{
    return minutes_text(wording.elapsed_form, seconds);
}

std::string estimate_text(const progress_wording& wording, std::uint64_t seconds,
                          std::uint64_t factor)
{
    return minutes_text(wording.estimate_form, seconds * factor);
}
