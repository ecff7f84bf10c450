// The terminal as Unix terminal programs use it: its entry, its window, NO_COLOR, the time
// rows, echo, and names that would drive it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "e2e/program_runner.h"
#include "e2e/screen_picture.h"

namespace {

using namespace picture;

std::string without_carriage_returns(const std::string& text)
{
    std::string plain;
    for (std::size_t index = 0; index < text.size(); ++index)
        if (!(text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n'))
            plain += text[index];
    return plain;
}

// A terminal without the screen gets only text, carriage returns and newlines: the banner,
// then one progress line written over in place, never wider than the window less one
// column, the last at 100 %, then the summary on a line of its own.
void expect_progress_line(const std::string& raw_output, int columns, int count)
{
    EXPECT_EQ(raw_output.find('\x1b'), std::string::npos);
    for (char byte : raw_output)
        EXPECT_TRUE(byte == '\r' || byte == '\n' || (byte >= ' ' && byte <= '~'))
            << "byte " << static_cast<int>(static_cast<unsigned char>(byte));
    std::string text = without_carriage_returns(raw_output);
    ASSERT_EQ(text.substr(0, expected_banner.size()), expected_banner);
    std::size_t summary =
        text.find("\n\nNumber of byte(s) change          " + std::to_string(count) + "\n");
    ASSERT_NE(summary, std::string::npos) << text;
    std::string line = text.substr(expected_banner.size(), summary - expected_banner.size());
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line[0], '\r');
    EXPECT_EQ(line.find('\n'), std::string::npos);
    std::size_t widest = static_cast<std::size_t>((columns > 0 ? columns : 80) - 1);
    for (std::size_t start = 0; start < line.size();) {
        std::size_t next = line.find('\r', start + 1);
        std::size_t end = next == std::string::npos ? line.size() : next;
        EXPECT_LE(end - start - 1, widest) << line.substr(start + 1, end - start - 1);
        start = end;
    }
    std::string last = line.substr(line.rfind('\r') + 1);
    EXPECT_EQ(last.rfind("100%  Elapsed Time     0 Min  0 Sec", 0), 0u) << last;
}

TEST(terminal, entry_window_and_no_color_decide_the_screen)
{
    const struct {
        const char* name;
        const char* terminal; // TERM; empty: unset
        int columns;
        int rows;
        const char* no_color; // null: NO_COLOR unset
        bool positioned;      // the framed screen, else the progress line
        int bar_colour;       // palette index of the bar cells, -1 for the terminal's own
        bool bar_bold;
    } cases[] = {
        {"xterm-256color, 80x25", "xterm-256color", 80, 25, nullptr, true, 11, false},
        {"xterm of 8 colours, bold", "xterm", 80, 25, nullptr, true, 3, true},
        {"vt100 without colour", "vt100", 80, 25, nullptr, true, -1, false},
        {"exactly 80x24", "xterm-256color", 80, 24, nullptr, true, 11, false},
        {"large window", "xterm-256color", 120, 40, nullptr, true, 11, false},
        {"unknown window size", "xterm-256color", 0, 0, nullptr, true, 11, false},
        {"NO_COLOR set", "xterm-256color", 80, 25, "1", true, -1, false},
        {"NO_COLOR empty", "xterm-256color", 80, 25, "", true, 11, false},
        {"79 columns", "xterm-256color", 79, 25, nullptr, false, 0, false},
        {"23 rows", "xterm-256color", 80, 23, nullptr, false, 0, false},
        {"a tmux pane of 60x20", "xterm-256color", 60, 20, nullptr, false, 0, false},
        {"dumb", "dumb", 80, 25, nullptr, false, 0, false},
        {"TERM unset", "", 80, 25, nullptr, false, 0, false},
        {"TERM unknown", "no-such-terminal", 80, 25, nullptr, false, 0, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", std::string(100, 'Z'));
        run_options options = options_in(directory);
        options.terminal_name = test.terminal;
        options.columns = test.columns;
        options.rows = test.rows;
        if (test.no_color != nullptr)
            options.environment.push_back(std::string("NO_COLOR=") + test.no_color);
        terminal_session session;
        start_in_terminal(session, {"-I", "in.txt", "-O", "out.txt"}, options);
        ASSERT_EQ(wait_for_exit(session, 10000), 0) << screen_text(session);
        EXPECT_EQ(read_file(directory / "out.txt"), std::string(100, 'z'));
        EXPECT_TRUE(session.cursor_visible);
        if (test.positioned) {
            std::vector<std::string> rows = all_rows(session);
            std::vector<std::string> expected = expected_screen(50, "Elapsed Time     0 Min  0 Sec",
                                                                "Estimated Time   0 Min  0 Sec");
            ASSERT_GE(rows.size(), 22u);
            for (std::size_t row = 0; row < expected.size(); ++row)
                EXPECT_EQ(rows[row], expected[row]) << "row " << row + 1;
            EXPECT_EQ(rows[21], "Number of byte(s) change          100");
            for (int column : {15, 40, 64}) {
                EXPECT_EQ(cell_foreground(session, column, 9), test.bar_colour) << column;
                EXPECT_EQ(cell_bold(session, column, 9), test.bar_bold) << column;
            }
            EXPECT_FALSE(cell_bold(session, 15, 11)); // bold ends with the bar
        } else {
            expect_progress_line(session.raw_output, test.columns, 100);
        }
        close_session(session);
    }
}

// Whether a progress line is the percentage, then perhaps the whole elapsed text, then
// perhaps the whole estimate: each ends in " Sec", and none is cut.
bool whole_fields(const std::string& line)
{
    std::size_t percent = line.find('%');
    if (percent == 0 || percent == std::string::npos ||
        line.find_first_not_of("0123456789") != percent)
        return false;
    std::string rest = line.substr(percent + 1);
    for (const char* field : {"  Elapsed Time ", "  Estimated Time "}) {
        if (rest.empty())
            return true;
        std::size_t seconds = rest.find(" Sec");
        if (rest.rfind(field, 0) != 0 || seconds == std::string::npos)
            return false;
        rest = rest.substr(seconds + 4);
    }
    return rest.empty();
}

TEST(terminal, standard_input_and_output_on_the_terminal_are_a_filter)
{
    // As with cat, each line typed comes back lowered, Ctrl-D ends the input, and the
    // terminal's modes are as they were.
    terminal_run run;
    start_in_terminal(run.session, {"-S", "-I", "-", "-O", "-"}, options_in(run.directory));
    ASSERT_TRUE(wait_for_text(run.session, "PLEASE WAIT", 5000)) << screen_text(run.session);
    tcflag_t before = terminal_local_flags(run.session);
    send_keys(run.session, "Hello WORLD\r");
    EXPECT_TRUE(wait_for_text(run.session, "hello world", 5000)) << screen_text(run.session);
    send_keys(run.session, "\x04");
    EXPECT_EQ(wait_for_exit(run.session, 5000), 0) << screen_text(run.session);
    EXPECT_EQ(run.session.raw_output.find(" is the same file as "), std::string::npos);
    EXPECT_NE(run.session.raw_output.find("Number of byte(s) change          6"),
              std::string::npos)
        << screen_text(run.session);
    EXPECT_EQ(terminal_local_flags(run.session) & (ECHO | ICANON), before & (ECHO | ICANON));
    EXPECT_NE(before & ECHO, 0u);
    EXPECT_TRUE(run.session.cursor_visible);
}

TEST(terminal, a_narrow_progress_line_leaves_whole_fields_out)
{
    // The clock is put 16 s on, so that the texts are as long as a run of some seconds
    // makes them. Each line written is the percentage, then the elapsed time, then the
    // estimate, each whole, as many as fit beside the last column.
    const std::string elapsed = "Elapsed Time     0 Min  16 Sec";
    const std::string estimate = "Estimated Time   0 Min  32 Sec"; // the second, at 55 %
    const struct {
        int columns;
        std::string last_line;
        // Each clock reading a second after the one before: the elapsed time outgrows the
        // estimate taken at 55 %, which is then left out with it.
        bool clock_steps = false;
    } cases[] = {
        {20, "100%"},
        {36, "100%", true},
        {45, "100%  " + elapsed},
        {60, "100%  " + elapsed},
        {69, "100%  " + elapsed + "  " + estimate}, // just fits beside the last column
        {70, "100%  " + elapsed + "  " + estimate},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::to_string(test.columns) + " columns" +
                     (test.clock_steps ? ", the clock stepping" : ""));
        run_directory directory;
        write_file(directory / "in.txt", std::string(100, 'Z'));
        run_options options =
            options_in(directory, {"LD_PRELOAD=" FAULT_SHIM, test.clock_steps
                                                                 ? "FAULT_CLOCK_STEP_MS=1000"
                                                                 : "FAULT_CLOCK_OFFSET_MS=16000"});
        options.columns = test.columns;
        options.rows = 20;
        terminal_session session;
        start_in_terminal(session, {"-I", "in.txt", "-O", "out.txt"}, options);
        ASSERT_EQ(wait_for_exit(session, 10000), 0) << screen_text(session);
        std::string text = without_carriage_returns(session.raw_output);
        std::size_t summary = text.find("\n\nNumber of byte(s) change");
        ASSERT_NE(summary, std::string::npos) << text;
        std::string lines = text.substr(expected_banner.size(), summary - expected_banner.size());
        std::string last;
        for (std::size_t start = lines.find('\r'); start != std::string::npos;) {
            std::size_t next = lines.find('\r', start + 1);
            std::string line = lines.substr(start + 1, next == std::string::npos
                                                           ? std::string::npos
                                                           : next - start - 1);
            // A line shorter than the one before is followed by the terminal's clear to the
            // end of the row (el).
            const std::string clear_to_end = "\x1b[K";
            if (line.size() >= clear_to_end.size() &&
                line.compare(line.size() - clear_to_end.size(), clear_to_end.size(),
                             clear_to_end) == 0)
                line.resize(line.size() - clear_to_end.size());
            std::string shown = line;
            EXPECT_TRUE(whole_fields(shown)) << "\"" << line << "\"";
            EXPECT_LT(line.size(), static_cast<std::size_t>(test.columns)) << line;
            last = shown;
            start = next;
        }
        EXPECT_EQ(last, test.last_line);
        close_session(session);
    }
}

TEST(terminal, the_break_message_starts_a_line_of_its_own_after_the_progress_line)
{
    // Ctrl-C (SIGINT, raised by the fault library at the third write) half-way through a pass
    // shown as the progress line: the line is ended before the message.
    run_directory directory;
    write_file(directory / "in.txt", std::string(4 << 20, 'A'));
    run_options options = options_in(
        directory, {"LD_PRELOAD=" FAULT_SHIM, "FAULT_SIGNAL_AT_WRITE_CALL=3:" + std::to_string(SIGINT)});
    options.columns = 70;
    options.rows = 20;
    terminal_session session;
    start_in_terminal(session, {"-I", "in.txt", "-O", "out.txt"}, options);
    ASSERT_EQ(wait_for_exit(session, 10000), ended_by_break) << screen_text(session);
    std::vector<std::string> rows = all_rows(session);
    auto message = std::find(rows.begin(), rows.end(), "Control-Break pressed.  Program aborting ...");
    ASSERT_NE(message, rows.end()) << screen_text(session);
    ASSERT_NE(message, rows.begin());
    EXPECT_NE((message - 1)->find("%  Elapsed Time"), std::string::npos) << *(message - 1);
    close_session(session);
}

TEST(terminal, a_shorter_time_text_leaves_no_tail)
{
    // The clock is put 40 s on: the first estimate is 760 s, the second 80 s, one shorter.
    run_directory directory;
    write_file(directory / "in.txt", "AB");
    run_options options =
        options_in(directory, {"LD_PRELOAD=" FAULT_SHIM, "FAULT_CLOCK_OFFSET_MS=40000"});
    terminal_session session;
    start_in_terminal(session, {"-I", "in.txt", "-O", "out.txt"}, options);
    ASSERT_EQ(wait_for_exit(session, 10000), 0);
    std::vector<std::string> rows = all_rows(session);
    ASSERT_GE(rows.size(), 14u);
    EXPECT_EQ(rows[10], framed("Elapsed Time     0 Min  40 Sec"));
    EXPECT_NE(session.raw_output.find("Estimated Time   12 Min  40 Sec"), std::string::npos);
    EXPECT_EQ(rows[12], framed("Estimated Time   1 Min  20 Sec"));
    // The cursor still ended behind the estimate, so the count line follows on row 14.
    EXPECT_EQ(rows[13].rfind("Number of byte(s) change          2", 0), 0u) << rows[13];
    close_session(session);

    // On the progress line too, where the window is too narrow for the screen: with 20
    // bytes the line at 55 % is one shorter than the one at 50 %, and the terminal's clear
    // to the end of the row (el) covers its tail.
    write_file(directory / "twenty.txt", std::string(20, 'A'));
    options.columns = 70;
    options.rows = 20;
    terminal_session narrow;
    start_in_terminal(narrow, {"-I", "twenty.txt", "-O", "out.txt"}, options);
    ASSERT_EQ(wait_for_exit(narrow, 10000), 0);
    const std::string first = "50%  Elapsed Time     0 Min  40 Sec  Estimated Time   12 Min  40 Sec";
    const std::string second = "55%  Elapsed Time     0 Min  40 Sec  Estimated Time   1 Min  20 Sec";
    EXPECT_NE(narrow.raw_output.find("\r" + first + "\r" + second + "\x1b[K\r"), std::string::npos)
        << narrow.raw_output;
    close_session(narrow);

    // Redirected, the texts stand as they are, with no blanks after them.
    redirected_result redirected = run_redirected({"-I", "in.txt", "-O", "out.txt"}, options);
    EXPECT_NE(redirected.standard_output.find("Estimated Time   12 Min  40 Sec"
                                              "Estimated Time   1 Min  20 Sec"
                                              "\n"),
              std::string::npos);
}

TEST(terminal, a_clock_that_fails_at_any_reading_shows_no_made_up_time)
{
    // Two bytes take five readings: the start, then at 50 % the elapsed time and the first
    // estimate, at 100 % the elapsed time and the second. The clock fails from reading K on,
    // at each of them in turn or at none: every time shown is one the clock gave (under a
    // second here), and a failure ends the run with its message and status 3.
    run_directory directory;
    write_file(directory / "in.txt", "AB");
    bool failed_after_an_estimate = false;
    for (int reading = 2; reading <= 6; ++reading) {
        SCOPED_TRACE("the clock fails from reading " + std::to_string(reading));
        run_options options = options_in(
            directory, {"LD_PRELOAD=" FAULT_SHIM, "FAULT_CLOCK_FAIL_FROM=" + std::to_string(reading)});
        terminal_session session;
        start_in_terminal(session, {"-I", "in.txt", "-O", "out.txt"}, options);
        int status = wait_for_exit(session, 10000);
        EXPECT_EQ(status, reading <= 5 ? 3 : 0) << screen_text(session);
        for (const std::string label : {"Elapsed Time     ", "Estimated Time   "})
            for (std::size_t at = session.raw_output.find(label); at != std::string::npos;
                 at = session.raw_output.find(label, at + 1))
                EXPECT_EQ(session.raw_output.compare(at + label.size(), 12, "0 Min  0 Sec"), 0)
                    << session.raw_output.substr(at, 40);
        if (status == 3) {
            EXPECT_NE(screen_text(session).find("Processor time not available !"),
                      std::string::npos);
            failed_after_an_estimate |=
                session.raw_output.find("Estimated Time") != std::string::npos;
        }
        close_session(session);
    }
    EXPECT_TRUE(failed_after_an_estimate);
}

TEST(terminal, elapsed_time_from_0_59_to_1_00_leaves_no_tail)
{
    // Each clock reading is a second later than the one before, from 59 s on.
    run_directory directory;
    std::string fifo = directory / "in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    run_options options =
        options_in(directory, {"LD_PRELOAD=" FAULT_SHIM, "FAULT_CLOCK_OFFSET_MS=59000",
                               "FAULT_CLOCK_STEP_MS=1000"});
    terminal_session session;
    start_in_terminal(session, {"-I", "in.fifo", "-O", "out.txt"}, options);
    int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "A", 1), 1);
    ASSERT_TRUE(wait_for_text(session, "0 Min  59 Sec", 10000)) << screen_text(session);
    ASSERT_EQ(write(writer, "B", 1), 1);
    ASSERT_TRUE(wait_for_text(session, "1 Min  0 Sec", 10000)) << screen_text(session);
    pump_output(session, 200);
    EXPECT_EQ(screen_rows(session)[10], framed("Elapsed Time     1 Min  0 Sec"));
    close(writer);
    EXPECT_EQ(wait_for_exit(session, 10000), 0);
    close_session(session);
}

