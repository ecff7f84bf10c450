// How a run ends: every way the process ends but for the driver's returns and its end after
// the help pages, and the at-exit routine that runs at every normal end.
#include "run/ending.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <unistd.h>

#include "console/console.h"
#include "console/file_io.h"
#include "console/output_writer.h"
#include "console/progress.h"
#include "console/signals.h"
#include "console/terminal_settings.h"
#include "run/exit_actions.h"
#include "run/kelvarin.h"
#include "run/messages.h"
#include "run/read_ahead.h"
#include "run/signal_table.h"

namespace {

// Set aside at start-up and given back when memory runs out, so that the message, the
// contact lines and the trailer can still be put together. Below the allocator's mapping
// threshold, so that freeing it leaves the room inside the process.
constexpr std::size_t memory_reserve_bytes = 32 * 1024;

struct ending_record {
    void* memory_reserve = nullptr;
    bool exit_actions_armed = false; // the exit actions run at a normal exit
    bool run_settled = false;        // the input is deleted: nothing may fail the run now
    bool break_taken = false;        // the break routine runs: the end is by SIGINT
};

ending_record ending;

// Ends the process by number with its default action, after the reader has stopped and the
// terminal was given back, so that the caller learns what ended it.
[[noreturn]] void end_by_signal(int number)
{
    leave_without_waiting();
    stop_read_ahead();
    end_progress_line();
    suspend_screen();
    (void)signal(number, SIG_DFL); // the previous handler only records
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    (void)sigprocmask(SIG_UNBLOCK, &only, nullptr); // cannot fail on a valid set
    (void)raise(number);
    // Every signal that comes here ends the process by default; this is not reached.
    _exit(128 + number);
}

// The end of a run that failed: the cursor back, status 1 through the normal exit, so that
// the exit actions run.
[[noreturn]] void exit_as_failed()
{
    set_cursor_shape(cursor_normal);
    run_state.exit_status = 1;
    std::exit(1);
}

// The break key's routine: ignores further breaks, prints the break message, shows the
// cursor and ends the process normally, so that the exit actions run; the at-exit routine
// then ends it by SIGINT, the convention for a program that cleans up after the break.
[[noreturn]] void end_on_break()
{
    ignore_break_key(); // nothing interrupts the way out
    unblock_caught_signals();
    ending.break_taken = true;
    leave_without_waiting();
    end_progress_line();
    tell_failure(break_message);
    exit_as_failed();
}

void return_from_stop()
{
    reapply_terminal_settings();
    // The window may have changed while the program was stopped: the change went to the
    // shell, which had the terminal then.
    follow_window_size();
    resume_screen();
}

// The one routine that runs at every normal exit, after main returns or exit is called.
// What it does, in this order:
void at_process_exit()
{
    // 1. The reader thread stops, so that nothing reads on while the process ends.
    stop_read_ahead();
    // 2. The exit actions: the tones with T, the trailer, the cursor shown; then the
    //    arguments the options did not read, named on standard error last, where no screen
    //    covers the line.
    if (ending.exit_actions_armed)
        exit_actions();
    if (!run_state.unread_note.empty())
        print_error_line(run_state.unread_note);
    // 3. Pending output written; cursor, colour and the terminal's settings given back.
    suspend_screen();
    // 4. The signal the run ends by: SIGINT after the break routine, so that a shell or
    //    make stops too; an ending signal that came after the last safe point.
    int ending_signal = ending.break_taken ? SIGINT : take_ending_signal();
    if (ending_signal != 0)
        leave_without_waiting(); // the line below must not wait on a stopped terminal either
    // 5. Standard output that took not every line is a failure of the run, told on
    //    standard error, unless the input is deleted already or a signal ends the run.
    if (int error_number = standard_output_error(); error_number != 0) {
        std::string line(standard_output_error_before_reason);
        line += std::strerror(error_number);
        line += '\n';
        print_error_line(line);
        if (!ending.run_settled && ending_signal == 0)
            _exit(1);
    }
    // 6. The end by that signal, last of all.
    if (ending_signal != 0)
        end_by_signal(ending_signal);
}

// A crash signal's handler: only what is safe in a handler. The saved settings go back,
// the prepared reset is written once, and the signal comes again with its default action
// (SA_RESETHAND), at once or when the faulting instruction runs again.
void on_crash(int number)
{
    restore_terminal_settings();
    write_reset_from_handler();
    (void)raise(number); // blocked until the handler returns
}

// Memory that cannot be had ends the run as a failed check does. The input is never
// deleted then: deletion comes only at the end of a finished run.
void refuse_lack_of_memory()
{
    std::set_new_handler(nullptr); // a second failure while this is told ends the process
    if (ending.memory_reserve == nullptr) {
        // Not even the reserve could be had: the text goes out as it is, straight to the
        // descriptor, and the exit actions, which would need memory, are skipped.
        stop_read_ahead();
        suspend_screen(); // keeps what was printed before in front; gives the terminal back
        std::string_view lines[] = {not_enough_memory_message, contact_lines, maker_line};
        int descriptor = console_output_descriptor();
        if (run_state.quiet) {
            // One line on standard error; the message's own blank follows the prefix.
            lines[0] = note_prefix.substr(0, note_prefix.size() - 1);
            lines[1] = not_enough_memory_message;
            lines[2] = {};
            descriptor = STDERR_FILENO;
        }
        for (std::string_view line : lines)
            (void)write_all(descriptor, line.data(), line.size()); // no other way
        _exit(1);
    }
    std::free(ending.memory_reserve);
    ending.memory_reserve = nullptr;
    fail_check(not_enough_memory_message);
}

} // namespace

