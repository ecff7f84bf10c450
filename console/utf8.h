// UTF-8 decoded one character at a time: the one decoder, for the names shown and the names
// compared.
#pragma once

#include <cstddef>
#include <string_view>

// One character decoded from the start of a text.
struct utf8_character {
    char32_t code_point = 0; // the character, when length is not 0
    std::size_t length = 0;  // its bytes, or 0 when the text does not start with a character
};

// Decodes the character at the start of text. A sequence that is cut short, overlong, a
// UTF-16 surrogate or past U+10FFFF, a byte that leads none, and an empty text give
// length 0.
utf8_character decode_utf8(std::string_view text);
