// Names compared as a case-folding file system compares them, and spelled as their
// directories list them.
#include "run/file_names.h"

#include <cstdlib>
#include <cwctype>
#include <memory>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <locale.h>

#include "console/file_io.h"
#include "console/utf8.h"

namespace {

// A byte that is not part of a valid UTF-8 sequence stands for itself, above every code
// point, so that it matches only the same byte.
constexpr char32_t raw_byte_base = 0x110000;

// The locale whose wide-character tables fold case beyond ASCII; made once, when a name
// first needs it. Without it, only ASCII is folded.
struct folding_record {
    locale_t utf8 = nullptr; // the C.UTF-8 locale, or null when it cannot be had
    bool tried = false;      // the locale was asked for
};

folding_record folding;

locale_t utf8_locale()
{
    if (!folding.tried) {
        folding.tried = true;
        folding.utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    }
    return folding.utf8;
}

// Decodes the character at text[at] and moves at past it. A byte that starts no valid
// character (cut, overlong, a surrogate) gives itself alone, as a raw byte.
char32_t next_character(std::string_view text, std::size_t& at)
{
    utf8_character character = decode_utf8(text.substr(at));
    if (character.length == 0)
        return raw_byte_base + static_cast<unsigned char>(text[at++]);
    at += character.length;
    return character.code_point;
}

// One character with its case folded: ASCII by hand, the rest by the locale's tables, up
// and then down, so that forms such as the long s and the final sigma meet their letters.
char32_t folded_character(char32_t character)
{
    if (character < 0x80)
        return character >= 'A' && character <= 'Z' ? character + 0x20 : character;
    locale_t utf8 = utf8_locale();
    if (character >= raw_byte_base || utf8 == nullptr)
        return character;
    wint_t upper = towupper_l(static_cast<wint_t>(character), utf8);
    return static_cast<char32_t>(towlower_l(upper, utf8));
}

std::u32string folded_text(std::string_view text)
{
    std::u32string folded;
    folded.reserve(text.size());
    for (std::size_t at = 0; at < text.size();)
        folded += folded_character(next_character(text, at));
    return folded;
}

bool is_ascii(std::string_view text)
{
    for (char byte : text)
        if (static_cast<unsigned char>(byte) >= 0x80)
            return false;
    return true;
}

// What one reading of a directory's listing finds for a name.
struct listed_entry {
    std::string_view name; // as the caller spells it
    std::u32string folded; // the same, case folded
    bool ascii = false;    // the name is ASCII alone
    std::string spelling;  // as the listing spells it; empty when not listed
    bool exact = false;    // listed exactly as the caller spells it
};

listed_entry entry_for(std::string_view name)
{
    listed_entry entry;
    entry.name = name;
    entry.folded = folded_text(name);
    entry.ascii = is_ascii(name);
    return entry;
}

// Whether a listed name differs from the wanted one in case alone. Two ASCII names are
// compared byte by byte, so that a large directory costs no folding of every name in it.
bool same_but_for_case(std::string_view listed, const listed_entry& wanted)
{
    if (wanted.ascii && is_ascii(listed)) {
        if (listed.size() != wanted.name.size())
            return false;
        for (std::size_t index = 0; index < listed.size(); ++index)
            if (folded_character(static_cast<unsigned char>(listed[index])) !=
                folded_character(static_cast<unsigned char>(wanted.name[index])))
                return false;
        return true;
    }
    return folded_text(listed) == wanted.folded;
}

// Reads the listing of the directory behind the handle once, through a handle of its own,
// and fills in each entry's spelling: its exact name where listed, or else the first
// listed name that differs in case alone. Returns false when the listing cannot be read.
bool read_listing(int directory, std::vector<listed_entry>& entries)
{
    owned_listing listing = open_listing(directory);
    if (listing.stream == nullptr)
        return false;
    while (dirent* entry = readdir(listing.stream)) {
        std::string_view listed = entry->d_name;
        for (listed_entry& wanted : entries) {
            if (wanted.exact)
                continue;
            if (listed == wanted.name) {
                wanted.spelling = listed;
                wanted.exact = true;
            } else if (wanted.spelling.empty() && same_but_for_case(listed, wanted)) {
                wanted.spelling = listed;
            }
        }
    }
    return true;
}

} // namespace

bool find_listed_entry(int directory, const std::string& name, std::string& listed_name)
{
    std::vector<listed_entry> entries = {entry_for(name)};
    if (!read_listing(directory, entries) || entries[0].spelling.empty())
        return false;
    listed_name = entries[0].spelling;
    return true;
}

bool find_listed_pair(int directory, const std::string& first, const std::string& second,
                      std::string& first_listed, std::string& second_listed)
{
    std::vector<listed_entry> entries = {entry_for(first), entry_for(second)};
    if (!read_listing(directory, entries))
        return false;
    first_listed = entries[0].spelling;
    second_listed = entries[1].spelling;
    return true;
}

bool same_when_folded(std::string_view first, std::string_view second)
{
    return first == second || folded_text(first) == folded_text(second);
}

std::string resolved_path(const std::string& name)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(name.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

split_name split_path(const std::string& name)
{
    std::size_t slash = name.rfind('/');
    if (slash == std::string::npos)
        return {".", name};
    return {slash == 0 ? "/" : name.substr(0, slash), name.substr(slash + 1)};
}
