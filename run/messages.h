// The program's fixed wording: banner, screens, failure messages, summary and contact lines.
// Every text the program writes is here; the console's functions are handed theirs.
#pragma once

#include <string>
#include <string_view>

#include "console/help_pages.h"
#include "console/output_sink.h"
#include "console/progress_wording.h"
#include "console/text_form.h"
#include "run/version.h"

// Each "{}" of a form is filled by fill_form, in order; a file name goes in as visible_name
// (or visible_error_name, on standard error) shows it, so that none can drive a terminal.

// The answer to --version: the version number.
constexpr std::string_view version_form = "kelvarin {}\n";
constexpr std::string_view revision_date = "Aug  4 1994";
constexpr std::string_view please_wait_line = "PLEASE WAIT........\n";
constexpr std::string_view missing_input_message = "You Did not enter a input file name\n\n";
constexpr std::string_view missing_output_message = "You Did not enter a output file name\n\n";
// The file's name.
constexpr std::string_view open_input_failed_form = " Failed to open input file {}.\n";
constexpr std::string_view open_output_failed_form = " Failed to open output file {}.\n";
constexpr std::string_view input_in_use_form = " Input file {} is in use by another run.\n";
constexpr std::string_view output_in_use_form = " Output file {} is in use by another run.\n";
constexpr std::string_view output_is_standard_output_form =
    " Output file {} is the standard output.\n";
constexpr std::string_view output_is_standard_error_form =
    " Output file {} is the standard error.\n";
constexpr std::string_view output_shares_standard_error_form =
    " Output file {} is the standard error: add -q to share one pipe.\n";
// The output's name, then the input's.
constexpr std::string_view same_file_form = " Output file {} is the same file as input file {}.\n";
// The file's name, then the system's reason.
constexpr std::string_view read_failed_form = " Failed to read input file {}: {}.\n";
constexpr std::string_view write_failed_form = " Failed to write output file {}: {}.\n";
constexpr std::string_view not_enough_memory_message = " Not enough memory.\n";

// K that was refused or failed: the input's name, then the reason, which is the system's or
// one of the phrases below.
constexpr std::string_view input_kept_form = " Input file {} was not deleted: {}.\n";
constexpr std::string_view standard_output_failed_reason =
    "the standard output could not be written";
constexpr std::string_view input_not_regular_reason = "it is not a regular file";
constexpr std::string_view output_not_regular_reason = "the output is not a regular file";
constexpr std::string_view input_changed_reason = "it changed during the conversion";
constexpr std::string_view output_changed_reason = "the output changed during the conversion";
constexpr std::string_view pass_incomplete_reason = "the conversion did not finish";
constexpr std::string_view size_not_content_reason = "its reported size is not its content";
constexpr std::string_view output_unsynced_reason = "the output could not be synced";
constexpr std::string_view output_directory_unsynced_reason =
    "the output's directory could not be synced";
constexpr std::string_view descriptor_link_reason = "its name is a link to an open descriptor";
constexpr std::string_view unchecked_link_reason =
    "its name is a symbolic link that this system cannot check";
constexpr std::string_view output_unreadable_reason = "the output could not be read back";
constexpr std::string_view output_directory_unfound_reason =
    "the output's directory could not be found";
constexpr std::string_view files_not_kept_reason =
    "the files could not be kept open for the checks";
constexpr std::string_view output_is_input_reason = "the output is the input under another name";
constexpr std::string_view standard_input_reason = "it is the standard input";
constexpr std::string_view open_for_writing_reason = "it is open for writing by another program";
constexpr std::string_view output_not_cut_reason = "the output was not cut to the conversion";

// An existing output left at its length after a complete pass: the output's name, then one
// of the reasons below (the system's reason follows the unreadable one).
constexpr std::string_view output_not_cut_form = " Output file {} was not cut: {}.\n";
constexpr std::string_view input_prefix_reason =
    "it begins with the input's own bytes and may be the input under another name";
constexpr std::string_view grew_unproven_reason =
    "it is longer than the input was and may be the input under another name";
constexpr std::string_view fuse_name_alike_reason =
    "it has the input's name on FUSE and may be the input under another path";
constexpr std::string_view two_views_reason =
    "it and the input lie on two file systems that may show the same file";
constexpr std::string_view unreadable_for_proof_reason =
    "it could not be read to tell it from the input";
// The name, in the input's directory, that its entry takes for the moment of its removal:
// the process number. Where the entry stays when its name cannot be given back, added to
// the reason: that name, then the system's reason.
constexpr std::string_view removal_name_form = ".kelvarin-removing-{}";
constexpr std::string_view entry_left_form =
    "; the entry is left as {}, since its name could not be given back: {}";

// The option scanner's error line on standard error: the prefix of a quiet run (or
// nothing), then the system's reason.
constexpr std::string_view scanner_error_form = "{}get command line option: {}\n";

// The name that stands for standard input (-I) or standard output (-O).
constexpr std::string_view standard_stream_name = "-";

