// The texts of the progress display in the caller's wording, shared by the screen, the
// progress line and the row texts.
#pragma once

#include <string>
#include <string_view>

// The texts the progress screen shows, in the caller's wording.
struct progress_wording {
    std::string heading;                    // empty line, banner and revision date lines
    std::string_view please_wait_line;      // the line above the scale
    std::string_view scale_line;            // "0%" and "100%" above the frame
    std::string_view elapsed_form;          // the elapsed row: "{}" for minutes, then seconds
    std::string_view estimate_form;         // the estimate row, in the same form
    std::string_view percent_form;          // the progress line's percentage: "{}" for it
    std::string_view line_gap;              // between the progress line's parts
    std::string_view clock_failure_message; // printed when the clock cannot be read
};
