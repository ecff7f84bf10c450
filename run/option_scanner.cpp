// Option scanner: groups of letters after "-", arguments attached or separate.
#include "run/option_scanner.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "console/output_sink.h"
#include "run/messages.h"

option_scanner_record option_scanner;

namespace {

constexpr char switch_char = '-';

int end_of_options(int unread_from)
{
    option_scanner.unread_from = unread_from;
    option_scanner.next_letter = nullptr;
    option_scanner.option_argument = nullptr;
    return option_end;
}

int report_error()
{
    option_scanner.option_argument = nullptr;
    errno = EINVAL;
    if (option_scanner.errors_silent)
        return option_error;
    print_error_line(fill_form(scanner_error_form, {option_scanner.error_prefix, std::strerror(EINVAL)}));
    return option_error;
}

} // namespace

int get_command_line_option(int argument_count, const char* const* arguments, const char* letters)
{
    option_scanner_record& scan = option_scanner;
    if (scan.option_index >= argument_count)
        return end_of_options(scan.option_index);
    if (scan.next_letter == nullptr) {
        const char* argument = arguments[scan.option_index];
        if (argument == nullptr || argument[0] != switch_char)
            return end_of_options(scan.option_index);
        scan.next_letter = argument + 1;
        // Only the first two characters count: "--" and anything after it end the options.
        if (*scan.next_letter == switch_char) {
            ++scan.option_index;
            return end_of_options(scan.option_index - 1);
        }
    }
    char letter = *scan.next_letter++;
    // Reached on a bare "-", which is left unread like "--", and on the call after an error
    // at the end of a group, which was read.
    if (letter == '\0') {
        bool bare_switch = scan.next_letter == arguments[scan.option_index] + 2;
        ++scan.option_index;
        return end_of_options(bare_switch ? scan.option_index - 1 : scan.option_index);
    }
    const char* entry = letter == ':' ? nullptr : std::strchr(letters, letter);
    if (entry == nullptr)
        return report_error();
    if (entry[1] == ':') {
        ++scan.option_index;
        if (*scan.next_letter != '\0') {
            scan.option_argument = scan.next_letter;
        } else if (scan.option_index < argument_count) {
            // The next argument is taken whatever it holds, even "-O" or an empty text.
            scan.option_argument = arguments[scan.option_index];
            ++scan.option_index;
        } else {
            return report_error();
        }
        scan.next_letter = nullptr;
        return static_cast<unsigned char>(letter);
    }
    if (*scan.next_letter == '\0') {
        ++scan.option_index;
        scan.next_letter = nullptr;
    }
    scan.option_argument = nullptr;
    return static_cast<unsigned char>(letter);
}
