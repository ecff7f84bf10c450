// The command line: the options scanned into run_state, the long options, the help pages
// shown when there are none, and where the program's text goes as the options settle it.
#include "run/command_line.h"

#include <string>

#include <unistd.h>

#include "console/help_pages.h"
#include "console/keys.h"
#include "console/names.h"
#include "console/output_sink.h"
#include "run/ending.h"
#include "run/files.h"
#include "run/kelvarin.h"
#include "run/messages.h"
#include "run/option_scanner.h"

namespace {

constexpr const char* option_letters = "kKtTI:i:O:o:SsqQ";

void take_option(int letter)
{
    // A null entry in the argument list, taken as a separate argument, names nothing.
    const char* argument =
        option_scanner.option_argument != nullptr ? option_scanner.option_argument : "";
    switch (letter) {
    case 'I':
    case 'i': run_state.input_name = argument; break;
    case 'O':
    case 'o': run_state.output_name = argument; break;
    case 'K':
    case 'k': run_state.delete_input = true; break;
    case 'T':
    case 't': run_state.beep_on_exit = true; break;
    case 'S':
    case 's': run_state.show_progress = false; break;
    case 'Q':
    case 'q': run_state.quiet = true; break;
    default:
        // The scanner has reported an error itself; the scan goes on.
        break;
    }
}

// Whether the options ask for a quiet run, found by a scan that writes nothing; the scanner
// is then as it was before.
bool options_ask_quiet(int argument_count, const char* const* arguments)
{
    option_scanner_record before = option_scanner;
    option_scanner.errors_silent = true;
    bool quiet = false;
    for (int letter = 0; letter != option_end;) {
        letter = get_command_line_option(argument_count, arguments, option_letters);
        quiet = quiet || letter == 'q' || letter == 'Q';
    }
    option_scanner = before;
    return quiet;
}

// Waits for any key after the pages up to page, acting on signals and drawing the pages
// again whenever the screen was lost.
void wait_for_key(const help_wording& wording, int page)
{
    for (;;) {
        int key = read_key();
        if (key == key_signal)
            act_on_signals();
        else if (key == key_redraw)
            redraw_help_pages(wording, page);
        else
            return;
    }
}

} // namespace

bool answer_long_option(std::string_view argument)
{
    if (argument == "--help" || argument == "-h") {
        std::string text(usage_lines);
        text += more_usage_lines;
        text += manual_pointer_line;
        print_text(text);
        return true;
    }
    if (argument == "--version") {
        print_text(fill_form(version_form, {program_version}));
        return true;
    }
    return false;
}

void show_help_pages()
{
    help_wording wording = help_pages_wording();
    show_help_page(wording, 1);
    wait_for_key(wording, 1);
    show_help_page(wording, 2);
    wait_for_key(wording, 2);
}

void scan_options(int argument_count, const char* const* arguments)
{
    if (options_ask_quiet(argument_count, arguments))
        option_scanner.error_prefix = note_prefix.data();
    for (;;) {
        int letter = get_command_line_option(argument_count, arguments, option_letters);
        if (letter == option_end)
            break;
        take_option(letter);
    }
    if (option_scanner.unread_from >= argument_count)
        return;
    std::string unread;
    for (int index = option_scanner.unread_from; index < argument_count; ++index) {
        unread += ' ';
        unread += visible_on_one_line(arguments[index] != nullptr ? arguments[index] : "");
    }
    run_state.unread_note = fill_form(unread_arguments_form, {unread});
}

bool input_typed_at_terminal()
{
    return run_state.input_name == standard_stream_name && !run_state.standard_input_closed &&
           isatty(STDIN_FILENO) == 1;
}

void settle_text_destination()
{
    if (input_typed_at_terminal())
        run_state.show_progress = false;
    if (run_state.quiet) {
        console_drop_text();
        run_state.show_progress = false;
        return;
    }
    // The name is looked up by itself, since standard output exists already and an output
    // that does not is not it.
    if (output_named_standard(run_state.output_name) ||
        (!run_state.output_name.empty() && output_is_standard_output(run_state.output_name))) {
        if (isatty(STDOUT_FILENO) == 1)
            run_state.show_progress = false;
        console_send_text_to_standard_error();
    }
}
