// Lowering A-Z: every byte value, and lengths that exercise the vector loop's edges.
#include "run/conversion.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Checks that two byte-lowering functions rewrite a buffer in place and return how many bytes they
// changed, and that pass_read_bytes picks the expected read size. The plain one-byte rule here is
// the reference for the first two lowering tests. Those tests loop over both functions with the
// same input, so the two are held to identical results.
unsigned char expected_byte(unsigned char byte)
{
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + 0x20) : byte;
}

TEST(lower_capitals, changes_only_a_to_z_among_all_byte_values)
{
    std::vector<unsigned char> bytes(256);
    for (int value = 0; value < 256; ++value)
        bytes[static_cast<std::size_t>(value)] = static_cast<unsigned char>(value);
    for (auto lower : {lower_capitals, lower_capitals_baseline}) {
        std::vector<unsigned char> copy = bytes;
        // Each byte value occurs once, so exactly the 26 values from A to Z may be counted.
        EXPECT_EQ(lower(copy.data(), copy.size()), 26u);
        for (int value = 0; value < 256; ++value) {
            SCOPED_TRACE(value);
            EXPECT_EQ(copy[static_cast<std::size_t>(value)],
                      expected_byte(static_cast<unsigned char>(value)));
        }
    }
}

TEST(lower_capitals, counts_exactly_at_every_length_and_offset)
{
    for (auto lower : {lower_capitals, lower_capitals_baseline}) {
        // Seeding again for each function gives both the same bytes, and makes a failure repeat on
        // the next run.
        std::mt19937 random(7);
        // Lengths around the vector widths and the 255-vector rounds of the lane counts.
        const std::size_t lengths[] = {0,    1,    2,    15,   16,   17,   31,    32,
                                       33,   63,   64,   65,   127,  128,  129,   1000,
                                       4079, 4080, 4081, 8160, 8161, 8191, 65536, 200003};
        for (std::size_t length : lengths) {
            // The offset moves the start away from the beginning of the allocation, so the loops
            // also run from odd addresses.
            for (std::size_t offset : {0, 1, 3}) {
                SCOPED_TRACE(testing::Message() << "length " << length << " offset " << offset);
                // The bytes before the offset stay zero and lie outside the range handed over. The
                // whole vectors are compared below, so a write ahead of the start would show up.
                std::vector<unsigned char> bytes(length + offset);
                std::uint64_t capitals = 0;
                for (std::size_t index = offset; index < bytes.size(); ++index) {
                    // The cast keeps the low eight bits, so values above 0x7F occur too.
                    bytes[index] = static_cast<unsigned char>(random());
                    capitals += bytes[index] >= 'A' && bytes[index] <= 'Z';
                }
                std::vector<unsigned char> expected = bytes;
                for (std::size_t index = offset; index < expected.size(); ++index)
                    expected[index] = expected_byte(expected[index]);
                EXPECT_EQ(lower(bytes.data() + offset, length), capitals);
                EXPECT_EQ(bytes, expected);
            }
        }
    }
}

TEST(lower_capitals, all_capitals_fill_every_lane_count)
{
    // 300000 capitals overflow any byte counter that is not emptied in time.
    for (auto lower : {lower_capitals, lower_capitals_baseline}) {
        std::vector<unsigned char> bytes(300000, 'Q');
        EXPECT_EQ(lower(bytes.data(), bytes.size()), 300000u);
        EXPECT_EQ(bytes, std::vector<unsigned char>(300000, 'q'));
    }
}

TEST(pass_read_bytes, a_block_or_a_short_regular_file_rounded_up_to_a_page)
{
    struct read_case {
        bool regular;
        std::int64_t size;
        std::size_t expected;
    };
    const std::int64_t block = static_cast<std::int64_t>(pass_block_bytes);
    // Sizes count only for regular files: 10 gives a whole block when the flag is false, while 1
    // gives 4096 and 4097 gives 8192 when it is true. From a block upwards the result stays at one
    // block.
    const read_case cases[] = {
        {false, 0, pass_block_bytes},
        {false, 10, pass_block_bytes},
        {true, 0, pass_block_bytes}, // a length of 0 may be a /proc file
        {true, 1, 4096},
        {true, 4096, 4096},
        {true, 4097, 8192},
        {true, block - 1, pass_block_bytes},
        {true, block, pass_block_bytes},
        {true, 100 * block, pass_block_bytes},
    };
    for (const read_case& item : cases) {
        SCOPED_TRACE(testing::Message() << "regular " << item.regular << " size " << item.size);
        EXPECT_EQ(pass_read_bytes(item.regular, item.size), item.expected);
    }
}

} // namespace
