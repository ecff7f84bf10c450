// K's read-back reads the copy as storage holds it: a file system that keeps the kernel's
// pages across opens and stores a byte other than written keeps the input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e/program_runner.h"

namespace {

// The tests' own FUSE file system over a directory of the test's, mounted for the fixture's
// life: it keeps the kernel's pages, and with flip_at stores that byte of each write with
// its lowest bit flipped.
struct flipping_mount {
    run_directory directory;
    std::string backing = directory / "backing";
    std::string mount_point = directory / "mount";
    std::string skip_reason; // why it could not be mounted, or empty
    bool mounted = false;

    explicit flipping_mount(long long flip_at)
    {
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
            skip_reason = "mounting a FUSE file system needs root and /dev/fuse";
            return;
        }
        std::filesystem::create_directory(backing);
        std::filesystem::create_directory(mount_point);
        std::string command = std::string(FLIP_FS) +
                              (flip_at >= 0 ? " --flip-at " + std::to_string(flip_at) : "") +
                              " " + backing + " " + mount_point + " >/dev/null 2>&1";
        mounted = std::system(command.c_str()) == 0;
        if (!mounted)
            skip_reason = "flip_fs could not mount";
    }
    ~flipping_mount()
    {
        if (mounted)
            (void)std::system(("umount " + mount_point + " >/dev/null 2>&1").c_str());
    }
};

// Mixed-case text of the given length.
std::string text_of(std::size_t bytes)
{
    std::string text;
    for (int line = 0; text.size() < bytes; ++line)
        text += "Record " + std::to_string(line) + " Of THE Old System\n";
    return text.substr(0, bytes);
}

} // namespace

TEST(read_back, k_compares_the_copy_that_storage_holds_not_the_pages_in_memory)
{
    const std::string input = text_of(100000);
    const struct {
        const char* name;
        long long flip_at; // -1: an honest file system
        bool deleted;
    } cases[] = {
        {"one byte stored flipped", 5000, false},
        {"every byte stored as written", -1, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        flipping_mount mount(test.flip_at);
        if (!mount.skip_reason.empty())
            GTEST_SKIP() << mount.skip_reason;
        write_file(mount.directory / "in.txt", input);
        redirected_result result =
            run_redirected({"-SK", "-I", "in.txt", "-O", mount.mount_point + "/out.txt"},
                           options_in(mount.directory));
        std::string stored = read_file(mount.backing + "/out.txt");
        ASSERT_EQ(stored.size(), input.size());
        if (test.deleted) {
            EXPECT_EQ(result.exit_status, 0) << result.standard_output;
            EXPECT_FALSE(file_exists(mount.directory / "in.txt"));
            EXPECT_EQ(stored, lowered_copy(input));
        } else {
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_NE(result.standard_output.find(not_deleted(
                          "in.txt", "the output changed during the conversion")),
                      std::string::npos)
                << result.standard_output;
            EXPECT_EQ(read_file(mount.directory / "in.txt"), input);
            EXPECT_NE(stored, lowered_copy(input));
        }
    }
}
