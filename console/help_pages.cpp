// Help pages: two pages on one screen, each ending with a wait for a key.
#include "console/help_pages.h"

#include <cstdlib>
#include <string>

#include "console/console.h"
#include "console/screen_layout.h"

namespace {

constexpr std::string_view usage_lines =
    "Example usage: Kelvarin [options ].\n"
    "  -I <input file name>   To tell the utility the input file name.\n"
    "  -O <output file name>  To tell the utility the output file name.\n"
    "  -K                     To delete input file on exit.\n"
    "  -T                     To beep on exit.\n"
    "  -S                     To turn Fast & Stealth Mode on.\n"
    "Press any key to continue:\n\n\n";

constexpr std::string_view introduction_lines =
    "Introduction  \n"
    "        As time goes by, more and more Mainframe Systems are being down\n"
    "sized to run on PC's. One of the biggest setbacks are file with uppercase\n"
    "and lowercase letters. You may want the file just to have lowercase letters.\n"
    "Kelvarin will convert all the uppercase letters to lowercase and put\n"
    "them on a new output file. files must be ASCII files.\n\n"
    "Press any key to continue:\n\n\n";

} // namespace

void show_help_pages()
{
    clear_screen();
    std::string page = banner_and_date_lines();
    page += usage_lines;
    print_text(page);
    (void)read_key(); // any key will do
    print_text(introduction_lines);
    (void)read_key(); // any key will do
    std::exit(0);
}