// What a frame row holds between its borders, without the blanks that end it.
std::string frame_inside(const std::string& row)
{
    const std::string side = "\u2551";
    std::size_t from = row.find(side);
    std::size_t to = row.rfind(side);
    if (from == std::string::npos || to <= from)
        return "";
    std::string inside = row.substr(from + side.size(), to - from - side.size());
    return inside.substr(0, inside.find_last_not_of(' ') + 1);
}

// The screen as a run at 80x25 from the start shows it, for the bar and times it has now.
void expect_whole_screen(const terminal_session& session)
{
    std::vector<std::string> rows = screen_rows(session);
    ASSERT_GE(rows.size(), 20u);
    std::string bar = frame_inside(rows[8]);
    int cells = 0;
    for (std::size_t at = bar.find("\u2588"); at != std::string::npos;
         at = bar.find("\u2588", at + 1))
        ++cells;
    EXPECT_GT(cells, 0) << screen_text(session);
    std::string elapsed = frame_inside(rows[10]);
    std::string estimate = frame_inside(rows[12]);
    EXPECT_EQ(elapsed.rfind("Elapsed Time     ", 0), 0u) << elapsed;
    std::vector<std::string> expected = expected_screen(cells, elapsed, estimate);
    for (std::size_t row = 0; row < expected.size(); ++row)
        EXPECT_EQ(rows[row], expected[row]) << "row " << row + 1;
    EXPECT_FALSE(session.cursor_visible);
}

