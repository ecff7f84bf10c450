// Names compared as a case-folding file system compares them, and found in a listing.
#include "run/file_names.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

TEST(file_names, every_ascii_capital_folds_to_its_small_letter_and_nothing_else_does)
{
    for (char capital = 'A'; capital <= 'Z'; ++capital) {
        SCOPED_TRACE(capital);
        std::string upper = std::string("F") + capital + ".TXT";
        std::string lower = std::string("f") + static_cast<char>(capital + 0x20) + ".txt";
        EXPECT_TRUE(same_when_folded(upper, lower));
        EXPECT_TRUE(same_when_folded(lower, upper));
    }
    // The neighbours of A-Z and a-z stay apart: @ and `, [ and {.
    EXPECT_FALSE(same_when_folded("@", "`"));
    EXPECT_FALSE(same_when_folded("[", "{"));
    EXPECT_FALSE(same_when_folded("a.txt", "b.txt"));
}

TEST(file_names, unicode_folds_as_simple_case_folding_does)
{
    const struct {
        const char* first;
        const char* second;
        bool same;
    } cases[] = {
        {"\u00C9T\u00C9.TXT", "\u00E9t\u00E9.txt", true}, // É and é
        {"\u017F", "s", true},                            // the long s
        {"\u017F", "S", true},
        {"\u212A", "k", true}, // the Kelvin sign
        {"\u212A", "K", true},
        {"\u03C2", "\u03C3", true}, // the final sigma and sigma
        {"\u03C2", "\u03A3", true},
        {"\u00E9", "e", false},     // an accent is not case
        {"\xC9", "\xE9", false},    // bytes that are not UTF-8 match only themselves
        {"\xFF.txt", "\xFF.TXT", true},
        {"\xC3", "\xC3\xA9", false}, // a cut sequence
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.first) + " / " + test.second);
        EXPECT_EQ(same_when_folded(test.first, test.second), test.same);
        EXPECT_EQ(same_when_folded(test.second, test.first), test.same);
    }
}

TEST(file_names, a_listing_finds_a_name_spelled_in_other_case)
{
    std::string directory = std::filesystem::temp_directory_path() / "kelvarin-names-XXXXXX";
    ASSERT_NE(mkdtemp(directory.data()), nullptr);
    for (const char* name : {"abcdefghijklmnopqrstuvwxyz.txt", "\u03C3\u017F.txt", "f"})
        close(open((directory + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600));
    int handle = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(handle, 0);
    const struct {
        const char* wanted;
        const char* listed; // empty: not found
    } cases[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ.TXT", "abcdefghijklmnopqrstuvwxyz.txt"},
        {"abcdefghijklmnopqrstuvwxyz.txt", "abcdefghijklmnopqrstuvwxyz.txt"},
        {"\u03A3S.TXT", "\u03C3\u017F.txt"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXY.TXT", ""},
        // A name that is the start of another is not its spelling, either way round.
        {"F", "f"},
        {"F.TXT", ""},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.wanted);
        std::string listed;
        EXPECT_EQ(find_listed_entry(handle, test.wanted, listed), *test.listed != '\0');
        if (*test.listed != '\0') {
            EXPECT_EQ(listed, test.listed);
        }
    }
    close(handle);
    std::filesystem::remove_all(directory);
}

} // namespace
