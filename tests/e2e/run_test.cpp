// The built program with redirected output: options, checks, the pass and its failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <string>

#include "e2e/program_runner.h"
#include "run/messages.h"

namespace {

// Runs the built program in a fresh directory and compares its standard output, standard error,
// exit status and files with exact expected text. Plain cases go through run_in, while those that
// must change a file during the run or redirect a stream to a device use run_redirected or a shell
// command instead. A run that ends in an ordinary refusal is expected to print the banner, one
// message, the contact lines and the trailer, in that order. Many cases pass K although they
// expect failure, so that the input's survival is tested too.
const std::string& banner = expected_banner;
// Expected after the message in runs refused or failed with status 1, and absent from successful
// ones.
const std::string& contact = expected_contact_lines;
// Closes standard output in successful and refused runs alike; the run whose clock fails is the
// exception and must end without it.
const std::string& trailer = expected_trailer;

// Environment entries are whole NAME=value strings, as the clock test passes them. The tests name
// files relative to the directory, so the same short names appear in the messages they compare.
redirected_result run_in(const run_directory& directory, const std::vector<std::string>& args,
                         std::vector<std::string> environment = {})
{
    return run_redirected(args, options_in(directory, std::move(environment)));
}

// Builds 785 bytes: three rounds of 256 values, four special bytes and a 13-byte ending. Each
// round holds 26 capitals and the ending six, so 3 * 26 + 6 = 84, the count the test below looks
// for. Changing this text means changing that number.
std::string all_byte_values()
{
    std::string bytes;
    // Appending one character at a time keeps the zero byte as data; appending it through a C
    // string would end the text there.
    for (int round = 0; round < 3; ++round)
        for (int value = 0; value < 256; ++value)
            bytes += static_cast<char>(value);
    // The carriage return, 0x1a and 0xff stand before more text, so a conversion that stopped at
    // one of them would lose the words after it and fail the size check.
    return bytes + "\r\n\x1a\xff" + "Hello, WORLD\x82";
}

// Compares the whole of standard output, so one extra or missing byte fails. The six counted
// changes are H, W, O, R, L and D; the byte 0x82 is outside A to Z and must come through
// unchanged.
TEST(conversion_run, fast_mode_prints_exactly_the_banner_and_summary)
{
    run_directory directory;
    write_file(directory / "in.txt", "Hello, WORLD\x82");
    redirected_result result = run_in(directory, {"-S", "-I", "in.txt", "-O", "out.txt"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.standard_output, banner + expected_fast_summary(6) + trailer);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(read_file(directory / "out.txt"), "hello, world\x82");
}

// Checks the result twice: against the tests' own lowered_copy after each mode, then against the
// system's tr, so that an error shared by the program and the helper would still show.
TEST(conversion_run, output_equals_tr_for_every_byte_value)
{
    run_directory directory;
    std::string input = all_byte_values();
    write_file(directory / "in.bin", input);
    // Both modes write the same out.bin, so the second run also has to replace an existing output.
    // The comparison with tr after the loop sees what the -T run left.
    for (const char* mode : {"-S", "-T"}) {
        SCOPED_TRACE(mode_label(mode, false));
        redirected_result result = run_in(directory, {mode, "-I", "in.bin", "-O", "out.bin"});
        EXPECT_EQ(result.exit_status, 0);
        std::string output = read_file(directory / "out.bin");
        EXPECT_EQ(output.size(), input.size());
        EXPECT_EQ(output, lowered_copy(input));
        EXPECT_NE(result.standard_output.find("change          84\n"), std::string::npos);
    }
    // LC_ALL=C makes A-Z mean the 26 ASCII letters; in another locale the range could cover other
    // characters.
    std::string command = "cd " + directory.path + " && LC_ALL=C tr A-Z a-z < in.bin > tr.bin";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(directory / "out.bin"), read_file(directory / "tr.bin"));
}

// Each case fixes both streams in full. On standard error the order is the scanner's error, the
// pointer to the help, then the unread arguments; the pointer is expected only where the run is
// refused.
TEST(conversion_run, options_and_checks)
{
    const std::string scanner_error = "get command line option: Invalid argument\n";
    const std::string help_pointer = "kelvarin: for the options, see kelvarin --help\n";
    // The arguments follow on one line, separated by spaces, with control characters in caret
    // form: a newline becomes ^J and escape becomes ^[. An empty argument adds nothing but its
    // separator, which is why the last case ends in a space before the newline.
    const std::string unread = "kelvarin: these arguments were not read: ";
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string expected_message; // printed after the banner
        int exit_status;
        std::string expected_error;
    } cases[] = {
        {"a single non-option",
         {"in.txt"},
         std::string(missing_input_message),
         1,
         help_pointer + unread + "in.txt\n"},
        {"neither name: only the first check",
         {"-K"},
         std::string(missing_input_message),
         1,
         help_pointer},
        {"no output name", {"-I", "in.txt"}, std::string(missing_output_message), 1, help_pointer},
        {"error on a group's last letter ends the scan",
         {"-KX", "-I", "in.txt", "-O", "out.txt"},
         std::string(missing_input_message),
         1,
         scanner_error + help_pointer + unread + "-I in.txt -O out.txt\n"},
        {"name option without its argument",
         {"-O", "out.txt", "-I"},
         std::string(missing_input_message),
         1,
         scanner_error + help_pointer},
        {"the last name wins",
         {"-S", "-I", "none.txt", "-iin.txt", "-oout.txt"},
         expected_fast_summary(5),
         0,
         ""},
        // What follows the end of the options is named whatever the run's outcome.
        {"arguments after the names are not read",
         {"-S", "-I", "in.txt", "-O", "out.txt", "c.txt", "-K"},
         expected_fast_summary(5),
         0,
         unread + "c.txt -K\n"},
        {"a word with two dashes ends the options",
         {"--fast", "-I", "in.txt", "-O", "out.txt"},
         std::string(missing_input_message),
         1,
         help_pointer + unread + "--fast -I in.txt -O out.txt\n"},
        {"a bare dash ends the options",
         {"-S", "-", "-I", "in.txt"},
         std::string(missing_input_message),
         1,
         help_pointer + unread + "- -I in.txt\n"},
        {"a word taken as a name is read",
         {"-S", "-I", "in.txt", "-O", "--x", "foo"},
         expected_fast_summary(5),
         0,
         unread + "foo\n"},
        {"unread arguments stay on one line",
         {"-S", "-I", "in.txt", "-O", "out.txt", "two\nlines", "\x1b[2J", ""},
         expected_fast_summary(5),
         0,
         unread + "two^Jlines ^[[2J \n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A new directory for each case keeps an output made by one case from hiding or faking the
        // result of the next.
        run_directory directory;
        write_file(directory / "in.txt", "ABCDE");
        redirected_result result = run_in(directory, test.arguments);
        // For {"-K"} this gives the banner, the missing-input message, the contact lines and the
        // trailer; for a successful case the fast summary of 5, for ABCDE, stands in the message's
        // place and the contact lines are left out.
        std::string expected = banner + test.expected_message;
        if (test.exit_status == 1)
            expected += contact;
        EXPECT_EQ(result.standard_output, expected + trailer);
        EXPECT_EQ(result.standard_error, test.expected_error);
        EXPECT_EQ(result.exit_status, test.exit_status);
        EXPECT_EQ(read_file(directory / "in.txt"), "ABCDE"); // a K left unread is not acted on
        if (test.exit_status == 1) {
            EXPECT_FALSE(file_exists(directory / "out.txt"));
        }
    }
}

// K is given in every case, so a check that came too late could cost the input. The last four
// cases reach one file by the same name, another path, a hard link and a symbolic link, so
// comparing names alone would not pass them.
TEST(conversion_run, open_failures_and_same_file_refusals)
{
    const struct {
        const char* name;
        const char* input;
        const char* output;
        const char* message;
        const char* note; // the system's reason on standard error
    } cases[] = {
        {"missing input", "none.txt", "out.txt", " Failed to open input file none.txt.\n",
         "kelvarin: none.txt: No such file or directory\n"},
        {"directory as input", "folder", "out.txt", " Failed to open input file folder.\n",
         "kelvarin: folder: Is a directory\n"},
        {"output in a missing directory", "in.txt", "nowhere/out.txt",
         " Failed to open output file nowhere/out.txt.\n",
         "kelvarin: nowhere/out.txt: No such file or directory\n"},
        {"output is a directory", "in.txt", "folder", " Failed to open output file folder.\n",
         "kelvarin: folder: Is a directory\n"},
        {"same name", "in.txt", "in.txt",
         " Output file in.txt is the same file as input file in.txt.\n", ""},
        {"other path", "in.txt", "./folder/../in.txt",
         " Output file ./folder/../in.txt is the same file as input file in.txt.\n", ""},
        {"hard link", "in.txt", "hard.txt",
         " Output file hard.txt is the same file as input file in.txt.\n", ""},
        {"symbolic link", "in.txt", "soft.txt",
         " Output file soft.txt is the same file as input file in.txt.\n", ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", "Keep ME\n");
        // Serves as the directory that cannot be read or written as a file, and must also exist
        // for ./folder/../in.txt to resolve.
        mkdir((directory / "folder").c_str(), 0755);
        ASSERT_EQ(link((directory / "in.txt").c_str(), (directory / "hard.txt").c_str()), 0);
        // The target is relative to the link's own directory, so it leads to this case's in.txt.
        ASSERT_EQ(symlink("in.txt", (directory / "soft.txt").c_str()), 0);
        redirected_result result = run_in(directory, {"-K", "-I", test.input, "-O", test.output});
        EXPECT_EQ(result.standard_output, banner + test.message + contact + trailer);
        EXPECT_EQ(result.standard_error, test.note);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(read_file(directory / "in.txt"), "Keep ME\n");
        // With a missing or unreadable input, the output named out.txt must not have been created.
        EXPECT_FALSE(file_exists(directory / "out.txt"));
    }
}

TEST(conversion_run, one_fifo_as_input_and_output_is_refused_once_it_is_open)
{
    // The open of a FIFO waits for its other end: a writer of the test's own lets the input's
    // open return, and the output's finds the run itself as the reader. The run must then
    // refuse, rather than read back its own output for ever.
    run_directory directory;
    std::string fifo = directory / "both.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Shared with the writer thread, which takes it by reference; it ends both of the thread's
    // loops, the first even if the run never opens the FIFO.
    std::atomic<bool> run_over{false};
    std::thread writer([&] {
        int end = -1;
        while (end < 0 && !run_over) {
            // A non-blocking open for writing fails while no process has the FIFO open for
            // reading, hence the retry every 10 ms. A blocking open could leave the thread stuck
            // if the run ended early.
            end = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); // ENXIO until it reads
            if (end < 0)
                usleep(10 * 1000);
        }
        // Holds the writing end for the whole run. Nothing is written to it, so a read by the run
        // would wait instead of finding the end of the file.
        while (!run_over)
            usleep(10 * 1000);
        if (end >= 0)
            close(end);
    });
    redirected_result result = run_in(directory, {"-S", "-I", "both.fifo", "-O", "both.fifo"});
    // Must come before the join: the thread waits for this flag, and joining first would never
    // return.
    run_over = true;
    writer.join();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_output,
              banner + " Output file both.fifo is the same file as input file both.fifo.\n" +
                  contact + trailer);
}

