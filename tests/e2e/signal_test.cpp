// Signals through the built program: the ending signals, Ctrl-Z and fg, SIGSTOP and SIGCONT,
// and the clock failure, each leaving the terminal as it was and the input in place.
#include <gtest/gtest.h>

#include <cstdio>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/expectations.h"
#include "e2e/program_runner.h"
#include "run/conversion.h"
#include "run/read_ahead.h"

namespace {

using namespace std::chrono_literals;

void expect_terminal_given_back(const terminal_session& session)
{
    EXPECT_TRUE(session.cursor_visible);
    tcflag_t flags = terminal_local_flags(session);
    EXPECT_NE(flags & ECHO, 0u);
    EXPECT_NE(flags & ICANON, 0u);
}

// Where a signal finds the run.
enum class moment { key_wait, pass, fast_pass, input_open, output_open };

// Starts a run that waits at the moment, and returns once it waits there.
void start_waiting(terminal_run& pass, moment where)
{
    run_options options = options_in(pass.directory);
    switch (where) {
    case moment::key_wait:
        start_in_terminal(pass.session, {}, options);
        ASSERT_TRUE(wait_for_text(pass.session, "Press any key to continue:", 10000));
        break;
    case moment::pass:
    case moment::fast_pass:
        start_paused_pass(pass, options, {where == moment::pass ? "-K" : "-SK"}, 4 << 20);
        let_pass_through(pass, 1 << 20);
        break;
    case moment::input_open:
    case moment::output_open:
        write_file(pass.directory / "in.txt", "ABC");
        ASSERT_EQ(mkfifo((pass.directory / "wait.fifo").c_str(), 0600), 0);
        start_in_terminal(pass.session,
                          {"-K", "-I", where == moment::input_open ? "wait.fifo" : "in.txt", "-O",
                           where == moment::input_open ? "out.txt" : "wait.fifo"},
                          options);
        ASSERT_TRUE(wait_for_text(pass.session, "PLEASE WAIT", 10000));
        break;
    }
    pump_output(pass.session, 200);
    ASSERT_FALSE(pass.session.finished);
}

TEST(signals, ending_signals_restore_the_terminal_and_keep_the_input)
{
    const struct {
        const char* name;
        moment where;
    } moments[] = {
        {"key wait", moment::key_wait},
        {"pass", moment::pass},
        {"fast pass", moment::fast_pass},
        {"waiting to open the input", moment::input_open},
        {"waiting to open the output", moment::output_open},
    };
    // Every signal whose default ends the process. The first three are tried at every
    // moment, the others in the pass and at the key wait; the crash signals are the
    // sanitizers' own in their builds.
    const struct {
        int number;
        bool every_moment;
        bool crash;
    } signals[] = {
        {SIGTERM, true, false},    {SIGHUP, true, false},    {SIGQUIT, true, false},
        {SIGUSR1, false, false},   {SIGUSR2, false, false},  {SIGALRM, false, false},
        {SIGVTALRM, false, false}, {SIGPROF, false, false},  {SIGXCPU, false, false},
        {SIGPWR, false, false},    {SIGIO, false, false},    {SIGSTKFLT, false, false},
        {SIGSEGV, false, true},    {SIGBUS, false, true},    {SIGFPE, false, true},
        {SIGILL, false, true},     {SIGABRT, false, true},   {SIGTRAP, false, true},
        {SIGSYS, false, true},     {SIGRTMIN, false, false}, {SIGRTMIN + 1, false, false},
        {SIGRTMAX, false, false},
    };
    for (const auto& signal : signals) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        if (signal.crash) {
            std::printf("skipped \"%s\": the sanitizer handles the crash signals itself\n",
                        strsignal(signal.number));
            continue;
        }
#endif
        int number = signal.number;
        for (const auto& test : moments) {
            if (!signal.every_moment && test.where != moment::pass &&
                test.where != moment::key_wait)
                continue;
            SCOPED_TRACE(testing::Message() << strsignal(number) << " at the " << test.name);
            terminal_run run;
            start_waiting(run, test.where);
            if (testing::Test::HasFatalFailure())
                return;
            terminal_session& session = run.session;
            if (test.where == moment::key_wait || test.where == moment::pass) {
                EXPECT_FALSE(session.cursor_visible);
            }
            send_signal(session, number);
            // Ended by the same signal, so the caller sees what ended it.
            EXPECT_EQ(wait_for_exit(session, 10000), 128 + number);
            expect_terminal_given_back(session);
            std::string screen = screen_text(session);
            EXPECT_EQ(screen.find("Phone Number"), std::string::npos) << screen; // no trailer
            EXPECT_EQ(screen.find("Number of byte(s)"), std::string::npos);
            const std::string input = run.directory / "in.txt";
            if (test.where != moment::key_wait) {
                EXPECT_TRUE(file_exists(input)) << "the input went without a finished run";
            }
            if (test.where == moment::pass || test.where == moment::fast_pass) {
                EXPECT_EQ(read_file(input), std::string(run.input_bytes, 'A'));
                EXPECT_EQ(run.output_start.substr(0, 10), "aaaaaaaaaa");
            }
        }
    }
}

