// Texts made from a whole sentence with "{}" where each value goes.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Fills each "{}" in form with the next of values, in order. A "{}" left without a value
// stays as it is, and a value left without a "{}" is dropped.
std::string fill_form(std::string_view form, std::initializer_list<std::string_view> values);
