// Exit actions through the built program: K, T, the trailer, and Ctrl-C.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/expectations.h"
#include "e2e/program_runner.h"

namespace {

const std::string& trailer = expected_trailer;

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(exit_actions, k_deletes_only_after_a_finished_conversion)
{
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        bool input_deleted;
        int exit_status;
    } cases[] = {
        {"finished conversion", {"-K", "-I", "in.txt", "-O", "out.txt"}, {}, true, 0},
        {"finished in fast mode", {"-SK", "-Iin.txt", "-Oout.txt"}, {}, true, 0},
        {"without K", {"-S", "-I", "in.txt", "-O", "out.txt"}, {}, false, 0},
        {"missing output name", {"-K", "-I", "in.txt"}, {}, false, 1},
        {"output cannot be opened", {"-K", "-I", "in.txt", "-O", "no/out.txt"}, {}, false, 1},
        {"same file", {"-K", "-I", "in.txt", "-O", "./in.txt"}, {}, false, 1},
        {"write failure", {"-K", "-I", "in.txt", "-O", "/dev/full"}, {}, false, 1},
        {"read error",
         {"-K", "-I", "in.txt", "-O", "out.txt"},
         {"LD_PRELOAD=" FAULT_SHIM, "FAULT_READ_EIO_AFTER=3"},
         false,
         1},
        {"sync before deletion fails",
         {"-K", "-I", "in.txt", "-O", "out.txt"},
         {"LD_PRELOAD=" FAULT_SHIM, "FAULT_FSYNC=fail"},
         false,
         1},
        {"close of the output fails",
         {"-K", "-I", "in.txt", "-O", "out.txt"},
         {"LD_PRELOAD=" FAULT_SHIM, "FAULT_CLOSE_FD=4"},
         false,
         1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", "Data THAT matters\n");
        run_options options = options_in(directory);
        options.environment = test.environment;
        redirected_result result = run_redirected(test.arguments, options);
        EXPECT_EQ(result.exit_status, test.exit_status) << result.standard_output;
        EXPECT_EQ(file_exists(directory / "in.txt"), !test.input_deleted);
        if (test.input_deleted) {
            EXPECT_EQ(read_file(directory / "out.txt"), "data that matters\n");
        } else {
            EXPECT_EQ(read_file(directory / "in.txt"), "Data THAT matters\n");
        }
        EXPECT_TRUE(ends_with(result.standard_output, trailer));
    }
}

TEST(exit_actions, sync_failure_is_a_write_failure)
{
    run_directory directory;
    write_file(directory / "in.txt", "ABC");
    run_options options = options_in(directory, {"LD_PRELOAD=" FAULT_SHIM, "FAULT_FSYNC=fail"});
    redirected_result result = run_redirected({"-SK", "-I", "in.txt", "-O", "out.txt"}, options);
    // The pass finished: the reason for keeping the input names the sync.
    EXPECT_NE(result.standard_output.find(" Failed to write output file out.txt: Input/output "
                                          "error.\n Input file in.txt was not deleted: the "
                                          "output could not be synced: Input/output error.\n"),
              std::string::npos)
        << result.standard_output;
}

TEST(exit_actions, trailer_after_a_failed_check_repeats_the_contact_lines)
{
    run_directory directory;
    run_options options = options_in(directory);
    redirected_result result = run_redirected({"-I", "missing.txt", "-O", "out.txt"}, options);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(count_of(result.standard_output, "to the author\n"), 2u);
    EXPECT_EQ(count_of(result.standard_output, "The Kelvarin Project (fictional maker)\n"), 2u);
    EXPECT_TRUE(ends_with(result.standard_output, trailer));
}

TEST(exit_actions, t_rings_three_bells_on_a_terminal_only)
{
    // Whatever the terminal and its window: the screen's size and TERM decide the display,
    // not whether the bell rings.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int exit_status;
        const char* terminal = "xterm-256color"; // empty: TERM unset
        int columns = 80;
        int rows = 25;
    } cases[] = {
        {"finished conversion", {"-T", "-I", "in.txt", "-O", "out.txt"}, 0},
        {"failed check", {"-T", "-I", "in.txt"}, 1},
        {"fast mode", {"-ST", "-I", "in.txt", "-O", "out.txt"}, 0},
        {"79x24", {"-T", "-I", "in.txt", "-O", "out.txt"}, 0, "xterm-256color", 79, 24},
        {"fast mode at 60x20",
         {"-ST", "-I", "in.txt", "-O", "out.txt"},
         0,
         "xterm-256color",
         60,
         20},
        {"TERM=dumb", {"-T", "-I", "in.txt", "-O", "out.txt"}, 0, "dumb"},
        {"fast mode, TERM=dumb", {"-ST", "-I", "in.txt", "-O", "out.txt"}, 0, "dumb"},
        {"TERM unset", {"-T", "-I", "in.txt", "-O", "out.txt"}, 0, ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", "ABC");
        run_options options = options_in(directory);
        options.terminal_name = test.terminal;
        options.columns = test.columns;
        options.rows = test.rows;
        terminal_session session;
        start_in_terminal(session, test.arguments, options);
        EXPECT_EQ(wait_for_exit(session, 10000), test.exit_status);
        EXPECT_EQ(session.bell_count, 3);
        EXPECT_TRUE(session.cursor_visible);
        close_session(session);

        redirected_result result = run_redirected(test.arguments, options);
        EXPECT_EQ(result.exit_status, test.exit_status);
        EXPECT_EQ(result.standard_output.find('\a'), std::string::npos);
    }
}

TEST(exit_actions, trailer_ends_the_terminal_run_with_the_cursor_shown)
{
    run_directory directory;
    write_file(directory / "in.txt", "ABC");
    run_options options = options_in(directory);
    terminal_session session;
    start_in_terminal(session, {"-S", "-I", "in.txt", "-O", "out.txt"}, options);
    ASSERT_EQ(wait_for_exit(session, 10000), 0);
    std::vector<std::string> rows = all_rows(session);
    // Banner (4 rows), "\n", elapsed, count, then the trailer's nine lines.
    const std::vector<std::string> expected_tail = {
        "Number of byte(s) change          3",
        "",
        "Questions or suggestions regarding Kelvarin should be directed",
        "to the author",
        "The Kelvarin Project (fictional maker)",
        "100 Example Street",
        "Springfield, XX 00000",
        "",
        "Phone Number 555-0142",
    };
    for (std::size_t index = 0; index < expected_tail.size(); ++index)
        EXPECT_EQ(rows[6 + index], expected_tail[index]) << index;
    EXPECT_TRUE(session.cursor_visible);
    close_session(session);
}

TEST(exit_actions, ctrl_c_during_the_pass_ends_by_sigint_and_keeps_the_input)
{
    for (const char* mode : {"-K", "-SK"}) {
        SCOPED_TRACE(mode_label(mode, true));
        terminal_run run;
        std::string fifo = run.directory / "in.fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        run_options options = options_in(run.directory);
        start_in_terminal(run.session, {mode, "-T", "-I", "in.fifo", "-O", "out.txt"}, options);
        run.fifo_end = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(run.fifo_end, 0);
        ASSERT_EQ(write(run.fifo_end, "FIRST PART ", 11), 11);
        // The output holds the first part once the pass waits for more input.
        for (int tries = 0; tries < 200 && read_file(run.directory / "out.txt").size() < 11;
             ++tries)
            pump_output(run.session, 10);
        ASSERT_EQ(read_file(run.directory / "out.txt"), "first part ");
        ASSERT_TRUE(wait_for_text(run.session, "PLEASE WAIT", 10000));
        EXPECT_FALSE(run.session.cursor_visible);
        send_keys(run.session, "\x03");
        EXPECT_EQ(wait_for_exit(run.session, 10000), ended_by_break);
        expect_break_routine_shown(run.session);
        EXPECT_EQ(screen_text(run.session).find("Number of byte(s)"), std::string::npos);
        EXPECT_TRUE(run.session.cursor_visible);
        EXPECT_EQ(run.session.bell_count, 3);
        EXPECT_TRUE(file_exists(fifo));
        EXPECT_EQ(read_file(run.directory / "out.txt"), "first part ");
    }
}

TEST(exit_actions, ctrl_c_while_an_open_waits)
{
    const struct {
        const char* name;
        const char* input;
        const char* output;
    } cases[] = {
        {"input FIFO without a writer", "wait.fifo", "out.txt"},
        {"output FIFO without a reader", "in.txt", "wait.fifo"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        terminal_run run;
        write_file(run.directory / "in.txt", "ABC");
        ASSERT_EQ(mkfifo((run.directory / "wait.fifo").c_str(), 0600), 0);
        run_options options = options_in(run.directory);
        start_in_terminal(run.session, {"-K", "-I", test.input, "-O", test.output}, options);
        ASSERT_TRUE(wait_for_text(run.session, "PLEASE WAIT", 10000));
        pump_output(run.session, 200);
        send_keys(run.session, "\x03");
        EXPECT_EQ(wait_for_exit(run.session, 10000), ended_by_break);
        EXPECT_NE(screen_text(run.session).find("Control-Break pressed.  Program aborting ..."),
                  std::string::npos);
        EXPECT_TRUE(run.session.cursor_visible);
        EXPECT_EQ(read_file(run.directory / "in.txt"), "ABC");
    }
}

TEST(exit_actions, break_key_ignored_at_start_stays_ignored)
{
    terminal_run run;
    std::string fifo = run.directory / "in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    run_options options = options_in(run.directory);
    options.break_ignored = true;
    start_in_terminal(run.session, {"-K", "-I", "in.fifo", "-O", "out.txt"}, options);
    run.fifo_end = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(run.fifo_end, 0);
    ASSERT_EQ(write(run.fifo_end, "PART ONE ", 9), 9);
    ASSERT_TRUE(wait_for_text(run.session, "Elapsed Time", 10000));
    send_keys(run.session, "\x03");
    pump_output(run.session, 200);
    ASSERT_EQ(write(run.fifo_end, "PART TWO", 8), 8);
    close(run.fifo_end);
    run.fifo_end = -1;
    // The run goes on to its end; K keeps a FIFO, which holds nothing once read.
    EXPECT_EQ(wait_for_exit(run.session, 10000), 1);
    std::string screen = screen_text(run.session);
    EXPECT_EQ(screen.find("Control-Break"), std::string::npos);
    EXPECT_NE(screen.find(" Input file in.fifo was not deleted: it is not a regular file."),
              std::string::npos)
        << screen;
    EXPECT_TRUE(file_exists(fifo));
    EXPECT_EQ(read_file(run.directory / "out.txt"), "part one part two");
}

} // namespace
