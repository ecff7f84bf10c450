// What one of K's checks, or the whole deletion, came to, and the reason it is told with.
#pragma once

#include <string>
#include <string_view>

// The outcome of one check, or of the whole deletion: passed (nothing set), done (deleted),
// or refused for a reason that is the system's (error_number), one of the program's own
// phrases (reason), or both (the phrase says what failed, the system why).
struct deletion_result {
    bool deleted = false;
    int error_number = 0;
    std::string reason;
};

// A refusal for one of the program's own phrases.
deletion_result deletion_refused(std::string_view reason);

// A failure for the system's reason, with a phrase that says what failed, or none.
deletion_result deletion_failed(int error_number, std::string_view reason = "");

// Tells whether the check passed: nothing was refused, failed or done.
bool deletion_passed(const deletion_result& result);

// The reason a refusal is told with: the program's phrase, the system's reason, or both.
std::string deletion_reason(const deletion_result& result);
