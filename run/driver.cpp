// The run driver: the sequence of a run, from the command line to the exit status, each
// step a call into the room that holds it.
#include "run/driver.h"

#include <string>

#include "console/output_sink.h"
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
#include "run/pass_ending.h"
#include "run/signal_table.h"

run_state_record run_state;

namespace {

// Standard output opened again by a name, as K's checks read the output back.
constexpr const char* standard_output_path = "/dev/stdout";

// The cursor hidden, unless keys typed as the input need it where they land; the exit
// actions armed; the handlers installed that the run's endings need (a quiet run without K
// or tones needs the break key's alone).
void arm_run()
{
    if (!input_typed_at_terminal())
        set_cursor_shape(cursor_hidden);
    arm_exit_actions();
    if (run_state.quiet && !run_state.delete_input && !run_state.beep_on_exit)
        install_signal_handlers(quiet_signal_table);
    else
        install_signal_handlers(signal_table);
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
    arm_run();
    if (argument_count < 2) {
        show_help_pages();
        return {};
    }

    opened_files files;
    run_outcome outcome;
    if (!open_files(run_state, files, outcome))
        return outcome;
    if (run_state.delete_input && !files.input_standard)
        take_input_directory(files, run_state.input_name);
    run_state.input_size = files.input_size;
    if (run_state.show_progress) {
        show_progress_screen(screen_wording());
        // Keys typed from here on would be echoed into the display; in the background the
        // settings are set once the run is in the foreground.
        if (output_on_terminal())
            quiet_terminal_input();
    }

    output_proof proof = prepare_output_proof(files, run_state.input_name, run_state.output_name);
    pass_failure failure;
    pass_settings pass{files.input_regular, run_state.input_size, run_state.show_progress,
                       files.sync_from};
    files.bytes_copied =
        copy_lowered(files.input, files.output, pass, proof, failure, run_state.converted_count);
    if (failure.room_missing)
        return check_failed(std::string(not_enough_memory_message));
    // Only a complete pass may cut what the output held before (trim_output).
    std::string uncut;
    if (!failure.failed && !files.output_standard)
        uncut = trim_output(files.output, files.bytes_copied, uncut_reason(proof), failure);
    kept_files kept = close_files(files.input, files.keep_input_lock, files.output,
                                  files.keep_output_lock, failure);
    if (!end_pass(files, failure, uncut, kept, outcome))
        return outcome;

    if (run_state.delete_input)
        outcome = delete_input_if_safe(
            files, files.output_standard ? standard_output_path : run_state.output_name, kept);
    release_kept_files(kept);
    return outcome;
}
