// File names made safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

// The form of a file name for text that goes to a terminal (on_terminal): its control
// characters (^X), the bytes that are not UTF-8 and the UTF-8 characters a terminal obeys
// or that reorder the text it shows (\xHH for each byte) are shown visibly, so that a name
// cannot drive the terminal or disguise itself. Elsewhere the name as it stands.
std::string name_shown(std::string_view name, bool on_terminal);

// The form of a text that must stay on one line wherever it goes, such as an argument: as
// name_shown shows a name on a terminal.
std::string visible_on_one_line(std::string_view text);
