// Progress arithmetic: percentages, bar cells, refresh positions, and the time texts.
#include "console/progress_arithmetic.h"
#include "console/progress_screen.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "console/output_sink.h"
#include "console/screen.h"
#include "run/messages.h"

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

// The estimates a refresh at position of size writes, counted in what the console sends
// to a pipe in plain mode, where every text goes out as it stands.
int estimates_written(std::int64_t position, std::int64_t size)
{
    int pipe_descriptors[2];
    if (pipe2(pipe_descriptors, O_NONBLOCK) != 0)
        return -1;
    console_open(pipe_descriptors[1], nullptr);
    show_progress_screen(screen_wording());
    bool clock_read = update_progress(position, size);
    bool flushed = console_flush();
    std::string bytes;
    char buffer[4096];
    for (ssize_t count; (count = read(pipe_descriptors[0], buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(count));
    close(pipe_descriptors[0]);
    close(pipe_descriptors[1]);
    if (!clock_read || !flushed)
        return -1;
    const std::string estimate_label = "Estimated Time   ";
    int estimates = 0;
    for (std::size_t at = bytes.find(estimate_label); at != std::string::npos;
         at = bytes.find(estimate_label, at + 1))
        ++estimates;
    return estimates;
}

TEST(progress, estimate_thresholds_are_inclusive)
{
    // One refresh on a new screen: 11 % and 55 % reached exactly each write their estimate.
    const struct {
        const char* name;
        std::int64_t position;
        std::int64_t size;
        int estimates;
    } cases[] = {
        {"100 bytes, byte 10", 10, 100, 0},     {"100 bytes, byte 11", 11, 100, 1},
        {"100 bytes, byte 12", 12, 100, 1},     {"100 bytes, byte 54", 54, 100, 1},
        {"100 bytes, byte 55", 55, 100, 2},     {"100 bytes, byte 56", 56, 100, 2},
        {"1000 bytes, byte 109", 109, 1000, 0}, {"1000 bytes, byte 110", 110, 1000, 1},
        {"1000 bytes, byte 111", 111, 1000, 1}, {"1000 bytes, byte 549", 549, 1000, 1},
        {"1000 bytes, byte 550", 550, 1000, 2}, {"1000 bytes, byte 551", 551, 1000, 2},
        {"3 bytes, byte 1 (33.3 %)", 1, 3, 1},  {"3 bytes, byte 2 (66.7 %)", 2, 3, 2},
        {"3 bytes, byte 3", 3, 3, 2},           {"unknown size", 50, 0, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(estimates_written(test.position, test.size), test.estimates);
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