TEST(signals, a_stalled_read_holds_no_way_out)
{
    // The reader thread's third read sleeps for 5 s, as on a stalled network or FUSE file
    // system: the pass waits for that block, and neither the break key nor SIGTERM may wait
    // with it.
    const struct {
        const char* name;
        const char* keys; // typed at the terminal, or
        int number;       // this signal sent
        int status;
    } cases[] = {
        {"Ctrl-C", "\x03", 0, ended_by_break},
        {"SIGTERM", "", SIGTERM, 128 + SIGTERM},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        terminal_run run;
        const std::string input(4 << 20, 'A');
        write_file(run.directory / "in.txt", input);
        run_options options;
        options.environment = {"LD_PRELOAD=" FAULT_SHIM, "FAULT_SLOW_READ_CALL=3"};
        start_terminal_run(run, {"-K", "-I", "in.txt", "-O", "out.txt"}, options);
        ASSERT_TRUE(wait_for_text(run.session, "PLEASE WAIT", 10000));
        pump_output(run.session, 300);
        ASSERT_FALSE(run.session.finished);
        if (*test.keys != '\0')
            send_keys(run.session, test.keys);
        else
            send_signal(run.session, test.number);
        auto sent = std::chrono::steady_clock::now();
        while (!program_ended(run.session) && std::chrono::steady_clock::now() - sent < 5s)
            pump_output(run.session, 10);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
        EXPECT_EQ(wait_for_exit(run.session, 10000), test.status);
        expect_terminal_given_back(run.session);
        EXPECT_EQ(read_file(run.directory / "in.txt"), input);
    }
}

TEST(signals, one_ctrl_c_ends_a_shell_loop_of_runs)
{
    // A shell goes on with its loop after a child that caught the break and exited; it
    // stops when the child ended by SIGINT.
    terminal_run run;
    write_file(run.directory / "in.txt", "KEEP me\n");
    ASSERT_EQ(mkfifo((run.directory / "wait.fifo").c_str(), 0600), 0);
    run_options options;
    options.shell_script = "for n in 1 2 3; do \"$KELVARIN\" -K -I in.txt -O wait.fifo; done; "
                           "echo the loop went on";
    start_terminal_run(run, {}, options);
    ASSERT_TRUE(wait_for_text(run.session, "PLEASE WAIT", 10000));
    pump_output(run.session, 200);
    send_keys(run.session, "\x03");
    EXPECT_EQ(wait_for_exit(run.session, 10000), ended_by_break);
    expect_break_routine_shown(run.session);
    std::string screen = screen_text(run.session);
    EXPECT_EQ(screen.find("the loop went on"), std::string::npos);
    EXPECT_EQ(screen.find("PLEASE WAIT", screen.find("PLEASE WAIT") + 1), std::string::npos)
        << "a second run started";
    EXPECT_EQ(read_file(run.directory / "in.txt"), "KEEP me\n");
    expect_terminal_given_back(run.session);
}

