// The output sink: text and screen control pending in order, written where the text goes.
#include "console/output_sink.h"

#include <cerrno>

#include <unistd.h>

#include "console/names.h"
#include "console/output_writer.h"
#include "console/terminal_settings.h"

namespace {

constexpr std::size_t pending_capacity_bytes = 64 * 1024; // reserved once, at the sink's opening
constexpr std::size_t pending_flush_bytes = 32 * 1024;    // pending this large is written at once

struct sink_record {
    int output_descriptor = STDOUT_FILENO; // where the pending output is written
    bool on_terminal = false;        // the output is a terminal
    bool names_visible = false;      // names are shown visibly: on a terminal, or in a quiet run
    bool plain_text_only = false;    // text goes to standard error, or is dropped
    bool text_dropped = false;       // nothing but the bell is written (a quiet run)
    std::string pending;             // screen control and text not yet written, in order
    std::uint64_t texts_printed = 0; // texts taken by print_text

    // What the screen left on the terminal, given back before text and by a crash signal's
    // handler.
    bool colour_shown = false;        // a colour other than the terminal's own is shown
    std::string colour_reset;         // the sequence that brings the normal colour back
    bool cursor_hidden_shown = false; // the terminal's cursor is hidden now

    bool output_failed = false; // a write to standard output failed
    int output_errno = 0;       // the reason of the first such failure
};

sink_record sink;

// Keeps the crash signals' handler in step with what the terminal shows.
void note_reset_needed()
{
    note_crash_reset_needed(sink.cursor_hidden_shown || sink.colour_shown);
}

void write_pending()
{
    if (sink.pending.empty())
        return;
    if (!sink.output_failed && !write_text(sink.output_descriptor, sink.pending)) {
        sink.output_failed = true;
        sink.output_errno = errno;
    }
    sink.pending.clear();
}

// Nothing the screen left is given back on the new output: no screen was drawn there.
void forget_what_the_screen_left()
{
    sink.colour_shown = false;
    sink.colour_reset.clear();
    sink.cursor_hidden_shown = false;
    note_reset_needed();
}

} // namespace

void open_output_sink(int descriptor, bool on_terminal)
{
    sink = sink_record{};
    sink.output_descriptor = descriptor;
    sink.on_terminal = on_terminal;
    sink.names_visible = on_terminal;
    sink.pending.reserve(pending_capacity_bytes);
    use_terminal_for_settings(on_terminal ? descriptor : -1);
}

void record_output_failure(int error_number)
{
    sink.output_failed = true;
    sink.output_errno = error_number;
}

void print_text(std::string_view text)
{
    if (sink.text_dropped)
        return;
    give_back_colour();
    sink.pending += text;
    ++sink.texts_printed;
    if (sink.pending.size() >= pending_flush_bytes)
        write_pending();
}

void print_error_line(std::string_view text)
{
    (void)console_flush();                 // a failure is reported at exit
    (void)write_text(STDERR_FILENO, text); // nowhere else to tell
}

bool console_flush()
{
    give_back_colour();
    write_pending();
    return !sink.output_failed;
}

int standard_output_error()
{
    return sink.output_failed ? sink.output_errno : 0;
}

int console_output_descriptor()
{
    return sink.output_descriptor;
}

void console_send_text_to_standard_error()
{
    write_pending();
    sink.output_descriptor = STDERR_FILENO;
    // Standard output carries only the data from now on: its failure is the data's.
    sink.output_failed = false;
    sink.output_errno = 0;
    prepare_crash_reset(STDERR_FILENO, "");
    sink.on_terminal = isatty(STDERR_FILENO) == 1;
    sink.names_visible = sink.on_terminal;
    use_terminal_for_settings(sink.on_terminal ? STDERR_FILENO : -1);
    // Plain text it stays, whatever standard error is: the mode was decided from standard
    // output, and a screen there would be drawn over the data.
    sink.plain_text_only = true;
    forget_what_the_screen_left();
}

void console_drop_text()
{
    sink.pending.clear();
    sink.plain_text_only = true;
    sink.text_dropped = true;
    sink.names_visible = true;
    forget_what_the_screen_left();
    // Nothing is written there from now on, so nothing can fail there: a standard output
    // closed at start is no failure of a quiet run.
    sink.output_failed = false;
    sink.output_errno = 0;
}

std::string visible_name(std::string_view name)
{
    return name_shown(name, sink.names_visible);
}

std::string visible_error_name(std::string_view name)
{
    return name_shown(name, isatty(STDERR_FILENO) == 1);
}

bool output_on_terminal()
{
    return sink.on_terminal;
}

bool output_takes_plain_text_only()
{
    return sink.plain_text_only;
}

void append_screen_control(std::string_view sequence)
{
    sink.pending += sequence;
}

std::uint64_t texts_printed()
{
    return sink.texts_printed;
}

void note_colour_shown(std::string_view reset_sequence)
{
    sink.colour_shown = true;
    sink.colour_reset = reset_sequence;
    note_reset_needed();
}

bool colour_shown()
{
    return sink.colour_shown;
}

void give_back_colour()
{
    if (!sink.colour_shown)
        return;
    sink.pending += sink.colour_reset;
    sink.colour_shown = false;
    sink.colour_reset.clear();
    note_reset_needed();
}

void note_cursor_hidden_shown(bool hidden)
{
    sink.cursor_hidden_shown = hidden;
    note_reset_needed();
}

bool cursor_hidden_shown()
{
    return sink.cursor_hidden_shown;
}
