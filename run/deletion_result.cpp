// The results of K's checks.
#include "run/deletion_result.h"

#include "run/messages.h"

#include <cstring>

// Builds and reads a check's outcome; a failure is a refusal with an error number added.
deletion_result deletion_refused(std::string_view reason)
{
    deletion_result result;
    result.reason = reason;
    return result;
}

deletion_result deletion_failed(int error_number, std::string_view reason)
{
    deletion_result result = deletion_refused(reason);
    result.error_number = error_number;
    return result;
}

bool deletion_passed(const deletion_result& result)
{
    // A refusal with an empty reason would count as passed, so deletion_refused needs a phrase;
    // deletion_failed can go without one while its error number is not 0.
    return !result.deleted && result.error_number == 0 && result.reason.empty();
}

std::string deletion_reason(const deletion_result& result)
{
    if (result.error_number == 0)
        return result.reason;
    if (result.reason.empty())
        return std::strerror(result.error_number);
    return fill_form(reason_with_cause_form, {result.reason, std::strerror(result.error_number)});
}
