// Forms: a whole sentence with "{}" where each value goes.
#include "console/text_form.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(text_form, each_hole_takes_the_next_value_in_order)
{
    const struct {
        const char* form;
        std::initializer_list<std::string_view> values;
        const char* filled;
    } cases[] = {
        {" Failed to open input file {}.\n", {"in.txt"}, " Failed to open input file in.txt.\n"},
        {"{} and {}", {"first", "second"}, "first and second"},
        {"{}{}", {"a", "b"}, "ab"},
        {"no hole", {"dropped"}, "no hole"},
        {"{} left {}", {"one"}, "one left {}"},       // a hole without a value stays
        {"{} then", {"one", "two"}, "one then"},       // a value without a hole is dropped
        {"{}", {""}, ""},                              // an empty value fills its hole
        {"{}", {"{}"}, "{}"},                          // a value is never a form itself
        {"{}:{}", {"{}", "x"}, "{}:x"},
        {"{", {"x"}, "{"},                             // half a hole is text
        {"{{}}", {"x"}, "{x}"},
        {"", {"x"}, ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.form);
        EXPECT_EQ(fill_form(test.form, test.values), test.filled);
    }
}

} // namespace
