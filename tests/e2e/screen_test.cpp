// The progress screen on an 80x25 pseudo-terminal, read back through libvterm.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "e2e/program_runner.h"
#include "e2e/screen_picture.h"

namespace {

using namespace picture;

// For runs that need no options of their own; the redraw test sets an environment and calls
// start_terminal_run itself.
void start(terminal_run& run, const std::vector<std::string>& arguments)
{
    start_terminal_run(run, arguments);
}

// With 100 bytes and 50 cells each cell stands for 2 bytes, so a finished run must show a full
// bar. Every byte is a capital that comes out in lower case, which is why the change count equals
// the input size.
TEST(progress_screen, hundred_byte_run_fills_the_frame)
{
    terminal_run run;
    write_file(run.directory / "in.txt", std::string(100, 'Z'));
    start(run, {"-I", "in.txt", "-O", "out.txt"});
    ASSERT_EQ(wait_for_exit(run.session, 10000), 0) << screen_text(run.session);
    std::vector<std::string> rows = all_rows(run.session);
    // Stops the test here if the screen is short, since rows[21] is read below.
    ASSERT_GE(rows.size(), 22u);
    std::vector<std::string> expected =
        expected_screen(50, "Elapsed Time     0 Min  0 Sec", "Estimated Time   0 Min  0 Sec");
    // Covers rows 1-20 only; rows 21 and 22 lie below the picture and are checked on their own.
    // The trace is one higher than the index, to match the screen's row numbers.
    for (std::size_t row = 0; row < expected.size(); ++row) {
        SCOPED_TRACE(row + 1);
        EXPECT_EQ(rows[row], expected[row]);
    }
    EXPECT_EQ(rows[20], "");
    EXPECT_EQ(rows[21], "Number of byte(s) change          100"); // row 22
    for (int column = 15; column <= 64; ++column)
        EXPECT_EQ(cell_foreground(run.session, column, 9), 11) << column; // bright yellow
    // Column 14 is the left border, right after the 13 blanks of the indent, so the bar's colour
    // must not spill onto it.
    EXPECT_EQ(cell_foreground(run.session, 14, 9), -1);
    EXPECT_EQ(cell_foreground(run.session, 15, 11), -1); // text is never coloured
    EXPECT_TRUE(run.session.cursor_visible);
    // Hidden from the start: the first thing written is the hide sequence.
    EXPECT_EQ(run.session.raw_output.rfind("\x1b[?25l", 0), 0u);
    EXPECT_EQ(read_file(run.directory / "out.txt"), std::string(100, 'z'));
}

// The single byte fills all 50 cells at once. The count line is 35 characters long and overwrites
// the start of the separator in row 14: the 13 blanks, the left border and 21 of the 50 line
// cells. That leaves 29 line cells and the right border.
TEST(progress_screen, one_byte_run_leaves_the_count_on_the_frame)
{
    terminal_run run;
    write_file(run.directory / "in.txt", "Q");
    start(run, {"-I", "in.txt", "-O", "out.txt"});
    ASSERT_EQ(wait_for_exit(run.session, 10000), 0);
    std::vector<std::string> rows = all_rows(run.session);
    ASSERT_GE(rows.size(), 14u);
    EXPECT_EQ(rows[8], framed(repeat("\u2588", 50)));
    EXPECT_EQ(rows[12], framed("Estimated Time   0 Min  0 Sec"));
    // The cursor stayed behind the second estimate, so the count line lands on row 14.
    EXPECT_EQ(rows[13], "Number of byte(s) change          1" + repeat(line, 29) + "\u2563");
}

TEST(progress_screen, a_redraw_as_the_files_close_leaves_the_cursor_where_it_rested)
{
    // A window change or a continue that comes while the files are closed is acted on after
    // them: the screen is drawn again with the cursor back where the last refresh left it, so
    // the count line lands on row 22, or on row 14 behind a one-byte input's last estimate.
    const struct {
        const char* name;
        int signal_number;
        std::string input;
        std::size_t count_row; // 0-based
        std::string count_line;
    } cases[] = {
        {"a window change, 100 bytes", SIGWINCH, std::string(100, 'Z'), 21,
         "Number of byte(s) change          100"},
        {"a continue, 100 bytes", SIGCONT, std::string(100, 'Z'), 21,
         "Number of byte(s) change          100"},
        {"a window change, one byte", SIGWINCH, "Q", 13,
         "Number of byte(s) change          1" + repeat(line, 29) + "\u2563"},
        {"a continue, one byte", SIGCONT, "Q", 13,
         "Number of byte(s) change          1" + repeat(line, 29) + "\u2563"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        terminal_run run;
        write_file(run.directory / "in.txt", test.input);
        // The preloaded shim reads the signal from the environment as a decimal number, hence
        // to_string.
        run_options options = options_in(
            run.directory, {"LD_PRELOAD=" FAULT_SHIM,
                            "FAULT_SIGNAL_AT_INPUT_CLOSE=" + std::to_string(test.signal_number)});
        start_terminal_run(run, {"-I", "in.txt", "-O", "out.txt"}, options);
        ASSERT_EQ(wait_for_exit(run.session, 10000), 0);
        // The screen was cleared and drawn again after the pass.
        std::size_t clears = 0;
        for (std::size_t at = run.session.raw_output.find("\x1b[H\x1b[2J");
             at != std::string::npos; at = run.session.raw_output.find("\x1b[H\x1b[2J", at + 1))
            ++clears;
        // One clear for the first drawing and one for the redraw. Without this count the row
        // checks below could pass even if the signal had caused no redraw.
        EXPECT_EQ(clears, 2u);
        std::vector<std::string> rows = all_rows(run.session);
        // The count row, 13 or 21, is the highest index read, so this also covers rows 8 and 12.
        ASSERT_GT(rows.size(), test.count_row);
        EXPECT_EQ(rows[8], framed(repeat("\u2588", 50)));
        EXPECT_EQ(rows[12], framed("Estimated Time   0 Min  0 Sec"));
        EXPECT_EQ(rows[test.count_row], test.count_line) << screen_text(run.session);
    }
}

// At 1000 bytes each cell stands for 20. The cells are counted in the raw output because a cell
// drawn twice would look the same on the finished screen.
TEST(progress_screen, bar_is_drawn_once_per_cell)
{
    terminal_run run;
    write_file(run.directory / "in.txt", std::string(1000, 'a'));
    start(run, {"-I", "in.txt", "-O", "out.txt"});
    ASSERT_EQ(wait_for_exit(run.session, 10000), 0);
    std::size_t cells = 0;
    for (std::size_t at = run.session.raw_output.find("\u2588"); at != std::string::npos;
         at = run.session.raw_output.find("\u2588", at + 1))
        ++cells;
    EXPECT_EQ(cells, 50u);
    // A limit on repainting: a border row such as top_row is 13 blanks and 52 three-byte
    // characters, 169 bytes, so writing just one of them again for each of the 50 cells would
    // already take 8450.
    EXPECT_LT(run.session.raw_output.size(), 6000u);
}

TEST(progress_screen, fast_mode_draws_no_frame)
{
    terminal_run run;
    write_file(run.directory / "in.txt", "ABC");
    start(run, {"-S", "-I", "in.txt", "-O", "out.txt"});
    ASSERT_EQ(wait_for_exit(run.session, 10000), 0);
    std::vector<std::string> rows = all_rows(run.session);
    EXPECT_EQ(rows[0], "");
    EXPECT_EQ(rows[1], "Kelvarin 5.5");
    EXPECT_EQ(rows[2], "PLEASE WAIT........");
    EXPECT_EQ(rows[5], "Elapsed Time Kelvarin         --->  0 Minute(s) and 0 Second(s)");
    EXPECT_EQ(rows[6], "Number of byte(s) change          3");
    // The top left corner occurs in no other part of the picture, so its absence shows that no
    // frame was drawn.
    EXPECT_EQ(screen_text(run.session).find("\u2554"), std::string::npos);
    EXPECT_TRUE(run.session.cursor_visible);
}

// A FIFO has no size to measure progress against, so the bar and the estimate stay blank while the
// elapsed time still runs.
TEST(progress_screen, unknown_size_shows_elapsed_only_and_hides_the_cursor)
{
    terminal_run run;
    std::string fifo = run.directory / "in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    start(run, {"-I", "in.fifo", "-O", "out.txt"});
    // This open blocks until the program opens the FIFO for reading, so the run has to be started
    // first.
    int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "SLOW", 4), 4);
    ASSERT_TRUE(wait_for_text(run.session, "Elapsed Time", 10000)) << screen_text(run.session);
    // Checked while the writer is still open: the program has met no end of input and is still in
    // its pass. After the exit the cursor would be visible again.
    EXPECT_FALSE(run.session.cursor_visible);
    // Closing the only writer gives the program its end of input; without it the wait below would
    // time out.
    close(writer);
    ASSERT_EQ(wait_for_exit(run.session, 10000), 0);
    std::vector<std::string> rows = all_rows(run.session);
    EXPECT_EQ(rows[8], empty_frame_row);  // no bar without a size
    EXPECT_EQ(rows[12], empty_frame_row); // and no estimate
    EXPECT_EQ(read_file(run.directory / "out.txt"), "slow");
}

