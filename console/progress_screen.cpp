// The progress screen: drawn once, refreshed with what changed, drawn again when lost.
#include "console/progress_screen.h"

#include <string>

#include "console/glyphs.h"
#include "console/output_sink.h"
#include "console/progress_arithmetic.h"
#include "console/progress_line.h"
#include "console/screen.h"
#include "console/screen_layout.h"
#include "console/tones_clock.h"

namespace {

// Marks that nothing has been written on the elapsed row yet.
constexpr std::uint64_t no_seconds_shown = std::numeric_limits<std::uint64_t>::max();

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
    unsigned refreshes = 0;        // refreshes so far, for how often the foreground is asked
    std::int64_t last_position = -1; // the position of the refresh before
};

// Every how many refreshes the terminal's foreground is asked.
constexpr unsigned foreground_look_refreshes = 16;

progress_record progress;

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
    if (console_shows_line() || console_in_background()) {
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
    forget_progress_line();
    // In the background the screen waits for fg, which notes it lost.
    if (!console_shows_line() && !console_in_background())
        draw_frame();
    (void)console_flush(); // a failure is reported at exit
}

void restore_progress_screen()
{
    if (!screen_needs_redraw())
        return;
    // A progress line shown before is gone with the cleared screen.
    forget_progress_line();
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
    // Whether the run is in the terminal's foreground is asked at the first refresh, then at
    // every so many while data flows, and at every refresh of a stalled input (once a
    // second), rather than at every block. A stop's return asks at once; fg of a job that
    // runs in the background sends no signal, and is seen here.
    bool stalled = position == progress.last_position;
    progress.last_position = position;
    if (stalled || progress.refreshes++ % foreground_look_refreshes == 0)
        follow_foreground();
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
        show_progress_line(progress.wording,
                           size_known ? static_cast<int>(progress.percent_done) : -1,
                           progress.elapsed_text_shown, progress.estimate_text_shown);
    (void)console_flush(); // a failure is reported at exit
    return clock_read;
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