TEST(terminal, a_resize_redraws_the_screen_or_shows_the_progress_line)
{
    terminal_run pass;
    start_paused_pass(pass, run_options{}, {}, 4 << 20);
    let_pass_through(pass, 1 << 20);
    std::vector<std::string> before = screen_rows(pass.session);
    ASSERT_NE(before[8].find("\u2588"), std::string::npos) << screen_text(pass.session);
    EXPECT_FALSE(pass.session.cursor_visible);

    // Larger: the same screen again, drawn by the program on a terminal that lost it.
    resize_terminal(pass.session, 100, 30);
    wipe_screen(pass.session);
    ASSERT_TRUE(wait_for_text(pass.session, "PLEASE WAIT", 10000));
    pump_output(pass.session, 300);
    std::vector<std::string> after = screen_rows(pass.session);
    for (std::size_t row = 0; row < 20; ++row)
        EXPECT_EQ(after[row], before[row]) << "row " << row + 1;
    EXPECT_FALSE(pass.session.cursor_visible);

    // Too small: the cursor comes back and the progress line takes over, as text alone.
    resize_terminal(pass.session, 70, 20);
    pump_output(pass.session, 300);
    EXPECT_TRUE(pass.session.cursor_visible);
    std::size_t line_from = pass.session.raw_output.size();
    let_pass_through(pass, 1 << 20);
    std::string line = pass.session.raw_output.substr(line_from);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_NE(line.find("%  Elapsed Time     "), std::string::npos) << line;

    // Large enough again: the whole screen as it stands.
    resize_terminal(pass.session, 80, 25);
    pump_output(pass.session, 300);
    expect_whole_screen(pass.session);
    EXPECT_EQ(finish_pass(pass), 0);
    EXPECT_EQ(pass.output_bytes, pass.input_bytes);
    EXPECT_NE(screen_text(pass.session).find("Number of byte(s) change          4194304"),
              std::string::npos);
    EXPECT_TRUE(pass.session.cursor_visible);
}

