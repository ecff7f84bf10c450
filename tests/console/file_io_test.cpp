// The whole-write and whole-read loops (what goes to the caller's action between the parts,
// and how a transfer ends, on pipes and a file) and the listing's owner.
#include "console/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// What the actions below were given, in order, and the reasons they go on after.
struct action_record {
    std::vector<int> reasons;
    std::vector<int> going_on;
};

action_record actions;

bool note_reason(int, int error_number)
{
    actions.reasons.push_back(error_number);
    for (int going_on : actions.going_on)
        if (going_on == error_number)
            return true;
    return false;
}

struct pipe_ends {
    owned_descriptor reading;
    owned_descriptor writing;
};

pipe_ends make_pipe(int flags)
{
    int ends[2] = {-1, -1};
    EXPECT_EQ(pipe2(ends, flags), 0);
    pipe_ends made;
    made.reading.reset(ends[0]);
    made.writing.reset(ends[1]);
    return made;
}

std::string drain(int descriptor)
{
    std::string bytes;
    char buffer[4096];
    for (ssize_t count; (count = read(descriptor, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(count));
    return bytes;
}

TEST(file_io, a_write_in_parts_asks_the_action_after_each_part_but_the_last)
{
    struct write_case {
        const char* name;
        std::vector<int> going_on; // the reasons the action goes on after
        std::size_t expected_bytes;
        std::vector<int> expected_reasons;
    };
    const write_case cases[] = {
        {"the action goes on", {0}, 8, {0, 0}},
        {"the action stops after the first part", {}, 3, {0}},
    };
    for (const write_case& test : cases) {
        SCOPED_TRACE(test.name);
        pipe_ends ends = make_pipe(O_NONBLOCK);
        actions = {{}, test.going_on};
        transfer_outcome outcome = write_all(ends.writing, "abcdefgh", 8, note_reason, 3);
        EXPECT_EQ(outcome.bytes, test.expected_bytes);
        EXPECT_EQ(outcome.error_number, 0);
        EXPECT_EQ(actions.reasons, test.expected_reasons);
        ends.writing.reset();
        EXPECT_EQ(drain(ends.reading), std::string("abcdefgh").substr(0, test.expected_bytes));
    }
    // Without an action, every part follows the one before.
    pipe_ends ends = make_pipe(O_NONBLOCK);
    transfer_outcome outcome = write_all(ends.writing, "abcdefgh", 8, nullptr, 3);
    EXPECT_EQ(outcome.bytes, 8u);
    EXPECT_EQ(outcome.error_number, 0);
}

// A pipe of one page that does not wait: the first write is cut short, the next takes
// nothing.
TEST(file_io, a_write_cut_short_then_refused_goes_to_the_action_or_ends_the_write)
{
    struct full_case {
        const char* name;
        bool with_action;
        std::vector<int> going_on;
        int expected_error;
        std::vector<int> expected_reasons;
    };
    const full_case cases[] = {
        {"no action: cut short ends it", false, {}, EINTR, {}},
        {"the action goes on after EINTR", true, {EINTR}, EAGAIN, {EINTR, EAGAIN}},
        {"the action stops at EINTR", true, {}, EINTR, {EINTR}},
    };
    long page_bytes = sysconf(_SC_PAGESIZE);
    std::string data(static_cast<std::size_t>(3 * page_bytes), 'x');
    for (const full_case& test : cases) {
        SCOPED_TRACE(test.name);
        pipe_ends ends = make_pipe(O_NONBLOCK);
        ASSERT_GE(fcntl(ends.writing, F_SETPIPE_SZ, static_cast<int>(page_bytes)), page_bytes);
        long capacity = fcntl(ends.writing, F_GETPIPE_SZ);
        actions = {{}, test.going_on};
        transfer_outcome outcome = write_all(ends.writing, data.data(), data.size(),
                                             test.with_action ? note_reason : nullptr);
        EXPECT_EQ(outcome.bytes, static_cast<std::size_t>(capacity));
        EXPECT_EQ(outcome.error_number, test.expected_error);
        EXPECT_EQ(actions.reasons, test.expected_reasons);
    }
    // A full pipe that does not wait fails a write without an action.
    pipe_ends ends = make_pipe(O_NONBLOCK);
    ASSERT_GE(fcntl(ends.writing, F_SETPIPE_SZ, static_cast<int>(page_bytes)), page_bytes);
    (void)write_all(ends.writing, data.data(), data.size());
    transfer_outcome outcome = write_all(ends.writing, data.data(), data.size());
    EXPECT_EQ(outcome.bytes, 0u);
    EXPECT_EQ(outcome.error_number, EAGAIN);
}

TEST(file_io, a_read_goes_on_after_a_short_read_and_asks_the_action_only_when_refused)
{
    // Three bytes waiting in a pipe whose writer stays: a short read, then EAGAIN.
    struct read_case {
        const char* name;
        bool with_action;
        std::vector<int> going_on;
        std::vector<int> expected_reasons;
    };
    const read_case cases[] = {
        {"no action", false, {}, {}},
        {"the action is told of the refusal", true, {}, {EAGAIN}},
    };
    for (const read_case& test : cases) {
        SCOPED_TRACE(test.name);
        pipe_ends ends = make_pipe(O_NONBLOCK);
        ASSERT_EQ(write(ends.writing, "abc", 3), 3);
        actions = {{}, test.going_on};
        char buffer[8] = {};
        transfer_outcome outcome =
            read_all(ends.reading, buffer, sizeof buffer, test.with_action ? note_reason : nullptr);
        EXPECT_EQ(outcome.bytes, 3u);
        EXPECT_EQ(outcome.error_number, EAGAIN);
        EXPECT_EQ(std::string(buffer, 3), "abc");
        EXPECT_EQ(actions.reasons, test.expected_reasons);
    }
    // The end of the input ends a read with no error, and the action is not asked.
    pipe_ends ends = make_pipe(0);
    ASSERT_EQ(write(ends.writing, "abc", 3), 3);
    ends.writing.reset();
    actions = {};
    char buffer[8] = {};
    transfer_outcome outcome = read_all(ends.reading, buffer, sizeof buffer, note_reason);
    EXPECT_EQ(outcome.bytes, 3u);
    EXPECT_EQ(outcome.error_number, 0);
    EXPECT_TRUE(actions.reasons.empty());
}

TEST(file_io, a_read_at_an_offset_leaves_the_position_and_stops_at_the_end)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    int descriptor = fileno(file);
    ASSERT_EQ(write(descriptor, "0123456789", 10), 10);
    ASSERT_EQ(lseek(descriptor, 2, SEEK_SET), 2);
    char buffer[8] = {};
    transfer_outcome outcome = read_all_at(descriptor, buffer, 4, 5);
    EXPECT_EQ(outcome.bytes, 4u);
    EXPECT_EQ(std::string(buffer, 4), "5678");
    outcome = read_all_at(descriptor, buffer, sizeof buffer, 7);
    EXPECT_EQ(outcome.bytes, 3u);
    EXPECT_EQ(outcome.error_number, 0);
    EXPECT_EQ(std::string(buffer, 3), "789");
    EXPECT_EQ(lseek(descriptor, 0, SEEK_CUR), 2);
    std::fclose(file);
}

bool is_open(int descriptor)
{
    return fcntl(descriptor, F_GETFD) != -1;
}

// Hands a listing on by a move, its first owner gone by the return.
owned_listing handed_on(owned_listing listing)
{
    return listing;
}

TEST(file_io, a_listing_closes_its_stream_and_descriptor_once_and_leaves_the_handle_alone)
{
    owned_descriptor directory(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(directory, 0);
    int listed_descriptor = -1;
    {
        owned_listing listing = handed_on(open_listing(directory));
        ASSERT_NE(listing.stream, nullptr);
        listed_descriptor = dirfd(listing.stream);
        EXPECT_NE(listed_descriptor, directory.number);
        EXPECT_TRUE(is_open(listed_descriptor)); // the first owner closed nothing
        EXPECT_NE(readdir(listing.stream), nullptr);
    }
    EXPECT_FALSE(is_open(listed_descriptor));
    EXPECT_TRUE(is_open(directory));
    // A handle that is no directory gives no listing.
    owned_listing none = open_listing(-1);
    EXPECT_EQ(none.stream, nullptr);
}

} // namespace
