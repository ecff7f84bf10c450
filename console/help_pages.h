// Help pages: usage and introduction, shown when the program is started without arguments.
#pragma once

// Shows the usage page and the introduction page, each followed by a key wait, then ends
// the process normally with status 0.
[[noreturn]] void show_help_pages();
