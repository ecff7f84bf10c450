// Faults and bad input through the built program: injected I/O faults, Ctrl-C at many
// moments, an input past 4 GiB, and awkward names. Whatever happens, the input is safe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "e2e/program_runner.h"
#include "run/conversion.h"

namespace {

// A mixed-case input of several blocks, so that faults land inside the pass.
std::string mixed_input(std::size_t size)
{
    std::mt19937 random(11);
    std::string text;
    const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123 .,\r\n\x1a\xff";
    for (std::size_t index = 0; index < size; ++index)
        text += alphabet[random() % (sizeof alphabet - 1)];
    return text;
}

TEST(faults, injected_io_faults_never_cost_the_input)
{
    // Four blocks and a bit: read ahead by the second thread, with faults at the block edges.
    constexpr std::size_t input_bytes = 4 * pass_block_bytes + 1000;
    const std::string block_end = std::to_string(pass_block_bytes);
    const std::string second_block_end = std::to_string(2 * pass_block_bytes);
    const std::string read_error = " Failed to read input file in.txt: Input/output error.\n";
    const std::string no_space = " Failed to write output file out.txt: No space left on device.\n";
    const std::string write_error = " Failed to write output file out.txt: Input/output error.\n";
    const struct {
        const char* name;
        std::vector<std::string> faults;
        std::string message;      // empty: the run succeeds
        std::size_t output_bytes; // the converted prefix that reached the output
    } cases[] = {
        {"read fails at once", {"FAULT_READ_EIO_AFTER=0"}, read_error, 0},
        {"read fails after one byte", {"FAULT_READ_EIO_AFTER=1"}, read_error, 1},
        {"read fails inside a block", {"FAULT_READ_EIO_AFTER=200000"}, read_error, 200000},
        {"read fails at a block's end",
         {"FAULT_READ_EIO_AFTER=" + block_end},
         read_error,
         pass_block_bytes},
        {"read fails at the second block's end",
         {"FAULT_READ_EIO_AFTER=" + second_block_end},
         read_error,
         2 * pass_block_bytes},
        {"disk full at a block's end",
         {"FAULT_WRITE_AFTER=" + block_end},
         no_space,
         pass_block_bytes},
        {"disk full at once", {"FAULT_WRITE_AFTER=0"}, no_space, 0},
        {"disk full inside a block", {"FAULT_WRITE_AFTER=300001"}, no_space, 300001},
        {"write error near the end",
         {"FAULT_WRITE_AFTER=" + std::to_string(input_bytes - 1), "FAULT_WRITE_ERRNO=EIO"},
         write_error,
         input_bytes - 1},
        {"input close fails", {"FAULT_CLOSE_FD=3"}, read_error, input_bytes},
        {"output close fails", {"FAULT_CLOSE_FD=4"}, write_error, input_bytes},
        {"short first write", {"FAULT_SHORT_WRITE_CALL=1"}, "", input_bytes},
        {"short later write", {"FAULT_SHORT_WRITE_CALL=5"}, "", input_bytes},
        {"interrupted write", {"FAULT_EINTR_WRITE_CALL=2"}, "", input_bytes},
        {"a write that takes nothing", {"FAULT_ZERO_WRITE_CALL=1"}, write_error, 0},
        {"interrupted read", {"FAULT_EINTR_READ_CALL=3"}, "", input_bytes},
        {"read and then close fail: the first is told",
         {"FAULT_READ_EIO_AFTER=5000", "FAULT_CLOSE_FD=4"},
         read_error,
         5000},
    };
    const std::string input = mixed_input(input_bytes);
    const std::string converted = lowered_copy(input);
    for (const auto& test : cases) {
        for (const char* mode : {"-SK", "-K"}) {
            SCOPED_TRACE(testing::Message() << test.name << ", " << mode_label(mode, false));
            run_directory directory;
            write_file(directory / "in.txt", input);
            run_options options = options_in(directory);
            options.environment = test.faults;
            options.environment.push_back("LD_PRELOAD=" FAULT_SHIM);
            redirected_result result =
                run_redirected({mode, "-I", "in.txt", "-O", "out.txt"}, options);
            EXPECT_EQ(read_file(directory / "out.txt"), converted.substr(0, test.output_bytes));
            if (test.message.empty()) {
                EXPECT_EQ(result.exit_status, 0);
                EXPECT_FALSE(file_exists(directory / "in.txt")); // K after a finished run
                continue;
            }
            EXPECT_EQ(result.exit_status, 1);
            // After the pass's own newline, where the summary would have stood.
            EXPECT_NE(result.standard_output.find("\n" + test.message), std::string::npos)
                << result.standard_output;
            EXPECT_EQ(result.standard_output.find("Number of byte(s)"), std::string::npos);
            EXPECT_EQ(read_file(directory / "in.txt"), input);
        }
    }
}

// An input that keeps a run in its pass for a while: ThreadSanitizer slows the pass several
// times over, so its build takes a quarter of the size for about as long a pass.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t break_sweep_input_bytes = 6 << 20;
#else
constexpr std::size_t break_sweep_input_bytes = 24 << 20;
#endif

TEST(faults, ctrl_c_at_many_moments_leaves_terminal_and_input_safe)
{
    // A run long enough to be caught in the screen, the pass, the summary and the tones,
    // and the help pages' key wait; the break is sent at moments spread over them.
    const std::string input = mixed_input(break_sweep_input_bytes);
    const struct {
        const char* name;
        std::vector<std::string> arguments;
    } runs[] = {
        {"conversion with screen and tones", {"-KT", "-I", "in.txt", "-O", "out.txt"}},
        {"fast conversion with tones", {"-SKT", "-I", "in.txt", "-O", "out.txt"}},
        {"help pages", {}},
    };
    int interrupted = 0;
    int finished = 0;
    for (const auto& run : runs) {
        // A delay of -1 sends the break once the count line shows: during the tones.
        for (int delay_ms = -1; delay_ms <= 300; delay_ms += delay_ms < 0 ? 1 : 20) {
            if (delay_ms < 0 && run.arguments.empty())
                continue;
            SCOPED_TRACE(testing::Message() << run.name << ", break after " << delay_ms << " ms");
            run_directory directory;
            write_file(directory / "in.txt", input);
            run_options options = options_in(directory);
            terminal_session session;
            start_in_terminal(session, run.arguments, options);
            // The break is sent once the program runs: a ^C typed before it has its
            // terminal is lost, and the help pages would then wait for a key.
            ASSERT_TRUE(wait_for_text(session, "Kelvarin 5.5", 10000));
            if (delay_ms < 0)
                ASSERT_TRUE(wait_for_text(session, "Number of byte(s)", 10000));
            else
                pump_output(session, delay_ms);
            if (!session.finished)
                send_keys(session, "\x03");
            int status = wait_for_exit(session, 20000);
            std::string screen = screen_text(session);
            EXPECT_TRUE(session.cursor_visible);
            tcflag_t flags = terminal_local_flags(session);
            EXPECT_NE(flags & ECHO, 0u);
            EXPECT_NE(flags & ICANON, 0u);
            bool deleted = !file_exists(directory / "in.txt");
            // The terminal itself throws away what the program wrote and it has not shown yet
            // when Ctrl-C is typed (the line discipline's flush, unless NOFLSH is set). The
            // break routine writes its text after that; a run that had finished may lose
            // the lines it wrote just before the break, so they are looked for only when
            // the break came during the tones, before the trailer was written.
            bool trailer_after_break = status == ended_by_break || delay_ms < 0;
            if (status == ended_by_break) {
                ++interrupted;
                EXPECT_NE(screen.find("Control-Break pressed.  Program aborting ..."),
                          std::string::npos);
                EXPECT_FALSE(deleted);
                EXPECT_GE(delay_ms, 0);
            } else if (status == 0) {
                ++finished; // the break came after the pass: the run ended as it would have
                EXPECT_EQ(deleted, !run.arguments.empty());
            } else {
                ADD_FAILURE() << "status " << status;
            }
            if (trailer_after_break) {
                EXPECT_NE(screen.find("Phone Number 555-0142"), std::string::npos) << screen;
            }
            if (!deleted) {
                EXPECT_EQ(read_file(directory / "in.txt"), input);
            }
            close_session(session);
        }
    }
    // The sweep must have hit both sides of the pass's end to mean anything.
    EXPECT_GT(interrupted, 0);
    EXPECT_GT(finished, 0);
}

TEST(faults, input_past_4_gib_converts_with_the_right_count_and_bar)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "skipped: ThreadSanitizer's pass over 4.25 GiB takes longer than a test "
                    "may; the other builds run it";
#endif
    run_directory directory;
    constexpr std::int64_t size = (std::int64_t{1} << 32) + (std::int64_t{1} << 28); // 4.25 GiB
    struct statvfs disk = {};
    ASSERT_EQ(statvfs(directory.path.c_str(), &disk), 0);
    std::uint64_t free_bytes = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    if (free_bytes < static_cast<std::uint64_t>(size) + (std::uint64_t{4} << 30))
        GTEST_SKIP() << "skipped: needs " << (size >> 20) + 4096 << " MiB free for the output, "
                     << "only " << (free_bytes >> 20) << " MiB free";