TEST(terminal, a_run_started_in_a_small_window_gets_the_screen_once_it_fits)
{
    for (const auto& [columns, rows] : {std::pair{70, 20}, std::pair{80, 23}}) {
        SCOPED_TRACE(testing::Message() << "started at " << columns << "x" << rows);
        terminal_run pass;
        run_options options;
        options.columns = columns;
        options.rows = rows;
        start_paused_pass(pass, options, {}, 4 << 20);
        let_pass_through(pass, 1 << 20);
        EXPECT_EQ(pass.session.raw_output.find('\x1b'), std::string::npos);
        EXPECT_NE(pass.session.raw_output.find("%  Elapsed Time     "), std::string::npos);
        resize_terminal(pass.session, 80, 25);
        pump_output(pass.session, 300);
        expect_whole_screen(pass.session);
        EXPECT_EQ(finish_pass(pass), 0);
        EXPECT_EQ(pass.output_bytes, pass.input_bytes);
        EXPECT_TRUE(pass.session.cursor_visible);
    }
}

TEST(terminal, a_progress_line_on_a_narrowing_window_fits_the_new_width)
{
    // 79 columns, then 45 during the pass: a terminal that rewraps (tmux) has put the old
    // line on two rows with the cursor after it on the second. Every write after the resize
    // fits in 44 columns, the rows of the old line are cleared, and one line shows.
    terminal_run pass;
    run_options options;
    options.columns = 79;
    options.rows = 24;
    // The clock 16 s on, so that the estimates make the line as long as it gets.
    options.environment = {"LD_PRELOAD=" FAULT_SHIM, "FAULT_CLOCK_OFFSET_MS=16000"};
    start_paused_pass(pass, options, {}, 8 << 20);
    let_pass_through(pass, 6 << 20);
    ASSERT_TRUE(wait_for_text(pass.session, "Estimated Time", 10000)) << screen_text(pass.session);
    std::size_t resized_at = pass.session.raw_output.size();
    resize_terminal(pass.session, 45, 24);
    let_pass_through(pass, 1 << 20);
    EXPECT_EQ(finish_pass(pass), 0);
    std::string written = pass.session.raw_output.substr(resized_at);
    std::string lines = written.substr(0, written.find("\n"));
    ASSERT_NE(lines.find('\r'), std::string::npos) << written;
    // Up a row over the wrapped part (cuu1), then the line, then clear to the end of the
    // screen (ed) or of the row (el), as xterm-256color's entry has them.
    for (const std::string sequence : {"\x1b[A", "\x1b[J", "\x1b[K"})
        for (std::size_t at; (at = lines.find(sequence)) != std::string::npos;)
            lines.erase(at, sequence.size());
    EXPECT_NE(written.find("\r\x1b[A"), std::string::npos) << written;
    for (std::size_t start = lines.find('\r'); start != std::string::npos;) {
        std::size_t next = lines.find('\r', start + 1);
        std::string line = lines.substr(start + 1, next == std::string::npos ? std::string::npos
                                                                              : next - start - 1);
        EXPECT_LE(line.size(), 44u) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        start = next;
    }
    std::vector<std::string> rows = all_rows(pass.session);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [](const std::string& row) {
                                return row.find("Elapsed") != std::string::npos;
                            }),
              1)
        << screen_text(pass.session);
}

