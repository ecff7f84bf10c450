// An existing output: written in place from its first byte and cut to the conversion only
// after a complete pass and once it is shown to be another file than the input; what it holds
// after a run that completes, fails or is ended half-way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/mounts.h"
#include "e2e/program_runner.h"
#include "run/conversion.h"

namespace {

const std::string input_prefix_reason =
    "it begins with the input's own bytes and may be the input under another name";

} // namespace

TEST(output_safety, a_longer_existing_output_is_cut_only_once_shown_to_be_another_file)
{
    // Where inode numbers can be trusted, two numbers are two files. Through a FUSE view
    // the old bytes must differ from the input's; an old output that begins with the input,
    // or cannot be read, is left at its length, and K keeps the input.
    fuse_view fuse;
    run_directory local;
    struct statfs local_file_system = {};
    ASSERT_EQ(statfs(local.path.c_str(), &local_file_system), 0);
    bool local_trusted = local_file_system.f_type == 0xEF53 || // ext2/3/4
                         local_file_system.f_type == 0x01021994 || // tmpfs
                         local_file_system.f_type == 0x9123683E || // btrfs
                         local_file_system.f_type == 0x58465342;   // xfs
    const std::string unreadable_reason =
        "it could not be read to tell it from the input: Permission denied";
    // Several blocks, so that the reader thread takes over once the comparison is over:
    // the old output is the same but for a byte of the second block, and a tail.
    std::string large_input;
    while (large_input.size() < 4 * pass_block_bytes + 100)
        large_input += "A LARGE Input LINE 0123\n";
    std::string large_old_output = large_input + "and an OLD tail\n";
    large_old_output[pass_block_bytes + 5] = '#';
    const struct {
        const char* name;
        bool through_view; // the output is written through the view, the input read from real
        std::string input;
        std::string old_output;
        const char* options;
        std::vector<std::string> environment;
        int exit_status;
        std::string output_after;
        std::string message_part;
        bool input_through_view = false; // the input too is read through the view
    } cases[] = {
        {"an empty input over an existing output", false, "", "OLD output\n", "-S", {}, 0, "", ""},
        {"digits over a longer copy of them", false, "0123\n", "0123\n4567\n", "-S", {}, 0,
         "0123\n", ""},
        {"a longer output whose bytes differ, through a view", true, "New INPUT\n",
         "Other, OLDER and longer\n", "-S", {}, 0, "new input\n", ""},
        {"the same, with K", true, "New INPUT\n", "Other, OLDER and longer\n", "-SK", {}, 0,
         "new input\n", ""},
        // Two files of one FUSE file system: their bytes tell them apart.
        {"a longer output whose bytes differ, both through a view", true, "New INPUT\n",
         "Other, OLDER and longer\n", "-S", {}, 0, "new input\n", "", true},
        {"an empty input over an existing output, through a view", true, "", "OLD output\n",
         "-S", {}, 1, "OLD output\n", not_cut_message("view/out.txt", input_prefix_reason)},
        {"digits over a longer copy of them, through a view, with K", true, "0123\n",
         "0123\n4567\n", "-SK", {}, 1, "0123\n4567\n",
         not_deleted("real/in.txt", "the output was not cut to the conversion")},
        {"a large output that differs in its second block, through a view", true, large_input,
         large_old_output, "-S", {}, 0, lowered_copy(large_input), ""},
        {"a longer output that cannot be read, through a view", true, "New INPUT\n",
         "Other, OLDER and longer\n", "-S", {"LD_PRELOAD=" FAULT_SHIM, "FAULT_OPEN_PROC_FD=1"}, 1,
         "new input\nER and longer\n", not_cut_message("view/out.txt", unreadable_reason)},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.through_view && !fuse.skip_reason.empty()) {
            std::printf("skipped \"%s\": %s\n", test.name, fuse.skip_reason.c_str());
            continue;
        }
        if (!test.through_view && !local_trusted) {
            std::printf("skipped \"%s\": /tmp is not on ext4, tmpfs, btrfs or xfs\n", test.name);
            continue;
        }
        run_directory row;
        std::string real = test.through_view ? fuse.real : row.path;
        write_file(real + "/in.txt", test.input);
        write_file(real + "/out.txt", test.old_output);
        run_options run = options_in(test.through_view ? fuse.directory : row, test.environment);
        std::string input_name = test.input_through_view ? "view/in.txt"
                                 : test.through_view     ? "real/in.txt"
                                                         : "in.txt";
        std::string output_name = test.through_view ? "view/out.txt" : "out.txt";
        redirected_result result =
            run_redirected({test.options, "-I", input_name, "-O", output_name}, run);
        EXPECT_EQ(result.exit_status, test.exit_status) << result.standard_output;
        if (test.message_part.empty()) {
            EXPECT_EQ(result.standard_output.find(" was not "), std::string::npos)
                << result.standard_output;
        } else {
            EXPECT_NE(result.standard_output.find(test.message_part), std::string::npos)
                << result.standard_output;
        }
        EXPECT_EQ(read_uncached(real + "/out.txt"), test.output_after);
        bool deleted = std::string(test.options) == "-SK" && test.exit_status == 0;
        EXPECT_EQ(read_uncached(real + "/in.txt"), deleted ? "<absent>" : test.input);
    }
}

