// The screen's glyphs: the code page 437 characters the program shows, in UTF-8, and the
// cells a text takes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Appends the UTF-8 form of one code page 437 character to text.
void append_glyph(std::string& text, unsigned char cp437_code);

// The cells text takes on the screen: one for each character, whatever its UTF-8 length.
std::size_t text_columns(std::string_view text);