TEST(terminal, keys_typed_during_the_run_are_not_echoed)
{
    terminal_run pass;
    start_paused_pass(pass, run_options{}, {}, 2 << 20);
    let_pass_through(pass, 256 << 10);
    ASSERT_TRUE(wait_for_text(pass.session, "Elapsed Time", 10000));
    EXPECT_EQ(terminal_local_flags(pass.session) & ECHO, 0u);
    send_keys(pass.session, "\x1b[A\x1b[Axyz");
    let_pass_through(pass, 256 << 10);
    EXPECT_EQ(finish_pass(pass), 0);
    std::string screen = screen_text(pass.session);
    EXPECT_EQ(screen.find("^["), std::string::npos) << screen;
    EXPECT_EQ(screen.find("xyz"), std::string::npos) << screen;
    EXPECT_NE(terminal_local_flags(pass.session) & ECHO, 0u);
}

TEST(terminal, input_typed_at_the_terminal_is_left_as_typed)
{
    // The keys are the data: echo and line editing stay on, the cursor stays shown, and
    // nothing is drawn over them; the run's text is fast mode's. Ctrl-D ends the input,
    // Ctrl-C breaks, its message on a line of its own after the echoed ^C.
    for (bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "Ctrl-C" : "Ctrl-D");
        terminal_run run;
        start_terminal_run(run, {"-I", "-", "-O", "out.txt"});
        ASSERT_TRUE(wait_for_text(run.session, "PLEASE WAIT", 5000)) << screen_text(run.session);
        pump_output(run.session, 200);
        tcflag_t during = terminal_local_flags(run.session);
        EXPECT_NE(during & ECHO, 0u);
        EXPECT_NE(during & ICANON, 0u);
        send_keys(run.session, "Typed LINE\r");
        ASSERT_TRUE(wait_for_text(run.session, "Typed LINE", 5000)) << screen_text(run.session);
        send_keys(run.session, "More");
        pump_output(run.session, 300);
        EXPECT_TRUE(run.session.cursor_visible);
        EXPECT_EQ(run.session.raw_output.find("\x1b[2J"), std::string::npos);
        EXPECT_EQ(run.session.raw_output.find("\x1b[?25l"), std::string::npos);
        EXPECT_EQ(run.session.raw_output.find("Elapsed Time"), std::string::npos);
        send_keys(run.session, broken ? "\x03" : "\x04\x04");
        EXPECT_EQ(wait_for_exit(run.session, 5000), broken ? ended_by_break : 0)
            << screen_text(run.session);
        std::vector<std::string> rows = all_rows(run.session);
        if (broken) {
            EXPECT_NE(std::find(rows.begin(), rows.end(),
                                "Control-Break pressed.  Program aborting ..."),
                      rows.end())
                << screen_text(run.session);
            EXPECT_EQ(read_file(run.directory / "out.txt"), "typed line\n");
        } else {
            EXPECT_NE(screen_text(run.session).find("Elapsed Time Kelvarin         --->"),
                      std::string::npos);
            EXPECT_EQ(read_file(run.directory / "out.txt"), "typed line\nmore");
        }
        EXPECT_TRUE(run.session.cursor_visible);
        EXPECT_NE(terminal_local_flags(run.session) & ECHO, 0u);
    }
}

