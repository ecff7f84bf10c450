// File names made safe to show: the controls a terminal would obey shown as text.
#include "console/names.h"

#include "console/utf8.h"

namespace {

void append_hex_byte(std::string& text, unsigned char byte)
{
    constexpr char digits[] = "0123456789ABCDEF";
    text += '\\';
    text += 'x';
    text += digits[byte >> 4];
    text += digits[byte & 15];
}

// The UTF-8 characters that a terminal obeys or that reorder what it shows: the C1
// controls (U+0080 to U+009F), and the marks that set the direction of text (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which make "invoice", U+202E,
// "txt.exe" show as "invoiceexe.txt".
bool is_control_character(std::string_view character)
{
    auto byte = [&character](std::size_t index) {
        return static_cast<unsigned char>(character[index]);
    };
    if (character.size() == 2)
        return (byte(0) == 0xC2 && byte(1) < 0xA0) || (byte(0) == 0xD8 && byte(1) == 0x9C);
    if (character.size() != 3 || byte(0) != 0xE2)
        return false;
    return (byte(1) == 0x80 &&
            (byte(2) == 0x8E || byte(2) == 0x8F || (byte(2) >= 0xAA && byte(2) <= 0xAE))) ||
           (byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9);
}

} // namespace

std::string name_shown(std::string_view name, bool on_terminal)
{
    if (!on_terminal)
        return std::string(name);
    std::string shown;
    while (!name.empty()) {
        unsigned char byte = static_cast<unsigned char>(name[0]);
        std::size_t length = 1;
        if (byte < 0x20 || byte == 0x7F) {
            shown += '^';
            shown += static_cast<char>(byte ^ 0x40); // ^@ to ^_, and ^? for DEL
        } else if (byte < 0x80) {
            shown += static_cast<char>(byte);
        } else if ((length = decode_utf8(name).length) == 0) {
            length = 1;
            append_hex_byte(shown, byte);
        } else if (is_control_character(name.substr(0, length))) {
            for (char part : name.substr(0, length))
                append_hex_byte(shown, static_cast<unsigned char>(part));
        } else {
            shown.append(name.substr(0, length));
        }
        name.remove_prefix(length);
    }
    return shown;
}

std::string visible_on_one_line(std::string_view text)
{
    return name_shown(text, true);
}
