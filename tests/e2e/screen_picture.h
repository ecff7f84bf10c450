// The progress screen as the tests expect to see it, row by row.
#pragma once

#include <string>
#include <vector>

// Kept in a namespace of their own: the short names would clash in the test files.
namespace picture {

inline std::string repeat(const std::string& text, int count)
{
    std::string result;
    for (int index = 0; index < count; ++index)
        result += text;
    return result;
}

inline const std::string line = "\u2550";
inline const std::string indent(13, ' ');
// Ticks stand in columns 20, 25, ..., 60 of the 50 inner columns 15-64.
inline const std::string top_row = indent + "\u2554" + repeat(line, 5) + "\u2564" +
                                   repeat(repeat(line, 4) + "\u2564", 8) + repeat(line, 4) +
                                   "\u2557";
inline const std::string scale_border_row = indent + "\u2560" + repeat(line, 5) + "\u2567" +
                                            repeat(repeat(line, 4) + "\u2567", 8) +
                                            repeat(line, 4) + "\u2563";
inline const std::string separator_row = indent + "\u2560" + repeat(line, 50) + "\u2563";
inline const std::string bottom_row = indent + "\u255A" + repeat(line, 50) + "\u255D";
inline const std::string empty_frame_row = indent + "\u2551" + std::string(50, ' ') + "\u2551";

inline std::string framed(const std::string& inside)
{
    // The frame row with inside written from column 15; the right border stays at 65.
    std::string padded = inside;
    int width = 0;
    for (char byte : inside)
        width += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    padded += std::string(static_cast<std::size_t>(50 - width), ' ');
    return indent + "\u2551" + padded + "\u2551";
}

// The screen rows 1-20 after the run, for a bar of the given cells.
inline std::vector<std::string> expected_screen(int cells, const std::string& elapsed,
                                                const std::string& estimate)
{
    return {
        "",
        "Kelvarin 5.5",
        "DATE LAST REVISED: Aug  4 1994",
        "",
        "",
        "PLEASE WAIT........",
        "             0%                                              100%",
        top_row,
        framed(repeat("\u2588", cells)),
        scale_border_row,
        framed(elapsed),
        separator_row,
        framed(estimate),
        separator_row,
        empty_frame_row,
        empty_frame_row,
        empty_frame_row,
        bottom_row,
        "",
        "",
    };
}

} // namespace picture