TEST(signals, sigterm_ends_the_run_at_once_while_the_terminal_output_is_stopped)
{
    // The input is a FIFO the test feeds, so the pass goes on and the elapsed time changes
    // while Ctrl-S holds the terminal's output: the program waits in a write to it. Where
    // the terminal cannot be opened anew (a device not the user's), each write on the way
    // out is polled first instead.
    for (const char* fault : {"", "FAULT_OPEN_PROC_FD=EACCES"}) {
        SCOPED_TRACE(*fault == '\0' ? "the terminal opened anew" : fault);
        terminal_run run;
        const std::string fifo = run.directory / "in.fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        run_options options;
        if (*fault != '\0')
            options.environment = {"LD_PRELOAD=" FAULT_SHIM, fault};
        start_terminal_run(run, {"-K", "-I", "in.fifo", "-O", "out.txt"}, options);
        run.fifo_end = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(run.fifo_end, 0);
        ASSERT_EQ(fcntl(run.fifo_end, F_SETFL, O_NONBLOCK), 0);
        ASSERT_TRUE(wait_for_text(run.session, "PLEASE WAIT", 10000));
        send_keys(run.session, "\x13"); // Ctrl-S
        const std::string chunk(4096, 'A');
        for (int tries = 0; tries < 25; ++tries) {
            (void)!write(run.fifo_end, chunk.data(), chunk.size()); // a full FIFO is no matter
            usleep(100 * 1000);
        }
        ASSERT_FALSE(program_ended(run.session));
        send_signal(run.session, SIGTERM);
        auto sent = std::chrono::steady_clock::now();
        while (!program_ended(run.session) && std::chrono::steady_clock::now() - sent < 5s)
            usleep(10 * 1000);
        EXPECT_TRUE(program_ended(run.session));
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
        send_keys(run.session, "\x11"); // Ctrl-Q, so that what was written can be read
        EXPECT_EQ(wait_for_exit(run.session, 10000), 128 + SIGTERM);
        // The settings come back, and the output is started again for the reset: the last
        // cursor sequence the terminal got is the one that shows it.
        tcflag_t flags = terminal_local_flags(run.session);
        EXPECT_NE(flags & ECHO, 0u);
        EXPECT_NE(flags & ICANON, 0u);
        const std::string& bytes = run.session.raw_output;
        ASSERT_NE(bytes.rfind("\x1b[?25h"), std::string::npos);
        EXPECT_GT(bytes.rfind("\x1b[?25h"), bytes.rfind("\x1b[?25l"));
        EXPECT_TRUE(run.session.cursor_visible);
        EXPECT_TRUE(file_exists(fifo));
    }
}

TEST(signals, the_break_key_pressed_again_during_the_tones_changes_nothing)
{
    // Ctrl-C, then three more while the three tones sound and the trailer goes out: every
    // bell and the whole trailer reach the terminal, every time, and the run ends by SIGINT.
    for (const char* mode : {"-T", "-ST"}) {
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(std::string(mode) + ", round " + std::to_string(round));
            terminal_run run;
            ASSERT_EQ(mkfifo((run.directory / "in.fifo").c_str(), 0600), 0);
            run.fifo_end = open((run.directory / "in.fifo").c_str(), O_RDWR);
            ASSERT_GE(run.fifo_end, 0);
            start_terminal_run(run, {mode, "-I", "in.fifo", "-O", "out.txt"});
            ASSERT_EQ(write(run.fifo_end, "PART", 4), 4);
            ASSERT_TRUE(wait_for_text(run.session, "PLEASE WAIT", 10000));
            pump_output(run.session, 200);
            send_keys(run.session, "\x03");
            ASSERT_TRUE(wait_for_text(run.session, "Control-Break", 10000));
            for (int press = 0; press < 3; ++press) {
                // Not read meanwhile, what was written waits in the terminal.
                usleep(40 * 1000);
                send_keys(run.session, "\x03");
            }
            EXPECT_EQ(wait_for_exit(run.session, 10000), ended_by_break);
            EXPECT_EQ(run.session.bell_count, 3);
            EXPECT_NE(screen_text(run.session).find(expected_trailer.substr(1)), std::string::npos)
                << screen_text(run.session);
            std::string screen = screen_text(run.session);
            EXPECT_EQ(screen.find("^C", screen.find("Control-Break")), std::string::npos);
            EXPECT_TRUE(run.session.cursor_visible);
        }
    }
}

