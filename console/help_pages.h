// Help pages: usage and introduction, shown when the program is started without arguments.
#pragma once

// Shows the usage page and the introduction page, each followed by a key wait, then ends
// the process normally with status 0. A page lost during a wait is drawn again.
[[noreturn]] void show_help_pages();

// Prints the usage and option lines and where the manual page is, as plain text with no
// screen control and no wait.
void print_usage();
