// How a run ends: the outcome turned into the process's end, and every way out that the
// program takes on its own.
#include "run/ending.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <unistd.h>

#include "console/file_io.h"
#include "console/output_sink.h"
#include "console/output_writer.h"
#include "console/progress_line.h"
#include "console/screen.h"
#include "console/signals.h"
#include "console/terminal_settings.h"
#include "console/text_form.h"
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
    void* memory_reserve = nullptr;  // the memory set aside, until it is given back
    bool exit_actions_armed = false; // end_run runs the exit actions
    bool run_settled = false;        // the input is deleted: nothing fails the run after that
};

ending_record ending;

// A failure's message, one line or more: on standard output as it stands, followed by the
// outcome's system reason on standard error and, when the outcome points to --help, by a
// line there that does so; in a quiet run on standard error as one line that begins
// "kelvarin: ", the reason, the arguments left unread and the pointer joined to it.
void tell_message(std::string_view message, const run_outcome& outcome)
{
    if (!run_state.quiet) {
        print_text(message);
        if (outcome.reason_errno != 0)
            print_error_line(fill_form(system_reason_form, {visible_error_name(outcome.reason_name),
                                                            std::strerror(outcome.reason_errno)}));
        if (outcome.point_to_help)
            print_error_line(fill_form(note_form, {help_pointer}));
        return;
    }
    // The message's lines, without the blanks at their ends, joined on one line, which
    // starts on a line of its own where the message does (after a key's echo).
    bool own_line = !message.empty() && message.front() == '\n';
    std::string line;
    while (!message.empty()) {
        std::size_t end = message.find('\n');
        std::string_view part = message.substr(0, end);
        message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
        std::size_t start = part.find_first_not_of(' ');
        if (start == std::string_view::npos)
            continue;
        part = part.substr(start, part.find_last_not_of(' ') - start + 1);
        line = line.empty() ? std::string(part) : fill_form(quiet_next_line_form, {line, part});
    }
    // The reason, and the arguments the options left unread, join the sentence before its
    // full stop, so that a quiet failure after the scanner's lines is one line. No full stop
    // follows the arguments: it could be taken for part of the last.
    bool unread_joins = !run_state.unread_note.empty();
    if (outcome.reason_errno != 0 || unread_joins) {
        bool full_stop = !line.empty() && line.back() == '.';
        if (full_stop)
            line.pop_back();
        if (outcome.reason_errno != 0)
            line = fill_form(reason_with_cause_form, {line, std::strerror(outcome.reason_errno)});
        if (unread_joins) {
            line = fill_form(quiet_joint_form, {line, run_state.unread_note});
            run_state.unread_note.clear();
        } else if (full_stop) {
            line += '.';
        }
    }
    if (outcome.point_to_help)
        line = fill_form(quiet_joint_form, {line, help_pointer});
    print_error_line((own_line ? "\n" : "") + fill_form(note_form, {line}));
}

// The failure of the outcome, in the order a reader meets it. The line that says the input
// was kept goes to standard error as it stands once standard output has failed, so that a
// script learns it.
void tell_failure(const run_outcome& outcome)
{
    bool kept_on_error = outcome.input_kept && !console_flush();
    std::string message = outcome.message;
    if (outcome.input_kept && !kept_on_error)
        message += fill_form(input_kept_form, {visible_name(run_state.input_name),
                                               outcome.kept_reason});
    if (!message.empty())
        tell_message(message, outcome);
    if (kept_on_error)
        print_error_line(fill_form(input_kept_form, {visible_error_name(run_state.input_name),
                                                     outcome.kept_reason}));
    if (outcome.contact_lines) {
        print_text(contact_lines);
        print_text(maker_line);
    }
    // The cursor comes back once the failure is told, before the tones and the trailer.
    if (!message.empty() || kept_on_error || outcome.contact_lines)
        set_cursor_shape(cursor_normal);
}

// Standard output that took not every line is told on standard error. Returns whether it
// failed.
bool tell_standard_output_failure()
{
    int error_number = standard_output_error();
    if (error_number == 0)
        return false;
    print_error_line(fill_form(standard_output_error_form, {std::strerror(error_number)}));
    return true;
}