// The program's own lines on standard error begin with this.
constexpr std::string_view note_prefix = "kelvarin: ";
// A line of the program's own on standard error: its text.
constexpr std::string_view note_form = "kelvarin: {}\n";
// The system's reason for a failure whose message gives none: the name, then the reason.
constexpr std::string_view system_reason_form = "kelvarin: {}: {}\n";
// The arguments the options did not read, each shown on one line and after a blank.
constexpr std::string_view unread_arguments_form = "these arguments were not read:{}";
// After a missing name: on a line of its own, or after the message's text with -q.
constexpr std::string_view help_pointer = "for the options, see kelvarin --help";
// What joins a quiet line's parts: the sentence, then the part added to it.
constexpr std::string_view quiet_joint_form = "{}; {}";
// The next line of a message, joined to a quiet line: the line so far, then the next.
constexpr std::string_view quiet_next_line_form = "{} {}";
// A reason and the system's reason behind it.
constexpr std::string_view reason_with_cause_form = "{}: {}";

// The break key's routine and the way out when the clock cannot be read.
constexpr std::string_view break_message = "Control-Break pressed.  Program aborting ...\n";
constexpr std::string_view abnormal_end_line = "Abnormal program termination\n";
// Standard output that could not be written, told on standard error at the end: the
// system's reason.
constexpr std::string_view standard_output_error_form =
    "kelvarin: write error on standard output: {}\n";

// The summary. "Preocessor" and "change" are the program's own spelling.
constexpr std::string_view fast_clock_failure_message = "Preocessor time not available ! \n";
// The minutes, then the seconds.
constexpr std::string_view fast_elapsed_form =
    "Elapsed Time Kelvarin         --->  {} Minute(s) and {} Second(s)\n";
// The count of bytes changed.
constexpr std::string_view count_line_form = "Number of byte(s) change          {}\n";

// Printed after every failure message and again in the trailer.
constexpr std::string_view contact_lines = "Questions or suggestions regarding Kelvarin should be "
                                           "directed\n"
                                           "to the author\n";
constexpr std::string_view maker_line = "The Kelvarin Project (fictional maker)\n";
// The rest of the trailer's contact block; the town and the telephone line are each
// followed by an empty line.
constexpr std::string_view contact_address_lines = "100 Example Street\n"
                                                   "Springfield, XX 00000\n"
                                                   "\n"
                                                   "Phone Number 555-0142\n"
                                                   "\n";

// The progress screen.
constexpr std::string_view screen_scale_line =
    "             0%                                              100%\n";
// The minutes, then the seconds.
constexpr std::string_view elapsed_form = "Elapsed Time     {} Min  {} Sec";
constexpr std::string_view estimate_form = "Estimated Time   {} Min  {} Sec";
// The progress line, where the screen does not fit: "46%  Elapsed Time ...  Estimated ...".
constexpr std::string_view line_percent_form = "{}%";
constexpr std::string_view line_gap = "  ";
constexpr std::string_view screen_clock_failure_message = "Processor time not available ! \n";

// The help pages, and --help.
constexpr std::string_view usage_lines =
    "Example usage: Kelvarin [options ].\n"
    "  -I <input file name>   To tell the utility the input file name.\n"
    "  -O <output file name>  To tell the utility the output file name.\n"
    "  -K                     To delete input file on exit.\n"
    "  -T                     To beep on exit.\n"
    "  -S                     To turn Fast & Stealth Mode on.\n";
// Only --help lists these; the help pages keep the lines above.
constexpr std::string_view more_usage_lines =
    "  -q                     To run quietly: only failures, on standard error.\n"
    "  -h, --help             To show these lines (alone on the command line).\n"
    "  --version              To show the version (alone on the command line).\n"
    "A name of - is the standard input (-I -) or the standard output (-O -).\n";
constexpr std::string_view key_prompt = "Press any key to continue:\n\n\n";
constexpr std::string_view introduction_lines =
    "Introduction  \n"
    "        As time goes by, more and more Mainframe Systems are being down\n"
    "sized to run on PC's. One of the biggest setbacks are file with uppercase\n"
    "and lowercase letters. You may want the file just to have lowercase letters.\n"
    "Kelvarin will convert all the uppercase letters to lowercase and put\n"
    "them on a new output file. files must be ASCII files.\n\n";
constexpr std::string_view manual_pointer_line = "The manual page tells more: man kelvarin\n";

// The lines that open the progress screen and the help pages: the banner, then the date.
constexpr std::string_view heading_form = "\n{}\nDATE LAST REVISED: {} \n";
// What every conversion run prints first: the banner, then the line that asks to wait.
constexpr std::string_view banner_form = "\n{}\n{}\n";

inline std::string heading_lines()
{
    return fill_form(heading_form, {banner_text, revision_date});
}

inline progress_wording screen_wording()
{
    return {.heading = heading_lines(),
            .please_wait_line = please_wait_line,
            .scale_line = screen_scale_line,
            .elapsed_form = elapsed_form,
            .estimate_form = estimate_form,
            .percent_form = line_percent_form,
            .line_gap = line_gap,
            .clock_failure_message = screen_clock_failure_message};
}

inline help_wording help_pages_wording()
{
    return {.heading = heading_lines(),
            .usage_lines = usage_lines,
            .introduction_lines = introduction_lines,
            .key_prompt = key_prompt};
}

// A message whose form holds one file name, shown as visible_name shows it.
inline std::string with_name(std::string_view form, const std::string& name)
{
    return fill_form(form, {visible_name(name)});
}
