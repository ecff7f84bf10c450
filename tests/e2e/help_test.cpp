// The help pages: shown without arguments, each waiting for a key, never hanging.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/expectations.h"
#include "e2e/program_runner.h"

namespace {

// Starts the program with no arguments, or with options such as --help and --version, and checks
// what a user would get on a terminal, in a file and through a pipe. On a terminal the tests share
// one path: start_help launches the run, wait_for_text and pump_output feed the emulated screen,
// and expect_rows compares it with the page tables. Keys are sent after the page that waits for
// them has appeared, so that each press answers a known wait. Where exact bytes matter,
// run_redirected collects the two output streams instead.
const std::vector<std::string> page_one = {
    "",
    "Kelvarin 5.5",
    "DATE LAST REVISED: Aug  4 1994",
    "Example usage: Kelvarin [options ].",
    "  -I <input file name>   To tell the utility the input file name.",
    "  -O <output file name>  To tell the utility the output file name.",
    "  -K                     To delete input file on exit.",
    "  -T                     To beep on exit.",
    "  -S                     To turn Fast & Stealth Mode on.",
    "Press any key to continue:",
    "",
    "",
};

// Page one fills 12 rows, its two empty last ones included, so this page starts on row 13 and its
// 10 entries end on row 22. Adding or removing a line above moves that start.
const std::vector<std::string> page_two = {
    "Introduction",
    "        As time goes by, more and more Mainframe Systems are being down",
    "sized to run on PC's. One of the biggest setbacks are file with uppercase",
    "and lowercase letters. You may want the file just to have lowercase letters.",
    "Kelvarin will convert all the uppercase letters to lowercase and put",
    "them on a new output file. files must be ASCII files.",
    "",
    "Press any key to continue:",
    "",
    "",
};

// An empty argument list is what brings up the pages. The options are taken by value because
// start_terminal_run puts the run's own directory in them.
void start_help(terminal_run& run, run_options options = {})
{
    start_terminal_run(run, {}, options);
}

// Rows count from 1 as on a terminal: with first_row 13, expected[0] is compared with rows[12].
// The screen must have at least first_row - 1 + expected.size() rows, as the index is not checked.
void expect_rows(const terminal_session& session, const std::vector<std::string>& expected,
                 std::size_t first_row)
{
    std::vector<std::string> rows = screen_rows(session);
    for (std::size_t index = 0; index < expected.size(); ++index)
        EXPECT_EQ(rows[first_row - 1 + index], expected[index]) << "row " << first_row + index;
}

// The two pages, each waiting for one key that is not echoed, then the trailer.
void expect_pages_wait_for_a_key_each(terminal_run& run)
{
    ASSERT_TRUE(wait_for_text(run.session, "Press any key to continue:", 10000));
    // The prompt is not the page's last row, so the rest gets time to arrive. The pause also gives
    // a run that does not wait the time to show page two, which the check for Introduction would
    // then catch.
    pump_output(run.session, 300);
    expect_rows(run.session, page_one, 1);
    EXPECT_EQ(screen_text(run.session).find("Introduction"), std::string::npos);
    EXPECT_FALSE(run.session.cursor_visible);
    // Both flags must be off: without ICANON a key arrives with no Enter after it, and without
    // ECHO the terminal does not print it.
    EXPECT_EQ(terminal_local_flags(run.session) & (ECHO | ICANON), 0u);

    send_keys(run.session, "#");
    ASSERT_TRUE(wait_for_text(run.session, "Introduction", 10000));
    pump_output(run.session, 300);
    // Page one is checked again because page two is written below it, not over a cleared screen.
    expect_rows(run.session, page_one, 1);
    expect_rows(run.session, page_two, 13);
    // Text from beyond page two must still be absent, which shows that the first key did not
    // answer both waits.
    EXPECT_EQ(screen_text(run.session).find("Questions"), std::string::npos);

    send_keys(run.session, "@");
    // wait_for_exit reads until the terminal closes, so the screen taken next holds the last
    // output too.
    EXPECT_EQ(wait_for_exit(run.session, 10000), 0);
    std::string screen = screen_text(run.session);
    EXPECT_NE(screen.find("Phone Number 555-0142"), std::string::npos);
    // Neither key appears anywhere in the pages, so any trace of them is an echo.
    EXPECT_EQ(screen.find_first_of("#@"), std::string::npos) << "a key was echoed";
    EXPECT_TRUE(run.session.cursor_visible);
    // The flags can still be read after the program has ended, since the test keeps the terminal's
    // master side open.
    EXPECT_NE(terminal_local_flags(run.session) & ECHO, 0u);
    EXPECT_TRUE(std::filesystem::is_empty(run.directory.path)); // no file opened or created
}

TEST(help_pages, wait_for_a_key_each_then_end_with_the_trailer)
{
    const struct {
        const char* name;
        bool no_controlling_terminal;
    } cases[] = {
        {"the controlling terminal", false},
        // As under setsid: the terminal is no session's, so it has no foreground group.
        {"a terminal that controls no session", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_options options;
        options.no_controlling_terminal = test.no_controlling_terminal;
        // Made inside the loop, so that each case has a new directory and terminal and the
        // previous run is cleaned up before the next starts.
        terminal_run run;
        start_help(run, options);
        expect_pages_wait_for_a_key_each(run);
    }
}

TEST(help_pages, a_key_of_several_bytes_is_one_key_press)
{
    // An arrow key's escape sequence, and é, € and an emoji in UTF-8: page 2 is shown and
    // waits; no byte is left for it or the shell.
    for (const std::string key : {"\x1b[A", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
        // The keys would garble a trace, so their length names them: 3, 2, 3 and 4 bytes. The
        // arrow and the euro sign share the 3.
        SCOPED_TRACE(std::to_string(key.size()) + " bytes");
        terminal_run run;
        start_help(run);
        ASSERT_TRUE(wait_for_text(run.session, "Press any key to continue:", 10000));
        pump_output(run.session, 100);
        send_keys(run.session, key);
        ASSERT_TRUE(wait_for_text(run.session, "Introduction", 10000));
        pump_output(run.session, 300);
        // If a byte of the first key had been left unread, it would have answered the second wait,
        // and the run would have ended during the 300 ms above.
        EXPECT_FALSE(run.session.finished) << "the second page did not wait";
        EXPECT_EQ(screen_text(run.session).find("Questions"), std::string::npos);
        send_keys(run.session, "x");
        EXPECT_EQ(wait_for_exit(run.session, 10000), 0);
    }
}

TEST(help_pages, written_elsewhere_than_the_terminal_they_wait_for_no_key)
{
    // The terminal is standard input, but the pages go to a file or a pipe: nobody could
    // see that a key is wanted, so both are written, as more writes all to a file.
    for (const char* script : {"\"$KELVARIN\" > pages.txt", "\"$KELVARIN\" | cat > pages.txt"}) {
        SCOPED_TRACE(script);
        terminal_run run;
        run_options options;
        // The script saves the status before the second stty, which would otherwise replace it. In
        // the piped script that status is cat's, the last command of the pipeline.
        options.shell_script = std::string("stty -a > before.txt; ") + script +
                               "; status=$?; stty -a > after.txt; exit $status";
        start_terminal_run(run, {}, options);
        // No key is sent, so a run that waited for one would reach the 5000 ms limit and come back
        // as -1.
        EXPECT_EQ(wait_for_exit(run.session, 5000), 0) << screen_text(run.session);
        std::string pages = read_file(run.directory / "pages.txt");
        EXPECT_NE(pages.find("Example usage: Kelvarin [options ]."), std::string::npos);
        EXPECT_NE(pages.find("Introduction"), std::string::npos);
        EXPECT_NE(pages.find("Phone Number 555-0142"), std::string::npos);
        // Without an escape byte there is no cursor movement, clearing or colour in what was
        // written.
        EXPECT_EQ(pages.find('\x1b'), std::string::npos);
        // Equal listings show that the run left the settings of the terminal on its standard input
        // as they were.
        EXPECT_EQ(read_file(run.directory / "after.txt"), read_file(run.directory / "before.txt"));
    }
}

TEST(help_pages, ctrl_c_during_the_key_wait_restores_the_terminal)
{
    terminal_run run;
    start_help(run);
    ASSERT_TRUE(wait_for_text(run.session, "Press any key to continue:", 10000));
    // Gives the run time to get from printing the prompt to waiting for the key, which is the
    // state this test is about.
    pump_output(run.session, 200);
    send_keys(run.session, "\x03");
    EXPECT_EQ(wait_for_exit(run.session, 10000), ended_by_break);
    expect_break_routine_shown(run.session);
    EXPECT_TRUE(run.session.cursor_visible);
    // Both flags are off during the wait, as expect_pages_wait_for_a_key_each checks, so finding
    // them on here means that they were put back.
    tcflag_t flags = terminal_local_flags(run.session);
    EXPECT_NE(flags & ECHO, 0u);
    EXPECT_NE(flags & ICANON, 0u);
}

TEST(help_pages, without_input_both_pages_show_and_the_run_ends)
{
    // A pipe whose writer stays silent holds no key: the waits must not wait on it.
    run_directory directory;
    const std::string silent_pipe = directory / "silent.fifo";
    ASSERT_EQ(mkfifo(silent_pipe.c_str(), 0600), 0);
    // Opened for both directions, the FIFO does not wait for another end. The descriptor also
    // counts as a writer, so the program's open succeeds at once and its reads find neither data
    // nor an end.
    int silent_writer = open(silent_pipe.c_str(), O_RDWR);
    ASSERT_GE(silent_writer, 0);
    // Three ways to have no key: an input that ends at once, a path that cannot be opened, for
    // which run_redirected closes descriptor 0, and the silent FIFO.
    for (std::string input :
         {std::string("/dev/null"), std::string("/nonexistent-so-standard-input-is-closed"),
          silent_pipe}) {
        SCOPED_TRACE(input);
        run_options options;
        options.standard_input = input;
        auto start = std::chrono::steady_clock::now();
        redirected_result result = run_redirected({}, options);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(result.exit_status, 0);
        // The blanks after 1994 and Introduction are part of the output. The page tables lack them
        // because screen_rows trims the end of each row.
        EXPECT_EQ(result.standard_output,
                  "\nKelvarin 5.5\nDATE LAST REVISED: Aug  4 1994 \n"
                  "Example usage: Kelvarin [options ].\n"
                  "  -I <input file name>   To tell the utility the input file name.\n"
                  "  -O <output file name>  To tell the utility the output file name.\n"
                  "  -K                     To delete input file on exit.\n"
                  "  -T                     To beep on exit.\n"
                  "  -S                     To turn Fast & Stealth Mode on.\n"
                  "Press any key to continue:\n\n\n"
                  "Introduction  \n"
                  "        As time goes by, more and more Mainframe Systems are being down\n"
                  "sized to run on PC's. One of the biggest setbacks are file with uppercase\n"
                  "and lowercase letters. You may want the file just to have lowercase letters.\n"
                  "Kelvarin will convert all the uppercase letters to lowercase and put\n"
                  "them on a new output file. files must be ASCII files.\n\n"
                  "Press any key to continue:\n\n\n" +
                      expected_trailer);
        EXPECT_EQ(result.standard_error, "");
    }
    // Closed after the loop, because the silent case needs its writer for the whole run.
    close(silent_writer);
}

TEST(help_pages, long_options_alone_answer_without_the_screen)
{
    const std::string usage = "Example usage: Kelvarin [options ].\n"
                              "  -I <input file name>   To tell the utility the input file name.\n"
                              "  -O <output file name>  To tell the utility the output file name.\n"
                              "  -K                     To delete input file on exit.\n"
                              "  -T                     To beep on exit.\n"
                              "  -S                     To turn Fast & Stealth Mode on.\n"
                              "  -q                     To run quietly: only failures, on "
                              "standard error.\n"
                              "  -h, --help             To show these lines (alone on the "
                              "command line).\n"
                              "  --version              To show the version (alone on the "
                              "command line).\n"
                              "A name of - is the standard input (-I -) or the standard output "
                              "(-O -).\n"
                              "The manual page tells more: man kelvarin\n";
    // What a run without an input name prints on standard output. The failing cases below share it
    // and differ in their standard error.
    const std::string missing_input = expected_banner + "You Did not enter a input file name\n\n" +
                                      expected_contact_lines + expected_trailer;
    const std::string help_pointer = "kelvarin: for the options, see kelvarin --help\n";
    const std::string unread = "kelvarin: these arguments were not read: ";
    // An unread list holds what the scanner did not get to: after -S --version it names just
    // --version, since -S had been read.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string output;
        int exit_status;
        std::string standard_error;
    } cases[] = {
        {"help", {"--help"}, usage, 0, ""},
        {"h alone", {"-h"}, usage, 0, ""},
        {"version", {"--version"}, "kelvarin 5.5\n", 0, ""},
        // Anywhere else a word that begins with two dashes ends the options, as ever, and h
        // is a letter the scanner does not know.
        {"help and more",
         {"--help", "-I", "in.txt"},
         missing_input,
         1,
         help_pointer + unread + "--help -I in.txt\n"},
        {"version after an option",
         {"-S", "--version"},
         missing_input,
         1,
         help_pointer + unread + "--version\n"},
        {"both",
         {"--version", "--help"},
         missing_input,
         1,
         help_pointer + unread + "--version --help\n"},
        {"a longer word", {"--helpful"}, missing_input, 1, help_pointer + unread + "--helpful\n"},
        {"h and more",
         {"-h", "-S"},
         missing_input,
         1,
         "get command line option: Invalid argument\n" + help_pointer + unread + "-S\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        run_options options = options_in(directory);
        redirected_result result = run_redirected(test.arguments, options);
        EXPECT_EQ(result.standard_output, test.output);
        EXPECT_EQ(result.standard_error, test.standard_error);
        EXPECT_EQ(result.exit_status, test.exit_status);
        // The failing cases are checked redirected and skip the terminal half.
        if (test.exit_status != 0)
            continue;
        // On a terminal: the same text, no screen control and no key wait.
        terminal_session session;
        start_in_terminal(session, test.arguments, options);
        EXPECT_EQ(wait_for_exit(session, 10000), 0);
        EXPECT_EQ(session.raw_output.find('\x1b'), std::string::npos);
        // The first 12 characters are "Example usag" or the whole of "kelvarin 5.5". Both end
        // before a line break or the edge of the screen can matter.
        EXPECT_NE(screen_text(session).find(test.output.substr(0, 12)), std::string::npos);
        EXPECT_TRUE(session.cursor_visible);
        // A bare terminal_session is used here rather than a terminal_run, so the master
        // descriptor and the emulator are released by hand.
        close_session(session);
    }
    // A full standard output is a failure, as for every other run.
    std::string command = KELVARIN_PROGRAM " --version > /dev/full 2>/dev/null";
    // std::system returns a wait status, so the exit status has to be taken out of it before it is
    // compared.
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
}

} // namespace
