// The first failure of the pass or of closing the files.
#include "run/pass_failure.h"

void note_failure(pass_failure& failure, bool on_input, int error_number)
{
    if (failure.failed)
        return;
    failure.failed = true;
    failure.on_input = on_input;
    failure.error_number = error_number;
}
