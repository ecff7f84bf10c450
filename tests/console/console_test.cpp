// Console services: the exact bytes written for each operation in both modes.
#include "console/console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

// Points the console at a pipe and returns the bytes that the operations produced.
struct captured_console {
    int pipe_descriptors[2] = {-1, -1};
};

void start_capture(captured_console& capture, bool terminal_mode)
{
    ASSERT_EQ(pipe2(capture.pipe_descriptors, O_NONBLOCK), 0);
    console_open(capture.pipe_descriptors[1], terminal_mode);
}

std::string finish_capture(captured_console& capture)
{
    EXPECT_TRUE(console_flush());
    std::string bytes;
    char buffer[4096];
    ssize_t count;
    while ((count = read(capture.pipe_descriptors[0], buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(count));
    close(capture.pipe_descriptors[0]);
    close(capture.pipe_descriptors[1]);
    return bytes;
}

TEST(console, screen_control_in_terminal_mode)
{
    struct screen_case {
        const char* name;
        void (*operations)();
        const char* expected;
    };
    // Lambdas without captures keep each row self-contained.
    const screen_case cases[] = {
        {"clear", [] { clear_screen(); }, "\x1b[H\x1b[2J"},
        {"move", [] { move_cursor(15, 11); }, "\x1b[11;15H"},
        {"corners",
         [] {
             move_cursor(1, 1);
             move_cursor(80, 25);
         },
         "\x1b[1;1H\x1b[25;80H"},
        {"column off screen",
         [] {
             move_cursor(0, 5);
             move_cursor(81, 5);
         },
         ""},
        {"row off screen",
         [] {
             move_cursor(5, 0);
             move_cursor(5, 26);
         },
         ""},
        {"same place twice",
         [] {
             move_cursor(3, 4);
             move_cursor(3, 4);
         },
         "\x1b[4;3H"},
        {"move after clear to home",
         [] {
             clear_screen();
             move_cursor(1, 1);
         },
         "\x1b[H\x1b[2J"},
        {"text forgets the position",
         [] {
             move_cursor(3, 4);
             print_text("x");
             move_cursor(3, 4);
         },
         "\x1b[4;3Hx\x1b[4;3H"},
        {"cursor shapes",
         [] {
             set_cursor_shape(cursor_hidden);
             set_cursor_shape(cursor_normal);
         },
         "\x1b[?25l\x1b[?25h"},
        {"yellow cells, one colour change",
         [] {
             set_text_colour(14);
             console_print("A");
             console_print("B");
         },
         "\x1b[93mAB\x1b[39m"},
        {"colour ends before text",
         [] {
             set_text_colour(14);
             console_print("A");
             print_text("t");
         },
         "\x1b[93mA\x1b[39mt"},
        {"printed cells advance the known cursor",
         [] {
             move_cursor(15, 9);
             set_text_colour(14);
             console_print("\u2588");
             move_cursor(16, 9);
         },
         "\x1b[9;15H\x1b[93m\u2588\x1b[39m"},
        {"other colours",
         [] {
             set_text_colour(4);
             console_print("r");
             set_text_colour(15);
             console_print("w");
         },
         "\x1b[31mr\x1b[97mw\x1b[39m"},
    };
    for (const screen_case& test : cases) {
        SCOPED_TRACE(test.name);
        captured_console capture;
        start_capture(capture, true);
        test.operations();
        EXPECT_EQ(finish_capture(capture), test.expected);
    }
}

TEST(console, redirected_mode_writes_text_only)
{
    captured_console capture;
    start_capture(capture, false);
    set_cursor_shape(cursor_hidden);
    clear_screen();
    move_cursor(15, 11);
    set_text_colour(14);
    console_print("\u2588");
    print_text("plain text\n");
    tone_on(100);
    tone_off();
    set_cursor_shape(cursor_normal);
    EXPECT_EQ(finish_capture(capture), "plain text\n");
}

TEST(console, bell_stands_in_for_the_speaker_on_a_pseudo_terminal_pipe)
{
    captured_console capture;
    start_capture(capture, true);
    tone_on(100); // a pipe has no speaker, so the terminal bell rings
    tone_off();
    EXPECT_EQ(finish_capture(capture), "\a");
}

TEST(console, code_page_glyphs_in_utf8)
{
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
        std::string text;
        append_glyph(text, glyph.code);
        EXPECT_EQ(text, glyph.utf8);
    }
}

TEST(console, failed_standard_output_is_remembered)
{
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    console_open(full, false);
    print_text("lost");
    EXPECT_FALSE(console_flush());
    close(full);
}

TEST(console, clock_counts_up_from_process_start)
{
    std::int64_t first = clock_ms();
    ASSERT_GE(first, 0);
    usleep(20000);
    EXPECT_GE(clock_ms(), first + 15);
}

} // namespace
