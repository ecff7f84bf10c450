// K and another program that writes the input: a writer that holds the input open, or opens
// it while the run checks its copy, keeps it, and its later bytes land in it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/program_runner.h"

namespace {

const std::string writer_reason = "it is open for writing by another program";
const std::string first_line = "LINE ONE\n";
const std::string second_line = "LINE TWO\n";
constexpr int nobody = 65534;

// Tells whether a run holds a read lease on the file: an open for writing that does not wait
// fails with EWOULDBLOCK then, and has begun to break the lease all the same.
bool leased(const std::string& path)
{
    int file = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (file >= 0)
        close(file);
    return file < 0 && errno == EWOULDBLOCK;
}

// Waits until the thread of this process is asleep in an open, as a writer's open waits
// for a lease to be given up; returns false if it is not within five seconds.
bool waits_in_open(pid_t thread)
{
    const std::string task = "/proc/self/task/" + std::to_string(thread);
    for (int look = 0; look < 500; ++look) {
        std::ifstream call(task + "/syscall");
        std::string number;
        call >> number;
        std::ifstream status(task + "/stat");
        std::string fields;
        std::getline(status, fields);
        std::size_t state = fields.rfind(')');
        if (number == std::to_string(SYS_openat) && state != std::string::npos &&
            fields.compare(state + 2, 1, "S") == 0)
            return true;
        usleep(10 * 1000);
    }
    return false;
}

// Appends text to the file through a descriptor opened for this write alone.
void append_to(const std::string& path, const std::string& text)
{
    int file = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(file, 0) << path;
    EXPECT_EQ(write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(file);
}

// What a quiet or a fast run tells when K keeps the input for a writer.
void expect_kept_for_writer(const redirected_result& result, bool quiet)
{
    EXPECT_EQ(result.exit_status, 1);
    if (quiet)
        EXPECT_EQ(result.standard_error,
                  "kelvarin: Input file in.txt was not deleted: " + writer_reason + ".\n");
    else
        EXPECT_NE(result.standard_output.find(not_deleted("in.txt", writer_reason)),
                  std::string::npos)
            << result.standard_output;
}

// A process of the user nobody that holds path open (with open_flags) until told to write
// text at its end and end: a program that K's checks can see only through /proc.
struct nobody_writer {
    pid_t pid = -1;
    int go = -1; // written to once: the writer then writes and ends

    nobody_writer(const std::string& path, int open_flags, const std::string& text)
    {
        int ready[2];
        int start[2];
        if (pipe(ready) != 0 || pipe(start) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            char signal_byte = 0;
            int file = -1;
            // A change of user leaves a process's /proc entries to root alone; a program
            // that the user started has them as its own.
            if (setgid(nobody) == 0 && setuid(nobody) == 0 && prctl(PR_SET_DUMPABLE, 1) == 0)
                file = open(path.c_str(), open_flags);
            (void)!write(ready[1], &signal_byte, 1);
            if (file < 0 || read(start[0], &signal_byte, 1) != 1 || lseek(file, 0, SEEK_END) < 0)
                _exit(1);
            _exit(write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                             : 1);
        }
        char byte = 0;
        (void)!read(ready[0], &byte, 1);
        close(ready[0]);
        close(ready[1]);
        close(start[0]);
        go = start[1];
    }

    // Lets the writer write and end; returns whether it wrote.
    bool finish()
    {
        char byte = 0;
        (void)!write(go, &byte, 1);
        close(go);
        int status = 0;
        return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

} // namespace

TEST(input_writers, k_keeps_an_input_that_another_program_writes)
{
    const struct {
        const char* name;
        int open_flags; // a writer that holds the input open through the run; 0: none
        const char* fault; // where a writer opens it during the run instead; null: none
    } writers[] = {
        {"held open for appending", O_WRONLY | O_APPEND, nullptr},
        {"held open for writing", O_WRONLY, nullptr},
        {"opened for appending once the checks began", 0, "FAULT_STOP_AT_FSYNC_CALL=2"},
        {"opened for appending as the entry is removed", 0, "FAULT_STOP_AT_RENAME_CALL=1"},
    };
    for (const auto& writer : writers) {
        for (const char* options_given : {"-qK", "-SK"}) {
            SCOPED_TRACE(testing::Message() << writer.name << ", " << options_given);
            run_directory directory;
            const std::string input = directory / "in.txt";
            write_file(input, first_line);
            run_options options = options_in(directory);
            int held = -1;
            if (writer.open_flags != 0) {
                held = open(input.c_str(), writer.open_flags);
                ASSERT_GE(held, 0);
            }
            std::thread late_writer;
            if (writer.fault != nullptr) {
                options = options_in(directory, {"LD_PRELOAD=" FAULT_SHIM, writer.fault});
                options.while_stopped = [&] {
                    // The lease is broken before the run goes on; the writer's own open
                    // waits until the run lets go of the input.
                    EXPECT_TRUE(leased(input));
                    std::atomic<pid_t> writer_thread{0};
                    late_writer = std::thread([&] {
                        block_signals_in_this_thread(); // the open waits through them
                        writer_thread = gettid();
                        append_to(input, second_line);
                    });
                    while (writer_thread == 0)
                        std::this_thread::yield();
                    EXPECT_TRUE(waits_in_open(writer_thread));
                };
            }
            redirected_result result =
                run_redirected({options_given, "-I", "in.txt", "-O", "out.txt"}, options);
            if (late_writer.joinable())
                late_writer.join();
            if (held >= 0) {
                // A writer without O_APPEND writes on from where it stands.
                if (writer.open_flags == O_WRONLY) {
                    ASSERT_EQ(lseek(held, 0, SEEK_END), static_cast<off_t>(first_line.size()));
                }
                EXPECT_EQ(write(held, second_line.data(), second_line.size()),
                          static_cast<ssize_t>(second_line.size()));
                close(held);
            }
            expect_kept_for_writer(result, std::string(options_given) == "-qK");
            EXPECT_EQ(read_file(input), first_line + second_line);
            EXPECT_EQ(read_file(directory / "out.txt"), lowered_copy(first_line));
        }
    }
}

TEST(input_writers, k_deletes_an_input_that_is_only_read_or_was_written_before)
{
    const struct {
        const char* name;
        bool reader_holds_it;
    } cases[] = {
        {"another program holds it open for reading", true},
        {"a writer closed it before the run", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        const std::string input = directory / "in.txt";
        write_file(input, first_line);
        append_to(input, second_line);
        int reader = test.reader_holds_it ? open(input.c_str(), O_RDONLY) : -1;
        redirected_result result =
            run_redirected({"-qK", "-I", "in.txt", "-O", "out.txt"}, options_in(directory));
        if (reader >= 0)
            close(reader);
        EXPECT_EQ(result.exit_status, 0) << result.standard_error;
        EXPECT_FALSE(file_exists(input));
        EXPECT_EQ(read_file(directory / "out.txt"), lowered_copy(first_line + second_line));
    }
}

TEST(input_writers, as_another_user_the_writers_that_the_system_shows_are_found)
{
    // The run as the user nobody. On a file of root's it gets no lease, and looks for
    // writers among nobody's processes instead; on a file of its own it gets a lease, which
    // the kernel refuses while any process, root's too, has the file open for writing.
    if (geteuid() != 0)
        GTEST_SKIP() << "skipped: needs root to run the program as another user";
    const struct {
        const char* name;
        bool owned_by_the_run; // the input is nobody's, else root's
        int writer_flags;      // how the writer holds it open; 0: no writer
        bool writer_is_nobody; // else the test itself, as root
    } cases[] = {
        {"no writer", false, 0, false},
        {"a writer of the same user, appending", false, O_WRONLY | O_APPEND, true},
        {"a writer of the same user, reading and writing", false, O_RDWR, true},
        {"a writer of another user, the file the run's own", true, O_WRONLY | O_APPEND, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        ASSERT_EQ(chmod(directory.path.c_str(), 0777), 0);
        const std::string input = directory / "in.txt";
        write_file(input, first_line);
        ASSERT_EQ(chmod(input.c_str(), 0666), 0);
        if (test.owned_by_the_run) {
            ASSERT_EQ(chown(input.c_str(), nobody, nobody), 0);
        }
        run_options options = options_in(directory);
        options.user_id = nobody;
        // A copy of the program that the user can reach wherever the build lies (a
        // checkout under /root, which only root may enter).
        options.program = directory / "kelvarin";
        std::filesystem::copy_file(KELVARIN_PROGRAM, options.program);
        ASSERT_EQ(chmod(options.program.c_str(), 0755), 0);
        std::unique_ptr<nobody_writer> other_user;
        int held = -1;
        if (test.writer_flags != 0 && test.writer_is_nobody) {
            other_user = std::make_unique<nobody_writer>(input, test.writer_flags, second_line);
            ASSERT_GT(other_user->pid, 0);
        } else if (test.writer_flags != 0) {
            held = open(input.c_str(), test.writer_flags);
            ASSERT_GE(held, 0);
        }
        redirected_result result =
            run_redirected({"-qK", "-I", "in.txt", "-O", "out.txt"}, options);
        if (other_user) {
            EXPECT_TRUE(other_user->finish());
        }
        if (held >= 0) {
            EXPECT_EQ(write(held, second_line.data(), second_line.size()),
                      static_cast<ssize_t>(second_line.size()));
            close(held);
        }
        if (test.writer_flags == 0) {
            EXPECT_EQ(result.exit_status, 0) << result.standard_error;
            EXPECT_FALSE(file_exists(input));
            continue;
        }
        expect_kept_for_writer(result, true);
        EXPECT_EQ(read_file(input), first_line + second_line);
    }
}