// /dev/full accepts an open and fails each write for lack of space; /proc/self/mem opens but
// cannot be read at its start. Both failures therefore come after the open checks have passed.
TEST(conversion_run, read_and_write_failures_are_reported)
{
    const struct {
        const char* name;
        const char* input;
        const char* output;
        std::string message;
    } cases[] = {
        {"output on a full device", "in.txt", "/dev/full",
         " Failed to write output file /dev/full: No space left on device.\n"},
        {"input that cannot be read", "/proc/self/mem", "out.txt",
         " Failed to read input file /proc/self/mem: Input/output error.\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", "Keep ME\n");
        for (const char* mode : {"-S", "-K"}) {
            SCOPED_TRACE(mode_label(mode, false));
            // K is passed in both rounds, so the modes compared are fast with K and the display
            // with K. The directory is shared by the two, so the input must outlive the first for
            // the second to run.
            redirected_result result =
                run_in(directory, {mode, "-K", "-I", test.input, "-O", test.output});
            // The message stands where the elapsed and count lines would be, and K tells
            // that the input stays.
            std::string kept = std::string(" Input file ") + test.input +
                               " was not deleted: the conversion did not finish.\n";
            EXPECT_NE(result.standard_output.find("\n\n" + test.message + kept + contact + trailer),
                      std::string::npos)
                << result.standard_output;
            // A failed run must not print a count that could be taken for a finished conversion.
            EXPECT_EQ(result.standard_output.find("Number of byte(s)"), std::string::npos);
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(read_file(directory / "in.txt"), "Keep ME\n");
        }
    }
}

