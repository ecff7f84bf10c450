// Progress display and timing: the framed screen, or the progress line where it does not fit,
// kept up to date.
#include "console/progress.h"

#include <algorithm>

#include "console/glyphs.h"
#include "console/output_sink.h"
#include "console/screen.h"
#include "console/screen_layout.h"
#include "console/tones_clock.h"

namespace {

struct progress_record {
    progress_wording wording; // as show_progress_screen was given it

    float percent_done = 0.0f;          // share of the input consumed, in percent
    bool first_estimate_shown = false;  // the 11 % estimate has been written
    bool second_estimate_shown = false; // the 55 % estimate has been written

    // What the screen shows, so that a refresh sends only changes and a lost screen can
    // be drawn again as it stood; on the progress line, what it would show.
    int bar_cells_drawn = 0;                                // bar cells reached, from column 15
    std::uint64_t elapsed_seconds_shown = no_seconds_shown; // seconds on the elapsed row
    std::string elapsed_text_shown;                         // the text on the elapsed row
    std::string estimate_text_shown;                        // the text on the estimate row
    bool cursor_after_estimate = false; // the last refresh left the cursor behind an estimate
    std::string line_shown;             // the progress line on the terminal, if one is shown
};

progress_record progress;

constexpr float first_estimate_percent = 11.0f;
constexpr float second_estimate_percent = 55.0f;
// The first estimate multiplies by 19, not the 9 that 11 % would suggest: its users know
// the program's estimates by this figure, so it stays.
constexpr std::uint64_t first_estimate_factor = 19;
constexpr std::uint64_t second_estimate_factor = 2;
// Past 100 %: no bar cell or threshold is left to reach.
constexpr float beyond_full_percent = 1000.0f;

std::string frame_row(unsigned char left, unsigned char inner, unsigned char tick,
                      unsigned char right)
{
    std::string row(frame_indent_columns, ' ');
    append_glyph(row, left);
    for (int column = frame_first_inner_column;
         column < frame_first_inner_column + frame_inner_columns; ++column) {
        bool at_tick = column % frame_tick_spacing_columns == 0 &&
                       column > frame_first_inner_column &&
                       column < frame_first_inner_column + frame_inner_columns - 1;
        append_glyph(row, at_tick ? tick : inner);
    }
    append_glyph(row, right);
    row += '\n';
    return row;
}

std::string minutes_text(const progress_wording& wording, std::string_view label,
                         std::uint64_t seconds)
{
    minutes_and_seconds split = split_minutes(seconds);
    std::string text(label);
    text += std::to_string(split.minutes);
    text += wording.minutes_unit;
    text += std::to_string(split.seconds);
    text += wording.seconds_unit;
    return text;
}

void draw_bar_cells(int from, int to)
{
    set_text_colour(bar_colour);
    std::string cell;
    append_glyph(cell, glyph_bar_cell);
    for (int index = from; index < to; ++index) {
        move_cursor(bar_first_column + index, bar_row);
        console_print(cell);
    }
}

void draw_progress_bar(int percent)
{
    int half = bar_cells_for(percent);
    if (half <= 0)
        return;
    // Cells already on screen stay; only the new ones are written. The progress line only
    // counts them, for a window that grows back to the screen.
    if (!console_shows_line())
        draw_bar_cells(progress.bar_cells_drawn, half);
    if (half > progress.bar_cells_drawn)
        progress.bar_cells_drawn = half;
    move_cursor(rest_column, rest_row);
}

// A text on a time row; a shorter one blanks what is left of the one before it. The
// progress line only keeps it.
void show_time_text(int row, const std::string& text, std::string& shown)
{
    if (console_shows_line()) {
        shown = text;
        return;
    }
    move_cursor(text_column, row);
    print_text_over(text, shown.size());
    shown = text;
}

// The row is rewritten only when its text changes, that is when the seconds do. Returns
// false when the clock cannot be read.
bool show_elapsed_line()
{
    std::uint64_t seconds = elapsed_seconds(progress.wording.clock_failure_message);
    if (seconds == clock_unavailable)
        return false;
    if (seconds != progress.elapsed_seconds_shown) {
        show_time_text(elapsed_row, elapsed_text(progress.wording, seconds),
                       progress.elapsed_text_shown);
        progress.elapsed_seconds_shown = seconds;
    }
    move_cursor(rest_column, rest_row);
    progress.cursor_after_estimate = false;
    return true;
}

// Each estimate takes its own clock reading; the cursor stays behind the text. Returns
// false when the clock cannot be read.
bool show_estimate(std::uint64_t factor)
{
    std::uint64_t seconds = elapsed_seconds(progress.wording.clock_failure_message);
    if (seconds == clock_unavailable)
        return false;
    std::string text = estimate_text(progress.wording, seconds, factor);
    show_time_text(estimate_row, text, progress.estimate_text_shown);
    progress.cursor_after_estimate = true;
    return true;
}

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

// The progress line, written over the one before in place when it has changed. Where the
// window is narrow, whole fields are left out, never cut: the estimate first, then the
// elapsed time; the percentage stays while it fits at all.
void show_progress_line(bool size_known)
{
    // The last column stays free: a character there makes some terminals wrap at once.
    std::size_t widest = static_cast<std::size_t>(std::max(console_window_columns() - 1, 1));
    std::string line;
    if (size_known) {
        std::string percentage = std::to_string(static_cast<int>(progress.percent_done));
        percentage += progress.wording.percent_sign;
        (void)add_whole_field(line, percentage, progress.wording.line_gap, widest); // or left out
    }
    // The estimate only beside the elapsed time, which it needs to be read.
    if (add_whole_field(line, progress.elapsed_text_shown, progress.wording.line_gap, widest))
        (void)add_whole_field(line, progress.estimate_text_shown, progress.wording.line_gap,
                              widest); // or left out
    if (line == progress.line_shown)
        return;
    std::string text = "\r" + line;
    if (progress.line_shown.size() > line.size())
        text.append(progress.line_shown.size() - line.size(), ' ');
    print_text(text);
    progress.line_shown = line;
}

// The heading, the scale and the empty frame, from a cleared screen down to row 21.
void draw_frame()
{
    clear_screen();
    std::string screen = progress.wording.heading;
    screen.append(frame_gap_rows, '\n');
    screen += progress.wording.please_wait_line;
    screen += progress.wording.scale_line;
    screen += frame_row(glyph_top_left, glyph_line, glyph_tick_down, glyph_top_right);
    screen += frame_row(glyph_side, ' ', ' ', glyph_side);
    screen += frame_row(glyph_tee_left, glyph_line, glyph_tick_up, glyph_tee_right);
    screen += frame_row(glyph_side, ' ', ' ', glyph_side);
    screen += frame_row(glyph_tee_left, glyph_line, glyph_line, glyph_tee_right);
    screen += frame_row(glyph_side, ' ', ' ', glyph_side);
    screen += frame_row(glyph_tee_left, glyph_line, glyph_line, glyph_tee_right);
    for (int row = 0; row < frame_open_rows; ++row)
        screen += frame_row(glyph_side, ' ', ' ', glyph_side);
    screen += frame_row(glyph_bottom_left, glyph_line, glyph_line, glyph_bottom_right);
    screen += "\n\n";
    print_text(screen);
}

} // namespace

