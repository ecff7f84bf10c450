// Help pages: two pages on one screen, each ending with the key prompt.
#include "console/help_pages.h"

#include "console/output_sink.h"
#include "console/screen.h"

namespace {

// Any page number other than 1 gives the introduction.
std::string page_text(const help_wording& wording, int page)
{
    std::string text;
    if (page == 1) {
        text = wording.heading;
        text += wording.usage_lines;
    } else {
        text = wording.introduction_lines;
    }
    text += wording.key_prompt;
    return text;
}

} // namespace

void show_help_page(const help_wording& wording, int page)
{
    // Without screen control the clear does nothing, and page 1 follows earlier output.
    if (page == 1)
        clear_screen();
    print_text(page_text(wording, page));
}

void redraw_help_pages(const help_wording& wording, int page)
{
    clear_screen();
    std::string text;
    // Page 2 was printed below page 1, so page = 2 rebuilds both texts, page 1's key prompt
    // included; a page below 1 gives no text.
    for (int shown = 1; shown <= page; ++shown)
        text += page_text(wording, shown);
    print_text(text);
}