TEST(progress_screen, the_elapsed_time_moves_while_the_input_stalls)
{
    // A FIFO that sends nothing for 3 s: the elapsed row is brought up to date at least
    // once a second meanwhile. Without a size there is no estimate.
    terminal_run run;
    ASSERT_EQ(mkfifo((run.directory / "in.fifo").c_str(), 0600), 0);
    run.fifo_end = open((run.directory / "in.fifo").c_str(), O_RDWR);
    ASSERT_GE(run.fifo_end, 0);
    start_terminal_run(run, {"-I", "in.fifo", "-O", "out.txt"});
    ASSERT_EQ(write(run.fifo_end, "SOME", 4), 4);
    ASSERT_TRUE(wait_for_text(run.session, "Elapsed Time", 10000));
    auto seconds_shown = [&run] {
        std::string row = screen_rows(run.session)[10];
        std::size_t minutes = row.find(" Min  ");
        return minutes == std::string::npos ? -1 : std::atoi(row.c_str() + minutes + 6);
    };
    int before = seconds_shown();
    pump_output(run.session, 3000);
    int after = seconds_shown();
    EXPECT_GE(after - before, 2) << screen_text(run.session);
    EXPECT_EQ(screen_text(run.session).find("Estimated"), std::string::npos);
    close(run.fifo_end);
    run.fifo_end = -1;
    EXPECT_EQ(wait_for_exit(run.session, 10000), 0);
    EXPECT_EQ(read_file(run.directory / "out.txt"), "some");
}

} // namespace