TEST(terminal, the_settings_go_through_the_terminal_the_screen_is_drawn_on)
{
    // Standard input a FIFO, standard output the terminal: echo is off there during the
    // pass, so Ctrl-C shows no ^C, and newline echo too (ECHONL, set before the run): Enter
    // typed moves nothing. The break message stands on a row of its own.
    terminal_run run;
    ASSERT_EQ(mkfifo((run.directory / "in.fifo").c_str(), 0600), 0);
    run.fifo_end = open((run.directory / "in.fifo").c_str(), O_RDWR);
    ASSERT_GE(run.fifo_end, 0);
    run_options options;
    options.shell_script = "stty echonl; exec \"$KELVARIN\" -I - -O out.txt < in.fifo";
    start_terminal_run(run, {}, options);
    ASSERT_EQ(write(run.fifo_end, "PART", 4), 4);
    ASSERT_TRUE(wait_for_text(run.session, "Elapsed Time", 10000)) << screen_text(run.session);
    pump_output(run.session, 200);
    tcflag_t during = terminal_local_flags(run.session);
    EXPECT_EQ(during & (ECHO | ECHONL), 0u);
    std::size_t typed_at = run.session.raw_output.size();
    send_keys(run.session, "\r\r");
    pump_output(run.session, 300);
    EXPECT_EQ(run.session.raw_output.find('\n', typed_at), std::string::npos)
        << run.session.raw_output.substr(typed_at);
    send_keys(run.session, "\x03");
    EXPECT_EQ(wait_for_exit(run.session, 10000), ended_by_break);
    EXPECT_EQ(run.session.raw_output.find("^C"), std::string::npos) << screen_text(run.session);
    std::vector<std::string> rows = all_rows(run.session);
    EXPECT_NE(std::find(rows.begin(), rows.end(), "Control-Break pressed.  Program aborting ..."),
              rows.end())
        << screen_text(run.session);
    tcflag_t after = terminal_local_flags(run.session);
    EXPECT_NE(after & ECHO, 0u);
    EXPECT_NE(after & ECHONL, 0u);
    EXPECT_EQ(read_file(run.directory / "out.txt"), "part");
}

