// The progress line: one line rewritten in place, its fields left out whole where the
// window is narrow.
#include "console/progress_line.h"

#include <algorithm>
#include <string_view>

#include "console/output_sink.h"
#include "console/screen.h"
#include "console/text_form.h"

namespace {

std::string line_shown; // the progress line on the terminal, if one is shown

// Adds field to the line after a gap when the whole of it fits in widest columns. Returns
// whether it was added.
bool add_whole_field(std::string& line, const std::string& field, std::string_view gap,
                     std::size_t widest)
{
    std::size_t added = (line.empty() ? 0 : gap.size()) + field.size();
    if (field.empty() || line.size() + added > widest)
        return false;
    if (!line.empty())
        line += gap;
    line += field;
    return true;
}

} // namespace

void show_progress_line(const progress_wording& wording, int percent, const std::string& elapsed,
                        const std::string& estimate)
{
    // The last column stays free: a character there makes some terminals wrap at once.
    std::size_t widest = static_cast<std::size_t>(std::max(console_window_columns() - 1, 1));
    // Where the window is narrow, the estimate goes first, then the elapsed time; the
    // percentage stays while it fits at all.
    std::string line;
    if (percent >= 0) {
        std::string percentage = fill_form(wording.percent_form, {std::to_string(percent)});
        (void)add_whole_field(line, percentage, wording.line_gap, widest); // or left out
    }
    // The estimate only beside the elapsed time, which it needs to be read.
    if (add_whole_field(line, elapsed, wording.line_gap, widest))
        (void)add_whole_field(line, estimate, wording.line_gap, widest); // or left out
    if (line == line_shown)
        return;
    rewrite_progress_line(line, line_shown.size());
    line_shown = line;
}

void forget_progress_line()
{
    line_shown.clear();
}

void end_progress_line()
{
    if (line_shown.empty())
        return;
    print_text("\n");
    line_shown.clear();
}