void show_progress_screen(const progress_wording& wording)
{
    progress.wording = wording;
    progress.first_estimate_shown = false;
    progress.second_estimate_shown = false;
    progress.bar_cells_drawn = 0;
    progress.elapsed_seconds_shown = no_seconds_shown;
    progress.elapsed_text_shown.clear();
    progress.estimate_text_shown.clear();
    progress.cursor_after_estimate = false;
    progress.line_shown.clear();
    if (!console_shows_line())
        draw_frame();
    (void)console_flush(); // a failure is reported at exit
}

void restore_progress_screen()
{
    if (!screen_needs_redraw())
        return;
    // A progress line shown before is gone with the cleared screen.
    progress.line_shown.clear();
    draw_frame();
    draw_bar_cells(0, progress.bar_cells_drawn);
    if (!progress.elapsed_text_shown.empty()) {
        move_cursor(text_column, elapsed_row);
        print_text(progress.elapsed_text_shown);
    }
    if (!progress.estimate_text_shown.empty()) {
        move_cursor(text_column, estimate_row);
        print_text(progress.estimate_text_shown);
    }
    if (progress.cursor_after_estimate)
        move_cursor(text_column + static_cast<int>(progress.estimate_text_shown.size()),
                    estimate_row);
    else
        move_cursor(rest_column, rest_row);
    (void)console_flush(); // a failure is reported at exit
}

