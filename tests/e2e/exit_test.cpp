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

// Opens the run's input FIFO in.fifo, writes text into it and waits until out.txt holds it
// lowered: the pass then waits for more input.
void feed_fifo_input(terminal_run& run, const std::string& text)
{
    run.fifo_end = open((run.directory / "in.fifo").c_str(), O_WRONLY);
    ASSERT_GE(run.fifo_end, 0);
    ASSERT_EQ(write(run.fifo_end, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    for (int tries = 0; tries < 200 && read_file(run.directory / "out.txt").size() < text.size();
         ++tries)
        pump_output(run.session, 10);
    ASSERT_EQ(read_file(run.directory / "out.txt"), lowered_copy(text));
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

// What happens to a run under the terminal before it ends on its own.
enum class run_course {
    left_alone,       // the run goes to its end
    help_keys,        // a key at each help page
    break_in_pass,    // Ctrl-C while the pass waits for its FIFO input
    signal_in_pass    // the row's signal while the pass waits for its FIFO input
};

TEST(exit_actions, every_way_out_shows_the_cursor_where_the_run_ends_it)
{
    // The cursor is shown for good once both files are closed, before the summary or the
    // failure of the pass; after a failed check's message and contact lines, and after the
    // break routine's message, before the tones and the trailer; after the trailer when the
    // help pages end; and where the terminal is given back when a signal ends the run.
    // libvterm's xterm entry hides with "\e[?25l" and shows with "\e[?12l\e[?25h".
    const std::string hide = "\x1b[?25l";
    const std::string show = "\x1b[?25h";
    const std::string maker = "The Kelvarin Project (fictional maker)";
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        run_course course;
        int exit_status;
        std::string hidden_until; // written while the cursor is still hidden; empty: none
        std::string shown_before; // written once the cursor is shown; empty: none
        bool trailer;
        int signal_number = 0; // for signal_in_pass
    } cases[] = {
        {"finished, default mode", {"-T", "-I", "in.txt", "-O", "out.txt"},
         run_course::left_alone, 0, "", "Number of byte(s)", true},
        {"finished, fast mode", {"-ST", "-I", "in.txt", "-O", "out.txt"},
         run_course::left_alone, 0, "PLEASE WAIT", "Elapsed Time", true},
        {"K keeps the input", {"-TK", "-I", "in.txt", "-O", "/dev/null"},
         run_course::left_alone, 1, "", "Number of byte(s)", true},
        {"a failed write", {"-T", "-I", "in.txt", "-O", "/dev/full"},
         run_course::left_alone, 1, "", " Failed to write output file", true},
        {"missing input name", {"-T", "-O", "out.txt"},
         run_course::left_alone, 1, maker, "100 Example Street", true},
        {"missing output name", {"-T", "-I", "in.txt"},
         run_course::left_alone, 1, maker, "100 Example Street", true},
        {"output cannot be opened", {"-T", "-I", "in.txt", "-O", "no/out.txt"},
         run_course::left_alone, 1, maker, "100 Example Street", true},
        {"input cannot be opened", {"-T", "-I", "missing.txt", "-O", "out.txt"},
         run_course::left_alone, 1, maker, "100 Example Street", true},
        {"output is the input", {"-T", "-I", "in.txt", "-O", "in.txt"},
         run_course::left_alone, 1, maker, "100 Example Street", true},
        {"the break key", {"-T", "-I", "in.fifo", "-O", "out.txt"},
         run_course::break_in_pass, ended_by_break, "Control-Break pressed",
         "100 Example Street", true},
        {"SIGTERM", {"-T", "-I", "in.fifo", "-O", "out.txt"},
         run_course::signal_in_pass, 128 + SIGTERM, "PLEASE WAIT", "", false, SIGTERM},
        {"SIGHUP", {"-T", "-I", "in.fifo", "-O", "out.txt"},
         run_course::signal_in_pass, 128 + SIGHUP, "PLEASE WAIT", "", false, SIGHUP},
        {"SIGQUIT", {"-T", "-I", "in.fifo", "-O", "out.txt"},
         run_course::signal_in_pass, 128 + SIGQUIT, "PLEASE WAIT", "", false, SIGQUIT},
        {"the help pages", {}, run_course::help_keys, 0, "Phone Number", "", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        terminal_run run;
        write_file(run.directory / "in.txt", "Some TEXT");
        ASSERT_EQ(mkfifo((run.directory / "in.fifo").c_str(), 0600), 0);
        start_terminal_run(run, test.arguments);
        switch (test.course) {
        case run_course::left_alone: break;
        case run_course::help_keys:
            for (const char* page : {"Example usage", "Introduction"}) {
                ASSERT_TRUE(wait_for_text(run.session, page, 10000));
                send_keys(run.session, " ");
            }
            break;
        case run_course::break_in_pass:
        case run_course::signal_in_pass:
            feed_fifo_input(run, "PART ");
            if (test.course == run_course::break_in_pass)
                send_keys(run.session, "\x03");
            else
                send_signal(run.session, test.signal_number);
            break;
        }
        ASSERT_EQ(wait_for_exit(run.session, 10000), test.exit_status);
        const std::string& bytes = run.session.raw_output;
        std::size_t last_hide = bytes.rfind(hide);
        ASSERT_NE(last_hide, std::string::npos);
        std::size_t shown = bytes.find(show, last_hide);
        ASSERT_NE(shown, std::string::npos) << "the cursor is never shown again";
        if (!test.hidden_until.empty()) {
            std::size_t at = bytes.find(test.hidden_until);
            ASSERT_NE(at, std::string::npos);
            EXPECT_LT(at, shown) << "the cursor is shown before \"" << test.hidden_until << '"';
        }
        if (!test.shown_before.empty()) {
            std::size_t at = bytes.find(test.shown_before, last_hide);
            ASSERT_NE(at, std::string::npos);
            EXPECT_GT(at, shown) << "\"" << test.shown_before << "\" is written while hidden";
        }
        // The tones sound with the cursor shown; a signal that ends the run cuts them.
        bool tones = test.trailer && test.course != run_course::help_keys;
        EXPECT_EQ(run.session.bell_count, tones ? 3 : 0);
        if (tones) {
            EXPECT_GT(bytes.find('\a', last_hide), shown);
        }
        EXPECT_EQ(bytes.find("Phone Number") != std::string::npos, test.trailer);
        EXPECT_TRUE(run.session.cursor_visible);
    }
}

TEST(exit_actions, an_ending_signal_during_the_tones_cuts_them_and_ends_the_run)
{
    // The three tones take 250 ms, after K: a signal sent once the first has sounded cuts the
    // rest and the trailer, and the run ends by it, so that a shell loop stops; with K the
    // input is gone by then. Ctrl-C is still heard after a failed check, where no pass has
    // run. A signal that lands in the last tone cuts nothing that shows, so the run is tried
    // again; a run that never gets fewer than three tones fails.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        const char* keys; // typed at the terminal, or
        int signal_number; // this signal sent
        int exit_status;
        bool input_kept;
    } cases[] = {
        {"a finished run, SIGTERM", {"-T", "-I", "in.txt", "-O", "out.txt", "unread"}, "",
         SIGTERM, 128 + SIGTERM, true},
        {"with K, SIGTERM", {"-TK", "-I", "in.txt", "-O", "out.txt"}, "", SIGTERM,
         128 + SIGTERM, false},
        {"fast mode with K, SIGHUP", {"-STK", "-I", "in.txt", "-O", "out.txt"}, "", SIGHUP,
         128 + SIGHUP, false},
        {"a failed check, Ctrl-C", {"-T", "-I", "in.txt", "-O", "in.txt"}, "\x03", 0,
         ended_by_break, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        bool cut = false;
        for (int attempt = 0; attempt < 5 && !cut; ++attempt) {
            terminal_run run;
            write_file(run.directory / "in.txt", "Some TEXT");
            start_terminal_run(run, test.arguments);
            for (int tries = 0; tries < 1000 && run.session.bell_count == 0 &&
                                !program_ended(run.session);
                 ++tries)
                pump_output(run.session, 5);
            ASSERT_EQ(run.session.bell_count, 1);
            if (*test.keys != '\0')
                send_keys(run.session, test.keys);
            else
                send_signal(run.session, test.signal_number);
            EXPECT_EQ(wait_for_exit(run.session, 10000), test.exit_status);
            cut = run.session.bell_count < 3;
            // Nothing more is said, not even the line that names an unread argument.
            EXPECT_EQ(run.session.raw_output.find("Phone Number"), std::string::npos);
            EXPECT_EQ(run.session.raw_output.find("not read"), std::string::npos);
            EXPECT_TRUE(run.session.cursor_visible);
            EXPECT_EQ(file_exists(run.directory / "in.txt"), test.input_kept);
            if (test.arguments[4] == "out.txt") {
                EXPECT_EQ(read_file(run.directory / "out.txt"), "some text");
            }
        }
        EXPECT_TRUE(cut) << "the tones went on after the signal";
    }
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
        feed_fifo_input(run, "FIRST PART ");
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
