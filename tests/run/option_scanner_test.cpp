// Option scanner: argument lists against the scanner's outcome table.
#include "run/option_scanner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console/screen.h"

namespace {

// One scan: the arguments after the program name, the results of that many calls written
// as "K", "I=a.txt" (letter with its argument), "?" (error) or "end", the index after, and
// the first argument left unread at the last end (the argument count when none is).
struct scan_case {
    const char* name;
    // The program name is left out here and put in front by scan, so the first entry has index 1
    // in the two fields below.
    std::vector<const char*> arguments;
    // The number of entries is also the number of calls made, so a second "end" checks a call made
    // after the scan has ended.
    std::vector<std::string> results;
    // Five arguments after the program name, all consumed, give 6.
    int final_index;
    // This differs from the index when the ending argument was itself stepped over: for "--", "-K"
    // the index is 2 but this is 1.
    int unread_from;
};

const scan_case scan_cases[] = {
    {"separate arguments",
     {"-K", "-I", "a.txt", "-O", "b.txt"},
     {"K", "I=a.txt", "O=b.txt", "end"},
     6,
     6},
    {"attached argument", {"-Ia.txt"}, {"I=a.txt", "end"}, 2, 2},
    {"flag then attached argument", {"-KIa.txt"}, {"K", "I=a.txt", "end"}, 2, 2},
    {"letters after a name letter are its argument", {"-IKT"}, {"I=KT", "end"}, 2, 2},
    {"error on the last letter ends the scan", {"-KX", "-I", "a.txt"}, {"K", "?", "end"}, 2, 2},
    {"error inside a group goes on", {"-XK"}, {"?", "K", "end"}, 2, 2},
    {"colon is never a letter", {"-:"}, {"?", "end"}, 2, 2},
    {"name letter without argument", {"-I"}, {"?", "end"}, 2, 2},
    {"next argument taken whatever it holds", {"-I", "-O"}, {"I=-O", "end"}, 3, 3},
    {"a word taken as a name does not end the options",
     {"-I", "--x", "foo"},
     {"I=--x", "end"},
     3,
     3},
    {"first non-option ends the options", {"a.txt", "-K"}, {"end"}, 1, 1},
    {"slash is not the switch", {"/K", "-I", "a.txt"}, {"end"}, 1, 1},
    {"double dash is skipped and ends", {"--", "-K"}, {"end"}, 2, 1},
    {"end is not final after double dash", {"--", "-K"}, {"end", "K", "end"}, 3, 3},
    {"bare dash ends", {"-", "-K"}, {"end"}, 2, 1},
    {"bare dash after options", {"-S", "-", "-K"}, {"S", "end"}, 3, 2},
    {"double dash with more after it", {"--K"}, {"end"}, 2, 1},
    {"empty argument ends", {"", "-K"}, {"end"}, 1, 1},
    {"empty argument after a name letter", {"-I", ""}, {"I=", "end"}, 3, 3},
    {"every flag in one group", {"-kKtTsS"}, {"k", "K", "t", "T", "s", "S", "end"}, 2, 2},
    {"small letters take names", {"-i", "x", "-oy"}, {"i=x", "o=y", "end"}, 4, 4},
    {"no arguments", {}, {"end"}, 1, 1},
    {"end at the end stays", {"-K"}, {"K", "end", "end"}, 2, 2},
};

// Reads the argument from the shared scanner record, so it must run after each call and before the
// next one replaces that state.
std::string describe(int result)
{
    if (result == option_end)
        return "end";
    if (result == option_error)
        return "?";
    std::string text(1, static_cast<char>(result));
    // Tests for null and not for an empty string: "-I" followed by "" must give "I=", while a flag
    // such as K must leave the pointer null to give plain "K".
    if (option_scanner.option_argument != nullptr)
        text += std::string("=") + option_scanner.option_argument;
    return text;
}

// Runs the calls with standard error caught in a pipe; returns what was written there.
std::string scan(const scan_case& test, std::vector<std::string>& results)
{
    int error_pipe[2];
    // The write end stays open in this process while the pipe is drained, so a blocking read would
    // wait forever once the pipe is empty. Without blocking, that read returns -1 and ends the
    // loop.
    EXPECT_EQ(pipe2(error_pipe, O_NONBLOCK), 0);
    int saved_error = dup(2);
    dup2(error_pipe[1], 2);
    console_open(error_pipe[1], nullptr); // nothing goes to standard output here

    std::vector<const char*> arguments = {"kelvarin"};
    arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
    // The scanner keeps its position in a global record, so each case must start from a fresh one
    // or it would resume where the last case stopped.
    option_scanner = option_scanner_record{};
    for (std::size_t call = 0; call < test.results.size(); ++call)
        results.push_back(describe(get_command_line_option(static_cast<int>(arguments.size()),
                                                           arguments.data(), "kKtTI:i:O:o:Ss")));

    // Standard error is put back before the results are compared, so later output does not land in
    // the pipe.
    dup2(saved_error, 2);
    close(saved_error);
    std::string caught;
    char buffer[4096];
    ssize_t count;
    while ((count = read(error_pipe[0], buffer, sizeof buffer)) > 0)
        caught.append(buffer, static_cast<std::size_t>(count));
    close(error_pipe[0]);
    close(error_pipe[1]);
    return caught;
}

TEST(option_scanner, follows_the_outcome_table)
{
    for (const scan_case& test : scan_cases) {
        SCOPED_TRACE(test.name);
        std::vector<std::string> results;
        std::string errors = scan(test, results);
        EXPECT_EQ(results, test.results);
        EXPECT_EQ(option_scanner.option_index, test.final_index);
        EXPECT_EQ(option_scanner.unread_from, test.unread_from);
        // One message is expected for each "?", so the comparison also fails if a flag, a name or
        // an end writes anything.
        std::string expected_errors;
        for (const std::string& result : test.results)
            if (result == "?")
                expected_errors += "get command line option: Invalid argument\n";
        EXPECT_EQ(errors, expected_errors);
    }
}

TEST(option_scanner, error_leaves_no_argument_and_sets_errno)
{
    const char* arguments[] = {"kelvarin", "-I"};
    option_scanner = option_scanner_record{};
    // A leftover value makes the null check below meaningful: the failing call itself has to clear
    // the pointer.
    option_scanner.option_argument = "stale";
    errno = 0;
    int saved_error = dup(2);
    // Descriptor 2 points at /dev/null during the call, which keeps anything written there out of
    // the test output.
    int null_descriptor = open("/dev/null", O_WRONLY);
    dup2(null_descriptor, 2);
    // With a count of 2, "-I" is the last argument and nothing follows its letter, so there is no
    // name to take.
    int result = get_command_line_option(2, arguments, "kKtTI:i:O:o:Ss");
    dup2(saved_error, 2);
    close(saved_error);
    close(null_descriptor);
    EXPECT_EQ(result, option_error);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(option_scanner.option_argument, nullptr);
    // Missing argument: the index reaches the count, the letter pointer stays at the end.
    EXPECT_EQ(option_scanner.option_index, 2);
    // Stops the test here on null, since the next line reads through the pointer.
    ASSERT_NE(option_scanner.next_letter, nullptr);
    EXPECT_EQ(*option_scanner.next_letter, '\0');
}

} // namespace