// Ctrl-Z under a job-control shell, then fg: the terminal is handed back while stopped, and
// taken up again with the screen as it stood.
TEST(signals, ctrl_z_and_fg_at_a_help_page)
{
    run_directory directory;
    run_options options = options_in(directory);
    options.job_control = true;
    terminal_session session;
    start_in_terminal(session, {}, options);
    ASSERT_TRUE(wait_for_text(session, "Press any key to continue:", 10000));
    pump_output(session, 200);
    std::vector<std::string> page = screen_rows(session);

    send_keys(session, "\x1a");
    ASSERT_TRUE(wait_for_text(session, "Stopped", 10000)) << screen_text(session);
    EXPECT_TRUE(program_stopped(session));
    expect_terminal_given_back(session);

    send_keys(session, "fg\n");
    ASSERT_TRUE(wait_for_text(session, "Example usage", 10000));
    pump_output(session, 300);
    EXPECT_EQ(screen_rows(session), page);
    EXPECT_FALSE(session.cursor_visible);
    EXPECT_EQ(terminal_local_flags(session) & (ECHO | ICANON), 0u);

    // One key answers the wait again: page 2 follows and waits in turn.
    send_keys(session, "#");
    ASSERT_TRUE(wait_for_text(session, "Introduction", 10000));
    pump_output(session, 300);
    EXPECT_FALSE(session.finished) << "one key answered both pages";
    send_keys(session, "@");
    EXPECT_EQ(wait_for_exit(session, 10000), 0);
    expect_terminal_given_back(session);
    EXPECT_EQ(screen_text(session).find_first_of("#@"), std::string::npos);
    close_session(session);
}

TEST(signals, stopped_and_continued_in_the_pass_the_screen_is_drawn_again)
{
    const struct {
        const char* name;
        bool job_control; // Ctrl-Z at a job-control shell, then fg
        int stop_signal;  // else this signal sent to the program, then SIGCONT
        bool stops;       // the program really stops
    } cases[] = {
        {"Ctrl-Z and fg", true, 0, true},
        {"SIGSTOP and SIGCONT", false, SIGSTOP, true},
        // Without a job-control shell the kernel drops the stop: the run goes on at once.
        {"SIGTSTP without job control", false, SIGTSTP, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        terminal_run pass;
        run_options options;
        options.job_control = test.job_control;
        start_paused_pass(pass, options, {}, 4 << 20);
        let_pass_through(pass, 1 << 20);
        std::vector<std::string> before = screen_rows(pass.session);
        ASSERT_NE(before[8].find("\u2588"), std::string::npos) << screen_text(pass.session);

        std::size_t stop_from = pass.session.raw_output.size();
        if (test.job_control) {
            send_keys(pass.session, "\x1a");
            ASSERT_TRUE(wait_for_text(pass.session, "Stopped", 10000));
        } else {
            send_signal(pass.session, test.stop_signal);
            pump_output(pass.session, 300);
        }
        EXPECT_EQ(program_stopped(pass.session), test.stops);
        if (test.stop_signal != SIGSTOP) { // SIGSTOP gives the program no say
            std::string around_stop = pass.session.raw_output.substr(stop_from);
            EXPECT_NE(around_stop.find("\x1b[?25h"), std::string::npos) << "cursor not shown";
        }
        if (test.job_control) {
            expect_terminal_given_back(pass.session);
            send_keys(pass.session, "fg\n");
        } else {
            wipe_screen(pass.session); // what a shell would have written over the screen
            send_signal(pass.session, SIGCONT);
        }
        ASSERT_TRUE(wait_for_text(pass.session, "PLEASE WAIT", 10000));
        pump_output(pass.session, 300);
        std::vector<std::string> after = screen_rows(pass.session);
        for (std::size_t row = 0; row < 20; ++row)
            EXPECT_EQ(after[row], before[row]) << "row " << row + 1;
        EXPECT_FALSE(pass.session.cursor_visible);
        EXPECT_EQ(terminal_local_flags(pass.session) & ECHO, 0u);

        EXPECT_EQ(finish_pass(pass), 0);
        EXPECT_EQ(pass.output_bytes, pass.input_bytes);
        std::vector<std::string> rows = all_rows(pass.session);
        EXPECT_EQ(rows[21], "Number of byte(s) change          4194304")
            << screen_text(pass.session);
        expect_terminal_given_back(pass.session);
    }
}

TEST(signals, a_window_made_too_small_while_stopped_gives_the_progress_line)
{
    // The change of size goes to the shell, which has the terminal while the run is stopped.
    terminal_run pass;
    run_options options;
    options.job_control = true;
    start_paused_pass(pass, options, {}, 4 << 20);
    let_pass_through(pass, 1 << 20);
    send_keys(pass.session, "\x1a");
    ASSERT_TRUE(wait_for_text(pass.session, "Stopped", 10000));
    resize_terminal(pass.session, 60, 20);
    pump_output(pass.session, 200);
    std::size_t plain_from = pass.session.raw_output.size();
    send_keys(pass.session, "fg\n");
    let_pass_through(pass, 3 << 20);
    EXPECT_EQ(finish_pass(pass), 0);
    EXPECT_EQ(pass.output_bytes, pass.input_bytes);
    std::string plain = pass.session.raw_output.substr(plain_from);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
    EXPECT_NE(plain.find("\r100%  Elapsed Time     "), std::string::npos) << plain;
    EXPECT_NE(plain.find("Number of byte(s) change          4194304"), std::string::npos);
    EXPECT_TRUE(pass.session.cursor_visible);
}

// A thread of the program as /proc shows it.
struct thread_status {
    bool is_main = false;
    std::string name;
    unsigned long long blocked_signals = 0; // bit n - 1 for signal n
};

std::vector<thread_status> program_threads(pid_t pid)
{
    std::vector<thread_status> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
        thread_status thread;
        thread.is_main = entry.path().filename() == std::to_string(pid);
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Name:\t", 0) == 0)
                thread.name = line.substr(6);
            else if (line.rfind("SigBlk:\t", 0) == 0)
                thread.blocked_signals = std::stoull(line.substr(8), nullptr, 16);
        }
        threads.push_back(thread);
    }
    return threads;
}