TEST(terminal, names_cannot_drive_the_terminal)
{
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string shown; // the message as it must stand on screen
        std::string script = {}; // run by bash instead, with $KELVARIN naming the program
    } cases[] = {
        {"title, clear and colour",
         {"-S", "-I", "\x1b]0;pwned\a\x1b[2J\x1b[31mFAKE", "-O", "x"},
         " Failed to open input file ^[]0;pwned^G^[[2J^[[31mFAKE."},
        {"output name, C1 control and stray bytes",
         {"-S", "-I", "in.txt", "-O",
          "no/\xc2\x9b"
          "2J\xff"},
         " Failed to open output file no/\\xC2\\x9B2J\\xFF."},
        {"a direction mark that would show the name reversed",
         {"-S", "-I", "invoice\xe2\x80\xaetxt.exe", "-O", "x"},
         " Failed to open input file invoice\\xE2\\x80\\xAEtxt.exe."},
        {"both names of the same file", {"-S", "-I", "in.txt", "-O", "./in.txt\x1b[K"}, ""},
        // The data on standard output, the text on standard error, which is the terminal.
        {"on standard error, with the data on standard output",
         {},
         " Failed to open input file ^[]0;pwned^G^[[2J^[[31mFAKE.",
         "exec \"$KELVARIN\" -I $'\\e]0;pwned\\a\\e[2J\\e[31mFAKE' -O - > out.bin"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", "ABC");
        if (test.shown.empty()) {
            ASSERT_EQ(symlink("in.txt", (directory / "./in.txt\x1b[K").c_str()), 0);
        }
        run_options options = options_in(directory);
        options.shell_script = test.script;
        terminal_session session;
        start_in_terminal(session, test.arguments, options);
        EXPECT_EQ(wait_for_exit(session, 10000), 1);
        std::string expected =
            test.shown.empty() ? " Output file ./in.txt^[[K is the same file as input file in.txt."
                               : test.shown;
        EXPECT_NE(screen_text(session).find(expected + "\n"), std::string::npos)
            << screen_text(session);
        EXPECT_EQ(session.bell_count, 0);
        // Every escape written is the program's own: hiding and showing the cursor.
        EXPECT_EQ(session.raw_output.find("\x1b]"), std::string::npos);
        EXPECT_EQ(session.raw_output.find("\x1b[2J"), std::string::npos);
        EXPECT_EQ(session.raw_output.find("\x1b[31m"), std::string::npos);
        EXPECT_EQ(session.raw_output.find("\xc2\x9b"), std::string::npos);
        EXPECT_EQ(session.raw_output.find("\xe2\x80\xae"), std::string::npos);
        close_session(session);
        EXPECT_EQ(read_file(directory / "in.txt"), "ABC");
    }
}

} // namespace