void prepare_ending()
{
    ending = ending_record{};
    ending.memory_reserve = std::malloc(memory_reserve_bytes); // without it the message may not fit
    std::set_new_handler(refuse_lack_of_memory);
    (void)std::atexit(at_process_exit); // a process has room for 32 routines at least
    catch_crash_signals(signal_table, on_crash);
    // The end must come even while the terminal's output is stopped: once an ending signal
    // arrives, the console's writes drop what the terminal does not take at once.
    leave_without_waiting_once_ending();
}

void arm_exit_actions()
{
    ending.exit_actions_armed = true;
}

void act_on_signals()
{
    if (int number = take_ending_signal(); number != 0)
        end_by_signal(number);
    if (take_break())
        end_on_break();
    if (take_stop()) {
        suspend_screen();
        stop_for_job_control();
        return_from_stop();
    }
    if (take_continue())
        return_from_stop();
    if (take_window_change())
        follow_window_size();
    catch_up_terminal_settings();
}

void fail_check(std::string_view message, bool point_to_help)
{
    tell_failure(message, point_to_help);
    print_contact_lines();
    exit_as_failed();
}

void tell_failure(std::string_view message, bool point_to_help)
{
    if (!run_state.quiet) {
        print_text(message);
        if (point_to_help)
            print_error_line(std::string(note_prefix) + std::string(help_pointer) + "\n");
        return;
    }
    // The message's lines, without the blanks at their ends, joined on one line.
    std::string line(note_prefix);
    bool first = true;
    while (!message.empty()) {
        std::size_t end = message.find('\n');
        std::string_view part = message.substr(0, end);
        message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
        std::size_t start = part.find_first_not_of(' ');
        if (start == std::string_view::npos)
            continue;
        part = part.substr(start, part.find_last_not_of(' ') - start + 1);
        if (!first)
            line += ' ';
        line += part;
        first = false;
    }
    if (point_to_help) {
        line += help_pointer_joint;
        line += help_pointer;
    }
    line += '\n';
    print_error_line(line);
}

void end_abnormally()
{
    stop_read_ahead();
    suspend_screen();
    print_error_line(abnormal_end_line); // the end comes anyway
    _exit(3);
}

void print_contact_lines()
{
    print_text(contact_lines);
    print_text(maker_line);
}

void settle_run()
{
    ignore_ending_signals();
    ending.run_settled = true;
}
