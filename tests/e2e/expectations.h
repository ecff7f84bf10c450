// Checks that several end-to-end tests share, for a run under the terminal.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "e2e/program_runner.h"

// Expects the screen to show the break routine's message and the trailer after it.
inline void expect_break_routine_shown(const terminal_session& session)
{
    std::string screen = screen_text(session);
    EXPECT_NE(screen.find("Control-Break pressed.  Program aborting ..."), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("Phone Number 555-0142"), std::string::npos);
}
