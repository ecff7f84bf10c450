// Help pages: two pages on one screen, each ending with a wait for a key.
#include "console/help_pages.h"

#include <cstdlib>
#include <string>

#include "console/console.h"
#include "console/keys.h"
#include "console/screen_layout.h"

namespace {

constexpr std::string_view usage_lines =
    "Example usage: Kelvarin [options ].\n"
    "  -I <input file name>   To tell the utility the input file name.\n"
    "  -O <output file name>  To tell the utility the output file name.\n"
    "  -K                     To delete input file on exit.\n"
    "  -T                     To beep on exit.\n"
    "  -S                     To turn Fast & Stealth Mode on.\n";

constexpr std::string_view key_prompt = "Press any key to continue:\n\n\n";

constexpr std::string_view introduction_lines =
    "Introduction  \n"
    "        As time goes by, more and more Mainframe Systems are being down\n"
    "sized to run on PC's. One of the biggest setbacks are file with uppercase\n"
    "and lowercase letters. You may want the file just to have lowercase letters.\n"
    "Kelvarin will convert all the uppercase letters to lowercase and put\n"
    "them on a new output file. files must be ASCII files.\n\n";

constexpr std::string_view manual_pointer_line = "The manual page tells more: man kelvarin\n";

// The pages shown so far, from a cleared screen.
void draw_pages(int pages)
{
    clear_screen();
    std::string text = banner_and_date_lines();
    text += usage_lines;
    text += key_prompt;
    if (pages > 1) {
        text += introduction_lines;
        text += key_prompt;
    }
    print_text(text);
}

// Waits for any key, drawing the pages again whenever the wait reports them lost.
void wait_for_key(int pages)
{
    while (read_key() == key_redraw)
        draw_pages(pages);
}

} // namespace

void show_help_pages()
{
    draw_pages(1);
    wait_for_key(1);
    std::string page = std::string(introduction_lines) + std::string(key_prompt);
    print_text(page);
    wait_for_key(2);
    std::exit(0);
}

void print_usage()
{
    std::string text(usage_lines);
    text += manual_pointer_line;
    print_text(text);
}
