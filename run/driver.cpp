// The run driver: the sequence of a run, from the command line to the exit status.
#include "run/driver.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/names.h"
#include "console/output_sink.h"
#include "console/progress_arithmetic.h"
#include "console/progress_line.h"
#include "console/progress_screen.h"
#include "console/screen.h"
#include "console/signals.h"
#include "console/terminal_settings.h"
#include "run/command_line.h"
#include "run/ending.h"
#include "run/entry_removal.h"
#include "run/files.h"
#include "run/input_deletion.h"
#include "run/kelvarin.h"
#include "run/messages.h"
#include "run/output_proof.h"
#include "run/pass.h"
#include "run/signal_table.h"

run_state_record run_state;

namespace {

// Standard output opened again by a name, as K's checks read the output back.
constexpr const char* standard_output_path = "/dev/stdout";

void print_banner()
{
    print_text(fill_form(banner_form, {banner_text, please_wait_line}));
}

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

// A file that could not be opened or was refused: its message, and the system's reason
// where there is one.
run_outcome open_failed(const file_opening& opening, const std::string& name)
{
    run_outcome outcome = check_failed(opening.refusal);
    outcome.reason_errno = opening.error_number;
    outcome.reason_name = name;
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

run_outcome run_kelvarin(int argument_count, const char* const* arguments)
{
    run_state = run_state_record{};
    prepare_ending();
    ignore_signals(signal_table);
    closed_standard_descriptors closed = console_start();
    run_state.standard_input_closed = closed.input;
    run_state.standard_output_closed = closed.output;
    if (argument_count == 2 && answer_long_option(arguments[1]))
        return {};
    // Scanned before the cursor is hidden: a quiet run leaves it as it is.
    scan_options(argument_count, arguments);
    settle_text_destination();
    set_cursor_shape(cursor_hidden);
    arm_exit_actions();
    install_signal_handlers(signal_table);
    if (argument_count < 2) {
        show_help_pages();
        return {};
    }

    print_banner();
    if (run_state.input_name.empty())
        return check_failed(std::string(missing_input_message), true);
    if (run_state.output_name.empty())
        return check_failed(std::string(missing_output_message), true);
    // Opening can wait (a FIFO without a peer), and so can the pass; what was printed
    // must be on the screen by then.
    (void)console_flush(); // a failure is reported at exit
    opened_files files;
    file_opening input =
        open_input(run_state.input_name, run_state.standard_input_closed, files.input_status);
    if (input.descriptor < 0)
        return open_failed(input, run_state.input_name);
    bool output_standard = run_state.output_name == standard_stream_name;
    file_opening output = output_standard
                              ? open_standard_output(run_state.input_name, files.input_status,
                                                     run_state.quiet,
                                                     run_state.standard_output_closed,
                                                     files.output_status)
                              : open_output(run_state.output_name, run_state.input_name,
                                            files.input_status, files.output_status);
    if (output.descriptor < 0)
        return open_failed(output, run_state.output_name);
    // Standard input has no name of its own to delete: a file called "-" is another file.
    files.input_standard = run_state.input_name == standard_stream_name;
    files.output_created = output.created;
    // The shell may have opened standard output where it stands or to append: the region
    // this run writes begins there, and K reads back only that.
    if (output_standard && is_regular(files.output_status)) {
        int flags = fcntl(output.descriptor, F_GETFL);
        off_t here = lseek(output.descriptor, 0, SEEK_CUR);
        files.output_start = flags >= 0 && (flags & O_APPEND) != 0 ? files.output_status.size_bytes
                             : here > 0                            ? here
                                                                   : 0;
    }
    if (run_state.delete_input && !files.input_standard)
        take_input_directory(files, run_state.input_name);

    // Only a regular file has a length known in advance; the display copes without one. Standard
    // input is read from where it stands.
    bool input_regular = is_regular(files.input_status);
    off_t input_start =
        input_regular ? std::max<off_t>(lseek(input.descriptor, 0, SEEK_CUR), 0) : 0;
    run_state.input_size = input_regular ? files.input_status.size_bytes - input_start : 0;
    if (run_state.show_progress) {
        show_progress_screen(screen_wording());
        // Keys typed from here on would be echoed into the display.
        if (console_positioned() || console_shows_line())
            quiet_terminal_input();
    }

    // Standard output is never cut: what it held, and where it was written from, are its
    // opener's.
    output_proof proof;
    if (!output_standard)
        proof = prepare_output_proof(
            {input.descriptor, run_state.input_name, files.input_status}, input_start,
            {output.descriptor, run_state.output_name, files.output_status}, output.created);
    pass_failure failure;
    // With K the output is synced before the input goes (close_files).
    bool keep_input_lock = run_state.delete_input && input_regular;
    bool keep_output_lock = run_state.delete_input && is_regular(files.output_status);
    std::int64_t sync_from = keep_output_lock ? files.output_start : -1;
    files.bytes_copied = copy_lowered(
        input.descriptor, output.descriptor,
        {input_regular, run_state.input_size, run_state.show_progress, sync_from}, proof, failure,
        run_state.converted_count);
    if (failure.room_missing)
        return check_failed(std::string(not_enough_memory_message));
    // Only a complete pass may cut what the output held before: after a failure its old
    // bytes past the converted prefix may be the unread rest of the input itself.
    std::string uncut;
    if (!failure.failed && !output_standard)
        uncut = trim_output(output.descriptor, files.bytes_copied, uncut_reason(proof), failure);
    kept_files kept = close_files(input.descriptor, keep_input_lock, output.descriptor,
                                  keep_output_lock, failure);
    // Standard output's reader went away: nothing more is said there or anywhere.
    if (output_standard && failure.failed && !failure.on_input && failure.error_number == EPIPE) {
        release_kept_files(kept);
        return reader_gone();
    }
    // The pass's last safe point: a signal that came while the files were closed is acted
    // on before K and the exit actions. A break after this finds the pass over: the run
    // ends as it would have.
    act_on_signals_and_redraw();
    ignore_break_key();

    // The cursor comes back once both files are closed, before the summary or the failure.
    set_cursor_shape(cursor_normal);
    end_progress_line();
    print_text("\n");
    if (failure.failed) {
        release_kept_files(kept);
        return pass_failed(failure);
    }
    if (!uncut.empty()) {
        release_kept_files(kept);
        return output_not_cut(uncut);
    }
    print_summary();
    run_outcome outcome;
    if (run_state.delete_input)
        outcome = delete_input_if_safe(
            files, output_standard ? standard_output_path : run_state.output_name, kept);
    release_kept_files(kept);
    return outcome;
}
