// "-" as the name of a standard stream, and quiet runs: what goes to which stream.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "e2e/program_runner.h"

namespace {

// Stands in an expected file list for a file that must not exist after the run. It is recognised
// by comparing the content, so no case can expect a file that really holds this text.
const std::string absent = "<absent>";

// Checks the listed files and nothing else: a file the run leaves behind without an entry here
// goes unnoticed, so a case that cares about a file must name it, with absent if it must be gone.
// The checks are EXPECTs, so one wrong file does not hide the others.
void expect_files(const run_directory& directory,
                  const std::vector<std::pair<std::string, std::string>>& files)
{
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        // For every other entry the match is byte for byte, so an output that is cut short, or
        // that has program text mixed into it, fails as well.
        if (content == absent)
            EXPECT_FALSE(file_exists(directory / name));
        else
            EXPECT_EQ(read_file(directory / name), content);
    }
}

// Runs script with bash in directory, with $K naming the program; returns its status.
int run_script(const run_directory& directory, const std::string& script)
{
    // Without the exit, a failed cd would let the script run on in the caller's directory and
    // write its files there. No case expects 99, so such a failure cannot pass for a result of the
    // program. The script itself stays in the directory beside the files it works on.
    write_file(directory / "script.sh", "cd '" + directory.path + "' || exit 99\n" + script);
    // KELVARIN_PROGRAM has to be a string literal, since it is joined to its neighbours at compile
    // time. The assignment before bash puts K into the environment of that one command, and bash
    // expands $K when it runs the script.
    std::string command = "K=" KELVARIN_PROGRAM " bash " + directory / "script.sh";
    int status = std::system(command.c_str());
    // A script ended by a signal, or one that could not be started, gives -1, which no case
    // expects. A program that a signal ends inside the script does not come out this way: bash
    // turns it into 128 plus the signal number and itself exits normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(standard_streams, a_dash_names_standard_input_or_output_whatever_they_are)
{
    const std::string in_use = "Some TEXT\n";
    const struct {
        const char* name;
        // The case where the output is the input appends with >>, because > would have the shell
        // empty in.txt before the program starts. Every script has to leave an err.txt, if need be
        // by copying out.txt, since the loop below reads it each time.
        std::string script; // the program's text goes to err.txt, whichever stream it is on
        // This is the status of the script's last command. A script that does more after the
        // program saves the status first and exits with it, and one that pipes into cat gets cat's
        // status unless it takes PIPESTATUS[0].
        int exit_status;
        std::vector<std::pair<std::string, std::string>> files; // after the run
        // An empty part is found at position 0 of any text, so it puts no demand on err.txt. The
        // byte counts are the letters changed: "PIPED In" has six capitals, and the two lines of
        // in.txt have five each, F or S and LINE, which gives 10.
        std::string error_part;                                 // a part of err.txt, or empty
    } cases[] = {
        {"a pipe as the input",
         "printf 'PIPED In' | $K -S -I - -O out.txt > err.txt",
         0,
         {{"out.txt", "piped in"}},
         "Number of byte(s) change          6\n"},
        {"a file the shell opened, read from where it stands",
         "{ read -r line; $K -S -I - -O out.txt 2>err.txt; } < in.txt",
         0,
         {{"out.txt", "second line\n"}},
         ""},
        {"a file the shell made as the output, with the text on standard error",
         "$K -S -I in.txt -O - > out.txt 2>err.txt",
         0,
         {{"out.txt", "first line\nsecond line\n"}},
         "\nKelvarin 5.5\nPLEASE WAIT........\n"},
        {"an output appended to is not emptied",
         "echo OLD > out.txt; $K -S -I in.txt -O - >> out.txt 2>err.txt",
         0,
         {{"out.txt", "OLD\nfirst line\nsecond line\n"}},
         ""},
        {"both at once",
         "$K -I - -O - < in.txt > out.txt 2>err.txt",
         0,
         {{"out.txt", "first line\nsecond line\n"}},
         ""},
        {"a file named - is reached as ./-",
         "printf 'DASH' > ./-; $K -S -I ./- -O ./-out 2>err.txt",
         0,
         {{"-", "DASH"}, {"-out", "dash"}},
         ""},
        // Standard input has no name of its own: a file called "-" is never deleted for it.
        {"K keeps standard input, even a file named -",
         "printf 'KEEP' > ./-; $K -SK -I - -O out.txt < ./- > err.txt",
         1,
         {{"-", "KEEP"}, {"out.txt", "keep"}},
         " Input file - was not deleted: it is the standard input.\n"},
        {"K deletes an input converted into a file as standard output",
         "$K -SK -I in.txt -O - > out.txt 2>err.txt",
         0,
         {{"in.txt", absent}, {"out.txt", "first line\nsecond line\n"}},
         ""},
        // K reads back the region this run wrote, from where standard output stood.
        {"K deletes an input whose output the shell appends to",
         "echo OLD > out.txt; $K -SK -I in.txt -O - >> out.txt 2>err.txt",
         0,
         {{"in.txt", absent}, {"out.txt", "OLD\nfirst line\nsecond line\n"}},
         ""},
        {"K deletes an input whose output stands past what the shell wrote",
         "{ echo OLD; $K -qSK -I in.txt -O -; } > out.txt 2>err.txt",
         0,
         {{"in.txt", absent}, {"out.txt", "OLD\nfirst line\nsecond line\n"}},
         ""},
        // Closed, standard input reads nothing anyone sent: an existing output keeps its bytes.
        {"a closed standard input is no input",
         "printf 'KEEP me' > out.txt; $K -S -I - -O out.txt <&- > err.txt",
         1,
         {{"out.txt", "KEEP me"}},
         " Failed to open input file -.\n"},
        {"a closed standard input is no input, quietly",
         "printf 'KEEP me' > out.txt; $K -q -I - -O out.txt <&- 2> err.txt",
         1,
         {{"out.txt", "KEEP me"}},
         "kelvarin: Failed to open input file -: Bad file descriptor.\n"},
        {"a closed standard input is no input under its device's name either",
         "printf 'KEEP me' > out.txt; $K -q -I /dev/stdin -O out.txt <&- 2> err.txt",
         1,
         {{"out.txt", "KEEP me"}},
         "kelvarin: Failed to open input file /dev/stdin: Bad file descriptor.\n"},
        {"a closed standard input is no input under its descriptor's name",
         "printf 'KEEP me' > out.txt; $K -S -I /dev/fd/0 -O out.txt <&- > err.txt 2>&1",
         1,
         {{"out.txt", "KEEP me"}},
         " Failed to open input file /dev/fd/0.\n"
         "kelvarin: /dev/fd/0: Bad file descriptor\n"},
        {"a closed standard input is no input under its name in /proc",
         "printf 'KEEP me' > out.txt; $K -q -I /proc/self/fd/0 -O out.txt <&- 2> err.txt",
         1,
         {{"out.txt", "KEEP me"}},
         "kelvarin: Failed to open input file /proc/self/fd/0: Bad file descriptor.\n"},
        {"standard output that is the input is refused",
         "$K -S -I in.txt -O - >> in.txt 2>err.txt",
         1,
         {{"in.txt", "First LINE\nSecond LINE\n"}},
         " Output file - is the same file as input file in.txt.\n"},
        {"standard output that is standard error is refused",
         "$K -S -I in.txt -O - > out.txt 2>&1; status=$?; cp out.txt err.txt; exit $status",
         1,
         {{"in.txt", "First LINE\nSecond LINE\n"}},
         " Output file - is the standard error: add -q to share one pipe.\n"},
        // A quiet run writes nothing on standard output, so it needs none; the data does.
        {"a quiet run with standard output closed",
         "$K -q -I in.txt -O out.txt >&- 2>err.txt",
         0,
         {{"out.txt", "first line\nsecond line\n"}},
         ""},
        {"a quiet run with K and standard output closed",
         "$K -qK -I in.txt -O out.txt >&- 2>err.txt",
         0,
         {{"in.txt", absent}, {"out.txt", "first line\nsecond line\n"}},
         ""},
        {"a quiet run with standard output closed, named as the output",
         "$K -q -I in.txt -O /dev/stdout >&- 2>err.txt",
         1,
         {{"in.txt", "First LINE\nSecond LINE\n"}},
         "kelvarin: Failed to open output file /dev/stdout: Bad file descriptor.\n"},
        {"standard output closed, named by its descriptor",
         "$K -S -I in.txt -O /dev/fd/1 >&- 2>err.txt",
         1,
         {{"in.txt", "First LINE\nSecond LINE\n"}},
         " Failed to open output file /dev/fd/1.\nkelvarin: /dev/fd/1: Bad file descriptor\n"},
        {"standard output closed, named in /proc",
         "$K -q -I in.txt -O /proc/self/fd/1 >&- 2>err.txt",
         1,
         {{"in.txt", "First LINE\nSecond LINE\n"}},
         "kelvarin: Failed to open output file /proc/self/fd/1: Bad file descriptor.\n"},
        // A name of standard output's descriptor is standard output, as "-" is, on a file too.
        {"a quiet run into a file through /dev/stdout",
         "$K -q -I in.txt -O /dev/stdout > out.txt 2>err.txt; status=$?; "
         "printf 'none' >> err.txt; exit $status",
         0,
         {{"out.txt", "first line\nsecond line\n"}},
         "none"},
        {"a file through /dev/fd/1, with the text on standard error",
         "$K -S -I in.txt -O /dev/fd/1 > out.txt 2>err.txt",
         0,
         {{"out.txt", "first line\nsecond line\n"}},
         "Number of byte(s) change          10\n"},
        {"K deletes an input converted through /proc/self/fd/1 into a file appended to",
         "echo OLD > out.txt; $K -SK -I in.txt -O /proc/self/fd/1 >> out.txt 2>err.txt",
         0,
         {{"in.txt", absent}, {"out.txt", "OLD\nfirst line\nsecond line\n"}},
         ""},
        {"a pipe through /dev/stdout",
         "$K -S -I in.txt -O /dev/stdout 2>err.txt | cat > out.txt",
         0,
         {{"out.txt", "first line\nsecond line\n"}},
         "Number of byte(s) change          10\n"},
        {"the data with standard output closed, told on standard error",
         "$K -S -I in.txt -O - >&- 2>err.txt",
         1,
         {{"in.txt", "First LINE\nSecond LINE\n"}},
         " Failed to open output file -.\nkelvarin: -: Bad file descriptor\n"},
        {"the data with standard output closed",
         "$K -qK -I in.txt -O - >&- 2>err.txt",
         1,
         {{"in.txt", "First LINE\nSecond LINE\n"}},
         "kelvarin: Failed to open output file -: Bad file descriptor.\n"},
        // A quiet run writes there only a failure's line, after the data, as a filter does.
        {"standard output shared with standard error in a quiet run",
         "$K -q -I in.txt -O - 2>&1 | cat > out.txt; status=${PIPESTATUS[0]}; "
         "printf 'none' > err.txt; exit $status",
         0,
         {{"out.txt", "first line\nsecond line\n"}},
         "none"},
        {"a quiet run's failure in the shared pipe",
         "$K -q -I none.txt -O - 2>&1 | cat > out.txt; status=${PIPESTATUS[0]}; "
         "cp out.txt err.txt; exit $status",
         1,
         {{"out.txt", "kelvarin: Failed to open input file none.txt: No such file or directory.\n"}},
         ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A new directory for each case, since many scripts use the same names: an out.txt left by
        // an earlier case could satisfy a later one whose run wrote nothing.
        run_directory directory;
        // Two lines, so that a start in the middle shows: the shell's read takes the 11 bytes of
        // the first line, and the run must convert just the second. In the appending cases "OLD\n"
        // takes the first 4 bytes of out.txt, so what the run wrote begins at offset 4.
        write_file(directory / "in.txt", "First LINE\nSecond LINE\n");
        // A wrong status does not end the case, so the files and the error text are still compared
        // and help to explain it.
        EXPECT_EQ(run_script(directory, test.script), test.exit_status);
        expect_files(directory, test.files);
        std::string errors = read_file(directory / "err.txt");
        EXPECT_NE(errors.find(test.error_part), std::string::npos) << errors;
    }
}

TEST(standard_streams, a_reader_that_goes_away_ends_the_run_as_a_filter_ends)
{
    // head takes ten bytes and leaves: the run ends by SIGPIPE (141 in the shell) and says
    // nothing more, and the input stays, with K too. A named FIFO whose reader leaves is a
    // failed write.
    const struct {
        const char* name;
        // PIPESTATUS[0] is the program's own status; the pipeline's would be that of head. In the
        // FIFO case head runs in the background, so the script waits for it before it exits, or
        // out.txt could be read before head has written it. The status is saved ahead of that
        // wait, which sets $? anew.
        std::string script;
        // 141 is 128 + 13, the number of SIGPIPE. The FIFO case expects an ordinary exit with 1
        // instead.
        int exit_status;
        bool failure_told;
    } cases[] = {
        {"quiet", "$K -q -I in.txt -O - 2>err.txt | head -c 10 >out.txt; exit ${PIPESTATUS[0]}",
         141, false},
        {"fast mode", "$K -S -I in.txt -O - 2>err.txt | head -c 10 >out.txt; exit ${PIPESTATUS[0]}",
         141, false},
        {"fast mode with K",
         "$K -SK -I in.txt -O - 2>err.txt | head -c 10 >out.txt; exit ${PIPESTATUS[0]}", 141,
         false},
        {"a named FIFO",
         "mkfifo fifo; head -c 10 fifo >out.txt & $K -qS -I in.txt -O fifo 2>err.txt; "
         "status=$?; wait; exit $status",
         1, true},
    };
    std::string input;
    // Whole lines of 46 bytes are added until 1 MiB is reached: 22796 lines, 1048616 bytes. A
    // Linux pipe holds 64 KiB by default, so the program still has data to write when head leaves.
    // An input that fitted into the pipe could be written in full, and the run would end with 0.
    while (input.size() < (1u << 20))
        input += "A LINE of the INPUT, longer than a pipe holds\n";
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", input);
        EXPECT_EQ(run_script(directory, test.script), test.exit_status);
        std::string errors = read_file(directory / "err.txt");
        // Compared both ways: the message must be there for the FIFO and must be missing in the
        // pipe cases, where the signal ends the run.
        EXPECT_EQ(errors.find("Failed to write output file") != std::string::npos,
                  test.failure_told)
            << errors;
        EXPECT_EQ(errors.find("Questions or suggestions"), std::string::npos) << errors;
        // The first ten bytes of the input, "A LINE of ", converted. They show that data had
        // reached head before it left.
        EXPECT_EQ(read_file(directory / "out.txt"), "a line of ");
        // With K this is the check that counts: an output cut short must not cost the input.
        EXPECT_EQ(read_file(directory / "in.txt"), input);
    }
}

TEST(standard_streams, data_on_the_terminal_gets_no_screen)
{
    // Whatever names the terminal that standard output shows; "own path" is its /dev/pts name.
    for (const char* output : {"-", "/dev/stdout", "/proc/self/fd/1", "/dev/tty", "own path"}) {
        // "own path" is a marker and not a file name: the terminal's path is not known until the
        // session exists, so the shell inside it asks tty.
        SCOPED_TRACE(output);
        terminal_run run;
        write_file(run.directory / "in.txt", "Shown ON the TERMINAL\n");
        run_options options;
        // exec puts the program in the shell's place, so the status the session reports is the
        // program's own.
        if (std::string(output) == "own path")
            options.shell_script = "exec \"$KELVARIN\" -I in.txt -O \"$(tty)\"";
        start_terminal_run(run, {"-I", "in.txt", "-O", output}, options);
        // Fatal, because the checks below describe the screen of a finished run and would only add
        // noise after a failure.
        ASSERT_EQ(wait_for_exit(run.session, 10000), 0) << screen_text(run.session);
        // The data and the text share the terminal as lines: no screen control, no frame,
        // and the run goes as in fast mode.
        EXPECT_EQ(run.session.raw_output.find('\x1b'), std::string::npos)
            << run.session.raw_output;
        std::string screen = screen_text(run.session);
        // The line breaks on both sides are part of the match: the converted line must have a row
        // to itself, with no text of the program before or after it.
        EXPECT_NE(screen.find("\nshown on the terminal\n"), std::string::npos) << screen;
        EXPECT_NE(screen.find("Elapsed Time Kelvarin"), std::string::npos) << screen;
        // This also catches "10%" and "100%", so a progress display that was drawn late is found
        // too.
        EXPECT_EQ(screen.find("0%"), std::string::npos) << screen;
        EXPECT_TRUE(run.session.cursor_visible);
    }
}

// The table covers runs whose standard output must stay empty, whether they succeed or fail. The
// run that sends its data there is checked by itself after the loop.
TEST(quiet_runs, nothing_on_standard_output_and_a_failure_in_one_line)
{
    // Both the input and, in the cases where in.txt must survive, its expected content. It has no
    // line break at the end, so an output with one added would not match "some text".
    const std::string in_text = "Some TEXT";
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        const char* standard_input; // in the run's directory, or null for /dev/null
        int exit_status;
        // The whole of standard error, compared for equality, so one line too many fails the case.
        // Hence the name with a line break in it: it must come out as two^Jlines, or the message
        // would take two lines.
        std::string standard_error;
        std::vector<std::pair<std::string, std::string>> files; // after the run
    } cases[] = {
        {"a finished run",
         {"-q", "-I", "in.txt", "-O", "out.txt"},
         nullptr,
         0,
         "",
         {{"out.txt", "some text"}}},
        {"grouped with S",
         {"-qS", "-I", "in.txt", "-O", "out.txt"},
         nullptr,
         0,
         "",
         {{"out.txt", "some text"}}},
        {"capital Q grouped with K",
         {"-QK", "-I", "in.txt", "-O", "out.txt"},
         nullptr,
         0,
         "",
         {{"in.txt", absent}, {"out.txt", "some text"}}},
        {"no input name",
         {"-q"},
         nullptr,
         1,
         "kelvarin: You Did not enter a input file name; for the options, see kelvarin --help\n",
         {{"in.txt", in_text}}},
        // Every line begins "kelvarin: ", the scanner's too, and one line of the program's
        // own follows it, with the arguments left unread.
        {"a usage error",
         {"-q", "-x", "-I", "in.txt", "-O", "out.txt"},
         nullptr,
         1,
         "kelvarin: get command line option: Invalid argument\n"
         "kelvarin: You Did not enter a input file name; these arguments were not read: -I "
         "in.txt -O out.txt; for the options, see kelvarin --help\n",
         {{"out.txt", absent}}},
        {"no output name",
         {"-q", "-I", "in.txt"},
         nullptr,
         1,
         "kelvarin: You Did not enter a output file name; for the options, see kelvarin --help\n",
         {{"in.txt", in_text}}},
        {"an input that cannot be opened",
         {"-q", "-I", "none.txt", "-O", "out.txt"},
         nullptr,
         1,
         "kelvarin: Failed to open input file none.txt: No such file or directory.\n",
         {{"out.txt", absent}}},
        {"a name that would break the line",
         {"-q", "-I", "two\nlines", "-O", "out.txt"},
         nullptr,
         1,
         "kelvarin: Failed to open input file two^Jlines: No such file or directory.\n",
         {{"out.txt", absent}}},
        {"a failed write with K: both lines' texts on one",
         {"-qK", "-I", "in.txt", "-O", "/dev/full"},
         nullptr,
         1,
         "kelvarin: Failed to write output file /dev/full: No space left on device. Input file "
         "in.txt was not deleted: the conversion did not finish.\n",
         {{"in.txt", in_text}}},
        {"K with standard input",
         {"-qK", "-I", "-", "-O", "out.txt"},
         "in.txt",
         1,
         "kelvarin: Input file - was not deleted: it is the standard input.\n",
         {{"in.txt", in_text}, {"out.txt", "some text"}}},
        {"arguments left unread are named",
         {"-q", "-I", "in.txt", "-O", "out.txt", "extra.txt", "-K"},
         nullptr,
         0,
         "kelvarin: these arguments were not read: extra.txt -K\n",
         {{"in.txt", in_text}, {"out.txt", "some text"}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", in_text);
        run_options options = options_in(directory);
        // A null leaves the option as options_in set it. A name is resolved in the case's own
        // directory, which is different for each case.
        if (test.standard_input != nullptr)
            options.standard_input = directory / test.standard_input;
        redirected_result result = run_redirected(test.arguments, options);
        // Holds for the failing cases too: a failure is told on standard error and nowhere else.
        EXPECT_EQ(result.standard_output, "");
        EXPECT_EQ(result.standard_error, test.standard_error);
        EXPECT_EQ(result.exit_status, test.exit_status);
        expect_files(directory, test.files);
    }
    // Standard output as the output carries only the converted bytes.
    run_directory directory;
    write_file(directory / "in.txt", in_text);
    // Kept out of the table because the loop demands an empty standard output from every case.
    redirected_result result =
        run_redirected({"-q", "-I", "in.txt", "-O", "-"}, options_in(directory));
    // Equality shows that neither a heading nor a closing text is mixed with the data.
    EXPECT_EQ(result.standard_output, "some text");
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.exit_status, 0);
}

TEST(quiet_runs, on_a_terminal_only_the_bell_and_the_failure_line_are_written)
{
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int exit_status;
        // The terminal turns each line feed into a carriage return and a line feed, hence "\r\n"
        // where the program's line ends in "\n". The order counts as well: the failure line comes
        // first and the three bells follow it.
        std::string raw_output; // every byte the terminal got, standard error's included
    } cases[] = {
        {"a finished run", {"-q", "-I", "in.txt", "-O", "out.txt"}, 0, ""},
        {"T rings", {"-qT", "-I", "in.txt", "-O", "out.txt"}, 0, "\a\a\a"},
        {"a failure",
         {"-qT", "-I", "none.txt", "-O", "out.txt"},
         1,
         "kelvarin: Failed to open input file none.txt: No such file or directory.\r\n\a\a\a"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        terminal_run run;
        write_file(run.directory / "in.txt", std::string(100, 'Q'));
        start_terminal_run(run, test.arguments);
        EXPECT_EQ(wait_for_exit(run.session, 10000), test.exit_status);
        // The raw bytes are compared and not the screen text, because a cursor or colour sequence
        // would leave no visible text behind. The first case must send nothing at all.
        EXPECT_EQ(run.session.raw_output, test.raw_output);
        EXPECT_TRUE(run.session.cursor_visible);
        // The cast gives both sides the same unsigned type, as ECHO alone is a signed constant.
        EXPECT_EQ(terminal_local_flags(run.session) & ECHO, static_cast<tcflag_t>(ECHO));
    }
}

TEST(quiet_runs, a_signal_during_the_tones_gives_the_terminal_back)
{
    // The tones keep the break key from echoing over them, so the terminal's settings are
    // changed for them, also in a quiet run; a signal that ends the run then puts them back.
    // The signal is sent as the first bell arrives; a run that rang all three first is tried
    // again.
    bool ended_by_signal = false;
    // The loop ends with the first run that the signal ended. The terminal checks inside it apply
    // to every attempt, including those where the tones were over first.
    for (int attempt = 1; attempt <= 5 && !ended_by_signal; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        terminal_run run;
        write_file(run.directory / "in.txt", "Some TEXT\n");
        start_terminal_run(run, {"-qT", "-I", "in.txt", "-O", "out.txt"});
        // Short looks, so that the signal follows the first bell closely. The loop also stops when
        // the run has finished, and after 1000 looks in any case, so a run that never rings cannot
        // hold the test here.
        for (int look = 0; look < 1000 && run.session.bell_count == 0 && !run.session.finished;
             ++look)
            pump_output(run.session, 5);
        send_signal(run.session, SIGTERM);
        int status = wait_for_exit(run.session, 10000);
        // Two endings are possible, depending on which came first: 143, which is 128 + 15 for
        // SIGTERM, or 0 when the tones were done. Anything else is a real failure and ends the
        // test without another attempt.
        ASSERT_TRUE(status == 128 + SIGTERM || status == 0) << status;
        ended_by_signal = status == 128 + SIGTERM;
        tcflag_t flags = terminal_local_flags(run.session);
        // Compared with both flags together, since a test for non-zero would pass with just one of
        // them set.
        EXPECT_EQ(flags & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
        EXPECT_TRUE(run.session.cursor_visible);
    }
    // Without this, five runs that all finished by themselves would pass, though no signal had
    // interrupted the tones.
    EXPECT_TRUE(ended_by_signal) << "every run rang its tones before the signal came";
}

TEST(quiet_runs, ctrl_c_is_told_in_one_line_and_ends_by_sigint)
{
    terminal_run run;
    // The input is 4 MiB and only 64 KiB of the output is let through before the key is sent, so
    // the break arrives in the middle of the pass and not after its end.
    start_paused_pass(run, options_in(run.directory), {"-q"}, 4 * 1024 * 1024);
    let_pass_through(run, 64 * 1024);
    // The byte goes in as if typed, and the terminal makes SIGINT of it. The run therefore sees
    // the same thing as when a user presses the key.
    send_keys(run.session, "\x03");
    EXPECT_EQ(finish_pass(run), ended_by_break);
    // "^C" is the terminal's own echo, which a quiet run leaves on during the pass. The line break
    // after it puts the message at the start of a row. Being an equality, this also rules out
    // bells, screen control and a second message.
    EXPECT_EQ(run.session.raw_output,
              "^C\r\nkelvarin: Control-Break pressed.  Program aborting ...\r\n");
    EXPECT_TRUE(run.session.cursor_visible);
    // The size alone is compared here: an input deleted or emptied by the broken run would not
    // have its 4194304 bytes.
    EXPECT_EQ(read_file(run.directory / "in.txt").size(), run.input_bytes);
}

} // namespace
