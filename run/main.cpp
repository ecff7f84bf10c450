// Entry point of kelvarin.
#include "run/driver.h"

int main(int argument_count, char** arguments)
{
    return run_kelvarin(argument_count, arguments);
}
