// Job control through an interactive shell on the terminal, which outlives each run as a
// user's does: runs sent to the background with Ctrl-Z and bg or started with &, brought
// back with fg, ending there; the terminal's output stopped with Ctrl-S.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "e2e/program_runner.h"

namespace {

// A shell on the terminal, and the FIFO the run reads, held open by the test for writing
// and reading, so that neither the run's open nor the test's waits.
struct shell_run {
    terminal_run run;
    tcflag_t prompt_flags = 0; // the terminal's local flags at the first prompt
};

void start_shell(shell_run& shell, bool tostop)
{
    ASSERT_EQ(mkfifo((shell.run.directory / "in.fifo").c_str(), 0600), 0);
    shell.run.fifo_end = open((shell.run.directory / "in.fifo").c_str(), O_RDWR);
    ASSERT_GE(shell.run.fifo_end, 0);
    run_options options;
    options.interactive_shell = true;
    start_terminal_run(shell.run, {}, options);
    // Jobs that stop or end are told at once, not at the next prompt.
    send_keys(shell.run.session,
              std::string("set -b; stty ") + (tostop ? "" : "-") + "tostop; echo re''ady\n");
    ASSERT_TRUE(wait_for_text(shell.run.session, "ready", 10000));
    pump_output(shell.run.session, 300);
    shell.prompt_flags = terminal_local_flags(shell.run.session);
    ASSERT_EQ((shell.prompt_flags & TOSTOP) != 0, tostop);
}

void feed(shell_run& shell, const std::string& text)
{
    ASSERT_EQ(write(shell.run.fifo_end, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
}

// Feeds the screen until bytes appear in what the terminal got from offset on.
bool wait_for_bytes(terminal_session& session, const std::string& bytes, std::size_t offset,
                    int timeout_ms)
{
    auto start = std::chrono::steady_clock::now();
    while (session.raw_output.find(bytes, offset) == std::string::npos) {
        if (session.finished ||
            std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeout_ms))
            return false;
        pump_output(session, 50);
    }
    return true;
}

// Tells whether bytes hold a cursor address as xterm-256color writes it: ESC [ row ; column H.
bool holds_cursor_address(const std::string& bytes)
{
    for (std::size_t at = bytes.find("\x1b["); at != std::string::npos;
         at = bytes.find("\x1b[", at + 1)) {
        std::size_t end = bytes.find_first_not_of("0123456789;", at + 2);
        if (end != std::string::npos && end > at + 2 && bytes[end] == 'H' &&
            bytes.find(';', at + 2) < end)
            return true;
    }
    return false;
}

// What the program draws with on xterm-256color: the clear, a cursor address, the cursor
// hidden. The shell's line editing uses none of them.
void expect_nothing_drawn(const std::string& bytes)
{
    EXPECT_EQ(bytes.find("\x1b[2J"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("\x1b[?25l"), std::string::npos) << bytes;
    EXPECT_FALSE(holds_cursor_address(bytes)) << bytes;
}

// Ends the input, waits for the run's last line, then for the prompt, and checks that the
// terminal is as the shell had it.
void finish_run(shell_run& shell, const std::string& expected_output)
{
    close(shell.run.fifo_end);
    shell.run.fifo_end = -1;
    ASSERT_TRUE(wait_for_text(shell.run.session, "Phone Number 555-0142", 10000))
        << screen_text(shell.run.session);
    send_keys(shell.run.session, "echo do''ne\n");
    ASSERT_TRUE(wait_for_text(shell.run.session, "done", 10000));
    pump_output(shell.run.session, 300);
    EXPECT_EQ(read_file(shell.run.directory / "out.txt"), expected_output);
    EXPECT_TRUE(shell.run.session.cursor_visible);
    EXPECT_EQ(terminal_local_flags(shell.run.session), shell.prompt_flags);
}

TEST(job_control, a_run_in_the_background_draws_nothing_until_fg)
{
    const std::string command = "$KELVARIN -I in.fifo -O out.txt";
    for (bool started_in_background : {false, true}) {
        for (bool tostop : {false, true}) {
            SCOPED_TRACE(std::string(started_in_background ? "started with &" : "Ctrl-Z, bg") +
                         (tostop ? ", tostop" : ", -tostop"));
            shell_run shell;
            start_shell(shell, tostop);
            terminal_session& session = shell.run.session;
            feed(shell, "FIRST ");
            std::size_t background_from = 0;
            if (started_in_background) {
                background_from = session.raw_output.size();
                send_keys(session, command + " &\n");
            } else {
                send_keys(session, command + "\n");
                ASSERT_TRUE(wait_for_text(session, "Elapsed Time", 10000));
                send_keys(session, "\x1a");
                ASSERT_TRUE(wait_for_text(session, "Stopped", 10000));
                background_from = session.raw_output.size();
                send_keys(session, "bg\n");
            }
            pump_output(session, 500);
            // The shell still has the terminal: what is typed echoes, and commands run.
            send_keys(session, "echo ma''rk\n");
            ASSERT_TRUE(wait_for_text(session, "mark", 10000));
            feed(shell, "SECOND ");
            pump_output(session, 1500);
            // Only a run that must write stops (at the banner, with tostop): never one that
            // would change the settings.
            std::string screen = screen_text(session);
            int stops = 0;
            for (std::size_t at = screen.find("Stopped"); at != std::string::npos;
                 at = screen.find("Stopped", at + 1))
                ++stops;
            EXPECT_EQ(stops, (started_in_background ? 0 : 1) +
                                 (started_in_background && tostop ? 1 : 0))
                << screen;
            expect_nothing_drawn(session.raw_output.substr(background_from));
            EXPECT_EQ(terminal_local_flags(session), shell.prompt_flags);
            std::size_t foreground_from = session.raw_output.size();
            send_keys(session, "fg\n");
            // The screen is drawn again, as after a stop.
            ASSERT_TRUE(wait_for_bytes(session, "\x1b[2J", foreground_from, 5000))
                << session.raw_output.substr(foreground_from);
            EXPECT_TRUE(wait_for_bytes(session, "\x1b[?25l", foreground_from, 5000));
            ASSERT_TRUE(wait_for_text(session, "Elapsed Time", 5000));
            EXPECT_EQ(terminal_local_flags(session) & ECHO, 0u);
            feed(shell, "THIRD");
            finish_run(shell, "first second third");
        }
    }
}

TEST(job_control, a_run_that_ends_in_the_background_leaves_the_terminal_as_the_shell_had_it)
{
    for (bool tostop : {false, true}) {
        SCOPED_TRACE(tostop ? "tostop" : "-tostop");
        shell_run shell;
        start_shell(shell, tostop);
        terminal_session& session = shell.run.session;
        feed(shell, "SOME TEXT");
        std::size_t background_from = session.raw_output.size();
        send_keys(session, "$KELVARIN -T -I in.fifo -O out.txt &\n");
        pump_output(session, 1000);
        if (tostop) {
            // The banner's write stops the job, as any job's write does; fg lets it go on.
            ASSERT_TRUE(wait_for_text(session, "Stopped", 10000)) << screen_text(session);
            EXPECT_EQ(screen_text(session).find("Number of byte(s)"), std::string::npos);
            EXPECT_EQ(terminal_local_flags(session), shell.prompt_flags);
            send_keys(session, "fg\n");
            pump_output(session, 1000);
        }
        // The input ends once the run has opened it.
        close(shell.run.fifo_end);
        shell.run.fifo_end = -1;
        ASSERT_TRUE(wait_for_text(session, "Phone Number 555-0142", 10000))
            << screen_text(session);
        send_keys(session, "echo do''ne\n");
        ASSERT_TRUE(wait_for_text(session, "done", 10000));
        pump_output(session, 300);
        std::string bytes = session.raw_output.substr(background_from);
        if (!tostop) {
            expect_nothing_drawn(bytes);
            // The closing lines are plain text where the cursor stood.
            EXPECT_NE(bytes.find("Number of byte(s) change          8\r\n"), std::string::npos)
                << bytes;
            EXPECT_EQ(screen_text(session).find("Stopped"), std::string::npos);
        }
        EXPECT_EQ(session.bell_count, 3);
        EXPECT_EQ(read_file(shell.run.directory / "out.txt"), "some text");
        EXPECT_TRUE(session.cursor_visible);
        EXPECT_EQ(terminal_local_flags(session), shell.prompt_flags);
    }
}

} // namespace
