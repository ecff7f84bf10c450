// The program's fixed wording: banner, failure messages, summary and contact lines.
#pragma once

#include <string_view>

// The answer to --version, followed by the banner's version number.
constexpr std::string_view version_line_before_version = "kelvarin ";
constexpr std::string_view please_wait_line = "PLEASE WAIT........\n\n";
constexpr std::string_view missing_input_message = "You Did not enter a input file name\n\n";
constexpr std::string_view missing_output_message = "You Did not enter a output file name\n\n";
// Each of these is followed by a file name, then by the rest of the line.
constexpr std::string_view open_input_failed = " Failed to open input file ";
constexpr std::string_view open_output_failed = " Failed to open output file ";
constexpr std::string_view same_file_before_output = " Output file ";
constexpr std::string_view same_file_before_input = " is the same file as input file ";
constexpr std::string_view read_failed = " Failed to read input file ";
constexpr std::string_view write_failed = " Failed to write output file ";
constexpr std::string_view not_enough_memory_message = " Not enough memory.\n";
// Each follows " Output file " and the output's name.
constexpr std::string_view output_in_use_after = " is in use by another run.\n";
constexpr std::string_view output_is_standard_output_after = " is the standard output.\n";

// K that was refused or failed: " Input file NAME was not deleted: REASON.\n", where REASON
// is the system's or one of the phrases below.
constexpr std::string_view input_kept_before = " Input file ";
constexpr std::string_view input_kept_after = " was not deleted: ";
constexpr std::string_view standard_output_failed_reason =
    "the standard output could not be written";
constexpr std::string_view input_not_regular_reason = "it is not a regular file";
constexpr std::string_view output_not_regular_reason = "the output is not a regular file";
constexpr std::string_view input_changed_reason = "it changed during the conversion";
constexpr std::string_view output_changed_reason = "the output changed during the conversion";
constexpr std::string_view input_in_use_reason = "another run or program holds a lock on it";
constexpr std::string_view pass_incomplete_reason = "the conversion did not finish";
constexpr std::string_view output_directory_unsynced_reason =
    "the output's directory could not be synced";
constexpr std::string_view descriptor_link_reason = "its name is a link to an open descriptor";

// The summary. "Preocessor" and "change" are the program's own spelling.
constexpr std::string_view fast_clock_failure_message = "Preocessor time not available ! \n";
constexpr std::string_view fast_elapsed_before_minutes = "Elapsed Time Kelvarin         --->  ";
constexpr std::string_view count_line_before_count = "Number of byte(s) change          ";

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
