// The pass run in-process: it reads nothing but what it is handed, so a temporary file or a
// pipe and a small record are all it needs.
#include "run/pass.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "console/file_io.h"

namespace {

// Random bytes with every value among them, capitals and the bytes that end a text stream.
std::string sample_bytes(std::size_t size)
{
    std::mt19937 random(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random() & 0xff);
    return bytes;
}

std::string lowered(std::string bytes, std::uint64_t& capitals)
{
    capitals = 0;
    for (char& byte : bytes)
        if (byte >= 'A' && byte <= 'Z') {
            byte = static_cast<char>(byte + 0x20);
            ++capitals;
        }
    return bytes;
}

// An unnamed temporary file opened for reading and writing.
owned_descriptor temporary_file()
{
    owned_descriptor file(open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    EXPECT_GE(file, 0) << std::strerror(errno);
    return file;
}

std::string whole_file(int descriptor)
{
    std::string bytes;
    char block[65536];
    std::int64_t offset = 0;
    for (;;) {
        ssize_t count = pread(descriptor, block, sizeof block, offset);
        if (count <= 0)
            return bytes;
        bytes.append(block, static_cast<std::size_t>(count));
        offset += count;
    }
}

// Regular inputs below one block, of several blocks (read ahead by the second thread) and
// of one that is not a whole number of blocks; the count is added to what was there.
TEST(pass, copies_a_regular_file_lowered_and_adds_the_capitals_it_lowered)
{
    const std::size_t sizes[] = {0, 1, 4097, 256 * 1024, 3 * 256 * 1024 + 17, 9 << 20};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string input_bytes = sample_bytes(size);
        owned_descriptor input = temporary_file();
        owned_descriptor output = temporary_file();
        ASSERT_EQ(write_all(input, input_bytes.data(), size).error_number, 0);
        ASSERT_EQ(lseek(input, 0, SEEK_SET), 0);

        pass_settings settings{true, static_cast<std::int64_t>(size), false, -1};
        output_proof proof;
        pass_failure failure;
        std::uint64_t converted_count = 7;
        std::int64_t copied =
            copy_lowered(input, output, settings, proof, failure, converted_count);

        std::uint64_t capitals = 0;
        EXPECT_FALSE(failure.failed) << std::strerror(failure.error_number);
        EXPECT_EQ(copied, static_cast<std::int64_t>(size));
        EXPECT_EQ(whole_file(output), lowered(input_bytes, capitals));
        EXPECT_EQ(converted_count, 7 + capitals);
    }
}

// A pipe has no length known in advance: it is read to its end all the same, with the
// writer still writing while the pass reads.
TEST(pass, copies_a_pipe_to_its_end)
{
    std::string input_bytes = sample_bytes(1 << 20);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    owned_descriptor reader(ends[0]);
    std::thread writer([&input_bytes, writing = ends[1]] {
        (void)write_all(writing, input_bytes.data(), input_bytes.size());
        close(writing);
    });
    owned_descriptor output = temporary_file();

    output_proof proof;
    pass_failure failure;
    std::uint64_t converted_count = 0;
    std::int64_t copied =
        copy_lowered(reader, output, {false, 0, false, -1}, proof, failure, converted_count);
    writer.join();

    std::uint64_t capitals = 0;
    EXPECT_FALSE(failure.failed) << std::strerror(failure.error_number);
    EXPECT_EQ(copied, static_cast<std::int64_t>(input_bytes.size()));
    EXPECT_EQ(whole_file(output), lowered(input_bytes, capitals));
    EXPECT_EQ(converted_count, capitals);
}

// A failed write ends the pass and is kept as the output's, with the system's reason; so is
// a failed read, as the input's.
TEST(pass, keeps_the_first_failure_as_the_input_s_or_the_output_s)
{
    std::string input_bytes = sample_bytes(4096);
    owned_descriptor input = temporary_file();
    ASSERT_EQ(write_all(input, input_bytes.data(), input_bytes.size()).error_number, 0);
    ASSERT_EQ(lseek(input, 0, SEEK_SET), 0);
    owned_descriptor read_only(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(read_only, 0);

    output_proof proof;
    pass_failure failure;
    std::uint64_t converted_count = 0;
    EXPECT_EQ(copy_lowered(input, read_only, {true, 4096, false, -1}, proof, failure,
                           converted_count),
              0);
    EXPECT_TRUE(failure.failed);
    EXPECT_FALSE(failure.on_input);
    EXPECT_EQ(failure.error_number, EBADF);

    owned_descriptor write_only(open("/dev/null", O_WRONLY | O_CLOEXEC));
    owned_descriptor output = temporary_file();
    pass_failure read_failure;
    EXPECT_EQ(copy_lowered(write_only, output, {false, 0, false, -1}, proof, read_failure,
                           converted_count),
              0);
    EXPECT_TRUE(read_failure.failed);
    EXPECT_TRUE(read_failure.on_input);
    EXPECT_EQ(read_failure.error_number, EBADF);
}

} // namespace
