// The screen's glyphs: the code page 437 characters the program shows, in UTF-8, and the
// cells a text takes.
#include "console/glyphs.h"

void append_glyph(std::string& text, unsigned char cp437_code)
{
    switch (cp437_code) {
    case 0xB9: text += "\u2563"; break; // ╣
    case 0xBA: text += "\u2551"; break; // ║
    case 0xBB: text += "\u2557"; break; // ╗
    case 0xBC: text += "\u255D"; break; // ╝
    case 0xC8: text += "\u255A"; break; // ╚
    case 0xC9: text += "\u2554"; break; // ╔
    case 0xCC: text += "\u2560"; break; // ╠
    case 0xCD: text += "\u2550"; break; // ═
    case 0xCF: text += "\u2567"; break; // ╧
    case 0xD1: text += "\u2564"; break; // ╤
    case 0xDB: text += "\u2588"; break; // █
    default:
        // The program shows no other character above 0x7F.
        text += cp437_code < 0x80 ? static_cast<char>(cp437_code) : '?';
        break;
    }
}

std::size_t text_columns(std::string_view text)
{
    // UTF-8 continuation bytes add no cell.
    std::size_t columns = 0;
    for (char byte : text)
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80)
            ++columns;
    return columns;
}