bool blocks(const thread_status& thread, int number)
{
    return (thread.blocked_signals >> (number - 1) & 1) != 0;
}

// A large regular input is read ahead by a second thread; every signal reaches the program
// through the main thread, which alone acts on them.
TEST(signals, only_the_main_thread_takes_signals_when_the_pass_reads_ahead)
{
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::size_t input_bytes;
        bool reads_ahead;
    } cases[] = {
        {"one block, fast mode", {"-S"}, pass_block_bytes, false},
        {"one block, screen", {}, pass_block_bytes, false},
        {"many blocks, fast mode", {"-S"}, 4 << 20, true},
        {"many blocks, screen", {}, 4 << 20, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        terminal_run pass;
        start_paused_pass(pass, {}, test.options, test.input_bytes);
        // Held on the full output FIFO, with the reader, if any, waiting on a full ring.
        let_pass_through(pass, 4096);
        ASSERT_FALSE(pass.session.finished);
        const thread_status* main_thread = nullptr;
        const thread_status* reader = nullptr;
        std::vector<thread_status> threads = program_threads(pass.session.program_pid);
        for (const thread_status& thread : threads) {
            if (thread.is_main)
                main_thread = &thread;
            else if (thread.name == reader_thread_name)
                reader = &thread;
        }
        ASSERT_NE(main_thread, nullptr);
        EXPECT_EQ(reader != nullptr, test.reads_ahead);
        for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH}) {
            SCOPED_TRACE(strsignal(number));
            EXPECT_FALSE(blocks(*main_thread, number));
            if (reader != nullptr) {
                EXPECT_TRUE(blocks(*reader, number));
            }
        }
        // The break key in the pass stops the run, and the input stays.
        send_keys(pass.session, "\x03");
        EXPECT_EQ(finish_pass(pass), ended_by_break);
        EXPECT_NE(screen_text(pass.session).find("Control-Break pressed."), std::string::npos);
        EXPECT_EQ(read_file(pass.directory / "in.txt"), std::string(test.input_bytes, 'A'));
    }
}

TEST(signals, clock_failure_shows_the_cursor)
{
    // With a large input the reader thread runs, and its second read stalls for 5 s: without
    // a clock there is no deadline for it, and the abnormal end leaves it at once.
    const struct {
        const char* name;
        std::string input;
        std::vector<std::string> faults;
    } cases[] = {
        {"a small input", "ABC", {}},
        {"a stalled read ahead", std::string(4 << 20, 'A'), {"FAULT_SLOW_READ_CALL=2"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", test.input);
        std::vector<std::string> environment = {"LD_PRELOAD=" FAULT_SHIM, "FAULT_CLOCK=fail"};
        environment.insert(environment.end(), test.faults.begin(), test.faults.end());
        run_options options = options_in(directory, environment);
        terminal_session session;
        auto started = std::chrono::steady_clock::now();
        start_in_terminal(session, {"-K", "-I", "in.txt", "-O", "out.txt"}, options);
        EXPECT_EQ(wait_for_exit(session, 10000), 3);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        EXPECT_NE(screen_text(session).find("Processor time not available !"), std::string::npos);
        EXPECT_NE(screen_text(session).find("Abnormal program termination"), std::string::npos);
        EXPECT_EQ(screen_text(session).find("Phone Number"), std::string::npos);
        expect_terminal_given_back(session);
        EXPECT_EQ(read_file(directory / "in.txt"), test.input);
        close_session(session);
    }
}

} // namespace
