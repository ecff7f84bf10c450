// What keeps the user's data safe: K that deletes only the converted file once its copy is
// safe, the output's mode and lock, and failures told as messages rather than signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "e2e/mounts.h"
#include "e2e/program_runner.h"
#include "run/conversion.h"
#include "run/messages.h"

namespace {

// Runs the program under faults, signals and outside changes, and checks the files left, the text
// printed and the status. Many tests preload a shim whose FAULT_ settings make a system call fail
// or hold the program at one; run_redirected then calls options.while_stopped, which alters files
// or starts a second run before the program goes on. These callbacks capture the test's locals by
// reference, so the locals must outlive the run. Threads serve the FIFOs, because opening one end
// waits for the other. Cases that the machine does not permit print a line and are passed over.
const std::string& banner = expected_banner;
// A marker for expect_files in place of a content: the name must not exist. No test may use this
// text as real file content.
const std::string absent = "<absent>";

// A mixed-case input of a few blocks, so that a run can be held between two reads.
std::string several_blocks()
{
    std::string text;
    // The size is tested before each line is added, so the text ends with the first line that
    // reaches two blocks and 1000 bytes. Numbered lines make blocks that are lost, repeated or
    // swapped show in a comparison.
    for (int line = 0; text.size() < 2 * pass_block_bytes + 1000; ++line)
        text += "Line " + std::to_string(line) + " KEEPS its Capitals\n";
    return text;
}

// The ASSERT below returns from this helper alone: the remaining files of the list are not
// checked, but the calling test goes on, already marked as failed.
void expect_files(const run_directory& directory,
                  const std::vector<std::pair<std::string, std::string>>& files)
{
    // Contents are read through links, so a pair such as in.lnk with a text speaks of the file
    // that the link leads to after the run.
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        if (content == absent) {
            EXPECT_FALSE(file_exists(directory / name));
        } else {
            ASSERT_TRUE(file_exists(directory / name));
            EXPECT_EQ(read_file(directory / name), content);
        }
    }
}