    // A sparse input: capitals just past 2 GiB, just past 4 GiB, and at the very end.
    const std::string input_path = directory / "big.txt";
    int input = open(input_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(input, 0);
    const struct {
        std::int64_t offset;
        const char* text;
    } marks[] = {{(std::int64_t{1} << 31) + 3, "ABC"},
                 {(std::int64_t{1} << 32) + 5, "XYZ!"},
                 {size - 2, "QR"}};
    for (const auto& mark : marks)
        ASSERT_EQ(pwrite(input, mark.text, std::strlen(mark.text), mark.offset),
                  static_cast<ssize_t>(std::strlen(mark.text)));
    ASSERT_EQ(ftruncate(input, size), 0);
    close(input);

    run_options options = options_in(directory);
    terminal_session session;
    start_in_terminal(session, {"-I", "big.txt", "-O", "big.out"}, options);
    ASSERT_EQ(wait_for_exit(session, 600000), 0);
    std::vector<std::string> rows = all_rows(session);
    EXPECT_EQ(
        rows[8], "             \u2551" + [] {
            std::string cells;
            for (int index = 0; index < 50; ++index)
                cells += "\u2588";
            return cells;
        }() + "\u2551");
    EXPECT_NE(screen_text(session).find("Number of byte(s) change          8\n"),
              std::string::npos);
    close_session(session);

    // The output: the same length, zeros everywhere but the lowered marks.
    const std::string output_path = directory / "big.out";
    struct stat status = {};
    ASSERT_EQ(stat(output_path.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, size);
    int output = open(output_path.c_str(), O_RDONLY);
    ASSERT_GE(output, 0);
    std::vector<char> block(1 << 20);
    std::int64_t position = 0;
    std::int64_t nonzero = 0;
    for (ssize_t count; (count = read(output, block.data(), block.size())) > 0;) {
        for (ssize_t index = 0; index < count; ++index)
            nonzero += block[static_cast<std::size_t>(index)] != 0;
        position += count;
    }
    EXPECT_EQ(position, size);
    EXPECT_EQ(nonzero, 9);
    for (const auto& mark : marks) {
        std::string expected = lowered_copy(mark.text);
        std::string found(expected.size(), '\0');
        ASSERT_EQ(pread(output, found.data(), found.size(), mark.offset),
                  static_cast<ssize_t>(found.size()));
        EXPECT_EQ(found, expected);
    }
    close(output);
}

TEST(faults, awkward_names_work_or_fail_and_are_echoed_byte_for_byte)
{
    std::string long_directory;
    for (int level = 0; level < 60; ++level)
        long_directory += "level" + std::to_string(level) + "/";
    const struct {
        const char* name;
        std::string input; // created when create_input
        bool create_input;
        std::string output;
    } cases[] = {
        {"several hundred characters", long_directory + "In.txt", true, long_directory + "out.txt"},
        {"spaces", "my input file.TXT", true, "my output file.txt"},
        {"leading dash as a separate argument", "-weird", true, "-odd"},
        {"bytes that are not UTF-8", "caf\xe9 \xff\xfe.txt", true, "out \x80.txt"},
        {"missing, not UTF-8", "no such \xff file", false, "out.txt"},
        {"missing, long", long_directory + "missing.txt", false, "out.txt"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        std::filesystem::create_directories(directory / long_directory);
        if (test.create_input)
            write_file(directory / test.input, "Some TEXT");
        run_options options = options_in(directory);
        redirected_result result =
            run_redirected({"-S", "-I", test.input, "-O", test.output}, options);
        if (test.create_input) {
            EXPECT_EQ(result.exit_status, 0) << result.standard_output;
            EXPECT_EQ(read_file(directory / test.output), "some text");
            EXPECT_EQ(read_file(directory / test.input), "Some TEXT");
        } else {
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_NE(
                result.standard_output.find(" Failed to open input file " + test.input + ".\n"),
                std::string::npos);
            EXPECT_FALSE(file_exists(directory / test.output));
        }
    }
}

} // namespace