bool update_progress(std::int64_t position, std::int64_t input_size)
{
    restore_progress_screen();
    bool size_known = input_size > 0;
    if (size_known) {
        progress.percent_done = percent_of(position, input_size);
        draw_progress_bar(static_cast<int>(progress.percent_done));
    }
    bool clock_read = show_elapsed_line();
    // Without a size there is no share to estimate from.
    if (clock_read && size_known && progress.percent_done >= first_estimate_percent &&
        !progress.first_estimate_shown) {
        clock_read = show_estimate(first_estimate_factor);
        progress.first_estimate_shown = clock_read;
    }
    if (clock_read && size_known && progress.percent_done >= second_estimate_percent &&
        !progress.second_estimate_shown) {
        clock_read = show_estimate(second_estimate_factor);
        progress.second_estimate_shown = clock_read;
    }
    if (clock_read && console_shows_line())
        show_progress_line(size_known);
    (void)console_flush(); // a failure is reported at exit
    return clock_read;
}

void end_progress_line()
{
    if (progress.line_shown.empty())
        return;
    print_text("\n");
    progress.line_shown.clear();
}

std::uint64_t elapsed_seconds(std::string_view message)
{
    std::int64_t now_ms = clock_ms();
    if (now_ms == -1) {
        print_text(message);
        return clock_unavailable;
    }
    return static_cast<std::uint64_t>(now_ms) / 1000;
}

minutes_and_seconds split_minutes(std::uint64_t seconds)
{
    return {seconds / 60, seconds % 60};
}

float percent_of(std::int64_t position, std::int64_t size)
{
    if (size <= 0)
        return -1.0f;
    // The quotient and product are formed in double and then stored in single precision:
    // 58 / 100 * 100.0 is 57.99999999999999 in double and exactly 58 once stored.
    float percent =
        static_cast<float>(static_cast<double>(position) / static_cast<double>(size) * 100.0);
    // A file that grows while it is read would otherwise push the bar past its frame.
    return percent > 100.0f ? 100.0f : percent;
}

int bar_cells_for(int percent)
{
    int half = percent >> 1;
    if (half < 0)
        return 0;
    return half > bar_cells_full ? bar_cells_full : half;
}

std::int64_t next_refresh_position(std::int64_t position, std::int64_t size)
{
    if (size <= 0 || position >= size)
        return no_refresh_position;
    float now = percent_of(position, size);
    int cells = bar_cells_for(static_cast<int>(now));
    // The screen changes only where the percentage reaches the next bar cell or a threshold.
    float target = beyond_full_percent;
    if (cells < bar_cells_full)
        target = static_cast<float>(2 * (cells + 1));
    if (now < first_estimate_percent && first_estimate_percent < target)
        target = first_estimate_percent;
    if (now < second_estimate_percent && second_estimate_percent < target)
        target = second_estimate_percent;
    if (target > 100.0f)
        return no_refresh_position;
    // The percentage never falls as the position grows, and the end reaches 100 %, so the
    // first position that reaches the target can be found by halving.
    std::int64_t low = position + 1;
    std::int64_t high = size;
    while (low < high) {
        std::int64_t middle = low + (high - low) / 2;
        if (percent_of(middle, size) >= target)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

std::string elapsed_text(const progress_wording& wording, std::uint64_t seconds)
{
    return minutes_text(wording, wording.elapsed_label, seconds);
}

std::string estimate_text(const progress_wording& wording, std::uint64_t seconds,
                          std::uint64_t factor)
{
    return minutes_text(wording, wording.estimate_label, seconds * factor);
}
