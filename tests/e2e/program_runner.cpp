// Runs the built program for end-to-end tests, redirected or under a pseudo-terminal.
#include "e2e/program_runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <vterm.h>
}

namespace {

// A test that writes to a program which has gone (a FIFO's reader, a pipe to its standard
// input) gets EPIPE and fails on it with a message, rather than the whole test process dying
// of SIGPIPE. A handler rather than SIG_IGN: an ignored signal would stay ignored in every
// program and shell the tests start, and a caught one is back to its default after exec.
void ignore_broken_pipe(int) {}
// The initializer is there for its side effect: it installs the handler while the test program
// starts, before a test can write to a pipe. Nothing reads the value, hence maybe_unused.
[[maybe_unused]] const bool broken_pipe_ignored = [] {
    struct sigaction action = {};
    action.sa_handler = ignore_broken_pipe;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART a call that this signal interrupts goes on where it can, rather than failing
    // with EINTR. The write to the broken pipe still fails with EPIPE.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGPIPE, &action, nullptr) == 0;
}();

// The program a run starts: the shipped one, which is linked statically, or where the
// fault library is to be preloaded the same program linked to the shared libraries.
const char* program_for(const run_options& options)
{
    // A program named by the test wins over the choice by environment. The pointer returned here
    // belongs to options, which must outlive its use.
    if (!options.program.empty())
        return options.program.c_str();
    // Finding the prefix at position 0 means that the entry starts with it: LD_PRELOAD=x.so
    // matches, MY_LD_PRELOAD=x.so does not.
    for (const std::string& entry : options.environment)
        if (entry.rfind("LD_PRELOAD=", 0) == 0)
            return KELVARIN_SHARED_PROGRAM;
    return KELVARIN_PROGRAM;
}

// The entries point into program and arguments, nothing is copied, so both must live until execv.
// For {"-I", "in.txt"} the result has four entries: the program, the two arguments and the null
// pointer that execv needs as its end.
std::vector<char*> argument_vector(const char* program, const std::vector<std::string>& arguments)
{
    std::vector<char*> vector;
    vector.push_back(const_cast<char*>(program));
    for (const std::string& argument : arguments)
        vector.push_back(const_cast<char*>(argument.c_str()));
    vector.push_back(nullptr);
    return vector;
}

// In the child: working directory, environment, then the program.
[[noreturn]] void exec_program(const std::vector<std::string>& arguments,
                               const run_options& options)
{
    // Relative names in the arguments are resolved from here. Failures in the child leave through
    // _exit, which skips the exit handlers and the buffered output it shares with the test
    // process.
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
        _exit(120);
    // The terminal and colour settings of whoever runs the tests must not decide the run.
    unsetenv("NO_COLOR");
    // An empty name means no TERM at all, which is not the same as a TERM that is set but empty.
    if (options.terminal_name.empty())
        unsetenv("TERM");
    else
        setenv("TERM", options.terminal_name.c_str(), 1);
    // putenv keeps a pointer to the string itself, so the entries must stay alive until exec. They
    // are applied after TERM and can therefore replace it.
    for (const std::string& entry : options.environment)
        putenv(const_cast<char*>(entry.c_str()));
    // SIGQUIT's default action would leave a core file.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // An ignored signal stays ignored across exec, so SIG_IGN here reaches the program. This line
    // also undoes the SIGINT setting that run_job_control_shell made for itself.
    signal(SIGINT, options.break_ignored ? SIG_IGN : SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // If SIGXFSZ were inherited as ignored, passing the file size limit would give a failed write
    // instead of the signal.
    signal(SIGXFSZ, SIG_DFL);
    // A negative mask keeps the inherited one, while 0 is a real mask that takes away no
    // permission.
    if (options.umask >= 0)
        umask(static_cast<mode_t>(options.umask));
    // The order matters: once setuid has given up root, the groups can no longer be changed. The
    // same number serves as user and group.
    if (options.user_id >= 0 && (setgroups(0, nullptr) != 0 ||
                                 setgid(static_cast<gid_t>(options.user_id)) != 0 ||
                                 setuid(static_cast<uid_t>(options.user_id)) != 0))
        _exit(122);
    // A negative value leaves that limit alone, and 0 is a real limit. The last entry is a count
    // of descriptors, although the field is called bytes.
    const struct {
        int resource;
        long long bytes;
    } limits[] = {{RLIMIT_FSIZE, options.file_size_limit_bytes},
                  {RLIMIT_AS, options.address_space_limit_bytes},
                  {RLIMIT_NOFILE, options.open_files_limit}};
    for (const auto& limit : limits) {
        // Soft and hard limit get the same value, so an unprivileged program cannot raise its own
        // limit again.
        rlimit value{static_cast<rlim_t>(limit.bytes), static_cast<rlim_t>(limit.bytes)};
        if (limit.bytes >= 0 && setrlimit(limit.resource, &value) != 0)
            _exit(121);
    }
    // The program starts with the standard descriptors only, as from a shell, so that its
    // files get descriptors 3 (input) and 4 (output), which the fault library relies on.
    for (int descriptor = 3; descriptor < 1024; ++descriptor)
        close(descriptor);
    // An interactive shell comes before a script, and a script before a direct start. In both
    // shell modes the arguments are not passed on: the shell's commands name the program as
    // $KELVARIN.
    if (options.interactive_shell) {
        setenv("KELVARIN", KELVARIN_PROGRAM, 1);
        // A fixed prompt, no startup files and an empty INPUTRC keep the settings of whoever runs
        // the tests out of the shell's output.
        setenv("PS1", "$ ", 1);
        setenv("INPUTRC", "/dev/null", 1);
        execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", nullptr);
        _exit(127);
    }
    if (!options.shell_script.empty()) {
        setenv("KELVARIN", program_for(options), 1);
        execl("/bin/bash", "bash", "-c", options.shell_script.c_str(), nullptr);
        _exit(127);
    }
    std::vector<char*> vector = argument_vector(program_for(options), arguments);
    execv(vector[0], vector.data());
    // Said where the test shows what the program wrote, since the program never ran.
    int error_number = errno;
    (void)!write(STDERR_FILENO, vector[0], std::strlen(vector[0]));
    (void)!write(STDERR_FILENO, ": ", 2);
    (void)!write(STDERR_FILENO, std::strerror(error_number), std::strlen(std::strerror(error_number)));
    (void)!write(STDERR_FILENO, "\n", 1);
    // 127 is also what a shell returns for a command it cannot find. execv comes back only when it
    // has failed.
    _exit(127);
}

// Follows the shell's convention: exit status 3 gives 3, death by SIGINT (2) gives 130 and by
// SIGKILL (9) gives 137. A program that itself exits with 130 looks the same as one that SIGINT
// ended.
int decode_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// The steady clock does not jump when the system time is set, so deadlines measured with it hold.
long milliseconds_since(std::chrono::steady_clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// user is the session that start_in_terminal registered. Returning 1 tells libvterm that the event
// was handled.
int on_bell(void* user)
{
    ++static_cast<terminal_session*>(user)->bell_count;
    return 1;
}

// Other properties, such as the title, are accepted and dropped.
int on_property(VTermProp property, VTermValue* value, void* user)
{
    if (property == VTERM_PROP_CURSORVISIBLE)
        static_cast<terminal_session*>(user)->cursor_visible = value->boolean != 0;
    return 1;
}

// Declared ahead because on_scroll needs it before its definition.
std::string cell_text(const VTermScreenCell& cell);

// libvterm hands over a row as it leaves the top of the screen, and it is kept so that all_rows
// can still show it. Trailing blanks go, as in screen_rows, so that a row reads the same before
// and after it scrolls.
int on_scroll(int columns, const VTermScreenCell* cells, void* user)
{
    std::string text;
    for (int column = 0; column < columns; ++column)
        text += cell_text(cells[column]);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    static_cast<terminal_session*>(user)->scrolled_rows.push_back(text);
    return 1;
}

// The entries go by position: an entry moved to another place would be called for another event. A
// null pointer means that the event is not wanted.
const VTermScreenCallbacks screen_callbacks = {
    nullptr, nullptr, nullptr, on_property, on_bell, nullptr, on_scroll, nullptr,
};

// Reads what the program wrote within timeout_ms into the screen. Returns false once the
// terminal is closed (the program has ended and everything is read).
bool feed_once(terminal_session& session, int timeout_ms)
{
    pollfd waiting{session.master_descriptor, POLLIN, 0};
    int ready = poll(&waiting, 1, timeout_ms);
    // A timeout and a failed poll both count as nothing read yet, so the callers must keep their
    // own time limit.
    if (ready <= 0)
        return true;
    char buffer[65536];
    ssize_t count = read(session.master_descriptor, buffer, sizeof buffer);
    // On Linux, reading the master fails with EIO once the last slave descriptor is closed, which
    // is the usual end here. An interrupted read is no end.
    if (count <= 0)
        return count < 0 && errno == EINTR;
    // The raw bytes are kept beside the screen, because tests also look for escape sequences,
    // which the emulator consumes.
    session.raw_output.append(buffer, static_cast<std::size_t>(count));
    vterm_input_write(session.terminal, buffer, static_cast<std::size_t>(count));
    return true;
}

// Turns the code points of one cell into UTF-8; there can be several, as with a combining accent.
// For example U+00E9 gives C3 A9, and U+20AC gives E2 82 AC.
std::string cell_text(const VTermScreenCell& cell)
{
    std::string text;
    for (int index = 0; index < VTERM_MAX_CHARS_PER_CELL && cell.chars[index] != 0; ++index) {
        uint32_t code = cell.chars[index];
        if (code < 0x80) {
            text += static_cast<char>(code);
        } else if (code < 0x800) {
            text += static_cast<char>(0xC0 | (code >> 6));
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            text += static_cast<char>(0xE0 | (code >> 12));
            text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    // A cell never written to counts as a blank, so that the text after it keeps its column.
    return text.empty() ? " " : text;
}

} // namespace

// The child sets up descriptors 0 to 2 and becomes the program, while the parent polls both
// streams together. Reading one to its end first could leave the program stuck on the other once
// that pipe was full. A run past deadline_ms is killed and returns -1, with the output gathered
// until then.
redirected_result run_redirected(const std::vector<std::string>& arguments,
                                 const run_options& options)
{
    int output_pipe[2];
    int error_pipe[2];
    // The words "socket", "closed", "reader gone" and, for standard error, "standard output"
    // select a set-up. Another non-empty value is taken as a path.
    bool on_socket = options.standard_output == "socket";
    if ((on_socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, output_pipe) : pipe(output_pipe)) != 0 ||
        pipe(error_pipe) != 0)
        std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        // A path that cannot be opened is a way to ask for a closed standard input.
        int input = open(options.standard_input.c_str(), O_RDONLY);
        if (input >= 0)
            dup2(input, 0);
        else
            close(0);
        if (options.standard_output.empty() || on_socket) {
            dup2(output_pipe[1], 1);
        } else if (options.standard_output == "closed") {
            close(1);
        } else if (options.standard_output == "reader gone") {
            int broken[2];
            if (pipe(broken) != 0)
                _exit(123);
            // With the reading end gone before the program starts, its first write already meets a
            // broken pipe.
            close(broken[0]);
            dup2(broken[1], 1);
        } else {
            // Appending keeps what the file holds, and lets both streams name the same file
            // without overwriting each other.
            int output = open(options.standard_output.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
            if (output < 0)
                _exit(122);
            dup2(output, 1);
        }
        if (options.standard_error.empty()) {
            dup2(error_pipe[1], 2);
        } else if (options.standard_error == "standard output") {
            // This must follow the set-up of descriptor 1, which it copies. Both streams then
            // share one open file and keep the order in which they were written.
            dup2(1, 2);
        } else {
            int error = open(options.standard_error.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
            if (error < 0)
                _exit(122);
            dup2(error, 2);
        }
        close(output_pipe[0]);
        close(error_pipe[0]);
        exec_program(arguments, options);
    }
    // The parent must give up its writing ends. While it held them, the reads would never find the
    // end and each run would last until its deadline.
    close(output_pipe[1]);
    close(error_pipe[1]);
    redirected_result result;
    // streams and targets go by the same index: 0 for standard output, 1 for standard error.
    pollfd streams[2] = {{output_pipe[0], POLLIN, 0}, {error_pipe[0], POLLIN, 0}};
    std::string* targets[2] = {&result.standard_output, &result.standard_error};
    int open_streams = 2;
    int status = 0;
    bool reaped = false;
    auto start = std::chrono::steady_clock::now();
    while (open_streams > 0) {
        long left_ms = options.deadline_ms - milliseconds_since(start);
        if (left_ms <= 0) {
            kill(pid, SIGKILL); // its own pid: nothing else of the test's is touched
            // Collects the killed child, so that no zombie is left behind.
            waitpid(pid, nullptr, 0);
            for (pollfd& stream : streams)
                if (stream.fd >= 0)
                    close(stream.fd);
            std::fprintf(stderr,
                         "run_redirected: the program ran past %d ms and was killed\n"
                         "standard output so far:\n%s\nstandard error so far:\n%s\n",
                         options.deadline_ms, result.standard_output.c_str(),
                         result.standard_error.c_str());
            result.exit_status = -1;
            return result;
        }
        // A program that stopped itself keeps its pipes open: it is looked at between polls.
        int timeout_ms = static_cast<int>(std::min(left_ms, options.while_stopped ? 20L : 100L));
        if (poll(streams, 2, timeout_ms) < 0 && errno != EINTR)
            break;
        if (options.while_stopped && !reaped) {
            // WUNTRACED makes waitpid report a stop as well as an end, and WNOHANG keeps it from
            // blocking the loop.
            int changed = waitpid(pid, &status, WNOHANG | WUNTRACED);
            if (changed == pid && WIFSTOPPED(status)) {
                // The callback finishes before SIGCONT is sent, so it can change files while the
                // program stands still. It runs again for a later stop.
                options.while_stopped();
                kill(pid, SIGCONT);
            } else if (changed == pid) {
                // The status has been collected and can't be fetched twice, so the loop after this
                // one must know to skip waitpid.
                reaped = true;
            }
        }
        for (int index = 0; index < 2; ++index) {
            // Any event leads to a read, a hang-up too: data still in the pipe comes out first,
            // and a later read finds the end.
            if (streams[index].fd < 0 || streams[index].revents == 0)
                continue;
            char buffer[65536];
            ssize_t count = read(streams[index].fd, buffer, sizeof buffer);
            if (count > 0) {
                targets[index]->append(buffer, static_cast<std::size_t>(count));
            } else {
                close(streams[index].fd);
                // poll skips entries with a negative descriptor, so the array can keep its size
                // and its order.
                streams[index].fd = -1;
                --open_streams;
            }
        }
    }
    // Both pipes closed: the program is ending, or has closed them and runs on.
    while (!reaped && waitpid(pid, &status, WNOHANG) == 0) {
        // Counts from the same start as the loop above, so the deadline covers the whole run.
        if (milliseconds_since(start) > options.deadline_ms) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            std::fprintf(stderr, "run_redirected: the program ran past %d ms and was killed\n",
                         options.deadline_ms);
            result.exit_status = -1;
            return result;
        }
        // Keeps the loop from using a whole processor while the program finishes.
        usleep(1000);
    }
    result.exit_status = decode_status(status);
    return result;
}

namespace {

// For use in a child: a failed write ends the calling process.
void write_text(int descriptor, const std::string& text)
{
    if (write(descriptor, text.data(), text.size()) < 0)
        _exit(121);
}

// In the child that owns the terminal: runs the program as a job in its own process group
// in the foreground, as a shell with job control does, and reports the job's pid.
[[noreturn]] void run_job_control_shell(const std::vector<std::string>& arguments,
                                        const run_options& options, int report_descriptor)
{
    signal(SIGTTOU, SIG_IGN); // the shell takes the terminal back from the stopped job
    signal(SIGTSTP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    pid_t job = fork();
    if (job == 0) {
        // Child and parent both set the group and the foreground, since either may run first.
        // Whichever does, the job has its own group before the program starts and before its pid
        // is reported.
        setpgid(0, 0);
        tcsetpgrp(STDIN_FILENO, getpid());
        // Reset after tcsetpgrp, which from a background group would otherwise raise SIGTTOU and
        // stop the job. SIGINT is missing here because exec_program sets it according to
        // break_ignored.
        for (int number : {SIGTTOU, SIGTSTP, SIGQUIT})
            signal(number, SIG_DFL);
        exec_program(arguments, options);
    }
    setpgid(job, job);
    tcsetpgrp(STDIN_FILENO, job);
    write_text(report_descriptor, std::to_string(job));
    close(report_descriptor);
    for (;;) {
        int status = 0;
        if (waitpid(job, &status, WUNTRACED) < 0)
            _exit(122);
        // An end is passed on in the form decode_status uses, so the test sees the program's own
        // status through the shell.
        if (WIFEXITED(status))
            _exit(WEXITSTATUS(status));
        if (WIFSIGNALED(status))
            _exit(128 + WTERMSIG(status));
        // Reached when the job has stopped. The shell must be in the foreground again before it
        // can read the line below.
        tcsetpgrp(STDIN_FILENO, getpgrp());
        write_text(STDOUT_FILENO, "\n[1]+  Stopped                 kelvarin\n");
        // Any line typed (with the terminal's settings as the job left them) is taken as fg.
        char line[256];
        if (read(STDIN_FILENO, line, sizeof line) <= 0)
            _exit(123);
        // The terminal goes back before SIGCONT: a job that woke up in the background could be
        // stopped again as soon as it used the terminal.
        tcsetpgrp(STDIN_FILENO, job);
        // A negative number addresses the job's whole process group.
        kill(-job, SIGCONT);
    }
}

// In the child that owns the terminal: runs the program in a new session, which has no
// controlling terminal, reports its pid and ends with its status.
[[noreturn]] void run_without_controlling_terminal(const std::vector<std::string>& arguments,
                                                   const run_options& options,
                                                   int report_descriptor)
{
    // A second process is needed, because the child of forkpty already leads a session and setsid
    // fails for a process group leader.
    pid_t program = fork();
    if (program == 0) {
        close(report_descriptor);
        if (setsid() < 0)
            _exit(124);
        exec_program(arguments, options);
    }
    write_text(report_descriptor, std::to_string(program));
    close(report_descriptor);
    int status = 0;
    if (waitpid(program, &status, 0) < 0)
        _exit(122);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

} // namespace

// Leaves two pids in the session: pid is the direct child, which gets waited for, and program_pid
// is the program, which gets the signals. They differ when a helper process stands between them,
// and then the helper reports the second through a pipe.
void start_in_terminal(terminal_session& session, const std::vector<std::string>& arguments,
                       const run_options& options)
{
    winsize size{};
    size.ws_row = static_cast<unsigned short>(options.rows);
    size.ws_col = static_cast<unsigned short>(options.columns);
    int report[2] = {-1, -1};
    if ((options.job_control || options.no_controlling_terminal) && pipe(report) != 0)
        std::abort();
    session.pid = forkpty(&session.master_descriptor, nullptr, nullptr, &size);
    if (session.pid < 0)
        std::abort();
    if (session.pid == 0) {
        // Neither helper returns, so the last exec_program is reached in the plain mode. If both
        // options are set, job control wins.
        if (options.job_control) {
            close(report[0]);
            run_job_control_shell(arguments, options, report[1]);
        }
        if (options.no_controlling_terminal) {
            close(report[0]);
            run_without_controlling_terminal(arguments, options, report[1]);
        }
        exec_program(arguments, options);
    }
    session.program_pid = session.pid;
    if (options.job_control || options.no_controlling_terminal) {
        // Without a writing end of its own, the parent's read ends if the child dies before it
        // reports, rather than waiting on.
        close(report[1]);
        // One byte less is read than the zeroed buffer holds, so the digits are terminated for
        // atoi.
        char text[32] = {};
        if (read(report[0], text, sizeof text - 1) <= 0)
            std::abort();
        close(report[0]);
        session.program_pid = static_cast<pid_t>(std::atoi(text));
    }
    // An unknown size still needs a screen to draw on.
    int rows = options.rows > 0 ? options.rows : 25;
    int columns = options.columns > 0 ? options.columns : 80;
    session.terminal = vterm_new(rows, columns);
    vterm_set_utf8(session.terminal, 1);
    session.screen = vterm_obtain_screen(session.terminal);
    // libvterm keeps the address of the session and hands it to the callbacks, so the session must
    // not be moved or copied while the terminal is in use.
    vterm_screen_set_callbacks(session.screen, &screen_callbacks, &session);
    vterm_screen_reset(session.screen, 1);
}

// Looks at the visible screen, not at rows that have scrolled away. The text is checked before the
// time and the end, so text already there is found even with a timeout of 0, and the last output
// of an ended run is still searched.
bool wait_for_text(terminal_session& session, const std::string& text, int timeout_ms)
{
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (screen_text(session).find(text) != std::string::npos)
            return true;
        long left = timeout_ms - milliseconds_since(start);
        if (left <= 0 || session.finished)
            return false;
        if (!feed_once(session, static_cast<int>(left < 50 ? left : 50)))
            session.finished = true;
    }
}

// Goes on for the full time even when nothing arrives, which gives unwanted output a chance to
// show. A duration of 1 still makes one attempt, which may take up to 20 ms.
void pump_output(terminal_session& session, int duration_ms)
{
    auto start = std::chrono::steady_clock::now();
    while (!session.finished && milliseconds_since(start) < duration_ms)
        if (!feed_once(session, 20))
            session.finished = true;
}

// Bytes written to the master arrive as if typed, so the terminal's settings decide about echo and
// about Ctrl keys.
void send_keys(terminal_session& session, const std::string& keys)
{
    if (write(session.master_descriptor, keys.data(), keys.size()) < 0)
        std::abort();
}

void send_signal(const terminal_session& session, int number)
{
    // The check matters because kill treats 0 and negative numbers as groups of processes, the
    // test's own included.
    if (session.program_pid > 0)
        kill(session.program_pid, number);
}

void resize_terminal(terminal_session& session, int columns, int rows)
{
    // The emulator takes rows first, unlike this function. Setting the window size afterwards
    // makes the kernel send SIGWINCH to the foreground group, so a redraw lands on a screen of the
    // new size.
    vterm_set_size(session.terminal, rows, columns);
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    if (ioctl(session.master_descriptor, TIOCSWINSZ, &size) != 0)
        std::abort();
}

void wipe_screen(terminal_session& session)
{
    // This goes to the emulator alone and the program is not told, so what shows up later has been
    // drawn again. The size less one leaves out the string's closing zero byte.
    const char clear[] = "\x1b[H\x1b[2J";
    vterm_input_write(session.terminal, clear, sizeof clear - 1);
}

namespace {

// The program's state, the third field of /proc/PID/stat, or 0 when it cannot be read.
char program_state(const terminal_session& session)
{
    std::string stat = read_file("/proc/" + std::to_string(session.program_pid) + "/stat");
    // The second field is the program's name in parentheses and may itself hold blanks or a
    // parenthesis, so the search is for the last one. In "12 (kelvarin) T 1" the state stands two
    // characters after it.
    std::size_t end = stat.rfind(')');
    return end != std::string::npos && stat.size() > end + 2 ? stat[end + 2] : '\0';
}

} // namespace

bool program_stopped(const terminal_session& session)
{
    return program_state(session) == 'T';
}

bool program_ended(const terminal_session& session)
{
    // A zombie has ended but has not been waited for. Once its parent collects it the /proc entry
    // is gone, the state reads as 0 and this returns false.
    return program_state(session) == 'Z';
}

// Reads until the terminal closes and then collects the child; without the reading, a program with
// much output could block on a full terminal. Past the limit the child is killed and -1 returned.
// After a normal end, a second call returns the stored status.
int wait_for_exit(terminal_session& session, int timeout_ms)
{
    auto start = std::chrono::steady_clock::now();
    while (!session.finished) {
        if (milliseconds_since(start) > timeout_ms) {
            kill(session.pid, SIGKILL);
            waitpid(session.pid, nullptr, 0);
            session.pid = -1;
            return -1;
        }
        if (!feed_once(session, 50))
            session.finished = true;
    }
    if (session.pid > 0) {
        int status = 0;
        waitpid(session.pid, &status, 0);
        session.exit_status = decode_status(status);
        // Marks the child as collected, so that neither a second call nor close_session signals a
        // pid that may belong to another process by then.
        session.pid = -1;
    }
    return session.exit_status;
}

// Can follow wait_for_exit or a failed check, and can be called twice, since what has been
// released is reset to -1 or null.
void close_session(terminal_session& session)
{
    // Killing the helper process would not end the program behind it, so that one is killed by its
    // own pid.
    if (session.program_pid > 0 && session.program_pid != session.pid && session.pid > 0)
        kill(session.program_pid, SIGKILL); // the job of a shell that did not end
    if (session.pid > 0) {
        kill(session.pid, SIGKILL);
        waitpid(session.pid, nullptr, 0);
        session.pid = -1;
    }
    if (session.master_descriptor >= 0)
        close(session.master_descriptor);
    session.master_descriptor = -1;
    // The screen belongs to the terminal and is freed with it, so functions that read the screen
    // must not be called after this.
    if (session.terminal != nullptr)
        vterm_free(session.terminal);
    session.terminal = nullptr;
}

// Returns one entry for each row, empty ones included, so row 1 of the terminal is entry 0. Blanks
// at the end of a row are cut, and blanks the program wrote there can't be told from untouched
// cells.
std::vector<std::string> screen_rows(const terminal_session& session)
{
    int row_count = 0;
    int column_count = 0;
    vterm_get_size(session.terminal, &row_count, &column_count);
    std::vector<std::string> rows;
    for (int row = 0; row < row_count; ++row) {
        std::string text;
        for (int column = 0; column < column_count; ++column) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(session.screen, VTermPos{row, column}, &cell);
            text += cell_text(cell);
        }
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        rows.push_back(text);
    }
    return rows;
}

// The scrolled rows come first, so entry n - 1 is the row that cell_foreground and cell_bold call
// n.
std::vector<std::string> all_rows(const terminal_session& session)
{
    std::vector<std::string> rows = session.scrolled_rows;
    for (const std::string& row : screen_rows(session))
        rows.push_back(row);
    return rows;
}

// Each row ends with a line break, so text that runs over two rows is found only if the search
// includes that break.
std::string screen_text(const terminal_session& session)
{
    std::string text;
    for (const std::string& row : screen_rows(session))
        text += row + "\n";
    return text;
}

// Counts from 1 within the visible screen. Unlike cell_foreground, it does not add the rows that
// have scrolled away.
void cursor_position(const terminal_session& session, int& column, int& row)
{
    VTermPos position{};
    vterm_state_get_cursorpos(vterm_obtain_state(session.terminal), &position);
    column = position.col + 1;
    row = position.row + 1;
}

int cell_foreground(const terminal_session& session, int column, int row)
{
    // Rows count from the first one ever shown: with 3 rows scrolled away, row 5 is index 1 on the
    // screen. Row 3 would be -1; its text is kept but not its colours, hence the -2.
    int screen_row = row - 1 - static_cast<int>(session.scrolled_rows.size());
    if (screen_row < 0)
        return -2;
    VTermScreenCell cell{};
    vterm_screen_get_cell(session.screen, VTermPos{screen_row, column - 1}, &cell);
    // -1 stands for the default colour and for one given as RGB, which has no palette index.
    if (VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) || !VTERM_COLOR_IS_INDEXED(&cell.fg))
        return -1;
    return cell.fg.indexed.idx;
}

bool cell_bold(const terminal_session& session, int column, int row)
{
    int screen_row = row - 1 - static_cast<int>(session.scrolled_rows.size());
    // A row that has scrolled away counts as not bold, as its attributes were not kept.
    if (screen_row < 0)
        return false;
    VTermScreenCell cell{};
    vterm_screen_get_cell(session.screen, VTermPos{screen_row, column - 1}, &cell);
    return cell.attrs.bold != 0;
}

std::string make_temporary_directory()
{
    // mkdtemp writes the chosen name over the X's, so this has to be an array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/kelvarin-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        std::abort();
    return pattern;
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty. Reading to the end instead of asking for the size
// also suits files in /proc, which report a size of 0.
std::string read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path)
{
    struct stat status = {};
    // lstat does not follow links, so a symbolic link whose target is missing still counts as
    // existing.
    return lstat(path.c_str(), &status) == 0;
}

std::string lowered_copy(const std::string& bytes)
{
    std::string copy = bytes;
    // Changes ASCII letters alone: A (65) becomes a (97), and the bytes of a UTF-8 letter such as
    // C3 89 stay as they are.
    for (char& byte : copy)
        if (byte >= 'A' && byte <= 'Z')
            byte = static_cast<char>(byte + 32);
    return copy;
}

// Signals sent to the process then go to another thread that lets them in. Threads and programs
// started from this thread inherit the mask. SIGKILL and SIGSTOP can't be blocked.
void block_signals_in_this_thread()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

run_options options_in(const run_directory& directory, std::vector<std::string> environment)
{
    run_options options;
    options.directory = directory.path;
    options.environment = std::move(environment);
    return options;
}

run_directory::~run_directory()
{
    // The overload with an error code does not throw when a file can't be removed, as an exception
    // must not leave a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

tcflag_t terminal_local_flags(const terminal_session& session)
{
    // The settings are read through the slave side, which can be opened by name even after the
    // program has ended. O_NOCTTY keeps it from becoming the test process's controlling terminal.
    int slave = open(ptsname(session.master_descriptor), O_RDWR | O_NOCTTY);
    termios settings{};
    tcgetattr(slave, &settings);
    close(slave);
    return settings.c_lflag;
}

terminal_run::~terminal_run()
{
    if (fifo_end >= 0)
        close(fifo_end);
    // The program is killed here, before the run's directory is removed, because members are
    // destroyed after this body has run.
    close_session(session);
}

void start_terminal_run(terminal_run& run, const std::vector<std::string>& arguments,
                        run_options options)
{
    // Replaces a directory the caller may have set, so that the run's files lie where
    // run.directory looks for them.
    options.directory = run.directory.path;
    start_in_terminal(run.session, arguments, options);
}

// Holds the program in the middle of its work: the output goes to a FIFO that nobody empties, so
// the program blocks once the pipe is full. The input must be larger than the pipe for that to
// happen. let_pass_through then moves it on by a set amount, and finish_pass lets it run out.
void start_paused_pass(terminal_run& pass, run_options options,
                       const std::vector<std::string>& program_options, std::size_t input_bytes)
{
    pass.input_bytes = input_bytes;
    write_file(pass.directory / "in.txt", std::string(input_bytes, 'A'));
    std::string fifo = pass.directory / "out.fifo";
    if (mkfifo(fifo.c_str(), 0600) != 0)
        std::abort();
    // Opened before the program so that its open does not wait; then reads block again.
    pass.fifo_end = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (pass.fifo_end < 0 || fcntl(pass.fifo_end, F_SETFL, 0) != 0)
        std::abort();
    std::vector<std::string> arguments = program_options;
    for (const char* argument : {"-I", "in.txt", "-O", "out.fifo"})
        arguments.push_back(argument);
    start_terminal_run(pass, arguments, options);
}

// Takes at most the given number of bytes from the FIFO, so the program can write about that much
// more before it blocks again. Less is taken if the program ends first.
void let_pass_through(terminal_run& pass, std::size_t bytes)
{
    std::vector<char> buffer(65536);
    while (bytes > 0) {
        ssize_t count = read(pass.fifo_end, buffer.data(), std::min(bytes, buffer.size()));
        // Before the program has opened the FIFO, and after it has closed it, there is no
        // writer and a read finds the end at once.
        if (count == 0 && !pass.session.finished) {
            pump_output(pass.session, 20);
            continue;
        }
        if (count <= 0)
            break;
        // The size is checked before adding, so output_start can grow past 4096: a first read of
        // 65536 bytes is kept whole.
        if (pass.output_start.size() < 4096)
            pass.output_start.append(buffer.data(), static_cast<std::size_t>(count));
        pass.output_bytes += static_cast<std::size_t>(count);
        bytes -= static_cast<std::size_t>(count);
        pump_output(pass.session, 1);
    }
    // Gives the program time to fill the pipe again and show its new state before the test looks
    // at the screen.
    pump_output(pass.session, 300);
}

int finish_pass(terminal_run& pass)
{
    std::vector<char> buffer(65536);
    for (;;) {
        // The screen is fed meanwhile, so that the program never waits on its terminal.
        pollfd waiting{pass.fifo_end, POLLIN, 0};
        if (poll(&waiting, 1, 20) > 0) {
            ssize_t count = read(pass.fifo_end, buffer.data(), buffer.size());
            // Finding the end before a byte has come can mean that the program has not opened the
            // FIFO yet, so the loop goes on until there has been output or the run has finished.
            if (count <= 0 && (pass.session.finished || pass.output_bytes > 0))
                break;
            // Output read here is counted but not added to output_start.
            if (count > 0)
                pass.output_bytes += static_cast<std::size_t>(count);
        }
        pump_output(pass.session, 1);
    }
    return wait_for_exit(pass.session, 20000);
}
