// What one of K's checks, or the whole deletion, came to, and the reason it is told with.
#pragma once

#include <string>
#include <string_view>

// The outcome of one check, or of the whole deletion: passed when nothing is set.
struct deletion_result {
    bool deleted = false; // the input's entry was removed
    int error_number = 0; // the system's reason for a refusal or failure, or 0
    std::string reason;   // the program's own phrase: the refusal, or what failed; or empty
};

// A refusal for one of the program's own phrases.
deletion_result deletion_refused(std::string_view reason);

// A failure for the system's reason, with a phrase that says what failed, or none.
deletion_result deletion_failed(int error_number, std::string_view reason = "");

// Tells whether the check passed: nothing was refused, failed or done.
bool deletion_passed(const deletion_result& result);

// The reason a refusal is told with: the program's phrase, the system's reason, or both.
std::string deletion_reason(const deletion_result& result);
