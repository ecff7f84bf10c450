// UTF-8 decoded one character at a time.
#include "console/utf8.h"

// Takes the length from the lead byte, gathers six bits from each continuation byte, then checks
// the value's range. Every rejection gives length 0, so a loop that advances by length would stand
// still there.
utf8_character decode_utf8(std::string_view text)
{
    if (text.empty())
        return {};
    auto byte = [&text](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = lead >= 0xF8   ? 0
                         : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                         : lead >= 0xC0 ? 2
                                        : 0;
    if (length == 0 || text.size() < length)
        return {};
    // The mask keeps the lead's own bits: for C3 A9, 0x7F >> 2 is 0x1F, leaving 3, and the loop
    // makes 0xE9.
    char32_t code_point = lead & (0x7F >> length);
    for (std::size_t index = 1; index < length; ++index) {
        if ((byte(index) & 0xC0) != 0x80)
            return {};
        code_point = (code_point << 6) | (byte(index) & 0x3F);
    }
    // The shortest form alone is UTF-8; surrogates and values past U+10FFFF are not
    // characters.
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, below the 0x80 that two bytes must reach.
    if (code_point < smallest[length] || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF))
        return {};
    return {code_point, length};
}
