// Runs the built program for end-to-end tests: redirected, or under a pseudo-terminal (80x25
// unless asked otherwise) whose output is fed to libvterm.
#pragma once

#include <csignal>

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <vector>

struct VTerm;
struct VTermScreen;

// Options for a run; every test makes its own directory and runs the program inside it.
struct run_options {
    std::string directory;                    // working directory of the program
    std::string standard_input = "/dev/null"; // redirected runs: file opened as standard input
    std::vector<std::string> environment;     // extra NAME=value entries (the fault shim's)
    bool break_ignored = false;               // start with SIGINT ignored, as a background job does
    std::string terminal_name = "xterm-256color"; // TERM, which libvterm answers to; empty: unset
    int columns = 80; // the pseudo-terminal's window; 0 by 0 is a window of unknown size
    int rows = 25;
    // Runs the program as a job of a small job-control shell on the terminal: Ctrl-Z stops
    // it, the shell then prints "[1]+  Stopped" and continues it (fg) on the next line typed.
    bool job_control = false;
    // Terminal runs: starts the program in a session of its own (setsid), so that the
    // terminal is its standard input and output but controls no session of its.
    bool no_controlling_terminal = false;
    // Terminal runs: runs bash -c with this script instead of the program, with KELVARIN
    // naming the program in its environment, as a user's loop over files does.
    std::string shell_script;
    // Terminal runs: runs an interactive bash (no startup files, prompt "$ ") instead of
    // the program, with KELVARIN naming the program, for the test to type its commands in;
    // the terminal outlives each run, as a user's does.
    bool interactive_shell = false;
    int umask = -1;                           // the program's umask; -1 keeps the test's
    int user_id = -1; // runs the program as this user and group number (root only); -1 keeps the test's
    std::string program; // the program to start instead of the built one (a copy of it); empty: the built one
    long long file_size_limit_bytes = -1;     // RLIMIT_FSIZE for the program; -1 for none
    long long address_space_limit_bytes = -1; // RLIMIT_AS for the program; -1 for none
    long long open_files_limit = -1;          // RLIMIT_NOFILE for the program; -1 for none
    // Redirected runs: standard output is the pipe the runner reads when empty, or a socket
    // it reads with "socket"; "closed" starts the program without it, "reader gone" on a
    // pipe nobody reads any more, and anything else is a file opened for appending.
    std::string standard_output;
    // Redirected runs: standard error is the pipe the runner reads when empty; "standard
    // output" makes it the same as standard output, and anything else is a file opened for
    // appending.
    std::string standard_error;
    // Redirected runs: called each time the program stops itself (the fault library's
    // FAULT_STOP_AT_READ_CALL or FAULT_STOP_AT_WRITE_CALL); the program is continued when
    // it returns.
    std::function<void()> while_stopped;
    // Redirected runs: a program still running after this long is killed, and the run
    // reports status -1 with what it had written, so that a hung program fails its test.
    int deadline_ms = 30000;
};

// What a redirected run produced.
struct redirected_result {
    std::string standard_output;
    std::string standard_error;
    int exit_status = -1; // the status, or 128 + signal; -1 when the deadline ended it
};

// Runs the program with arguments, standard output and error to pipes. A program that
// outlives options.deadline_ms is killed; what it wrote until then is printed on the test's
// standard error.
redirected_result run_redirected(const std::vector<std::string>& arguments,
                                 const run_options& options);

// A program running under a pseudo-terminal, with the screen libvterm keeps for it.
struct terminal_session {
    pid_t pid = -1;         // the process started, the job-control shell if there is one
    pid_t program_pid = -1; // the program itself
    int master_descriptor = -1;
    VTerm* terminal = nullptr;
    VTermScreen* screen = nullptr;
    std::string raw_output;                 // every byte the program wrote to the terminal
    std::vector<std::string> scrolled_rows; // rows that scrolled off the top, oldest first
    int bell_count = 0;                     // BEL characters seen
    bool cursor_visible = true;
    bool finished = false; // the program has ended and its output is drained
    int exit_status = -1;  // the status, or 128 + signal
};

// Starts the program with arguments under an 80x25 pseudo-terminal (standard input too).
void start_in_terminal(terminal_session& session, const std::vector<std::string>& arguments,
                       const run_options& options);

// Feeds the program's output to the screen until text appears on it or timeout_ms passes.
// Returns whether the text appeared.
bool wait_for_text(terminal_session& session, const std::string& text, int timeout_ms);

// Feeds output for about duration_ms, or until the program ends.
void pump_output(terminal_session& session, int duration_ms);

// Types bytes at the program's terminal (a key, or "\x03" for Ctrl-C).
void send_keys(terminal_session& session, const std::string& keys);

// Sends a signal to the program itself.
void send_signal(const terminal_session& session, int number);

// Gives the terminal a new window size, as a terminal emulator does when its window is
// resized: the kernel then sends SIGWINCH to the program.
void resize_terminal(terminal_session& session, int columns, int rows);

// Blanks the emulated screen without the program's knowledge, as a terminal that loses its
// contents on a resize does, so that only a redraw can bring them back.
void wipe_screen(terminal_session& session);

// Blocks every signal in the calling thread, so that a call it waits in (an open that waits
// for a lease to be given up) is not interrupted by the runner's own signals.
void block_signals_in_this_thread();

// Tells whether the program is stopped (by SIGTSTP or SIGSTOP).
bool program_stopped(const terminal_session& session);