// lstat reports on the entry itself and does not follow a link. The mask 07777 keeps the
// set-user-ID, set-group-ID and sticky bits as well, so a special bit passed on by mistake shows
// in the comparison.
mode_t mode_of(const std::string& path)
{
    struct stat status = {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Reads a FIFO in another thread: up to limit_bytes, then closes its end.
struct fifo_reader {
    // Declared before thread, because members are built in that order and the thread appends here
    // as soon as it starts. Other threads may read it once finish() has returned; the join orders
    // the accesses.
    std::string received;
    std::thread thread;
    // The thread keeps this, so the object must stay at its address until the thread ends. path is
    // copied, since the argument may be a temporary.
    fifo_reader(const std::string& path, std::size_t limit_bytes)
        : thread([this, path, limit_bytes] {
              // Opening a FIFO for reading waits until some process opens it for writing. On the
              // test's own thread this would block before the program could be started.
              int descriptor = open(path.c_str(), O_RDONLY);
              if (descriptor < 0)
                  return;
              char buffer[4096];
              while (received.size() < limit_bytes) {
                  // Asking for no more than what is left makes the limit exact: with 8192 bytes,
                  // two full reads of 4096 end the loop and nothing further is taken from the
                  // pipe.
                  std::size_t wanted = std::min(sizeof buffer, limit_bytes - received.size());
                  ssize_t count = read(descriptor, buffer, wanted);
                  // Zero means that all writers have closed their end; a negative count is an
                  // error. Either ends the reading with what has come so far.
                  if (count <= 0)
                      break;
                  received.append(buffer, static_cast<std::size_t>(count));
              }
              // Once no reader is left, the program's next write to the FIFO fails with "Broken
              // pipe".
              close(descriptor);
          })
    {
    }
    // A std::thread destroyed while still joinable ends the process, so the join must happen here
    // if the test has not asked for it.
    ~fifo_reader() { finish(); }
    // Waits until the reader has closed its end.
    void finish()
    {
        // After the first join the thread is no longer joinable, so finish() may be called again,
        // as the tests and then the destructor do.
        if (thread.joinable())
            thread.join();
    }
};

// Writes text into a FIFO in another thread and closes it.
struct fifo_writer {
    std::thread thread;
    // Both strings are copied into the thread, so the caller's may go before the write is done.
    fifo_writer(const std::string& path, const std::string& text)
        : thread([path, text] {
              // Waits until the program opens the FIFO for reading, hence the separate thread.
              int descriptor = open(path.c_str(), O_WRONLY);
              if (descriptor < 0)
                  return;
              if (write(descriptor, text.data(), text.size()) < 0)
                  ADD_FAILURE() << "FIFO write failed";
              // Closing the last writing end gives the program its end of file; without it the
              // pass would wait for more input.
              close(descriptor);
          })
    {
    }
    // Nothing else joins this thread, so no joinable test is needed. The wait ends only if the
    // program has opened the FIFO.
    ~fifo_writer() { thread.join(); }
};

TEST(input_safety, k_follows_the_file_that_was_read_when_names_change_in_the_pass)
{
    // The run stops itself at its second read, with the first block read; the names are
    // changed then, and the run goes on.
    const std::string input = several_blocks();
    const std::string converted = lowered_copy(input);
    const std::string changed = "it changed during the conversion";
    using directory_action = std::function<void(const run_directory&)>;
    // For rows that need no preparation, or no change while held.
    const auto nothing = [](const run_directory&) {};
    // In the truncation row the first block has been read when the file is cut to 100 bytes. The
    // next read starts one block in, past the new end, and finds no more data, so the output holds
    // exactly one converted block.
    const struct {
        const char* name;
        const char* input_name;
        // Runs after in.txt is written and before the program starts.
        directory_action prepare;
        // Runs once, while the program is stopped at its second read.
        directory_action while_held;
        std::string message; // empty: the input goes and the status is 0
        std::vector<std::pair<std::string, std::string>> files_after;
    } cases[] = {
        {"input renamed away and another file given its name",
         "in.txt",
         nothing,
         [](const run_directory& d) {
             // A rename keeps the file itself, so the program's open descriptor goes on reading
             // what is now moved.txt, while the name in.txt leads to a different file.
             std::rename((d / "in.txt").c_str(), (d / "moved.txt").c_str());
             write_file(d / "in.txt", "NEW FILE");
         },
         not_deleted("in.txt", changed),
         {{"in.txt", "NEW FILE"}, {"moved.txt", input}, {"out.txt", converted}}},
        {"input replaced by a link to another file",
         "in.txt",
         [](const run_directory& d) { write_file(d / "other.txt", "OTHER"); },
         [](const run_directory& d) {
             std::rename((d / "in.txt").c_str(), (d / "moved.txt").c_str());
             symlink("other.txt", (d / "in.txt").c_str());
         },
         not_deleted("in.txt", changed),
         {{"in.txt", "OTHER"}, {"moved.txt", input}, {"out.txt", converted}}},
        {"input replaced by a link to itself",
         "in.txt",
         nothing,
         [](const run_directory& d) {
             // The name in.txt still leads to the very file that was read, but its entry is now a
             // symbolic link. K removes entries, so a changed entry is enough to keep it.
             std::rename((d / "in.txt").c_str(), (d / "moved.txt").c_str());
             symlink("moved.txt", (d / "in.txt").c_str());
         },
         not_deleted("in.txt", changed),
         {{"in.txt", input}, {"moved.txt", input}}},
        {"input link replaced by another link to the same file",
         "in.lnk",
         [](const run_directory& d) { symlink("in.txt", (d / "in.lnk").c_str()); },
         [](const run_directory& d) {
             // Both links lead to in.txt, so following them would show no difference; the link
             // entry is a new one and must be noticed.
             unlink((d / "in.lnk").c_str());
             symlink("./in.txt", (d / "in.lnk").c_str());
         },
         not_deleted("in.lnk", changed),
         {{"in.lnk", input}, {"in.txt", input}}},
        {"input truncated",
         "in.txt",
         nothing,
         [](const run_directory& d) { truncate((d / "in.txt").c_str(), 100); },
         not_deleted("in.txt", changed),
         {{"in.txt", input.substr(0, 100)}, {"out.txt", converted.substr(0, pass_block_bytes)}}},
        {"input link pointed at another file",
         "in.lnk",
         [](const run_directory& d) {
             // The program opens a.txt through in.lnk. After the switch below, the link leads to
             // b.txt, which was not converted.
             std::rename((d / "in.txt").c_str(), (d / "a.txt").c_str());
             write_file(d / "b.txt", "B FILE");
             symlink("a.txt", (d / "in.lnk").c_str());
         },
         [](const run_directory& d) {
             unlink((d / "in.lnk").c_str());
             symlink("b.txt", (d / "in.lnk").c_str());
         },
         not_deleted("in.lnk", changed),
         {{"a.txt", input}, {"b.txt", "B FILE"}, {"in.lnk", "B FILE"}, {"out.txt", converted}}},
        {"output renamed away and replaced",
         "in.txt",
         nothing,
         // By a file of the size the run ends with: only its identity tells them apart.
         [&input](const run_directory& d) {
             // The program's descriptor follows the renamed file, so the converted text ends up in
             // away.txt and the name out.txt holds nothing but x.
             std::rename((d / "out.txt").c_str(), (d / "away.txt").c_str());
             write_file(d / "out.txt", std::string(input.size(), 'x'));
         },
         not_deleted("in.txt", "the output changed during the conversion"),
         {{"in.txt", input}, {"away.txt", converted}, {"out.txt", std::string(input.size(), 'x')}}},
        {"output removed",
         "in.txt",
         nothing,
         [](const run_directory& d) { unlink((d / "out.txt").c_str()); },
         not_deleted("in.txt", "the output changed during the conversion"),
         {{"in.txt", input}, {"out.txt", absent}}},
        {"directory link swapped: the file read goes, from its own directory",
         "dir.lnk/in.txt",
         [](const run_directory& d) {
             std::filesystem::create_directory(d / "first");
             std::filesystem::create_directory(d / "second");
             std::rename((d / "in.txt").c_str(), (d / "first/in.txt").c_str());
             write_file(d / "second/in.txt", "SECOND");
             symlink("first", (d / "dir.lnk").c_str());
         },
         [](const run_directory& d) {
             unlink((d / "dir.lnk").c_str());
             symlink("second", (d / "dir.lnk").c_str());
         },
         "",
         {{"first/in.txt", absent}, {"second/in.txt", "SECOND"}, {"out.txt", converted}}},
        {"text appended in the pass is read, converted, and the input goes",
         "in.txt",
         nothing,
         [](const run_directory& d) {
             // The text arrives before the end of the input has been read, so the pass picks it up
             // and the output ends in "more". The input then matches its copy and may go.
             int file = open((d / "in.txt").c_str(), O_WRONLY | O_APPEND);
             ASSERT_EQ(write(file, "MORE", 4), 4);
             close(file);
         },
         "",
         {{"in.txt", absent}, {"out.txt", converted + "more"}}},
        {"a link to the input: the link goes, as rm does",
         "in.lnk",
         [](const run_directory& d) { symlink("in.txt", (d / "in.lnk").c_str()); },
         nothing,
         "",
         {{"in.lnk", absent}, {"in.txt", input}, {"out.txt", converted}}},
    };
    for (const auto& test : cases) {
        for (const char* mode : {"-SK", "-K"}) {
            SCOPED_TRACE(testing::Message() << test.name << ", " << mode_label(mode, false));
            run_directory directory;
            // Written before prepare, since some rows rename this file or link to it.
            write_file(directory / "in.txt", input);
            test.prepare(directory);
            run_options options =
                options_in(directory, {"LD_PRELOAD=" FAULT_SHIM, "FAULT_STOP_AT_READ_CALL=2"});
            // A run that was not held would leave the change unmade, and a row that expects the
            // deletion could then pass without testing anything.
            int stops = 0;
            options.while_stopped = [&] {
                ++stops;
                test.while_held(directory);
            };
            redirected_result result =
                run_redirected({mode, "-I", test.input_name, "-O", "out.txt"}, options);
            EXPECT_EQ(stops, 1);
            if (test.message.empty()) {
                EXPECT_EQ(result.exit_status, 0) << result.standard_output;
                // With an empty message the run must also not claim that it kept the input.
                EXPECT_EQ(result.standard_output.find("was not deleted"), std::string::npos);
            } else {
                EXPECT_EQ(result.exit_status, 1);
                // After the count line, before the trailer.
                EXPECT_NE(result.standard_output.find("\n" + test.message + expected_trailer),
                          std::string::npos)
                    << result.standard_output;
            }
            // Compared after both outcomes: the rows list the files moved or replaced by the test
            // as well, which K must leave alone.
            expect_files(directory, test.files_after);
        }
    }
}

// Writes bytes over part of a file in place, as dd conv=notrunc does; with
// keep_modification_time the file's modification time is set back afterwards.
void overwrite_in_place(const std::string& path, off_t offset, const std::string& bytes,
                        bool keep_modification_time)
{
    struct stat before = {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    int file = open(path.c_str(), O_WRONLY);
    ASSERT_GE(file, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(pwrite(file, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    close(file);
    if (keep_modification_time) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
}

// Tells whether a read lease is held on the file: an open for writing that does not wait
// then fails with EWOULDBLOCK, and has begun to break the lease all the same.
bool leased(const std::string& path)
{
    int file = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (file >= 0)
        close(file);
    return file < 0 && errno == EWOULDBLOCK;
}

// The entries of a directory that the run may have left behind under a name of its own.
std::vector<std::string> leftover_names(const run_directory& directory)
{
    std::vector<std::string> names;
    // rfind with position 0 looks for the prefix at the very start of the name, so it works as a
    // "starts with" test.
    for (const auto& entry : std::filesystem::directory_iterator(directory.path))
        if (entry.path().filename().string().rfind(".kelvarin", 0) == 0)
            names.push_back(entry.path().filename().string());
    return names;
}

TEST(input_safety, k_keeps_the_input_when_either_file_changes_at_any_point_of_the_run)
{
    // Every run is held once, at one point of the run, while one change is made; it then
    // goes on. The input spans three blocks, so the pass reads it in four calls (the last
    // finds the end) and the read-back reads each full block of each file once and the
    // last block of each file twice (its bytes, then the end), the input's before the
    // output's.
    const std::string input = several_blocks();
    const std::string converted = lowered_copy(input);
    const long long pass_reads = static_cast<long long>(input.size() / pass_block_bytes) + 2;
    const long long read_back_reads =
        static_cast<long long>(input.size() / pass_block_bytes) * 2 + 4;
    const std::string changed = "it changed during the conversion";
    const std::string output_changed = "the output changed during the conversion";
    const std::string open_for_writing = "it is open for writing by another program";
    const struct {
        const char* name;
        std::string fault;
        bool after_last_check;  // the entry is about to be moved: see check_moved_entry
        bool after_moved_check; // the entry has been moved and checked
    } stops[] = {
        // Whatever the reader thread has read ahead by then.
        {"in the pass, one block written", "FAULT_STOP_AT_WRITE_CALL=2", false, false},
        {"at the output's sync", "FAULT_STOP_AT_FSYNC_CALL=1", false, false},
        {"at the directory's sync", "FAULT_STOP_AT_FSYNC_CALL=2", false, false},
        {"at the read-back's first read",
         "FAULT_STOP_AT_READ_CALL=" + std::to_string(pass_reads + 1), false, false},
        {"at the read-back's last read",
         "FAULT_STOP_AT_READ_CALL=" + std::to_string(pass_reads + read_back_reads), false, false},
        {"after the last check, at the entry's move", "FAULT_STOP_AT_RENAME_CALL=1", true, false},
        {"at the removal of the moved entry", "FAULT_UNLINKAT_SIGNAL=" + std::to_string(SIGSTOP),
         true, true},
    };
    using directory_action = std::function<void(const run_directory&)>;
    std::string other = input;
    other[10] = '#';
    other[other.size() - 10] = '#';
    const struct {
        const char* name;
        directory_action change;
        std::string reason; // empty: the input goes
        bool also_after_moved_check;
        bool also_after_last_check;
        bool opens_input_for_writing; // waits, where the run holds its lease, for the run's end
    } changes[] = {
        {"nothing", [](const run_directory&) {}, "", true, true, false},
        {"input rewritten with other text of the same size (cat other > in)",
         [&other](const run_directory& d) { write_file(d / "in.txt", other); }, changed, false,
         true, true},
        {"input edited in place (dd conv=notrunc)",
         [](const run_directory& d) { overwrite_in_place(d / "in.txt", 5, "#", false); }, changed,
         false, true, true},
        // After the move the entry's change time is the move's own: only the modification
        // time is left to compare.
        {"input edited in place, modification time set back",
         [](const run_directory& d) { overwrite_in_place(d / "in.txt", 5, "#", true); }, changed,
         false, false, true},
        {"input replaced under its name, as an editor saves",
         [&other](const run_directory& d) {
             write_file(d / "in.new", other);
             std::rename((d / "in.new").c_str(), (d / "in.txt").c_str());
         },
         changed, true, true, false},
        {"output emptied and written to (echo other > out)",
         [](const run_directory& d) { write_file(d / "out.txt", "other\n"); }, output_changed,
         false, true, false},
        {"output edited in place",
         [](const run_directory& d) { overwrite_in_place(d / "out.txt", 5, "#", false); },
         output_changed, false, true, false},
    };
    for (const auto& stop : stops) {
        for (const auto& change : changes) {
            if ((stop.after_moved_check && !change.also_after_moved_check) ||
                (stop.after_last_check && !change.also_after_last_check))
                continue;
            SCOPED_TRACE(testing::Message() << change.name << ", held " << stop.name);
            run_directory directory;
            write_file(directory / "in.txt", input);
            run_options options = options_in(directory, {"LD_PRELOAD=" FAULT_SHIM, stop.fault});
            int stops_seen = 0;
            std::string input_after_change;
            // From the read-back on, the run holds a lease on the input: an open for writing
            // breaks it and then waits for the run to let go. The break is made while the
            // run is held, and the change once the run has let go, and the input is kept for
            // the writer.
            bool writer_waited = false;
            options.while_stopped = [&] {
                ++stops_seen;
                writer_waited = change.opens_input_for_writing && leased(directory / "in.txt");
                if (writer_waited)
                    return;
                change.change(directory);
                input_after_change = read_file(directory / "in.txt");
            };
            redirected_result result =
                run_redirected({"-SK", "-I", "in.txt", "-O", "out.txt"}, options);
            if (writer_waited) {
                change.change(directory);
                input_after_change = read_file(directory / "in.txt");
            }
            EXPECT_EQ(stops_seen, 1);
            // A file put in the input's place once it has been moved is not the input.
            bool deleted = change.reason.empty() || stop.after_moved_check;
            std::string reason = writer_waited ? open_for_writing : change.reason;
            if (deleted) {
                EXPECT_EQ(result.exit_status, 0) << result.standard_output;
                EXPECT_EQ(read_file(directory / "out.txt"), converted);
                EXPECT_EQ(file_exists(directory / "in.txt"), !change.reason.empty());
            } else {
                EXPECT_EQ(result.exit_status, 1);
                EXPECT_NE(result.standard_output.find("\n" + not_deleted("in.txt", reason) +
                                                      expected_trailer),
                          std::string::npos)
                    << result.standard_output;
            }
            if (file_exists(directory / "in.txt")) {
                EXPECT_EQ(read_file(directory / "in.txt"), input_after_change);
            }
            EXPECT_TRUE(leftover_names(directory).empty());
        }
    }
}

TEST(input_safety, an_entry_whose_name_cannot_be_given_back_is_left_where_the_message_says)
{
    // Held as the entry is moved, a new file takes the input's name; held again as that file
    // gets its name back, another one takes the name first.
    run_directory directory;
    write_file(directory / "in.txt", "Some TEXT");
    // Two rename calls are held: the move away from in.txt and the attempt to move the entry back.
    run_options options =
        options_in(directory, {"LD_PRELOAD=" FAULT_SHIM, "FAULT_STOP_AT_RENAME_CALL=1,2"});
    // At stop 1 SAVED replaces the input, and the program moves that file away, finds that it is
    // not what it read and tries to put it back. At stop 2 LATER has taken the free name, so the
    // way back fails with "File exists" and SAVED stays under the program's own name.
    int stops = 0;
    options.while_stopped = [&] {
        ++stops;
        // Writing a new file and renaming it over in.txt gives the name to another file; writing
        // into in.txt would have kept the old one.
        write_file(directory / "new.txt", stops == 1 ? "SAVED" : "LATER");
        std::rename((directory / "new.txt").c_str(), (directory / "in.txt").c_str());
    };
    redirected_result result = run_redirected({"-SK", "-I", "in.txt", "-O", "out.txt"}, options);
    std::vector<std::string> left = leftover_names(directory);
    // left[0] is used in the checks that follow, so the test has to end here if there is none.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(stops, 2);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.standard_output.find(not_deleted(
                  "in.txt", "it changed during the conversion; the entry is left as " + left[0] +
                                ", since its name could not be given back: File "
                                "exists")),
              std::string::npos)
        << result.standard_output;
    // Neither newcomer may be lost: LATER is not overwritten by the way back, and SAVED can be
    // found under the name in the message.
    expect_files(directory, {{"in.txt", "LATER"}, {left[0], "SAVED"}, {"out.txt", "some text"}});
}

// The conversion itself works in these rows. Status 1 comes from K alone, which cannot verify a
// copy or an original that is not a regular file under a plain name.
TEST(input_safety, k_keeps_an_input_or_output_that_is_not_a_regular_file)
{
    const std::string input = "Some TEXT\n";
    const struct {
        const char* name;
        const char* input_name;
        const char* output_name;
        // What the program gets as standard input: an absolute path, or a name in the run's
        // directory, told apart by the first character.
        const char* standard_input;
        std::string reason;
    } cases[] = {
        {"output /dev/null", "in.txt", "/dev/null", "/dev/null",
         "the output is not a regular file"},
        {"output a FIFO", "in.txt", "out.fifo", "/dev/null", "the output is not a regular file"},
        {"input a FIFO", "in.fifo", "out.txt", "/dev/null", "it is not a regular file"},
        {"input a device node", "null.dev", "out.txt", "/dev/null", "it is not a regular file"},
        // As /dev/stdin is, but in the test's own directory.
        {"input a link to standard input, a regular file", "stdin.lnk", "out.txt", "in.txt",
         "its name is a link to an open descriptor"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", input);
        // Both FIFOs exist in every row, but a thread serves one only in the row that names it.
        ASSERT_EQ(mkfifo((directory / "out.fifo").c_str(), 0600), 0);
        ASSERT_EQ(mkfifo((directory / "in.fifo").c_str(), 0600), 0);
        // /proc/self is looked up by the process that opens the link, so in the program it leads
        // to the program's own standard input, here in.txt.
        ASSERT_EQ(symlink("/proc/self/fd/0", (directory / "stdin.lnk").c_str()), 0);
        // Making a device node needs privileges. The result is kept, so that the row that needs
        // the node is skipped and the others still run.
        bool device = mknod((directory / "null.dev").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
        if (std::string(test.input_name) == "null.dev" && !device) {
            std::printf("skipped \"%s\": device nodes cannot be made here (not root)\n", test.name);
            continue;
        }
        // The helper threads must be started before the program: each FIFO open in the program
        // waits for its partner.
        std::unique_ptr<fifo_reader> reader;
        if (std::string(test.output_name) == "out.fifo")
            reader = std::make_unique<fifo_reader>(directory / "out.fifo", 1 << 20);
        std::unique_ptr<fifo_writer> writer;
        if (std::string(test.input_name) == "in.fifo")
            writer = std::make_unique<fifo_writer>(directory / "in.fifo", input);
        run_options options = options_in(directory);
        options.standard_input = test.standard_input[0] == '/' ? std::string(test.standard_input)
                                                               : directory / test.standard_input;
        redirected_result result =
            run_redirected({"-SK", "-I", test.input_name, "-O", test.output_name}, options);
        // The thread has to be joined before received may be read.
        if (reader) {
            reader->finish();
            EXPECT_EQ(reader->received, "some text\n");
        }
        EXPECT_EQ(result.exit_status, 1);
        // The leading line break and the trailer pin the message to a line of its own at the end
        // of the text.
        EXPECT_NE(result.standard_output.find("\n" + not_deleted(test.input_name, test.reason) +
                                              expected_trailer),
                  std::string::npos)
            << result.standard_output;
        EXPECT_TRUE(file_exists(directory / test.input_name));
        EXPECT_EQ(read_file(directory / "in.txt"), input);
        // K must not remove the device node either; the second half covers machines where it could
        // not be made.
        EXPECT_TRUE(file_exists(directory / "null.dev") || !device);
    }
}

// The printed text has to reach standard output before K decides: if it cannot be written, nobody
// has been told the result and the input stays.
TEST(input_safety, k_keeps_the_input_when_standard_output_fails)
{
    const struct {
        const char* name;
        // A path to open, or one of the runner's own words for a descriptor that is closed or a
        // pipe with no reader.
        std::string standard_output;
        std::string write_error;
    } cases[] = {
        {"full device", "/dev/full", "No space left on device"},
        {"closed at start", "closed", "Bad file descriptor"},
        {"pipe whose reader has gone", "reader gone", "Broken pipe"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", "Some TEXT");
        run_options options = options_in(directory);
        options.standard_output = test.standard_output;
        redirected_result result =
            run_redirected({"-SK", "-I", "in.txt", "-O", "out.txt"}, options);
        EXPECT_EQ(result.exit_status, 1);
        // Standard output is of no use here, so the message about the kept input goes to standard
        // error, ahead of the write error that caused it.
        EXPECT_EQ(result.standard_error,
                  not_deleted("in.txt", "the standard output could not be written") +
                      "kelvarin: write error on standard output: " + test.write_error + "\n");
        EXPECT_EQ(read_file(directory / "in.txt"), "Some TEXT");
        // The output is complete, so status 1 stands for the lost text and the kept input, not for
        // the conversion.
        EXPECT_EQ(read_file(directory / "out.txt"), "some text");
    }
}

TEST(input_safety, once_the_input_is_deleted_only_an_ending_signal_changes_the_status)
{
    // Each case acts just before the input's entry is removed, after the run's last safe
    // point: the deletion goes ahead. A failure to write the rest leaves the status at 0, so
    // that a script does not remove the only copy; an ending signal still ends the run by
    // that signal, cutting the trailer, so that a shell loop stops; Ctrl-C is ignored once
    // the pass is over.
    const struct {
        const char* name;
        int signal_number;
        bool reader_goes; // standard output's reader goes away, so the trailer cannot be written
        // A run ended by a signal is expected as 128 plus its number, so SIGTERM, which is 15,
        // gives 143 and SIGHUP, which is 1, gives 129.
        int exit_status;
        // Whether the trailer must follow the summary on standard output.
        bool trailer;
        std::string standard_error;
    } cases[] = {
        {"SIGTERM just before the deletion", SIGTERM, false, 128 + SIGTERM, false, ""},
        {"SIGHUP just before the deletion", SIGHUP, false, 128 + SIGHUP, false, ""},
        {"SIGINT just before the deletion", SIGINT, false, 0, true, ""},
        {"the trailer's reader gone", SIGSTOP, true, 0, false,
         "kelvarin: write error on standard output: Broken pipe\n"},
    };
    // "Some TEXT" has five capitals, S and TEXT.
    const std::string before_trailer = banner + expected_fast_summary(5);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", "Some TEXT");
        mkfifo((directory / "stdout.fifo").c_str(), 0600);
        // With reader_goes the limit is exactly the length of banner and summary, so the reader
        // closes its end just before the trailer. Otherwise 1 MiB is far more than the run prints,
        // and the reader stays to the end.
        fifo_reader reader(directory / "stdout.fifo",
                           test.reader_goes ? before_trailer.size() : std::size_t(1) << 20);
        run_options options = options_in(directory);
        options.standard_output = directory / "stdout.fifo";
        options.environment = {"LD_PRELOAD=" FAULT_SHIM,
                               "FAULT_UNLINKAT_SIGNAL=" + std::to_string(test.signal_number)};
        // Only the SIGSTOP row stops the program. Waiting here until the reader has closed its end
        // makes sure that the trailer finds no reader; without the wait, the trailer could still
        // slip into the pipe.
        options.while_stopped = [&] { reader.finish(); };
        redirected_result result =
            run_redirected({"-SK", "-I", "in.txt", "-O", "out.txt"}, options);
        // In the rows that were not stopped this is the first join. It returns once the program
        // has ended and closed its end.
        reader.finish();
        EXPECT_EQ(result.exit_status, test.exit_status);
        EXPECT_EQ(result.standard_error, test.standard_error);
        if (test.reader_goes)
            EXPECT_EQ(reader.received.substr(0, before_trailer.size()), before_trailer);
        else
            EXPECT_EQ(reader.received, before_trailer + (test.trailer ? expected_trailer : ""));
        // The removal goes ahead in all rows, even where the signal ends the program right after
        // it.
        EXPECT_FALSE(file_exists(directory / "in.txt"));
        EXPECT_EQ(read_file(directory / "out.txt"), "some text");
    }
}

TEST(input_safety, a_break_after_the_pass_is_over_is_ignored)
{
    // In fast mode the clock is read once after the pass, for the summary: a break that
    // arrives there finds the files closed and must neither cut the summary and the
    // trailer short nor keep the input that K is about to delete.
    for (const char* mode : {"-SK", "-STK"}) {
        SCOPED_TRACE(mode_label(mode, false));
        run_directory directory;
        write_file(directory / "in.txt", "Some TEXT");
        redirected_result result =
            run_redirected({mode, "-I", "in.txt", "-O", "out.txt"},
                           options_in(directory, {"LD_PRELOAD=" FAULT_SHIM,
                                                  "FAULT_CLOCK_SIGNAL=" + std::to_string(SIGINT)}));
        EXPECT_EQ(result.exit_status, 0);
        // Five capitals in "Some TEXT". The whole comparison shows that the signal neither cut the
        // text nor added to it.
        EXPECT_EQ(result.standard_output, banner + expected_fast_summary(5) + expected_trailer);
        EXPECT_FALSE(file_exists(directory / "in.txt"));
        EXPECT_EQ(read_file(directory / "out.txt"), "some text");
    }
}

TEST(input_safety, k_where_the_system_lacks_openat2_or_rename_flags)
{
    // Without openat2 a link through /proc cannot be told from another symbolic link, so no
    // link is followed; without rename flags (NFS) the entry is checked where it stands.
    const std::string input = "Data THAT matters\n";
    const struct {
        const char* name;
        // The shim setting names a feature and the error that its call is to return, as a kernel
        // or file system without it would.
        std::string fault;
        const char* input_name; // in.txt, or a symbolic link made to lead to it
        // A null pointer means that no link is made and input_name is the plain file.
        const char* link_target;
        std::string reason; // empty: the input is deleted
    } cases[] = {
        {"no openat2, a plain file", "FAULT_OPENAT2=EPERM", "in.txt", nullptr, ""},
        {"an older kernel, a plain file", "FAULT_OPENAT2=ENOSYS", "in.txt", nullptr, ""},
        {"no openat2, a link to the file", "FAULT_OPENAT2=EPERM", "link.txt", "in.txt",
         "its name is a symbolic link that this system cannot check"},
        {"no openat2, a link through /proc", "FAULT_OPENAT2=EPERM", "mystdin", "/proc/self/fd/0",
         "its name is a symbolic link that this system cannot check"},
        {"no rename flags", "FAULT_RENAME_FLAGS=EINVAL", "in.txt", nullptr, ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", input);
        if (test.link_target != nullptr) {
            ASSERT_EQ(symlink(test.link_target, (directory / test.input_name).c_str()), 0);
        }
        run_options options = options_in(directory, {"LD_PRELOAD=" FAULT_SHIM, test.fault});
        // in.txt is also standard input, so the link to /proc/self/fd/0 leads to the same data as
        // the plain link does. The two link rows differ in nothing but the way there.
        options.standard_input = directory / "in.txt";
        redirected_result result =
            run_redirected({"-SK", "-I", test.input_name, "-O", "out.txt"}, options);
        // The missing features limit K alone: the conversion gives the same output in every row.
        EXPECT_EQ(read_file(directory / "out.txt"), "data that matters\n");
        EXPECT_TRUE(leftover_names(directory).empty());
        if (test.reason.empty()) {
            EXPECT_EQ(result.exit_status, 0) << result.standard_output;
            EXPECT_FALSE(file_exists(directory / test.input_name));
            continue;
        }
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(result.standard_output.find(not_deleted(test.input_name, test.reason)),
                  std::string::npos)
            << result.standard_output;
        // is_symlink looks at the entry itself, so this shows that the link is still there, and
        // the next line that its target is too.
        EXPECT_TRUE(std::filesystem::is_symlink(directory / test.input_name));
        EXPECT_EQ(read_file(directory / "in.txt"), input);
    }
}

// A read-only view of a directory, for an input that cannot be deleted.
struct read_only_mount {
    std::string path;
    // Stays false where bind mounts are not permitted, so that the test can skip the row and the
    // destructor has nothing to undo.
    bool mounted = false;
    read_only_mount(const std::string& source, const std::string& target) : path(target)
    {
        mkdir(target.c_str(), 0755);
        // A bind mount shows the same directory a second time under target, so the original stays
        // writable while the view can be limited.
        mounted = mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
        // Linux ignores the read-only flag in the first bind call, so a second call has to remount
        // the view with it. If that fails, mounted stays true and the view is still taken down.
        if (mounted &&
            mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            ADD_FAILURE() << "bind mount could not be made read-only";
    }
    ~read_only_mount()
    {
        // MNT_DETACH removes the view from the tree even if something still uses it, so the
        // cleanup of the directory does not run into a mount.
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
};

// Returns true only if the file could be opened and its flags both read and written. The flags are
// read first, so that the others the file has are kept.
bool set_immutable(const std::string& path, bool immutable)
{
    int descriptor = open(path.c_str(), O_RDONLY);
    int flags = 0;
    bool done = descriptor >= 0 && ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    // The value of done keeps this call from running with a failed descriptor or with flags that
    // could not be read.
    done = done && ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
    if (descriptor >= 0)
        close(descriptor);
    return done;
}

TEST(input_safety, a_deletion_that_is_refused_or_fails_is_told)
{
    const std::string input = "Data THAT matters\n";
    const struct {
        const char* name;
        // Environment entries for the shim. Rows with a fixture have none, since there the system
        // itself refuses the deletion.
        std::vector<std::string> faults;
        const char* fixture; // "", "read-only mount", "immutable" or "read-only directory"
        std::string reason;
        std::string input_after;
    } cases[] = {
        {"text appended after the last read",
         {"FAULT_APPEND_AT_INPUT_CLOSE=LATE LINE\n"},
         "",
         "it changed during the conversion",
         input + "LATE LINE\n"},
        {"unlinkat fails", {"FAULT_UNLINKAT_ERRNO=EBUSY"}, "", "Device or resource busy", input},
        {"the output's directory cannot be synced",
         {"FAULT_FSYNC=directory"},
         "",
         "the output's directory could not be synced: Input/output error",
         input},
        {"input on a read-only mount", {}, "read-only mount", "Read-only file system", input},
        {"immutable input", {}, "immutable", "Operation not permitted", input},
        {"directory without write permission",
         {},
         "read-only directory",
         "Permission denied",
         input},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        // The input has a directory of its own, so that a read-only mount or a missing write
        // permission there does not stop the program from creating out.txt.
        std::filesystem::create_directory(directory / "files");
        write_file(directory / "files/in.txt", input);
        std::string fixture = test.fixture;
        std::string input_name = "files/in.txt";
        std::unique_ptr<read_only_mount> mount_point;
        if (fixture == "read-only mount") {
            // Declared after directory, so it is destroyed first: the view is unmounted before the
            // run's directory is cleaned up.
            mount_point = std::make_unique<read_only_mount>(directory / "files", directory / "ro");
            if (!mount_point->mounted) {
                std::printf("skipped \"%s\": bind mounts are not allowed here (not root)\n",
                            test.name);
                continue;
            }
            // The program is given the read-only way to the same file, and its message must repeat
            // that name.
            input_name = "ro/in.txt";
        }
        // The flag is set only for its own fixture, since && stops at the first false part.
        // Setting it needs root and a file system that supports it.
        if (fixture == "immutable" && !set_immutable(directory / "files/in.txt", true)) {
            std::printf("skipped \"%s\": the immutable flag cannot be set here (needs root "
                        "and a file system that keeps it)\n",
                        test.name);
            continue;
        }
        if (fixture == "read-only directory") {
            // Root is not held back by permission bits, so the deletion would succeed and the row
            // would prove nothing.
            if (geteuid() == 0) {
                std::printf("skipped \"%s\": root may delete it all the same\n", test.name);
                continue;
            }
            ASSERT_EQ(chmod((directory / "files").c_str(), 0555), 0);
        }
        run_options options = options_in(directory);
        options.environment = test.faults;
        options.environment.push_back("LD_PRELOAD=" FAULT_SHIM);
        redirected_result result =
            run_redirected({"-SK", "-I", input_name, "-O", "out.txt"}, options);
        // An immutable file cannot be removed even by root, so the flag must go before the run's
        // directory is cleaned up.
        if (fixture == "immutable")
            set_immutable(directory / "files/in.txt", false);
        chmod((directory / "files").c_str(), 0755); // for the cleanup
        EXPECT_EQ(result.exit_status, 1);
        // The 5 are D and THAT. The message follows the count line directly: the conversion
        // finished, and K alone failed.
        EXPECT_NE(result.standard_output.find("Number of byte(s) change          5\n" +
                                              not_deleted(input_name, test.reason) +
                                              expected_trailer),
                  std::string::npos)
            << result.standard_output;
        // Read by its direct path, whichever name the program was given.
        EXPECT_EQ(read_file(directory / "files/in.txt"), test.input_after);
        EXPECT_EQ(read_file(directory / "out.txt"), "data that matters\n");
    }
}

TEST(input_safety, k_gives_the_true_reason_for_a_file_whose_size_is_not_its_content)
{
    // Such files report 0 (/proc) or a page (/sys) whatever they hold.
    for (const char* input_name : {"/proc/version", "/sys/devices/system/cpu/online"}) {
        SCOPED_TRACE(input_name);
        // These files come from the running kernel and may be missing or closed in a container.
        if (access(input_name, R_OK) != 0) {
            std::printf("skipped \"%s\": not readable here\n", input_name);
            continue;
        }
        run_directory directory;
        redirected_result result =
            run_redirected({"-SK", "-I", input_name, "-O", "out.txt"}, options_in(directory));
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(result.standard_output.find(
                      "\n" + not_deleted(input_name, "its reported size is not its content") +
                      expected_trailer),
                  std::string::npos)
            << result.standard_output;
        // The file is read again after the run, which works because neither text changes in the
        // short time between.
        EXPECT_EQ(read_file(directory / "out.txt"), lowered_copy(read_file(input_name)));
    }
}

TEST(input_safety, k_syncs_the_directory_that_holds_the_output_entry_through_links)
{
    // d1/link leads to d2/real, and the way through dir.lnk ends in d2 too: the directory
    // whose sync is made to fail tells which one the run synced.
    const struct {
        const char* name;
        const char* output_name;
        // Taken relative to the run's directory; "." is that directory itself, which holds
        // dir.lnk.
        const char* failing_directory;
        // True where the failing directory is not the one that holds the output's entry, so that
        // its failure must go unnoticed.
        bool deleted;
    } cases[] = {
        {"a link to a file in another directory, that one failing", "d1/link", "d2", false},
        {"a link to a file in another directory, the link's failing", "d1/link", "d1", true},
        {"a link to a directory on the way, the one it leads to failing", "dir.lnk/out.txt", "d2",
         false},
        {"a link to a directory on the way, the one holding the link failing", "dir.lnk/out.txt",
         ".", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        std::filesystem::create_directory(directory / "d1");
        std::filesystem::create_directory(directory / "d2");
        // The target is looked up from d1, so it means d2/real. That file does not exist yet: the
        // program creates it through the link, and the new entry is in d2.
        ASSERT_EQ(symlink("../d2/real", (directory / "d1/link").c_str()), 0);
        ASSERT_EQ(symlink("d2", (directory / "dir.lnk").c_str()), 0);
        write_file(directory / "in.txt", "Some TEXT");
        // In the last entry / binds before +, so the path is joined first and then put after the
        // setting's name.
        redirected_result result = run_redirected(
            {"-SK", "-I", "in.txt", "-O", test.output_name},
            options_in(directory, {"LD_PRELOAD=" FAULT_SHIM,
                                   "FAULT_FSYNC_FAIL_PATH=" + directory / test.failing_directory}));
        EXPECT_EQ(read_file(directory / test.output_name), "some text");
        if (test.deleted) {
            EXPECT_EQ(result.exit_status, 0) << result.standard_output;
            EXPECT_FALSE(file_exists(directory / "in.txt"));
        } else {
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_NE(result.standard_output.find(not_deleted(
                          "in.txt", "the output's directory could not be synced: Input/output "
                                    "error")),
                      std::string::npos)
                << result.standard_output;
            // Without a synced directory the new name of the output might not survive a crash, so
            // the input must stay.
            EXPECT_EQ(read_file(directory / "in.txt"), "Some TEXT");
        }
    }
}

TEST(output_safety, a_new_output_takes_the_input_permission_bits_under_the_umask)
{
    const struct {
        mode_t input_mode;
        int umask;
        // The input's mode without its special bits and without the bits of the umask: 0666 under
        // 022 gives 0644, and 0755 under 077 gives 0700.
        mode_t expected_mode;
    } cases[] = {
        {0600, 022, 0600},
        {0640, 022, 0640},
        {0755, 022, 0755},
        {0666, 022, 0644},
        {0600, 077, 0600},
        {0640, 077, 0600},
        {0755, 077, 0700},
        {0666, 000, 0666},
        // Set-user-ID, set-group-ID and sticky are not passed on.
        {06755, 022, 0755},
        {01777, 002, 0775},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::oct << "input " << test.input_mode << ", umask " << test.umask);
        run_directory directory;
        write_file(directory / "in.txt", "ABC");
        // chmod is not subject to the umask, so the input gets exactly the mode of the row.
        ASSERT_EQ(chmod((directory / "in.txt").c_str(), test.input_mode), 0);
        write_file(directory / "existing.txt", "OLD CONTENT");
        // 0604 is none of the expected modes in the table, so an existing output that had been
        // given new permissions would show.
        ASSERT_EQ(chmod((directory / "existing.txt").c_str(), 0604), 0);
        run_options options = options_in(directory);
        options.umask = test.umask;
        // One run creates its output and the other empties an existing one. "OLD CONTENT" is
        // longer than "abc", so bytes left over from it would show.
        for (const char* output : {"new.txt", "existing.txt"}) {
            redirected_result result =
                run_redirected({"-S", "-I", "in.txt", "-O", output}, options);
            EXPECT_EQ(result.exit_status, 0);
            EXPECT_EQ(read_file(directory / output), "abc");
        }
        EXPECT_EQ(mode_of(directory / "new.txt"), test.expected_mode);
        EXPECT_EQ(mode_of(directory / "existing.txt"), 0604u); // kept as it was
    }
}

TEST(output_safety, an_output_in_use_by_another_run_is_refused_before_it_is_emptied)
{
    const std::string input = several_blocks();
    run_directory directory;
    write_file(directory / "first.txt", input);
    write_file(directory / "second.txt", "SECOND RUN");
    run_options options = options_in(directory);
    // Held at its second write: the first block is written, whatever was read ahead.
    options.environment = {"LD_PRELOAD=" FAULT_SHIM, "FAULT_STOP_AT_WRITE_CALL=2"};
    // Filled inside the callback and checked after the first run has ended.
    redirected_result second;
    std::size_t output_bytes_meanwhile = 0;
    options.while_stopped = [&] {
        // The first run is held with its first block written and the output locked.
        run_options plain = options_in(directory);
        // The second run has no fault setting, so it is not held itself and ends while the first
        // is still stopped.
        second = run_redirected({"-SK", "-I", "second.txt", "-O", "out.txt"}, plain);
        // Had the second run opened the output with truncation before asking for the lock, the
        // size here would be 0 and not one block.
        output_bytes_meanwhile = read_file(directory / "out.txt").size();
    };
    redirected_result first = run_redirected({"-SK", "-I", "first.txt", "-O", "out.txt"}, options);
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.standard_output, banner + " Output file out.txt is in use by another run.\n" +
                                          expected_contact_lines + expected_trailer);
    EXPECT_EQ(output_bytes_meanwhile, pass_block_bytes); // nothing emptied
    // K was given to the refused run as well, and its input must not go.
    EXPECT_EQ(read_file(directory / "second.txt"), "SECOND RUN");
    EXPECT_EQ(first.exit_status, 0) << first.standard_output;
    EXPECT_FALSE(file_exists(directory / "first.txt"));
    // The first run goes on after the interruption as if nothing had happened: both of its later
    // writes land behind the first block.
    EXPECT_EQ(read_file(directory / "out.txt"), lowered_copy(input));

    // The lock goes with the run: a later run on the same output works.
    write_file(directory / "third.txt", "THIRD");
    run_options plain = options_in(directory);
    EXPECT_EQ(run_redirected({"-S", "-I", "third.txt", "-O", "out.txt"}, plain).exit_status, 0);
    EXPECT_EQ(read_file(directory / "out.txt"), "third");
}

TEST(output_safety, the_output_stays_locked_until_the_input_is_deleted)
{
    run_directory directory;
    write_file(directory / "first.txt", "FIRST RUN");
    write_file(directory / "second.txt", "SECOND RUN");
    // SIGSTOP at the unlinkat call holds the first run at its last step, with both files read,
    // written and checked.
    run_options options = options_in(
        directory, {"LD_PRELOAD=" FAULT_SHIM, "FAULT_UNLINKAT_SIGNAL=" + std::to_string(SIGSTOP)});
    redirected_result second;
    options.while_stopped = [&] {
        // The first run is held after closing its files, just before its deletion.
        run_options plain = options_in(directory);
        second = run_redirected({"-S", "-I", "second.txt", "-O", "out.txt"}, plain);
    };
    // If the lock were given up when the output is closed, the second run could empty the only
    // copy just before the first run deletes its input.
    redirected_result first = run_redirected({"-SK", "-I", "first.txt", "-O", "out.txt"}, options);
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_NE(second.standard_output.find(" Output file out.txt is in use by another run.\n"),
              std::string::npos)
        << second.standard_output;
    EXPECT_EQ(first.exit_status, 0) << first.standard_output;
    EXPECT_FALSE(file_exists(directory / "first.txt"));
    // The text of the first run shows that the second wrote nothing.
    EXPECT_EQ(read_file(directory / "out.txt"), "first run");
}

// Emptying first.txt or converting a half-written middle.txt would spoil one of the two results,
// and K would then delete an input whose copy is wrong or incomplete.
TEST(output_safety, a_run_on_a_file_that_another_run_reads_or_writes_is_refused)
{
    // The first run is held in its pass, reading first.txt and writing middle.txt; the
    // second is refused before it changes anything, whichever way it chains to the first.
    const std::string input = several_blocks();
    const struct {
        const char* name;
        std::vector<std::string> second_arguments;
        std::string message;
        // The files that belong to the second run. An absent last.txt shows that it was refused
        // before it created its output; the files of the first run are the same in both rows and
        // checked apart.
        std::vector<std::pair<std::string, std::string>> files_after;
    } cases[] = {
        {"its input is the first run's output",
         {"-SK", "-I", "middle.txt", "-O", "last.txt"},
         " Input file middle.txt is in use by another run.\n",
         {{"last.txt", absent}}},
        {"its output is the first run's input",
         {"-SK", "-I", "other.txt", "-O", "first.txt"},
         " Output file first.txt is in use by another run.\n",
         {{"other.txt", "OTHER"}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "first.txt", input);
        write_file(directory / "other.txt", "OTHER");
        run_options options =
            options_in(directory, {"LD_PRELOAD=" FAULT_SHIM, "FAULT_STOP_AT_READ_CALL=2"});
        redirected_result second;
        options.while_stopped = [&] {
            second = run_redirected(test.second_arguments, options_in(directory));
        };
        redirected_result first =
            run_redirected({"-SK", "-I", "first.txt", "-O", "middle.txt"}, options);
        EXPECT_EQ(second.exit_status, 1);
        EXPECT_EQ(second.standard_output,
                  banner + test.message + expected_contact_lines + expected_trailer);
        // The refusal must not disturb the run that is already going: it finishes and deletes its
        // input.
        EXPECT_EQ(first.exit_status, 0) << first.standard_output;
        expect_files(directory, test.files_after);
        expect_files(directory, {{"first.txt", absent}, {"middle.txt", lowered_copy(input)}});
    }
}

// The shim makes flock fail with ENOLCK, as some network file systems do. That is not the same as
// a lock held by another run, so it must not be taken for "in use".
TEST(output_safety, where_the_file_system_keeps_no_locks_the_run_goes_on)
{
    run_directory directory;
    write_file(directory / "in.txt", "Some TEXT");
    redirected_result result =
        run_redirected({"-SK", "-I", "in.txt", "-O", "out.txt"},
                       options_in(directory, {"LD_PRELOAD=" FAULT_SHIM, "FAULT_FLOCK=ENOLCK"}));
    EXPECT_EQ(result.exit_status, 0) << result.standard_output;
    expect_files(directory, {{"in.txt", absent}, {"out.txt", "some text"}});
}

TEST(output_safety, the_output_may_not_be_a_regular_standard_output)
{
    const struct {
        const char* name;
        const char* output_name;
    } cases[] = {
        {"same name", "same.txt"},
        {"hard link to it", "link.txt"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", "Some TEXT");
        write_file(directory / "same.txt", "OLD\n");
        // The second name has the same inode, so the refusal has to rest on the identity of the
        // file behind standard output, not on its name.
        ASSERT_EQ(link((directory / "same.txt").c_str(), (directory / "link.txt").c_str()), 0);
        run_options options = options_in(directory);
        options.standard_output = directory / "same.txt";
        redirected_result result =
            run_redirected({"-SK", "-I", "in.txt", "-O", test.output_name}, options);
        EXPECT_EQ(read_file(directory / "in.txt"), "Some TEXT");
        EXPECT_EQ(result.exit_status, 1);
        // OLD stands in front of the banner, so the file was not emptied before the refusal, and
        // the program's text was added behind it.
        EXPECT_EQ(read_file(directory / "same.txt"),
                  "OLD\n" + banner + " Output file " + test.output_name +
                      " is the standard output.\n" + expected_contact_lines + expected_trailer);
    }
}

TEST(output_safety, standard_output_as_the_output_carries_only_the_converted_bytes)
{
    // Standard output is the runner's pipe, or a socket: the program's text goes to standard
    // error.
    const std::string input = several_blocks();
    const std::string converted = lowered_copy(input);
    // Counts the positions at which lowering changed a byte, which is the number that the program
    // must report.
    int capitals = 0;
    for (std::size_t index = 0; index < input.size(); ++index)
        capitals += input[index] != converted[index];
    const std::string count_line =
        "Number of byte(s) change          " + std::to_string(capitals) + "\n";
    const struct {
        const char* name;
        // The input arguments are added to each row below, so that -O comes before -I.
        std::vector<std::string> options;
        int exit_status;
        std::string message;         // between the count line and the trailer
        std::string standard_output; // as run_options has it: empty for a pipe
    } cases[] = {
        {"/dev/stdout in fast mode", {"-S", "-O", "/dev/stdout"}, 0, "", ""},
        {"/dev/fd/1 with the display", {"-O", "/dev/fd/1"}, 0, "", ""},
        // K keeps the input: a pipe holds nothing once read.
        {"/proc/self/fd/1 with K",
         {"-SK", "-O", "/proc/self/fd/1"},
         1,
         not_deleted("in.txt", "the output is not a regular file"),
         ""},
        // A socket cannot be opened through its link; the run writes to standard output.
        {"/dev/stdout on a socket", {"-S", "-O", "/dev/stdout"}, 0, "", "socket"},
        // "-" is standard output whatever it is.
        {"- in fast mode", {"-S", "-O", "-"}, 0, "", ""},
        {"- with the display", {"-O", "-"}, 0, "", ""},
        {"- on a socket", {"-S", "-O", "-"}, 0, "", "socket"},
        {"- with K",
         {"-SK", "-O", "-"},
         1,
         not_deleted("in.txt", "the output is not a regular file"),
         ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", input);
        std::vector<std::string> arguments = test.options;
        arguments.insert(arguments.end(), {"-I", "in.txt"});
        run_options options = options_in(directory);
        // Empty keeps the runner's pipe, whose content comes back in result.standard_output.
        options.standard_output = test.standard_output;
        redirected_result result = run_redirected(arguments, options);
        EXPECT_EQ(result.exit_status, test.exit_status);
        // Compared whole: a mismatch of a few hundred KiB is not worth printing.
        EXPECT_TRUE(result.standard_output == converted)
            << result.standard_output.size() << " bytes on standard output";
        // rfind from position 0 returns 0 only if standard error begins with the banner, so
        // nothing may be printed ahead of it.
        EXPECT_EQ(result.standard_error.rfind(banner, 0), 0u) << result.standard_error;
        // Standard error is searched and not compared whole, because with the display it also
        // holds text between the banner and the count line.
        EXPECT_NE(result.standard_error.find(count_line + test.message + expected_trailer),
                  std::string::npos)
            << result.standard_error;
        // The input stays in all rows: without K nothing is to be deleted, and with K a pipe does
        // not count as a kept copy.
        EXPECT_EQ(read_file(directory / "in.txt"), input);
    }
}

TEST(output_safety, standard_error_as_the_output_is_refused_before_anything_is_written)
{
    const struct {
        const char* name;
        const char* output_name;
        const char* standard_error; // as run_options takes it, in the run's directory
        const char* refusal_end;    // after "is the standard error"
    } cases[] = {
        {"a regular file", "out.txt", "out.txt", "."},
        // Standard output by its descriptor's name is taken as -O - is.
        {"the same pipe as standard output", "/dev/stdout", "standard output",
         ": add -q to share one pipe."},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", "Some TEXT");
        write_file(directory / "out.txt", "OLD\n");
        run_options options = options_in(directory);
        options.standard_error = test.standard_error == std::string("standard output")
                                     ? test.standard_error
                                     : directory / test.standard_error;
        redirected_result result =
            run_redirected({"-SK", "-I", "in.txt", "-O", test.output_name}, options);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.standard_output, banner + " Output file " + test.output_name +
                                              " is the standard error" + test.refusal_end + "\n" +
                                              expected_contact_lines + expected_trailer);
        expect_files(directory, {{"in.txt", "Some TEXT"}, {"out.txt", "OLD\n"}});
    }
}

// Going over the file size limit raises SIGXFSZ, and writing to a pipe without a reader raises
// SIGPIPE. Both end a process by default, so a message and status 1 show that the program turned
// them into ordinary write errors.
TEST(failures, write_failures_are_told_instead_of_ending_the_process)
{
    const std::string input = several_blocks();
    const struct {
        const char* name;
        const char* output_name;
        // -1 stands for no limit.
        long long file_size_limit_bytes;
        std::string reason;
        // The bytes that fit before the failure are kept: 10000 up to the size limit, or the 8192
        // that the reader takes before it closes.
        std::size_t output_bytes; // what the output holds after the run
    } cases[] = {
        {"file size limit", "out.txt", 10000, "File too large", 10000},
        {"FIFO reader that closes after 8 KiB", "out.fifo", -1, "Broken pipe", 8192},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", input);
        ASSERT_EQ(mkfifo((directory / "out.fifo").c_str(), 0600), 0);
        // Outlives the inner block, at whose end the reader is joined and destroyed.
        std::size_t received = 0;
        {
            std::unique_ptr<fifo_reader> reader;
            if (std::string(test.output_name) == "out.fifo")
                reader = std::make_unique<fifo_reader>(directory / "out.fifo", 8192);
            run_options options = options_in(directory);
            options.file_size_limit_bytes = test.file_size_limit_bytes;
            redirected_result result =
                run_redirected({"-SK", "-I", "in.txt", "-O", test.output_name}, options);
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_NE(result.standard_output.find(
                          " Failed to write output file " + std::string(test.output_name) + ": " +
                          test.reason + ".\n" +
                          not_deleted("in.txt", "the conversion did not finish") +
                          expected_contact_lines),
                      std::string::npos)
                << result.standard_output;
            if (reader) {
                // The thread must have ended before its string is read here.
                reader->finish();
                received = reader->received.size();
            } else {
                received = read_file(directory / "out.txt").size();
            }
        }
        EXPECT_EQ(received, test.output_bytes);
        EXPECT_EQ(read_file(directory / "in.txt"), input);
    }
}

// An allocation of the chosen size is made to fail. Whole comparisons pin how far the run had
// come: at start-up there is no banner and no trailer, in the pass both are there.
TEST(failures, memory_that_cannot_be_had_ends_the_run_with_a_message)
{
    const struct {
        const char* name;
        const char* fault;
        std::string before; // what precedes the message on standard output
        std::string after;  // what follows the contact lines
        // In the pass the output has been opened before the buffer is asked for, so the file
        // exists even though nothing was converted.
        bool output_created;
    } cases[] = {
        // Before the exit actions are registered: no trailer.
        {"the console's buffer at start-up", "FAULT_ALLOC_FAIL_BYTES=65536", "", "", false},
        {"the pass's block buffer", "FAULT_ALLOC_FAIL_BYTES=100000", banner, expected_trailer,
         true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        if (!test.output_created) {
            std::printf("skipped \"%s\": the sanitizer's operator new does not go through "
                        "malloc\n",
                        test.name);
            continue;
        }
#endif
        run_directory directory;
        // Longer than a block, so that the pass asks for a whole one.
        std::string input;
        // A shorter input would be read into a smaller buffer, sized to its length, and the
        // failing allocation would not be asked for.
        while (input.size() < pass_block_bytes + 100)
            input += "Data THAT matters\n";
        write_file(directory / "in.txt", input);
        run_options options = options_in(directory, {"LD_PRELOAD=" FAULT_SHIM, test.fault});
        redirected_result result =
            run_redirected({"-SK", "-I", "in.txt", "-O", "out.txt"}, options);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.standard_output,
                  test.before + " Not enough memory.\n" + expected_contact_lines + test.after);
        EXPECT_EQ(read_file(directory / "in.txt"), input);
        // The input must stay in both rows, whether or not an output was made.
        EXPECT_EQ(file_exists(directory / "out.txt"), test.output_created);
    }
}

TEST(failures, no_address_space_limit_ends_the_process_by_a_signal)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "skipped: the sanitizer's shadow memory needs more address space than "
                    "any limit that shows the fault";
#endif
    // From limits where the program cannot even be loaded (status 127, or for a static
    // program the kernel's SIGSEGV) to ones where it runs: in between, every run ends with a message or succeeds, and keeps the input
    // unless it finished.
    int refused = 0;
    int finished = 0;
    struct stat program = {};
    ASSERT_EQ(stat(KELVARIN_PROGRAM, &program), 0);
    const long long program_bytes = program.st_size;
    for (long long limit_kib = 1000; limit_kib <= 12000; limit_kib += 40) {
        SCOPED_TRACE(testing::Message() << "limit " << limit_kib << " KiB");
        run_directory directory;
        write_file(directory / "in.txt", "Data THAT matters");
        run_options options = options_in(directory);
        options.address_space_limit_bytes = limit_kib * 1024;
        redirected_result result =
            run_redirected({"-SK", "-I", "in.txt", "-O", "out.txt"}, options);
        if (result.exit_status == 127)
            continue;
        // A statically linked program that does not fit is refused by the kernel after its
        // exec can no longer fail back to the caller: the process ends by SIGSEGV before
        // the program runs, writing nothing and touching no file.
        if (result.exit_status == 128 + SIGSEGV && limit_kib * 1024 < 2 * program_bytes &&
            result.standard_output.empty() && result.standard_error.empty() &&
            read_file(directory / "in.txt") == "Data THAT matters" &&
            !file_exists(directory / "out.txt"))
            continue;
        if (result.exit_status == 0) {
            ++finished;
            EXPECT_FALSE(file_exists(directory / "in.txt"));
            EXPECT_EQ(read_file(directory / "out.txt"), "data that matters");
            continue;
        }
        ++refused;
        EXPECT_EQ(result.exit_status, 1);
        // Memory that runs out for K's read-back keeps the input with the system's reason.
        EXPECT_TRUE(result.standard_output.find(" Not enough memory.\n" + expected_contact_lines) !=
                        std::string::npos ||
                    result.standard_output.find(not_deleted("in.txt", "Cannot allocate memory")) !=
                        std::string::npos)
            << result.standard_output << result.standard_error;
        EXPECT_EQ(read_file(directory / "in.txt"), "Data THAT matters");
    }
    // The sweep means something only when it crossed the point where memory runs out.
    EXPECT_GT(refused, 0);
    EXPECT_GT(finished, 0);
}

TEST(input_safety, without_rename_flags_k_never_removes_a_file_saved_onto_the_name)
{
    // Where the file system knows no rename flags, the entry is moved by a plain rename to a
    // name found free, and checked there: a file saved onto the input's name at the last
    // moment is either what gets moved (it fails the check and gets its name back) or is
    // left alone while the checked input is removed.
    const struct {
        const char* name;
        std::string hold; // where the run is held while the new file is saved
        int exit_status;
        std::string reason;
    } cases[] = {
        {"saved just before the move", "FAULT_STOP_AT_RENAME_CALL=1", 1,
         "it changed during the conversion"},
        {"saved just before the removal", "FAULT_UNLINKAT_SIGNAL=" + std::to_string(SIGSTOP), 0,
         ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", "Old INPUT");
        run_options options = options_in(
            directory, {"LD_PRELOAD=" FAULT_SHIM, "FAULT_RENAME_FLAGS=EINVAL", test.hold});
        options.while_stopped = [&] {
            write_file(directory / "saved", "SAVED by another program");
            ASSERT_EQ(rename((directory / "saved").c_str(), (directory / "in.txt").c_str()), 0);
        };
        redirected_result result =
            run_redirected({"-SK", "-I", "in.txt", "-O", "out.txt"}, options);
        EXPECT_EQ(result.exit_status, test.exit_status) << result.standard_output;
        EXPECT_EQ(read_file(directory / "in.txt"), "SAVED by another program");
        EXPECT_EQ(read_file(directory / "out.txt"), "old input");
        if (!test.reason.empty()) {
            EXPECT_NE(result.standard_output.find(not_deleted("in.txt", test.reason)),
                      std::string::npos)
                << result.standard_output;
        }
        EXPECT_EQ(names_in(directory.path), (std::vector<std::string>{"in.txt", "out.txt"}));
    }
}

TEST(input_safety, few_descriptors_fail_only_what_needs_them)
{
    // Five descriptors are the standard three and the two files: a conversion needs no more,
    // and K, which keeps both files open for its checks, says what failed.
    const struct {
        const char* options;
        int exit_status;
        bool input_kept;
    } cases[] = {{"-S", 0, true}, {"-SK", 1, true}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.options);
        run_directory directory;
        write_file(directory / "in.txt", "Few FILES");
        run_options options = options_in(directory);
        options.open_files_limit = 5;
        redirected_result result =
            run_redirected({test.options, "-I", "in.txt", "-O", "out.txt"}, options);
        EXPECT_EQ(result.exit_status, test.exit_status) << result.standard_output;
        EXPECT_EQ(read_file(directory / "out.txt"), "few files");
        EXPECT_EQ(file_exists(directory / "in.txt"), test.input_kept);
        EXPECT_EQ(result.standard_output.find("Failed to read"), std::string::npos)
            << result.standard_output;
        if (test.exit_status != 0) {
            EXPECT_NE(result.standard_output.find(" Input file in.txt was not deleted: "),
                      std::string::npos)
                << result.standard_output;
            EXPECT_NE(result.standard_output.find("Too many open files.\n"), std::string::npos)
                << result.standard_output;
        }
    }
}

} // namespace