TEST(output_safety, standard_input_from_where_it_stands_is_compared_where_the_output_is_written)
{
    // The shell has read the first line of the input: the rest is written from the output's
    // first byte, so the old output is compared with the input's bytes at the same offset.
    // Through a FUSE view of the input itself they are the same bytes, and it is not cut.
    fuse_view fuse;
    if (!fuse.skip_reason.empty())
        GTEST_SKIP() << fuse.skip_reason;
    const std::string input = "HEADER\nData LINE\n";
    const struct {
        const char* name;
        const char* output_name;
        int exit_status;
        std::string output_after;
    } cases[] = {
        {"the input itself through the view", "view/in.txt", 1, "data line\na LINE\n"},
        {"another file through the view", "view/other.txt", 0, "data line\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        write_file(fuse.real + "/in.txt", input);
        write_file(fuse.real + "/other.txt", "An OLDER file, longer than the rest\n");
        std::string script = "cd " + fuse.directory.path + " && { read -r line; " +
                             KELVARIN_PROGRAM + " -q -I - -O " + test.output_name +
                             "; } < real/in.txt";
        int status = std::system(("bash -c '" + script + "' 2>/dev/null").c_str());
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, test.exit_status);
        std::string written = std::string(test.output_name).substr(5);
        EXPECT_EQ(read_uncached(fuse.real + "/" + written), test.output_after);
    }
}

TEST(output_safety, an_input_whose_size_is_not_its_content_cuts_a_longer_output)
{
    // A file of /sys reports 4096 bytes and holds a line: the old output, shorter than the
    // reported size but longer than the line, differs from it and is cut.
    const std::string input = "/sys/kernel/mm/transparent_hugepage/enabled";
    std::string content = read_file(input);
    if (content.empty())
        GTEST_SKIP() << input << " cannot be read here";
    run_directory directory;
    write_file(directory / "out.txt", std::string(1000, 'X'));
    redirected_result result =
        run_redirected({"-S", "-I", input, "-O", "out.txt"}, options_in(directory));
    EXPECT_EQ(result.exit_status, 0) << result.standard_output;
    EXPECT_EQ(read_file(directory / "out.txt"), lowered_copy(content));
}

TEST(output_safety, an_existing_output_is_written_in_place_and_cut_only_after_a_complete_pass)
{
    // The old bytes past the converted prefix stay until the pass is complete: after a
    // failure or an ending signal they may be the unread rest of an input no check could
    // tell from the output.
    std::string input;
    while (input.size() < 3 * pass_block_bytes)
        input += "An INPUT line of SEVERAL blocks\n";
    const std::string longer(5 * pass_block_bytes, '#');
    const std::string shorter(100, '#');
    const struct {
        const char* name;
        const std::string& old_output;
        std::vector<std::string> environment;
        long long file_size_limit_bytes;
        int exit_status;
    } cases[] = {
        {"a longer output, complete", longer, {}, -1, 0},
        {"a shorter output, complete", shorter, {}, -1, 0},
        {"a longer output, the file size limit reached", longer, {}, 300000, 1},
        {"a longer output, SIGTERM half-way",
         longer,
         {"LD_PRELOAD=" FAULT_SHIM, "FAULT_SIGNAL_AT_WRITE_CALL=2:" + std::to_string(SIGTERM)},
         -1,
         128 + SIGTERM},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", input);
        write_file(directory / "out.txt", test.old_output);
        run_options options = options_in(directory, test.environment);
        options.file_size_limit_bytes = test.file_size_limit_bytes;
        redirected_result result = run_redirected({"-S", "-I", "in.txt", "-O", "out.txt"}, options);
        EXPECT_EQ(result.exit_status, test.exit_status) << result.standard_output;
        std::string output = read_file(directory / "out.txt");
        EXPECT_EQ(read_file(directory / "in.txt"), input);
        if (test.exit_status == 0) {
            EXPECT_EQ(output, lowered_copy(input));
            continue;
        }
        // A converted prefix, then only old bytes, and not a byte shorter than before.
        std::size_t prefix = output.find('#');
        ASSERT_NE(prefix, std::string::npos);
        EXPECT_GT(prefix, 0u);
        EXPECT_EQ(output.substr(0, prefix), lowered_copy(input.substr(0, prefix)));
        EXPECT_EQ(output.substr(prefix), test.old_output.substr(prefix));
        EXPECT_EQ(output.size(), test.old_output.size());
    }
}