// Tells whether the program has ended (it is a zombie not yet waited for), without
// waiting for it.
bool program_ended(const terminal_session& session);

// Drains all output, waits for the program to end and returns its status; kills it and
// returns -1 when it does not end within timeout_ms.
int wait_for_exit(terminal_session& session, int timeout_ms);

// Releases the terminal and libvterm.
void close_session(terminal_session& session);

// The rows of the screen (25 unless resized) as UTF-8 text, trailing blanks removed.
std::vector<std::string> screen_rows(const terminal_session& session);

// Every row since the start: those scrolled off the top, then the 25 on screen. Row r of
// a screen drawn from the top before any scrolling stays at index r - 1.
std::vector<std::string> all_rows(const terminal_session& session);

// The whole screen as one text, rows joined with newlines, for messages and captures.
std::string screen_text(const terminal_session& session);

// The cursor's 1-based (column, row).
void cursor_position(const terminal_session& session, int& column, int& row);

// The foreground of the cell at 1-based (column, row) counted like all_rows (so a row that
// has scrolled off gives -2): the palette index, or -1 for the default colour.
int cell_foreground(const terminal_session& session, int column, int row);

// Whether the cell at 1-based (column, row), counted like all_rows, is bold.
bool cell_bold(const terminal_session& session, int column, int row);

// The local flags (ECHO, ICANON, ...) of the session's terminal, as the program sees them.
tcflag_t terminal_local_flags(const terminal_session& session);

// The contact lines that follow every failure message.
inline const std::string expected_contact_lines =
    "Questions or suggestions regarding Kelvarin should be directed\n"
    "to the author\n"
    "The Kelvarin Project (fictional maker)\n";

// The trailer that ends every normal run.
inline const std::string expected_trailer = "\n" + expected_contact_lines +
                                            "100 Example Street\n"
                                            "Springfield, XX 00000\n"
                                            "\n"
                                            "Phone Number 555-0142\n"
                                            "\n";

// The status the runner reports for a run that the break key ended: after its break
// routine the program ends by SIGINT, so that a shell loop or make stops too.
constexpr int ended_by_break = 128 + SIGINT;

// What every conversion run prints first, before its checks.
inline const std::string expected_banner = "\nKelvarin 5.5\nPLEASE WAIT........\n\n";

// The line that tells why K kept the input.
// The line that says an existing output was left at its length, and why.
inline std::string not_cut_message(const std::string& output_name, const std::string& reason)
{
    return " Output file " + output_name + " was not cut: " + reason + ".\n";
}

inline std::string not_deleted(const std::string& name, const std::string& reason)
{
    return " Input file " + name + " was not deleted: " + reason + ".\n";
}

// What a fast run prints after the pass: the elapsed line (under a second) and the count.
inline std::string expected_fast_summary(int count)
{
    return "\nElapsed Time Kelvarin         --->  0 Minute(s) and 0 Second(s)\n"
           "Number of byte(s) change          " +
           std::to_string(count) + "\n";
}

// A label for a loop's trace that says which mode the options run in and where: "fast
// mode" with S, else "default mode"; "on a terminal" or "redirected".
inline std::string mode_label(const std::string& options, bool on_terminal)
{
    bool fast = options.find_first_of("Ss") != std::string::npos;
    return std::string(fast ? "fast mode" : "default mode") +
           (on_terminal ? " on a terminal (" : " redirected (") + options + ")";
}

// Helpers for fixtures.
std::string make_temporary_directory();
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
std::string lowered_copy(const std::string& bytes); // A-Z lowered, as tr A-Z a-z does

// A temporary directory for one test, removed with everything in it at the end.
struct run_directory {
    std::string path = make_temporary_directory();
    run_directory() = default;
    run_directory(const run_directory&) = delete;
    run_directory& operator=(const run_directory&) = delete;
    ~run_directory();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// The options of a run in directory, with these entries added to its environment (the
// fault library and its settings, say).
run_options options_in(const run_directory& directory, std::vector<std::string> environment = {});

// A run under a pseudo-terminal in a directory of its own, the fixture of every terminal
// test. At the end the test's FIFO end is closed, then the session, then the directory is
// removed.
struct terminal_run {
    run_directory directory;
    terminal_session session;
    int fifo_end = -1; // the test's end of a FIFO the program reads or writes, or -1

    // A paused pass (start_paused_pass): a regular input whose output is a FIFO that the
    // test reads, so that the pass waits wherever the test stops reading.
    std::size_t input_bytes = 0;  // the input: that many capitals A
    std::size_t output_bytes = 0; // bytes of the output read so far
    std::string output_start;     // the first of them, for a check of the conversion

    terminal_run() = default;
    terminal_run(const terminal_run&) = delete;
    terminal_run& operator=(const terminal_run&) = delete;
    ~terminal_run();
};

// Starts the program with arguments under run's terminal, in run's directory (which
// replaces the directory of options).
void start_terminal_run(terminal_run& run, const std::vector<std::string>& arguments,
                        run_options options = {});

// A paused pass: starts the program with options, then -I in.txt -O out.fifo, on an input
// of input_bytes.
void start_paused_pass(terminal_run& run, run_options options,
                       const std::vector<std::string>& program_options, std::size_t input_bytes);

// Reads bytes of the output, so that the pass goes on, then feeds the screen for a while.
void let_pass_through(terminal_run& run, std::size_t bytes);

// Reads the output to its end and returns the program's status; -1 if it does not end.
int finish_pass(terminal_run& run);
