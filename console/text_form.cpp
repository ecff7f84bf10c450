// Texts made from a whole sentence with "{}" where each value goes.
#include "console/text_form.h"

// Copies the form left to right, putting the next value at each "{}"; surplus values are dropped
// and surplus holes stay as written.
std::string fill_form(std::string_view form, std::initializer_list<std::string_view> values)
{
    std::string text;
    text.reserve(form.size() + 32);
    const std::string_view* value = values.begin();
    for (std::size_t at = 0; at < form.size();) {
        std::size_t hole = form.find("{}", at);
        // With "{} of {}" and the single value "3", the second pass appends " of {}" unchanged.
        if (hole == std::string_view::npos || value == values.end()) {
            text += form.substr(at);
            break;
        }
        text += form.substr(at, hole - at);
        text += *value++;
        // The search goes on in form, not in text, so a "{}" inside a value is not filled.
        at = hole + 2;
    }
    return text;
}
