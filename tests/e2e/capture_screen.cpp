// Prints the 25 rows a real 80x25 terminal shows after a run of the program with the given
// arguments (what scrolled off the top is gone), for the README's picture of the screen.
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/program_runner.h"

int main(int argument_count, char** arguments)
{
    std::vector<std::string> program_arguments(arguments + 1, arguments + argument_count);
    terminal_session session;
    start_in_terminal(session, program_arguments, run_options{});
    int status = wait_for_exit(session, 60000);
    std::vector<std::string> rows = screen_rows(session);
    for (const std::string& row : rows)
        std::printf("%s\n", row.c_str());
    close_session(session);
    return status;
}