TEST(conversion_run, empty_input_and_no_escape_sequences_when_redirected)
{
    run_directory directory;
    write_file(directory / "empty.txt", "");
    redirected_result result = run_in(directory, {"-I", "empty.txt", "-O", "out.txt"});
    EXPECT_EQ(result.exit_status, 0);
    // Checked apart from the content: the output has to be created even when there is nothing to
    // write.
    EXPECT_TRUE(file_exists(directory / "out.txt"));
    EXPECT_EQ(read_file(directory / "out.txt"), "");
    EXPECT_NE(result.standard_output.find("Number of byte(s) change          0\n"),
              std::string::npos);
    EXPECT_EQ(result.standard_output.find('\x1b'), std::string::npos);
}

TEST(conversion_run, a_small_input_that_grows_during_the_run_is_copied_to_its_end)
{
    // A file shorter than a block is read in room sized to its length at open; what is
    // added after that must still reach the output.
    run_directory directory;
    const std::string start = "SMALL Start\n";
    std::string added;
    // Each line is 16 bytes, so the loop stops at 775 lines, 12400 bytes, the first multiple of 16
    // to reach 12388. With the 12 bytes of the start, the output must hold 12412.
    while (added.size() < 3 * 4096 + 100)
        added += "MORE Text ADDED\n";
    write_file(directory / "in.txt", start);
    // The run is held at its first write, when the short original has already been read but the
    // end of the input has not yet been settled.
    run_options options =
        options_in(directory, {"LD_PRELOAD=" FAULT_SHIM, "FAULT_STOP_AT_WRITE_CALL=1"});
    // The file is rewritten with its old beginning, so the bytes already read still match and only
    // the added text is new to the run.
    options.while_stopped = [&] { write_file(directory / "in.txt", start + added); };
    redirected_result result = run_redirected({"-S", "-I", "in.txt", "-O", "out.txt"}, options);
    EXPECT_EQ(result.exit_status, 0) << result.standard_output;
    EXPECT_EQ(read_file(directory / "out.txt"), lowered_copy(start + added));
}