void return_from_stop()
{
    // Sent on with bg, the program draws nothing and changes no settings until fg.
    follow_foreground();
    reapply_terminal_settings();
    // The window may have changed while the program was stopped: the change went to the
    // shell, which had the terminal then.
    follow_window_size();
    resume_screen();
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
        run_outcome outcome; // empty texts take no memory
        outcome.status = 1;
        outcome.exit_actions = false;
        end_run(outcome);
    }
    std::free(ending.memory_reserve);
    ending.memory_reserve = nullptr;
    end_run(check_failed(std::string(not_enough_memory_message)));
}

} // namespace

run_outcome check_failed(std::string message, bool point_to_help)
{
    run_outcome outcome;
    outcome.status = 1;
    outcome.message = std::move(message);
    outcome.point_to_help = point_to_help;
    outcome.contact_lines = true;
    return outcome;
}

void prepare_ending()
{
    ending = ending_record{};
    ending.memory_reserve = std::malloc(memory_reserve_bytes);
    std::set_new_handler(refuse_lack_of_memory);
    catch_crash_signals(signal_table, on_crash);
    leave_without_waiting_once_ending();
}

void arm_exit_actions()
{
    ending.exit_actions_armed = true;
}

void end_run(run_outcome outcome)
{
    // A run that a signal ends at once must not wait on a stopped terminal on its way out.
    if (!outcome.exit_actions && outcome.ending_signal != 0)
        leave_without_waiting();
    stop_read_ahead();
    end_progress_line();
    tell_failure(outcome);
    if (outcome.exit_actions && ending.exit_actions_armed)
        exit_actions();
    // Named after the trailer, where no screen covers the line.
    if (outcome.exit_actions && outcome.ending_signal == 0 && !ending_requested() &&
        !run_state.unread_note.empty())
        print_error_line(fill_form(note_form, {run_state.unread_note}));
    suspend_screen();
    // An ending signal that came after the last safe point ends the run too, whatever K has
    // done by then; the exit actions were cut short for it. So does the break key where it
    // is still heard: during a failed check's tones and trailer.
    if (outcome.ending_signal == 0)
        outcome.ending_signal = take_ending_signal();
    if (outcome.ending_signal == 0 && take_break())
        outcome.ending_signal = SIGINT;
    if (outcome.ending_signal != 0)
        leave_without_waiting(); // the lines below must not wait on a stopped terminal either
    // Told wherever the exit actions would run; a run that a signal ended at once says
    // nothing more.
    if (outcome.exit_actions && tell_standard_output_failure() && !ending.run_settled &&
        outcome.ending_signal == 0)
        outcome.status = 1;
    if (outcome.ending_signal != 0) {
        // The caller learns what ended the process (status 128 + N in a shell), the
        // convention that makes a shell loop or make stop too.
        (void)signal(outcome.ending_signal, SIG_DFL); // the handler only records
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, outcome.ending_signal);
        (void)sigprocmask(SIG_UNBLOCK, &only, nullptr); // cannot fail on a valid set
        (void)raise(outcome.ending_signal);
        // Every signal that comes here ends the process by default; this is not reached.
        outcome.status = 128 + outcome.ending_signal;
    }
    std::exit(outcome.status);
}

void act_on_signals()
{
    if (int number = take_ending_signal(); number != 0) {
        run_outcome outcome;
        outcome.ending_signal = number;
        outcome.exit_actions = false; // the input stays, and the signal says why
        end_run(outcome);
    }
    if (take_break()) {
        // The break routine: nothing interrupts the way out, which runs the exit actions and
        // ends by SIGINT, the convention for a program that cleans up after the break.
        ignore_break_key();
        // Where the terminal echoed the key (^C), the message starts on the next line: the
        // terminal drawn on, or in a quiet run the one standard error shows.
        bool key_echoed = terminal_echoes_keys() ||
                          (run_state.quiet && echoes_keys(STDERR_FILENO));
        // The key pressed again echoes nothing and throws away nothing that waits to be
        // shown, the tones and the trailer included.
        quiet_terminal_input();
        unblock_caught_signals();
        leave_without_waiting();
        run_outcome outcome;
        outcome.status = 1;
        outcome.message = key_echoed ? "\n" + std::string(break_message) : std::string(break_message);
        outcome.ending_signal = SIGINT;
        end_run(outcome);
    }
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

void end_abnormally()
{
    stop_read_ahead();
    suspend_screen();
    print_error_line(abnormal_end_line); // the end comes anyway
    _exit(3);
}

void settle_run()
{
    ending.run_settled = true;
}
