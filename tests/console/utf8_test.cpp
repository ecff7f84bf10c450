// The UTF-8 decoder: each form's bounds at, below and above them, and every way a sequence
// is not UTF-8.
#include "console/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

struct decode_case {
    const char* name;
    std::string_view bytes;
    char32_t code_point; // when length is not 0
    std::size_t length;  // 0: not a character
};

TEST(utf8, the_first_character_or_none)
{
    using namespace std::string_view_literals;
    const decode_case cases[] = {
        {"empty", ""sv, 0, 0},
        {"NUL", "\0"sv, 0, 1},
        {"ASCII, the rest left", "Ab"sv, 'A', 1},
        {"DEL", "\x7F"sv, 0x7F, 1},
        {"lone continuation byte", "\x80"sv, 0, 0},
        {"last continuation byte", "\xBF"sv, 0, 0},
        // Two bytes: U+0080 to U+07FF.
        {"overlong NUL", "\xC0\x80"sv, 0, 0},
        {"overlong U+007F", "\xC1\xBF"sv, 0, 0},
        {"U+0080", "\xC2\x80"sv, 0x80, 2},
        {"U+00E9, the rest left", "\xC3\xA9z"sv, 0xE9, 2},
        {"U+07FF", "\xDF\xBF"sv, 0x7FF, 2},
        {"two bytes cut", "\xC3"sv, 0, 0},
        {"two bytes, no continuation", "\xC3("sv, 0, 0},
        // Three bytes: U+0800 to U+FFFF, less the surrogates.
        {"overlong U+07FF", "\xE0\x9F\xBF"sv, 0, 0},
        {"U+0800", "\xE0\xA0\x80"sv, 0x800, 3},
        {"U+D7FF", "\xED\x9F\xBF"sv, 0xD7FF, 3},
        {"surrogate U+D800", "\xED\xA0\x80"sv, 0, 0},
        {"surrogate U+DFFF", "\xED\xBF\xBF"sv, 0, 0},
        {"U+E000", "\xEE\x80\x80"sv, 0xE000, 3},
        {"U+FFFF", "\xEF\xBF\xBF"sv, 0xFFFF, 3},
        {"three bytes cut after two", "\xE2\x82"sv, 0, 0},
        {"three bytes, second no continuation", "\xE2(\xA1"sv, 0, 0},
        {"three bytes, third no continuation", "\xE2\x82("sv, 0, 0},
        // Four bytes: U+10000 to U+10FFFF.
        {"overlong U+FFFF", "\xF0\x8F\xBF\xBF"sv, 0, 0},
        {"U+10000", "\xF0\x90\x80\x80"sv, 0x10000, 4},
        {"U+1F600", "\xF0\x9F\x98\x80"sv, 0x1F600, 4},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF"sv, 0x10FFFF, 4},
        {"U+110000", "\xF4\x90\x80\x80"sv, 0, 0},
        {"lead F5", "\xF5\x80\x80\x80"sv, 0, 0},
        {"four bytes cut after three", "\xF0\x9F\x98"sv, 0, 0},
        {"four bytes, last no continuation", "\xF0\x9F\x98("sv, 0, 0},
        // Leads of five and six bytes, and bytes that lead nothing.
        {"lead F8", "\xF8\x88\x80\x80\x80"sv, 0, 0},
        {"lead F8 with a value in range", "\xF8\x90\x80\x80"sv, 0, 0},
        {"lead FC", "\xFC\x84\x80\x80\x80\x80"sv, 0, 0},
        {"byte FE", "\xFE"sv, 0, 0},
        {"byte FF", "\xFF"sv, 0, 0},
    };
    for (const decode_case& test : cases) {
        SCOPED_TRACE(test.name);
        utf8_character character = decode_utf8(test.bytes);
        EXPECT_EQ(character.length, test.length);
        if (test.length != 0) {
            EXPECT_EQ(character.code_point, test.code_point);
        }
    }
}

} // namespace
