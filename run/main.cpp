// Entry point of kelvarin.
#include "run/driver.h"
#include "run/ending.h"

int main(int argument_count, char** arguments)
{
    end_run(run_kelvarin(argument_count, arguments));
}
