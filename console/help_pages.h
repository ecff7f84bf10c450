// Help pages: the usage page and the introduction page, shown one below the other.
#pragma once

#include <string>
#include <string_view>

// The texts of the two pages, in the caller's wording.
struct help_wording {
    std::string heading;                 // empty line, banner and revision date lines
    std::string_view usage_lines;        // page 1: the example and the option lines
    std::string_view introduction_lines; // page 2
    std::string_view key_prompt;         // ends each page
};

// Shows page (1 or 2) of wording: page 1 on a cleared screen, page 2 below it. The caller
// waits for a key after each.
void show_help_page(const help_wording& wording, int page);

// Draws the pages up to page again from a cleared screen, after the screen was lost.
void redraw_help_pages(const help_wording& wording, int page);
