// Progress arithmetic: percentages, bar cells, refresh positions, and the time texts.
#include "console/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>

#include "run/messages.h"
#include <vector>

namespace {

// What the per-byte refresh shows for a position: the bar cells and the two estimates.
std::tuple<int, bool, bool> screen_after(std::int64_t position, std::int64_t size)
{
    float percent = percent_of(position, size);
    return {bar_cells_for(static_cast<int>(percent)), percent >= 11.0f, percent >= 55.0f};
}

TEST(progress, hundred_byte_input)
{
    for (std::int64_t position = 1; position <= 100; ++position) {
        SCOPED_TRACE(position);
        // One cell per two bytes: the first after byte 2, all 50 after byte 100.
        EXPECT_EQ(bar_cells_for(static_cast<int>(percent_of(position, 100))), position / 2);
    }
    // 58 / 100 * 100.0 is 57.99999999999999 in double; the stored float is exactly 58.
    EXPECT_EQ(percent_of(58, 100), 58.0f);
    EXPECT_EQ(bar_cells_for(static_cast<int>(percent_of(58, 100))), 29);
}

TEST(progress, estimate_thresholds_are_inclusive)
{
    const struct {
        const char* name;
        std::int64_t position;
        std::int64_t size;
        bool first;
        bool second;
    } cases[] = {
        {"100 bytes, byte 10", 10, 100, false, false},
        {"100 bytes, byte 11", 11, 100, true, false},
        {"100 bytes, byte 54", 54, 100, true, false},
        {"100 bytes, byte 55", 55, 100, true, true},
        {"3 bytes, byte 1 (33.3 %)", 1, 3, true, false},
        {"3 bytes, byte 2 (66.7 %)", 2, 3, true, true},
        {"1 byte, byte 1", 1, 1, true, true},
        {"1000 bytes, byte 109", 109, 1000, false, false},
        {"1000 bytes, byte 110", 110, 1000, true, false},
        {"1000 bytes, byte 111", 111, 1000, true, false},
        {"1000 bytes, byte 549", 549, 1000, true, false},
        {"1000 bytes, byte 550", 550, 1000, true, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto [cells, first, second] = screen_after(test.position, test.size);
        (void)cells;
        EXPECT_EQ(first, test.first);
        EXPECT_EQ(second, test.second);
    }
}

TEST(progress, percentage_edges)
{
    EXPECT_EQ(percent_of(1, 1), 100.0f);
    EXPECT_EQ(percent_of(150, 100), 100.0f); // a growing input stays inside the frame
    EXPECT_LT(percent_of(5, 0), 0.0f);       // unknown size
    EXPECT_EQ(bar_cells_for(100), 50);
    EXPECT_EQ(bar_cells_for(1), 0);
    EXPECT_EQ(bar_cells_for(-1), 0);
    // Past 2 GiB and 4 GiB the position does not wrap.
    EXPECT_EQ(percent_of(std::int64_t{3} << 31, std::int64_t{1} << 33), 75.0f);
}

// Positions at which the per-byte refresh would change the bar or write an estimate.
std::vector<std::int64_t> changing_positions_by_brute_force(std::int64_t size)
{
    std::vector<std::int64_t> positions;
    auto before = screen_after(0, size);
    for (std::int64_t position = 1; position <= size; ++position) {
        auto now = screen_after(position, size);
        if (now != before)
            positions.push_back(position);
        before = now;
    }
    return positions;
}

std::vector<std::int64_t> refresh_positions(std::int64_t size)
{
    std::vector<std::int64_t> positions;
    for (std::int64_t position = next_refresh_position(0, size); position != no_refresh_position;
         position = next_refresh_position(position, size))
        positions.push_back(position);
    return positions;
}

TEST(progress, refresh_positions_match_a_per_byte_walk)
{
    for (std::int64_t size = 1; size <= 3000; ++size) {
        SCOPED_TRACE(size);
        ASSERT_EQ(refresh_positions(size), changing_positions_by_brute_force(size));
    }
    for (std::int64_t size : {9973, 65536, 131071, 1000003}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(refresh_positions(size), changing_positions_by_brute_force(size));
    }
}

TEST(progress, refresh_positions_for_large_inputs)
{
    // Too large to walk byte by byte; the percentage never falls, so it is enough that the
    // screen changes at each returned position and nowhere between two of them.
    const std::int64_t sizes[] = {
        (std::int64_t{1} << 31) - 1,
        std::int64_t{1} << 31,
        (std::int64_t{1} << 31) + 1,
        (std::int64_t{1} << 32) - 1,
        std::int64_t{1} << 32,
        (std::int64_t{1} << 32) + 1,
        5000000007,
        std::int64_t{1} << 40,
    };
    for (std::int64_t size : sizes) {
        SCOPED_TRACE(size);
        std::vector<std::int64_t> positions = refresh_positions(size);
        std::int64_t previous = 0;
        for (std::int64_t position : positions) {
            EXPECT_NE(screen_after(position, size), screen_after(position - 1, size));
            EXPECT_EQ(screen_after(position - 1, size), screen_after(previous, size));
            previous = position;
        }
        EXPECT_EQ(positions.size(), 50u + 2u); // 50 cells; 11 % and 55 % fall between cells
        EXPECT_EQ(screen_after(size, size), screen_after(previous, size));
    }
}

TEST(progress, refresh_positions_without_a_size)
{
    EXPECT_EQ(next_refresh_position(0, 0), no_refresh_position);
    EXPECT_EQ(next_refresh_position(100, 100), no_refresh_position);
    EXPECT_EQ(next_refresh_position(120, 100), no_refresh_position);
}

TEST(progress, time_texts)
{
    const progress_wording wording = screen_wording();
    const struct {
        const char* name;
        std::string text;
        const char* expected;
    } cases[] = {
        {"125 seconds", elapsed_text(wording, 125), "Elapsed Time     2 Min  5 Sec"},
        {"59 seconds", elapsed_text(wording, 59), "Elapsed Time     0 Min  59 Sec"},
        {"60 seconds, one shorter", elapsed_text(wording, 60), "Elapsed Time     1 Min  0 Sec"},
        {"no time", elapsed_text(wording, 0), "Elapsed Time     0 Min  0 Sec"},
        {"first estimate of 40 s", estimate_text(wording, 40, 19),
         "Estimated Time   12 Min  40 Sec"},
        {"second estimate of 40 s", estimate_text(wording, 40, 2),
         "Estimated Time   1 Min  20 Sec"},
        // Past 16 bits the values are shown in full rather than wrapped.
        {"estimate past 65535 s", estimate_text(wording, 3450, 19),
         "Estimated Time   1092 Min  30 Sec"},
        {"a day", elapsed_text(wording, 86400), "Elapsed Time     1440 Min  0 Sec"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(test.text, test.expected);
    }
    EXPECT_EQ(split_minutes(125).minutes, 2u);
    EXPECT_EQ(split_minutes(125).seconds, 5u);
}

} // namespace
