// The ending of the pass: its last safe point, the cursor back, and what the pass came to,
// told as an outcome or as the summary.
#include "run/pass_ending.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "console/names.h"
#include "console/output_sink.h"
#include "console/progress_arithmetic.h"
#include "console/progress_line.h"
#include "console/progress_screen.h"
#include "console/screen.h"
#include "console/terminal_settings.h"
#include "console/signals.h"
#include "run/ending.h"
#include "run/files.h"
#include "run/kelvarin.h"
#include "run/messages.h"

namespace {

void print_summary()
{
    if (!run_state.show_progress) {
        std::uint64_t seconds = elapsed_seconds(fast_clock_failure_message);
        if (seconds == clock_unavailable)
            end_abnormally();
        minutes_and_seconds split = split_minutes(seconds);
        print_text(fill_form(fast_elapsed_form,
                             {std::to_string(split.minutes), std::to_string(split.seconds)}));
    }
    print_text(fill_form(count_line_form, {std::to_string(run_state.converted_count)}));
}

// A failed pass: what failed and why, and with K that the input stays.
run_outcome pass_failed(const pass_failure& failure)
{
    const std::string& name = failure.on_input ? run_state.input_name : run_state.output_name;
    run_outcome outcome =
        check_failed(fill_form(failure.on_input ? read_failed_form : write_failed_form,
                               {visible_name(name), std::strerror(failure.error_number)}));
    if (run_state.delete_input) {
        // A failed sync comes after a pass that finished: the reason says what failed.
        outcome.input_kept = true;
        outcome.kept_reason =
            failure.in_sync ? fill_form(reason_with_cause_form, {output_unsynced_reason,
                                                                 std::strerror(failure.error_number)})
                            : std::string(pass_incomplete_reason);
    }
    return outcome;
}

// Standard output as the output lost its reader (EPIPE): the run ends as a filter does, by
// SIGPIPE and without another word, and the input stays.
run_outcome reader_gone()
{
    run_outcome outcome;
    outcome.ending_signal = SIGPIPE;
    outcome.exit_actions = false;
    return outcome;
}

// A complete pass over an output that was left at its length: why, and with K that the
// input stays.
run_outcome output_not_cut(const std::string& reason)
{
    run_outcome outcome =
        check_failed(fill_form(output_not_cut_form, {visible_name(run_state.output_name), reason}));
    if (run_state.delete_input) {
        outcome.input_kept = true;
        outcome.kept_reason = output_not_cut_reason;
    }
    return outcome;
}

} // namespace

bool end_pass(const opened_files& files, const pass_failure& failure, const std::string& uncut,
              kept_files& kept, run_outcome& outcome)
{
    // Standard output's reader went away: nothing more is said there or anywhere.
    if (files.output_standard && failure.failed && !failure.on_input &&
        failure.error_number == EPIPE) {
        release_kept_files(kept);
        outcome = reader_gone();
        return false;
    }
    // The pass's last safe point: a signal that came while the files were closed is acted
    // on before K and the exit actions. A break after this finds the pass over: the run
    // ends as it would have.
    act_on_signals();
    if (run_state.show_progress)
        restore_progress_screen();
    ignore_break_key();
    // The break key pressed now must neither echo nor throw away the tones and the trailer;
    // a quiet run without tones has neither, and leaves the terminal's settings alone.
    if (!run_state.quiet || run_state.beep_on_exit)
        quiet_terminal_input();

    // The cursor comes back once both files are closed, before the summary or the failure.
    set_cursor_shape(cursor_normal);
    end_progress_line();
    print_text("\n");
    if (failure.failed) {
        release_kept_files(kept);
        outcome = pass_failed(failure);
        return false;
    }
    if (!uncut.empty()) {
        release_kept_files(kept);
        outcome = output_not_cut(uncut);
        return false;
    }
    print_summary();
    return true;
}