TEST(conversion_run, a_regular_input_that_reports_no_length_is_read_to_its_end)
{
    // /proc files say they are empty and are not.
    run_directory directory;
    redirected_result result = run_in(directory, {"-S", "-I", "/proc/version", "-O", "out.txt"});
    EXPECT_EQ(result.exit_status, 0) << result.standard_output;
    std::string version = read_file("/proc/version");
    // An empty reference would let an empty output pass the comparison below.
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(read_file(directory / "out.txt"), lowered_copy(version));
}

// Default mode, sent to a file or pipe, must give plain text: no escape sequences and no bar, with
// the elapsed time printed a single time.
TEST(conversion_run, default_mode_log_holds_the_screen_text_without_control)
{
    run_directory directory;
    write_file(directory / "in.txt", std::string(100, 'A'));
    redirected_result result = run_in(directory, {"-I", "in.txt", "-O", "out.txt"});
    EXPECT_EQ(result.exit_status, 0);
    const std::string& log = result.standard_output;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find("\u2588"), std::string::npos); // the bar is direct output only
    // Written once: it does not change within the run.
    std::size_t first = log.find("Elapsed Time     0 Min  0 Sec");
    // The assertion has to stop the test here: with npos, first + 1 would wrap to 0 and the next
    // search would start from the beginning.
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("Elapsed Time     0 Min  0 Sec", first + 1), std::string::npos);
    EXPECT_NE(log.find("Estimated Time   0 Min  0 Sec"), std::string::npos);
    EXPECT_NE(log.find("Number of byte(s) change          100\n"), std::string::npos);
    EXPECT_EQ(read_file(directory / "out.txt"), std::string(100, 'a'));
}

