// Console services: the exact bytes written for each operation, per terminal entry and mode.
#include "console/glyphs.h"
#include "console/output_sink.h"
#include "console/screen.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "console/tones_clock.h"

namespace {

// Points the console at a pipe, as a terminal of the given entry (null: plain text), and
// returns the bytes that the operations produced.
struct captured_console {
    // Index 0 is the end the test reads, index 1 the end given to the console as its output.
    int pipe_descriptors[2] = {-1, -1};
};

// ASSERT_EQ returns from the function it stands in, so this helper is void, and a pipe that fails
// leaves the caller running with the failure recorded.
void start_capture(captured_console& capture, const char* terminal_name)
{
    // Both ends are non-blocking because one thread writes and reads: finish_capture reads on
    // until the pipe is empty while the write end is still open, and a blocking read would hang
    // there.
    ASSERT_EQ(pipe2(capture.pipe_descriptors, O_NONBLOCK), 0);
    console_open(capture.pipe_descriptors[1], terminal_name);
}

// Ends one capture: the flush comes first so that buffered bytes reach the pipe before it is
// drained. The flush also gives a colour still in force back, which is why rows that end in
// coloured text expect a closing sequence that none of their operations asked for.
std::string finish_capture(captured_console& capture)
{
    EXPECT_TRUE(console_flush());
    std::string bytes;
    char buffer[4096];
    ssize_t count;
    // The empty pipe ends the loop with -1, not 0, as its writer is not closed yet.
    while ((count = read(capture.pipe_descriptors[0], buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(count));
    close(capture.pipe_descriptors[0]);
    close(capture.pipe_descriptors[1]);
    return bytes;
}

// NO_COLOR from the environment the tests run in must not decide the colour rows.
struct colour_environment : testing::Test {
    void SetUp() override { unsetenv("NO_COLOR"); }
    // Removes what a test set, so that the next test does not inherit it.
    void TearDown() override { unsetenv("NO_COLOR"); }
};

using console = colour_environment;

// One row: what is done on which terminal entry, and the exact bytes that must come out. The
// operations are a plain function pointer, which a lambda converts to as long as it captures
// nothing.
struct screen_case {
    const char* name;
    const char* terminal;
    void (*operations)();
    const char* expected;
};

// Runs each row on a console opened anew, so no known cursor, colour or pending redraw may carry
// over. "move" and "move without padding" show it: both go to 15, 11 one after the other, and both
// expect the sequence.
void check_cases(const screen_case* cases, std::size_t count)
{
    for (std::size_t index = 0; index < count; ++index) {
        const screen_case& test = cases[index];
        // The comparison below is one line for every row, so the trace tells which row failed.
        SCOPED_TRACE(testing::Message() << test.name << " on " << test.terminal);
        captured_console capture;
        start_capture(capture, test.terminal);
        test.operations();
        EXPECT_EQ(finish_capture(capture), test.expected);
    }
}

// move_cursor takes the column first while the sequence has the row first: move_cursor(15, 11)
// gives 11;15. The expected strings come from the installed terminal entries, so a sequence
// differs by entry, as clear does between xterm-256color and vt100.
TEST_F(console, screen_control_from_the_terminal_entry)
{
    // Lambdas without captures keep each row self-contained.
    const screen_case cases[] = {
        {"clear", "xterm-256color", [] { clear_screen(); }, "\x1b[H\x1b[2J"},
        {"clear without padding", "vt100", [] { clear_screen(); }, "\x1b[H\x1b[J"},
        {"move", "xterm-256color", [] { move_cursor(15, 11); }, "\x1b[11;15H"},
        {"move without padding", "vt100", [] { move_cursor(15, 11); }, "\x1b[11;15H"},
        {"corners", "xterm-256color",
         [] {
             // Columns run from 1 to 80 and rows from 1 to 25, both ends included.
             move_cursor(1, 1);
             move_cursor(80, 25);
         },
         "\x1b[1;1H\x1b[25;80H"},
        {"off screen", "xterm-256color",
         [] {
             // One step past each edge in turn: column 0, column 81, row 0, row 26. Each move is
             // dropped whole, not clamped to the edge.
             move_cursor(0, 5);
             move_cursor(81, 5);
             move_cursor(5, 0);
             move_cursor(5, 26);
         },
         ""},
        {"same place twice", "xterm-256color",
         [] {
             // The second move finds the cursor known to be there already and writes nothing.
             move_cursor(3, 4);
             move_cursor(3, 4);
         },
         "\x1b[4;3H"},
        {"move after clear to home", "xterm-256color",
         [] {
             // Clearing homes the cursor, so its place is known to be 1, 1 and the move adds
             // nothing.
             clear_screen();
             move_cursor(1, 1);
         },
         "\x1b[H\x1b[2J"},
        {"text forgets the position", "xterm-256color",
         [] {
             // After print_text the place counts as unknown, so even a move to the earlier
             // position is written again.
             move_cursor(3, 4);
             print_text("x");
             move_cursor(3, 4);
         },
         "\x1b[4;3Hx\x1b[4;3H"},
        {"cursor shapes", "xterm-256color",
         [] {
             set_cursor_shape(cursor_hidden);
             set_cursor_shape(cursor_normal);
         },
         "\x1b[?25l\x1b[?12l\x1b[?25h"},
        {"no cursor shapes in the entry", "vt100",
         [] {
             set_cursor_shape(cursor_hidden);
             set_cursor_shape(cursor_normal);
         },
         ""},
        {"yellow on 256 colours, one change", "xterm-256color",
         [] {
             // Both letters share one colour change; the closing sequence comes from the flush in
             // finish_capture.
             set_text_colour(14);
             console_print("A");
             console_print("B");
         },
         "\x1b[93mAB\x1b[39;49m"},
        {"yellow on 8 colours is brown with bold", "xterm",
         [] {
             // With bold standing in for brightness, restoring the default colours would leave the
             // bold on, so the text is preceded by the entry's full attribute reset instead of
             // 39;49.
             set_text_colour(14);
             console_print("A");
             print_text("t");
         },
         "\x1b[33m\x1b[1mA\x1b(B\x1b[mt"},
        {"bold off when a dark colour follows", "screen",
         [] {
             // Red after bold yellow needs the reset first, or the red would be bold too. Once
             // bold is off, the plain 39;49 is enough at the end.
             set_text_colour(14);
             console_print("A");
             set_text_colour(4);
             console_print("r");
         },
         "\x1b[33m\x1b[1mA\x1b[m\x0f\x1b[31mr\x1b[39;49m"},
        {"no colour in the entry", "vt100",
         [] {
             set_text_colour(14);
             console_print("A");
         },
         "A"},
        {"colour ends before text", "xterm-256color",
         [] {
             // Text from print_text is uncoloured: the colour is closed before its first byte, not
             // after it.
             set_text_colour(14);
             console_print("A");
             print_text("t");
         },
         "\x1b[93mA\x1b[39;49mt"},
        {"printed cells advance the known cursor", "xterm-256color",
         [] {
             // Unlike print_text, console_print keeps the position known, counted in cells and not
             // in bytes: the block takes three bytes in UTF-8 but one cell, so the cursor goes
             // from column 15 to 16 and the move there writes nothing.
             move_cursor(15, 9);
             set_text_colour(14);
             console_print("\u2588");
             move_cursor(16, 9);
         },
         "\x1b[9;15H\x1b[93m\u2588\x1b[39;49m"},
        {"other colours", "xterm-256color",
         [] {
             // The colour numbers have red and blue swapped against the terminal's: 4 (binary 100)
             // becomes 1 (001), hence 31. From 8 up the bright range from 90 is used: 15 is 8 + 7,
             // hence 97, and 14 is 8 + 6, where 6 (110) becomes 3 (011), hence 93.
             set_text_colour(4);
             console_print("r");
             set_text_colour(15);
             console_print("w");
         },
         "\x1b[31mr\x1b[97mw\x1b[39;49m"},
        {"bell", "xterm-256color",
         [] {
             // The pair gives a single bell.
             tone_on(100); // a pipe has no speaker, so the terminal bell rings
             tone_off();
         },
         "\a"},
    };
    check_cases(cases, std::size(cases));
}

// Entries of the test's own, compiled with tic into a temporary directory that TERMINFO
// points at: a bell that no usual entry has shows where the bell comes from.
struct own_terminal_entries : colour_environment {
    // Holds both the source of the entries and what tic makes of it; removed as a whole in
    // TearDown.
    std::string directory;
    std::string terminfo_before; // TERMINFO as the tests were started with it
    // Kept apart from the string, so that a TERMINFO set to nothing is put back as set and not
    // removed.
    bool terminfo_was_set = false;

    // A fatal failure in here skips the test's body, but TearDown still runs.
    void SetUp() override
    {
        colour_environment::SetUp();
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char pattern[] = "/tmp/kelvarin-terminfo-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        std::string source = directory + "/entries";
        // The stream is a temporary, closed at the end of this statement, so the source is
        // complete on disk before tic reads it. In the entries $<100/> asks for a delay of 100 ms,
        // which must not show up in the output, and %i makes cup count from 1. The second entry
        // leaves out cup and clear, the third bel.
        std::ofstream(source) << "kelvarin-flash|a terminal whose bell flashes the screen,\n"
                                 "\tbel=\\E[?5h$<100/>\\E[?5l, clear=\\E[H\\E[2J,\n"
                                 "\tcup=\\E[%i%p1%d;%p2%dH,\n"
                                 "kelvarin-flash-line|the same bell without cursor addressing,\n"
                                 "\tbel=\\E[?5h$<100/>\\E[?5l,\n"
                                 "kelvarin-silent|a terminal whose entry names no bell,\n"
                                 "\tclear=\\E[H\\E[2J, cup=\\E[%i%p1%d;%p2%dH,\n";
        std::string command = "tic -o ";
        command += directory;
        command += ' ';
        command += source;
        // Without the compiled entries the names would be unknown and the tests would run against
        // plain text.
        ASSERT_EQ(std::system(command.c_str()), 0);
        if (const char* value = std::getenv("TERMINFO")) {
            // Copied at once: the setenv below may invalidate the pointer that getenv gave.
            terminfo_before = value;
            terminfo_was_set = true;
        }
        setenv("TERMINFO", directory.c_str(), 1);
    }

    void TearDown() override
    {
        if (terminfo_was_set)
            setenv("TERMINFO", terminfo_before.c_str(), 1);
        else
            unsetenv("TERMINFO");
        std::error_code ignored; // a directory left behind in /tmp harms no test
        std::filesystem::remove_all(directory, ignored);
        colour_environment::TearDown();
    }
};

TEST_F(own_terminal_entries, the_bell_is_the_entrys_own_or_bel_where_it_has_none)
{
    // The entry's padding is left out, as in every sequence taken from an entry.
    const screen_case cases[] = {
        {"bell of the entry", "kelvarin-flash", [] { ring_bell(); }, "\x1b[?5h\x1b[?5l"},
        {"bell of an entry without screen control", "kelvarin-flash-line",
         [] {
             // This entry cannot place the cursor, yet its own bell is still used. A check inside
             // a row's operations is reported under that row's trace.
             EXPECT_TRUE(console_shows_line());
             ring_bell();
         },
         "\x1b[?5h\x1b[?5l"},
        {"bell of the entry in a quiet run", "kelvarin-flash",
         [] {
             // Dropping text does not silence the bell: the word is gone from the expected bytes,
             // the flash is not.
             console_drop_text();
             print_text("dropped");
             ring_bell();
         },
         "\x1b[?5h\x1b[?5l"},
        {"the tone's bell", "kelvarin-flash",
         [] {
             tone_on(100); // a pipe has no speaker
             tone_off();
         },
         "\x1b[?5h\x1b[?5l"},
        {"no bell in the entry", "kelvarin-silent",
         [] {
             // The screen control of this entry works, so the BEL here comes from the missing bel
             // alone and not from an unusable entry.
             EXPECT_TRUE(console_positioned());
             ring_bell();
         },
         "\a"},
    };
    check_cases(cases, std::size(cases));
}

TEST_F(console, plain_text_without_a_usable_entry)
{
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // compile.
    for (const char* terminal :
         {static_cast<const char*>(nullptr), "dumb", "", "no-such-terminal"}) {
        SCOPED_TRACE(terminal == nullptr ? "not a terminal" : terminal);
        captured_console capture;
        start_capture(capture, terminal);
        EXPECT_FALSE(console_positioned());
        // From here to the coloured block each call would write a sequence or a glyph on a usable
        // entry; here none leaves a byte.
        set_cursor_shape(cursor_hidden);
        clear_screen();
        move_cursor(15, 11);
        set_text_colour(14);
        console_print("\u2588");
        print_text("plain text\n");
        move_cursor(15, 13);
        print_text("Estimated Time   1 Min  20 Sec");
        // Neither the move before the estimate nor the width of 30 has an effect: "short" follows
        // the text before it directly, without blanks to cover the rest.
        print_text_over("short", 30);
        tone_on(100);
        tone_off();
        set_cursor_shape(cursor_normal);
        suspend_screen();
        // The tone's bell rings on any terminal; nothing else but the text goes out.
        EXPECT_EQ(finish_capture(capture),
                  std::string("plain text\nEstimated Time   1 Min  20 Secshort") +
                      (terminal != nullptr ? "\a" : ""));
    }
}

// An empty NO_COLOR counts as unset, and any other value turns colour off whatever it says, "no"
// included.
TEST_F(console, no_colour_is_chosen_under_no_color)
{
    const struct {
        const char* value; // null: NO_COLOR unset
        const char* expected;
    } cases[] = {
        {nullptr, "\x1b[93mA\x1b[39;49m"},
        {"", "\x1b[93mA\x1b[39;49m"},
        {"1", "A"},
        {"no", "A"},
    };
    // The variable is settled before the console is opened, so it holds for the opening as well as
    // for the choice of colour.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.value == nullptr ? "unset" : test.value);
        if (test.value != nullptr)
            setenv("NO_COLOR", test.value, 1);
        else
            unsetenv("NO_COLOR");
        captured_console capture;
        start_capture(capture, "xterm-256color");
        set_text_colour(14);
        console_print("A");
        EXPECT_EQ(finish_capture(capture), test.expected);
    }
}

TEST_F(console, shorter_text_blanks_the_rest_and_the_cursor_ends_after_it)
{
    const screen_case cases[] = {
        {"one shorter", "xterm-256color",
         [] {
             // The text is 29 cells wide over an old width of 30: one blank is added, then the
             // cursor goes back to column 15 + 29 = 44.
             move_cursor(15, 11);
             print_text_over("Elapsed Time     1 Min  0 Sec", 30);
         },
         "\x1b[11;15HElapsed Time     1 Min  0 Sec \x1b[11;44H"},
        {"same width", "xterm-256color",
         [] {
             // Exactly 29 cells over 29: no blank, and so no move back either.
             move_cursor(15, 13);
             print_text_over("Estimated Time   0 Min  0 Sec", 29);
         },
         "\x1b[13;15HEstimated Time   0 Min  0 Sec"},
        {"longer", "xterm-256color",
         [] {
             // At 31 cells the text is longer than the old width of 29; it is written whole, not
             // cut.
             move_cursor(15, 13);
             print_text_over("Estimated Time   12 Min  40 Sec", 29);
         },
         "\x1b[13;15HEstimated Time   12 Min  40 Sec"},
        {"much shorter", "xterm-256color",
         [] {
             // Three blanks cover cells 17 to 19, and the move back to 15 + 2 = 17 puts the next
             // text right behind "ab".
             move_cursor(15, 13);
             print_text_over("ab", 5);
             print_text("!");
         },
         "\x1b[13;15Hab   \x1b[13;17H!"},
    };
    check_cases(cases, std::size(cases));
}

TEST_F(console, stops_and_window_changes)
{
    const screen_case cases[] = {
        {"suspended: cursor and colour given back", "xterm-256color",
         [] {
             // The order of giving back is fixed by the expected bytes: the colour first, then the
             // cursor.
             set_cursor_shape(cursor_hidden);
             set_text_colour(14);
             console_print("A");
             suspend_screen();
         },
         "\x1b[?25l\x1b[93mA\x1b[39;49m\x1b[?12l\x1b[?25h"},
        {"resumed: cursor hidden again, screen lost once", "xterm-256color",
         [] {
             set_cursor_shape(cursor_hidden);
             suspend_screen();
             // The order of these checks matters: suspending alone loses nothing, resuming marks
             // the screen as lost, and asking clears the mark, so the second question after
             // resuming gets false.
             EXPECT_FALSE(screen_needs_redraw());
             resume_screen();
             EXPECT_TRUE(screen_needs_redraw());
             EXPECT_FALSE(screen_needs_redraw());
         },
         "\x1b[?25l\x1b[?12l\x1b[?25h\x1b[?25l"},
        {"resumed with the cursor shown", "xterm-256color",
         [] {
             // With the cursor shown there is nothing to give back or take again, but the screen
             // still counts as lost.
             suspend_screen();
             resume_screen();
             EXPECT_TRUE(screen_needs_redraw());
         },
         ""},
        {"a new screen is not lost", "xterm-256color",
         [] {
             // Clearing takes back the mark that resuming left, since what was lost is no longer
             // wanted.
             resume_screen();
             clear_screen();
             EXPECT_FALSE(screen_needs_redraw());
         },
         "\x1b[H\x1b[2J"},
        {"a window change of unknown size keeps the screen", "xterm-256color",
         [] {
             // A pipe has no window size to ask for. The screen control stays on, but a redraw is
             // still due.
             follow_window_size();
             EXPECT_TRUE(console_positioned());
             EXPECT_TRUE(screen_needs_redraw());
         },
         ""},
    };
    check_cases(cases, std::size(cases));
}

TEST(console_names, control_characters_are_shown_on_a_terminal_only)
{
    const struct {
        const char* name;
        // A std::string with its length given where needed, because the NUL row would end at its
        // second byte as a C string.
        std::string file_name;
        // A control below 0x20, or DEL, becomes a caret and the byte with bit 0x40 flipped: 0x1B
        // gives ^[, 0x7F gives ^?, 0x00 gives ^@. Other unwanted bytes are shown one by one in
        // hexadecimal. That covers U+009F but not U+00A0 next to it, and forms that UTF-8 forbids,
        // such as C0 AF for the slash, ED A0 80 for U+D800 and F4 90 80 80 for U+110000.
        std::string on_terminal;
    } cases[] = {
        {"plain", "in.txt", "in.txt"},
        {"escape and bell", "\x1b]0;pwned\a\x1b[2J", "^[]0;pwned^G^[[2J"},
        {"newline, tab, carriage return", "a\nb\tc\r", "a^Jb^Ic^M"},
        {"first and last C0, DEL", std::string("\x01x\x1f\x7f", 4), "^Ax^_^?"},
        {"NUL", std::string("a\0b", 3), "a^@b"},
        {"C1 control in UTF-8",
         "a\xc2\x9b"
         "31m",
         "a\\xC2\\x9B31m"},
        {"last C1 and first letter after", "\xc2\x9f\xc2\xa0", "\\xC2\\x9F\xc2\xa0"},
        {"valid UTF-8 stays", "caf\xc3\xa9 \xe2\x96\x88 \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x96\x88 \xf0\x9f\x98\x80"},
        {"bytes that are not UTF-8", "caf\xe9 \xff\xfe", "caf\\xE9 \\xFF\\xFE"},
        {"cut short", "ab\xe2\x96", "ab\\xE2\\x96"},
        {"overlong", "\xc0\xaf\xe0\x80\xaf", "\\xC0\\xAF\\xE0\\x80\\xAF"},
        {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        // The marks that set the direction of text would reorder what the terminal shows.
        {"right-to-left override", "invoice\xe2\x80\xaetxt.exe", "invoice\\xE2\\x80\\xAEtxt.exe"},
        {"U+200E, U+200F, U+061C", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
         "\\xE2\\x80\\x8E\\xE2\\x80\\x8F\\xD8\\x9C"},
        {"U+202A to U+202E", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
         "\\xE2\\x80\\xAA\\xE2\\x80\\xAB\\xE2\\x80\\xAC\\xE2\\x80\\xAD\\xE2\\x80\\xAE"},
        {"U+2066 to U+2069", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\xE2\\x81\\xA6\\xE2\\x81\\xA7\\xE2\\x81\\xA8\\xE2\\x81\\xA9"},
        {"their neighbours stay (U+200D, U+202F, U+2065, U+206A, U+061B, U+061D)",
         "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b\xd8\x9d",
         "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b\xd8\x9d"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        captured_console capture;
        start_capture(capture, "xterm-256color");
        EXPECT_EQ(visible_name(test.file_name), test.on_terminal);
        finish_capture(capture);
        // The same record is used again with a new pipe. Where the output is no terminal the name
        // must come back byte for byte, controls included.
        start_capture(capture, nullptr);
        EXPECT_EQ(visible_name(test.file_name), test.file_name);
        finish_capture(capture);
    }
    // Even where the entry is no use for screen control, the output is still a terminal.
    captured_console capture;
    start_capture(capture, "dumb");
    EXPECT_EQ(visible_name("\x1b[2J"), "^[[2J");
    finish_capture(capture);
}

TEST(console_glyphs, code_page_glyphs_in_utf8)
{
    // The code is an unsigned char so that values from 0x80 up stay positive. The last two rows
    // show that ASCII passes unchanged.
    const struct {
        unsigned char code;
        const char* utf8;
    } glyphs[] = {
        {0xB9, "\u2563"}, {0xBA, "\u2551"}, {0xBB, "\u2557"}, {0xBC, "\u255D"}, {0xC8, "\u255A"},
        {0xC9, "\u2554"}, {0xCC, "\u2560"}, {0xCD, "\u2550"}, {0xCF, "\u2567"}, {0xD1, "\u2564"},
        {0xDB, "\u2588"}, {'A', "A"},       {' ', " "},
    };
    for (const auto& glyph : glyphs) {
        SCOPED_TRACE(static_cast<int>(glyph.code));
        // Fresh for each glyph, as append_glyph adds to what the string holds.
        std::string text;
        append_glyph(text, glyph.code);
        EXPECT_EQ(text, glyph.utf8);
    }
}

TEST(console_output, failed_standard_output_is_remembered)
{
    // Opening this device succeeds but each write to it fails for lack of space, which gives a
    // failing output without filling a disk.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    console_open(full, nullptr);
    print_text("lost");
    // The loss is reported here, by the flush, and not at the print_text call.
    EXPECT_FALSE(console_flush());
    close(full);
}

TEST(console_clock, clock_counts_up_from_process_start)
{
    std::int64_t first = clock_ms();
    ASSERT_GE(first, 0);
    // Sleeps 20 ms and asks for 15, which leaves room for rounding to whole milliseconds. There is
    // no upper bound, as a busy machine may sleep much longer.
    usleep(20000);
    EXPECT_GE(clock_ms(), first + 15);
}

} // namespace