// The text depends on the mode and is compared byte for byte, including the space before the
// newline. K is given in both cases, and the input must remain.
TEST(conversion_run, unavailable_clock_ends_abnormally)
{
    const struct {
        const char* mode;
        const char* message;
    } cases[] = {
        {"-K", "Processor time not available ! \n"},
        {"-S", "Preocessor time not available ! \n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.mode);
        run_directory directory;
        write_file(directory / "in.txt", "ABC");
        redirected_result result =
            run_in(directory, {test.mode, "-K", "-T", "-I", "in.txt", "-O", "out.txt"},
                   {"LD_PRELOAD=" FAULT_SHIM, "FAULT_CLOCK=fail"});
        EXPECT_EQ(result.exit_status, 3);
        EXPECT_EQ(result.standard_error, "Abnormal program termination\n");
        std::string& output = result.standard_output;
        // Guards the subtraction below: on a shorter output the unsigned difference would wrap and
        // substr would throw instead of reporting a failed check.
        ASSERT_GE(output.size(), std::string(test.message).size());
        EXPECT_EQ(output.substr(output.size() - std::string(test.message).size()), test.message);
        EXPECT_EQ(output.find("Questions"), std::string::npos); // no trailer
        EXPECT_TRUE(file_exists(directory / "in.txt"));
    }
}

// The conversion itself succeeds and out.txt is complete, yet the status must be 1 because the
// summary could not be delivered. The shell sets up the redirection, so WEXITSTATUS is needed to
// take the exit code from what system returns.
TEST(conversion_run, standard_output_failure_is_not_success)
{
    run_directory directory;
    write_file(directory / "in.txt", "ABC");
    std::string command = "cd " + directory.path +
                          " && " KELVARIN_PROGRAM " -S -I in.txt -O out.txt > /dev/full 2> err.txt";
    int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_file(directory / "err.txt"),
              "kelvarin: write error on standard output: No space left on device\n");
    EXPECT_EQ(read_file(directory / "out.txt"), "abc");
}

TEST(conversion_run, closed_standard_output_fails_the_run_and_stays_out_of_the_output)
{
    // With standard input and output both closed, the input would otherwise take
    // descriptor 0 and the output descriptor 1, which would receive the banner and summary.
    run_directory directory;
    write_file(directory / "in.txt", "ABC");
    std::string command = "cd " + directory.path +
                          " && " KELVARIN_PROGRAM " -S -I in.txt -O out.txt <&- >&- 2>err.txt";
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
    EXPECT_EQ(read_file(directory / "err.txt"),
              "kelvarin: write error on standard output: Bad file descriptor\n");
    // An exact match shows both that the conversion finished and that no banner or summary text
    // reached the file.
    EXPECT_EQ(read_file(directory / "out.txt"), "abc");
}

} // namespace
