// An output that is the input under a name the system reports as another file: refused
// where the names show it (a stick that folds case), lowered in place where nothing can
// (a FUSE view of the same directory), and never removed with K. Also what an existing
// output holds after a run that completes, fails or is ended half-way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

#include "e2e/program_runner.h"
#include "run/conversion.h"

namespace {

const std::string& banner = expected_banner;

std::string same_file_message(const std::string& output_name, const std::string& input_name)
{
    return banner + " Output file " + output_name + " is the same file as input file " +
           input_name + ".\n" + expected_contact_lines + expected_trailer;
}

// Runs a shell command, quietly; returns whether it succeeded.
bool run_command(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The first line a shell command prints, or empty.
std::string command_output(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char line[512];
        if (std::fgets(line, sizeof line, pipe) != nullptr)
            output = line;
        (void)pclose(pipe);
    }
    if (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// Why FUSE mounts cannot be made here, or empty when they can.
std::string fuse_unavailable(const char* program)
{
    if (geteuid() != 0)
        return "mounting needs root";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return "there is no /dev/fuse";
    if (!run_command(std::string("command -v ") + program))
        return std::string(program) + " is not installed";
    return "";
}

// Reads a file past the kernel's cache: a file system that folds case keeps each spelling's
// pages apart, so what one name wrote can hide behind another name's old pages.
std::string read_uncached(const std::string& path)
{
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return "<absent>";
    (void)fsync(descriptor);
    (void)posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
    std::string content;
    char buffer[1 << 16];
    for (ssize_t count; (count = read(descriptor, buffer, sizeof buffer)) > 0;)
        content.append(buffer, static_cast<std::size_t>(count));
    close(descriptor);
    return content;
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A USB stick as users bring it: an exFAT image on a loop device, mounted through FUSE by
// exfat-fuse. OLD.TXT and old.txt are one file there, with two inode numbers.
struct exfat_stick {
    run_directory directory;
    std::string mount_point = directory / "stick";
    std::string loop_device;
    std::string skip_reason; // why it could not be mounted, or empty

    exfat_stick()
    {
        skip_reason = fuse_unavailable("mount.exfat-fuse");
        if (skip_reason.empty() && !run_command("command -v mkfs.exfat"))
            skip_reason = "mkfs.exfat (exfatprogs) is not installed";
        if (skip_reason.empty() && access("/dev/loop-control", R_OK | W_OK) != 0)
            skip_reason = "there are no loop devices";
        if (!skip_reason.empty())
            return;
        std::string image = directory / "stick.img";
        std::filesystem::create_directory(mount_point);
        if (!run_command("truncate -s 64M " + image + " && mkfs.exfat " + image)) {
            skip_reason = "mkfs.exfat failed";
            return;
        }
        loop_device = command_output("losetup -f --show " + image);
        if (loop_device.empty()) {
            skip_reason = "no loop device could be set up";
            return;
        }
        if (!run_command("mount.exfat-fuse " + loop_device + " " + mount_point))
            skip_reason = "mount.exfat-fuse failed";
    }
    ~exfat_stick()
    {
        if (!loop_device.empty()) {
            (void)run_command("umount " + mount_point);
            (void)run_command("losetup -d " + loop_device);
        }
    }
    std::string operator/(const std::string& name) const { return mount_point + "/" + name; }
};

// A second path to a directory: a bindfs view of real, as a FUSE file system shows it.
struct fuse_view {
    run_directory directory;
    std::string real = directory / "real";
    std::string view = directory / "view";
    std::string skip_reason;
    bool mounted = false;

    fuse_view()
    {
        skip_reason = fuse_unavailable("bindfs");
        if (!skip_reason.empty())
            return;
        std::filesystem::create_directory(real);
        std::filesystem::create_directory(view);
        mounted = run_command("bindfs " + real + " " + view);
        if (!mounted)
            skip_reason = "bindfs failed";
    }
    ~fuse_view()
    {
        if (mounted)
            (void)run_command("umount " + view);
    }
};

// A second path to a directory through sshfs to this machine: an sshd of the test's own
// on a free port of 127.0.0.1, with keys made for it, and sshfs's caches as users get
// them (listings and attributes kept for 20 seconds).
struct sshfs_view {
    run_directory directory;
    std::string real = directory / "real";
    std::string view = directory / "ss";
    std::string skip_reason;
    bool mounted = false;
    std::string daemon_pid_file = directory / "sshd.pid";

    sshfs_view()
    {
        skip_reason = fuse_unavailable("sshfs");
        if (skip_reason.empty() && access("/usr/sbin/sshd", X_OK) != 0)
            skip_reason = "sshd (openssh-server) is not installed";
        if (!skip_reason.empty())
            return;
        std::filesystem::create_directory(real);
        std::filesystem::create_directory(view);
        int port = free_port();
        std::string keys = "ssh-keygen -q -t ed25519 -N '' -f " + directory / "host_key" +
                           " && ssh-keygen -q -t ed25519 -N '' -f " + directory / "client_key" +
                           " && cp " + directory / "client_key.pub " + directory / "authorized";
        std::string daemon = "mkdir -p /run/sshd && /usr/sbin/sshd -f /dev/null -p " +
                             std::to_string(port) +
                             " -o ListenAddress=127.0.0.1 -o HostKey=" + directory / "host_key" +
                             " -o AuthorizedKeysFile=" + directory / "authorized" +
                             " -o PermitRootLogin=prohibit-password -o StrictModes=no" +
                             " -o 'Subsystem sftp internal-sftp' -o PidFile=" + daemon_pid_file;
        if (port <= 0 || !run_command(keys) || !run_command(daemon)) {
            skip_reason = "no sshd could be started on 127.0.0.1";
            return;
        }
        std::string mount = "sshfs -p " + std::to_string(port) + " -o IdentityFile=" +
                            directory / "client_key" +
                            ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes"
                            " root@127.0.0.1:" +
                            real + " " + view;
        // The daemon takes a moment before it answers.
        for (int attempt = 0; attempt < 20 && !mounted; ++attempt) {
            mounted = run_command(mount);
            if (!mounted)
                usleep(100 * 1000);
        }
        if (!mounted)
            skip_reason = "sshfs could not mount through the test's sshd";
    }
    ~sshfs_view()
    {
        if (mounted)
            (void)run_command("umount " + view);
        (void)run_command("test -f " + daemon_pid_file + " && kill $(cat " + daemon_pid_file +
                          ")");
    }

    // A TCP port of 127.0.0.1 that nothing listens on now, or 0.
    static int free_port()
    {
        int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int port = 0;
        if (probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        if (probe >= 0)
            close(probe);
        return port;
    }
};

// A pattern of mixed case that a file of any length repeats, so that its bytes are known.
const std::string pattern_line = "Line KEEPS its Capitals 0123456789 ABCDEFGHIJ abcdefghij\n";

void write_pattern(const std::string& path, std::size_t bytes)
{
    std::string block;
    while (block.size() < (1u << 20))
        block += pattern_line;
    block.resize((1u << 20) / pattern_line.size() * pattern_line.size());
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    for (std::size_t left = bytes; left > 0;) {
        std::size_t count = std::min(left, block.size());
        ASSERT_EQ(std::fwrite(block.data(), 1, count, file), count);
        left -= count;
    }
    ASSERT_EQ(std::fclose(file), 0);
}

// How a file that held the pattern was left: the length, how many bytes from the start are
// the lowered pattern, and whether every byte after them is the pattern's own.
struct pattern_state {
    std::size_t length = 0;
    std::size_t lowered_bytes = 0;
    bool rest_untouched = true;
};

pattern_state read_pattern_state(const std::string& path)
{
    pattern_state state;
    std::string content = read_uncached(path);
    state.length = content.size();
    const std::string lowered_line = lowered_copy(pattern_line);
    std::size_t at = 0;
    while (at < content.size() && content[at] == lowered_line[at % pattern_line.size()])
        ++at;
    state.lowered_bytes = at;
    for (; at < content.size() && state.rest_untouched; ++at)
        state.rest_untouched = content[at] == pattern_line[at % pattern_line.size()];
    return state;
}

void append_file(const std::string& path, const std::string& bytes)
{
    FILE* file = std::fopen(path.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(std::fclose(file), 0);
}

// Leaves a FUSE file system's two names of one file with two views of its size, as a user's
// habits do: a second passes, both names are looked up (each keeps what it saw for about a
// second), and bytes are appended through grown_name. The run must follow at once.
void grow_through_one_name(const std::string& first_name, const std::string& other_name,
                           const std::string& grown_name, const std::string& appended_bytes)
{
    usleep(1100 * 1000);
    struct stat status = {};
    ASSERT_EQ(stat(first_name.c_str(), &status), 0);
    ASSERT_EQ(stat(other_name.c_str(), &status), 0);
    append_file(grown_name, appended_bytes);
}

// The same for a file that is written through first_name first.
void grow_behind_a_view(const std::string& first_name, const std::string& other_name,
                        const std::string& grown_name, const std::string& first_bytes,
                        const std::string& appended_bytes)
{
    write_file(first_name, first_bytes);
    grow_through_one_name(first_name, other_name, grown_name, appended_bytes);
}

// Whether after holds original's bytes, lowered up to some point and its own after it: what
// a run that wrote the file in place and cut nothing leaves.
bool lowered_then_own(const std::string& after, const std::string& original)
{
    if (after.size() != original.size())
        return false;
    std::size_t at = 0;
    while (at < after.size() && after[at] == lowered_copy(original.substr(at, 1))[0])
        ++at;
    return after.substr(at) == original.substr(at);
}

std::string not_cut_message(const std::string& output_name, const std::string& reason)
{
    return " Output file " + output_name + " was not cut: " + reason + ".\n";
}

const std::string input_prefix_reason =
    "it begins with the input's own bytes and may be the input under another name";

} // namespace

TEST(alias_safety, the_input_under_another_spelling_on_a_stick_is_refused)
{
    exfat_stick stick;
    if (!stick.skip_reason.empty())
        GTEST_SKIP() << stick.skip_reason;
    const struct {
        const char* name;
        const char* created;    // the file as it was made, which is how the stick lists it
        const char* input_name; // the names given to the program
        const char* output_name;
    } spellings[] = {
        {"capitals in, small out", "OLD.TXT", "OLD.TXT", "old.txt"},
        {"small in, capitals out", "old.txt", "old.txt", "OLD.TXT"},
        {"a directory spelled otherwise too", "SUB/OLD.TXT", "SUB/OLD.TXT", "sub/old.txt"},
        {"letters beyond ASCII", "\xc3\x84PFEL.TXT", "\xc3\x84PFEL.TXT", "\xc3\xa4pfel.txt"},
        {"the listed spelling given neither way", "Mixed.Txt", "MIXED.TXT", "mixed.txt"},
    };
    const std::string content = "Mainframe DATA, KEPT as it is\n";
    int row = 0;
    for (const auto& spelling : spellings) {
        // The default mode has no option of its own: its row passes none.
        for (std::string options : {"-S", "-SK", ""}) {
            SCOPED_TRACE(std::string(spelling.name) + ", " + mode_label(options, false));
            std::string row_directory = stick / ("row" + std::to_string(++row));
            std::filesystem::create_directories(row_directory + "/SUB");
            write_file(row_directory + "/" + spelling.created, content);
            run_options run = {};
            run.directory = row_directory;
            std::vector<std::string> arguments = {"-I", spelling.input_name, "-O",
                                                  spelling.output_name};
            if (!options.empty())
                arguments.insert(arguments.begin(), options);
            redirected_result result = run_redirected(arguments, run);
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.standard_output,
                      same_file_message(spelling.output_name, spelling.input_name));
            EXPECT_EQ(read_uncached(row_directory + "/" + spelling.created), content);
            std::string created_directory =
                std::filesystem::path(row_directory + "/" + spelling.created).parent_path();
            EXPECT_EQ(names_in(created_directory).size(),
                      created_directory == row_directory ? 2u : 1u);
        }
    }
}

TEST(alias_safety, a_stick_file_grown_through_one_spelling_is_refused_through_the_other)
{
    // Each spelling has its own inode on the stick, with its own view of the size for a
    // second: the names are compared all the same, and the file keeps every byte.
    exfat_stick stick;
    if (!stick.skip_reason.empty())
        GTEST_SKIP() << stick.skip_reason;
    const std::string first_bytes = "LINE ONE\n";
    const std::string appended_bytes = "LINE TWO\n";
    int row = 0;
    for (const char* grown : {"f.txt", "F.TXT"}) {
        for (std::string options : {"-q", "-S", "-SK"}) {
            SCOPED_TRACE(std::string("grown through ") + grown + ", " + options);
            std::string directory = stick / ("grown" + std::to_string(++row));
            std::filesystem::create_directory(directory);
            grow_behind_a_view(directory + "/F.TXT", directory + "/f.txt",
                               directory + "/" + grown, first_bytes, appended_bytes);
            run_options run = {};
            run.directory = directory;
            redirected_result result = run_redirected({options, "-I", "F.TXT", "-O", "f.txt"}, run);
            EXPECT_EQ(result.exit_status, 1);
            if (options == "-q") {
                EXPECT_EQ(result.standard_error,
                          "kelvarin: Output file f.txt is the same file as input file F.TXT.\n");
            } else {
                EXPECT_EQ(result.standard_output, same_file_message("f.txt", "F.TXT"));
            }
            // A spelling looked up for the first time sees the file as it is.
            EXPECT_EQ(read_uncached(directory + "/F.txt"), first_bytes + appended_bytes);
            EXPECT_EQ(names_in(directory), std::vector<std::string>{"F.TXT"});
        }
    }
}

TEST(alias_safety, a_bind_mount_of_a_stick_under_another_spelling_is_never_cut)
{
    // No name shows that stick/F.TXT and bind/f.txt are one file, and each spelling keeps
    // pages of its own: F.TXT's still hold the file as it was read through it, after it was
    // edited through f.txt. The run must read the file itself, so that the edit is lowered
    // rather than lost, and must not cut a file whose names differ in case alone.
    exfat_stick stick;
    if (!stick.skip_reason.empty())
        GTEST_SKIP() << stick.skip_reason;
    run_directory directory;
    std::string bind = directory / "bind";
    std::filesystem::create_directory(bind);
    ASSERT_TRUE(run_command("mount --bind " + stick.mount_point + " " + bind));
    run_options run = options_in(directory);
    const std::string edited = "EDIT Mount DATA\nMORE\n";
    const std::string not_cut = "it has the input's name on FUSE and may be the input under "
                                "another path";
    // A run that opens F.TXT only after its second is over (a busy machine) sees the new
    // size and reads the whole file; the case is tried again in a folder of its own, a few
    // times, until a run sees the old size.
    bool stale = false;
    for (int attempt = 1; attempt <= 3 && !stale; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        std::string folder = "/try" + std::to_string(attempt);
        std::filesystem::create_directory(stick.mount_point + folder);
        std::string input = stick.mount_point + folder + "/F.TXT";
        std::string output = bind + folder + "/f.txt";
        write_file(input, "BIND Mount DATA\n");
        ASSERT_EQ(read_file(input), "BIND Mount DATA\n"); // F.TXT's pages now hold it
        ASSERT_TRUE(run_command("printf 'EDIT' | dd of=" + output + " conv=notrunc"));
        grow_through_one_name(input, output, output, "MORE\n");
        redirected_result result = run_redirected({"-S", "-I", input, "-O", output}, run);
        stale = result.exit_status == 1;
        EXPECT_TRUE(result.exit_status == 0 || stale) << result.standard_output;
        if (stale) {
            EXPECT_NE(result.standard_output.find(not_cut_message(output, not_cut)),
                      std::string::npos)
                << result.standard_output;
        }
        // A spelling looked up for the first time sees the file as it is.
        std::string after = read_uncached(stick.mount_point + folder + "/F.txt");
        EXPECT_TRUE(lowered_then_own(after, edited)) << after;
        EXPECT_EQ(after.substr(0, 4), "edit");
        if (!stale) {
            EXPECT_EQ(after, lowered_copy(edited));
        }
    }
    if (!stale)
        std::printf("skipped \"a stale size\": every run saw the new size, so only the whole "
                    "file's conversion was checked\n");
    (void)run_command("umount " + bind);
}

TEST(alias_safety, a_file_grown_behind_a_fuse_view_is_never_cut)
{
    // Read through the view that still shows the old size, the pass ends early; the real
    // name shows the longer file, which begins with the input's bytes and is not cut.
    // The other way round the whole file is read and lowered, and K still keeps it. A run
    // that opens the view only after its second is over (a busy machine) sees the new
    // size, and reads the whole file too.
    fuse_view fuse;
    if (!fuse.skip_reason.empty())
        GTEST_SKIP() << fuse.skip_reason;
    const std::string first_bytes = "V LINE ONE\n";
    const std::string appended_bytes = "V LINE TWO, grown\n";
    const std::string original = first_bytes + appended_bytes;
    // What the run says besides its status.
    enum class told { nothing, not_cut, kept_not_cut, kept_as_alias };
    struct outcome {
        int exit_status;
        told message;
    };
    const struct {
        const char* name;
        bool input_through_view; // else the output is the view, and the file grows through it
        const char* options;
        outcome stale; // the run saw the view's old size
        outcome fresh; // the run saw the new size
    } cases[] = {
        {"read through the stale view", true, "-S", {1, told::not_cut}, {0, told::nothing}},
        {"read through the stale view, with K", true, "-SK", {1, told::kept_not_cut},
         {1, told::kept_as_alias}},
        {"written through the stale view", false, "-S", {0, told::nothing}, {0, told::nothing}},
        {"written through the stale view, with K", false, "-SK", {1, told::kept_as_alias},
         {1, told::kept_as_alias}},
    };
    int row = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ++row;
        // A run that saw the new size is tried again with a file of its own, a few times,
        // until one sees the old size.
        bool stale = false;
        for (int attempt = 1; attempt <= 3 && !stale; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            // Built in steps: g++ 12 warns wrongly of overlapping copies in one expression.
            std::string file = "v";
            file += std::to_string(10 * row + attempt);
            file += ".txt";
            std::string real = fuse.real + "/" + file;
            std::string view = fuse.view + "/" + file;
            // The file grows through the name the run does not read.
            if (test.input_through_view)
                grow_behind_a_view(real, view, real, first_bytes, appended_bytes);
            else
                grow_behind_a_view(real, view, view, first_bytes, appended_bytes);
            std::string input_name = (test.input_through_view ? "view/" : "real/") + file;
            std::string output_name = (test.input_through_view ? "real/" : "view/") + file;
            run_options run = {};
            run.directory = fuse.directory.path;
            redirected_result result =
                run_redirected({test.options, "-I", input_name, "-O", output_name}, run);
            auto matches = [&](const outcome& expected) {
                // Nothing told: no line says that the output was not cut or the input kept.
                std::string message_part = " was not ";
                if (expected.message == told::not_cut)
                    message_part = not_cut_message(output_name, input_prefix_reason);
                else if (expected.message == told::kept_not_cut)
                    message_part = not_deleted(input_name, "the output was not cut to the "
                                                           "conversion");
                else if (expected.message == told::kept_as_alias)
                    message_part =
                        not_deleted(input_name, "the output is the input under another name");
                bool found = result.standard_output.find(message_part) != std::string::npos;
                return result.exit_status == expected.exit_status &&
                       found == (expected.message != told::nothing);
            };
            EXPECT_TRUE(matches(test.stale) || matches(test.fresh))
                << "status " << result.exit_status << "\n"
                << result.standard_output;
            stale = matches(test.stale);
            std::string after = read_uncached(real);
            EXPECT_TRUE(lowered_then_own(after, original)) << after;
            if (result.exit_status == 0) {
                EXPECT_EQ(after, lowered_copy(original));
            }
        }
        if (!stale)
            std::printf("skipped \"%s\": every run saw the new size, so only the whole "
                        "file's conversion was checked\n",
                        test.name);
    }
}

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
    } cases[] = {
        {"an empty input over an existing output", false, "", "OLD output\n", "-S", {}, 0, "", ""},
        {"digits over a longer copy of them", false, "0123\n", "0123\n4567\n", "-S", {}, 0,
         "0123\n", ""},
        {"a longer output whose bytes differ, through a view", true, "New INPUT\n",
         "Other, OLDER and longer\n", "-S", {}, 0, "new input\n", ""},
        {"the same, with K", true, "New INPUT\n", "Other, OLDER and longer\n", "-SK", {}, 0,
         "new input\n", ""},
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
        std::string input_name = test.through_view ? "real/in.txt" : "in.txt";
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

TEST(alias_safety, separate_files_of_equal_size_and_time_are_converted)
{
    // Likeness alone never refuses: each output here is another file with the input's size
    // and modification time.
    exfat_stick stick;
    run_directory local;
    const std::string content = "Twin FILES, the same LENGTH\n";
    const std::string other = "x";
    const struct {
        const char* name;
        bool on_stick;
        const char* input_name;
        const char* output_name;
        bool twin; // the output starts as a copy with the input's size and time
    } cases[] = {
        {"another existing file on the stick", true, "OLD.TXT", "OTHER.TXT", false},
        {"a twin on the stick", true, "OLD.TXT", "TWIN.TXT", true},
        {"a twin in another directory on the stick", true, "OLD.TXT", "SUB/old.txt", true},
        {"OLD.TXT and old.txt on a file system that keeps case", false, "OLD.TXT", "old.txt", true},
        {"a copy made with cp -p", false, "OLD.TXT", "copy.txt", true},
    };
    int row = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.on_stick && !stick.skip_reason.empty()) {
            std::printf("skipped \"%s\": %s\n", test.name, stick.skip_reason.c_str());
            continue;
        }
        std::string directory =
            (test.on_stick ? stick.mount_point : local.path) + "/row" + std::to_string(++row);
        std::filesystem::create_directories(directory + "/SUB");
        std::string input = directory + "/" + test.input_name;
        std::string output = directory + "/" + test.output_name;
        write_file(input, content);
        if (test.twin) {
            ASSERT_TRUE(run_command("cp -p '" + input + "' '" + output + "'"));
            struct stat input_status = {}, output_status = {};
            ASSERT_EQ(stat(input.c_str(), &input_status), 0);
            ASSERT_EQ(stat(output.c_str(), &output_status), 0);
            ASSERT_EQ(output_status.st_mtim.tv_sec, input_status.st_mtim.tv_sec);
            ASSERT_EQ(output_status.st_size, input_status.st_size);
        } else {
            write_file(output, other);
        }
        run_options run = {};
        run.directory = directory;
        redirected_result result =
            run_redirected({"-S", "-I", test.input_name, "-O", test.output_name}, run);
        EXPECT_EQ(result.exit_status, 0) << result.standard_output;
        EXPECT_EQ(read_uncached(output), lowered_copy(content));
        EXPECT_EQ(read_uncached(input), content);
    }
}

TEST(alias_safety, a_fuse_view_of_the_input_is_lowered_in_place_and_never_deleted)
{
    // No name shows that view/f.txt and real/f.txt are one file, and the system gives them
    // two devices: the file is written in place, so it ends as its conversion, and K, which
    // looks the output up once the input's name is gone, keeps it.
    fuse_view fuse;
    if (!fuse.skip_reason.empty())
        GTEST_SKIP() << fuse.skip_reason;
    const struct {
        const char* name;
        std::string content;
    } contents[] = {{"with capitals", "Q DATA from the HOST\n"}, {"digits only", "0123456789\n"}};
    int row = 0;
    for (const auto& content : contents) {
        for (bool through_view : {true, false}) {
            for (const char* options : {"-S", "-SK"}) {
                std::string file = "f" + std::to_string(++row) + ".txt";
                std::string input_name = (through_view ? "view/" : "real/") + file;
                std::string output_name = (through_view ? "real/" : "view/") + file;
                SCOPED_TRACE(std::string(content.name) + ", " + input_name + " to " + output_name +
                             ", " + options);
                write_file(fuse.real + "/" + file, content.content);
                run_options run = {};
                run.directory = fuse.directory.path;
                redirected_result result =
                    run_redirected({options, "-I", input_name, "-O", output_name}, run);
                EXPECT_EQ(read_uncached(fuse.real + "/" + file), lowered_copy(content.content));
                bool delete_input = std::string(options) == "-SK";
                EXPECT_EQ(result.exit_status, delete_input ? 1 : 0) << result.standard_output;
                if (delete_input) {
                    EXPECT_NE(result.standard_output.find(not_deleted(
                                  input_name, "the output is the input under another name")),
                              std::string::npos)
                        << result.standard_output;
                }
                EXPECT_EQ(names_in(fuse.real).size(), static_cast<std::size_t>(row));
            }
        }
    }
}

TEST(alias_safety, k_never_deletes_an_input_that_sshfs_shows_under_another_path)
{
    // sshfs keeps listings and attributes for 20 seconds, so once the input's name is moved
    // its other path is still listed, with its old attributes: only an open, which goes to
    // the server, shows the name gone. A listing looked at just before fills the cache.
    sshfs_view sshfs;
    if (!sshfs.skip_reason.empty())
        GTEST_SKIP() << sshfs.skip_reason;
    const std::string content = "LINE ONE\nLINE TWO\n";
    int row = 0;
    for (bool listed_before : {true, false}) {
        for (const char* options : {"-SK", "-qSK"}) {
            SCOPED_TRACE(std::string(listed_before ? "listed just before, " : "") + options);
            std::string folder = "d" + std::to_string(++row);
            std::filesystem::create_directory(sshfs.real + "/" + folder);
            std::string real = sshfs.real + "/" + folder + "/y.txt";
            write_file(real, content);
            if (listed_before) {
                EXPECT_EQ(names_in(sshfs.view + "/" + folder), std::vector<std::string>{"y.txt"});
            }
            run_options run = {};
            run.directory = sshfs.directory.path;
            std::string input_name = "real/" + folder + "/y.txt";
            redirected_result result =
                run_redirected({options, "-I", input_name, "-O", "ss/" + folder + "/y.txt"}, run);
            EXPECT_EQ(result.exit_status, 1);
            std::string told = std::string(options) == "-qSK" ? result.standard_error
                                                               : result.standard_output;
            EXPECT_NE(told.find("Input file " + input_name +
                                " was not deleted: the output is the input under another name."),
                      std::string::npos)
                << told;
            EXPECT_EQ(read_file(real), lowered_copy(content));
        }
    }
}

TEST(alias_safety, a_run_ended_half_way_through_a_fuse_view_loses_no_byte)
{
    // Half of a large file (512 MiB) lowered through a view of its own directory, then the
    // run is ended: the file keeps its length, lowered up to where the run got, then its
    // own bytes.
    fuse_view fuse;
    if (!fuse.skip_reason.empty())
        GTEST_SKIP() << fuse.skip_reason;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer slows the pass several times over: its build takes a quarter.
    constexpr std::size_t file_bytes = std::size_t(128) << 20;
#else
    constexpr std::size_t file_bytes = std::size_t(512) << 20;
#endif
    const std::string half_way = std::to_string(file_bytes / pass_block_bytes / 2);
    const struct {
        const char* name;
        int signal_number;
        int exit_status;
    } endings[] = {{"SIGTERM", SIGTERM, 128 + SIGTERM}, {"Ctrl-C", SIGINT, ended_by_break}};
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        write_pattern(fuse.real + "/big.txt", file_bytes);
        run_options run =
            options_in(fuse.directory,
                       {"LD_PRELOAD=" FAULT_SHIM, "FAULT_SIGNAL_AT_WRITE_CALL=" + half_way + ":" +
                                                      std::to_string(ending.signal_number)});
        redirected_result result =
            run_redirected({"-S", "-I", "view/big.txt", "-O", "real/big.txt"}, run);
        EXPECT_EQ(result.exit_status, ending.exit_status) << result.standard_output;
        pattern_state state = read_pattern_state(fuse.real + "/big.txt");
        EXPECT_EQ(state.length, file_bytes);
        EXPECT_GE(state.lowered_bytes, file_bytes / 4);
        EXPECT_LT(state.lowered_bytes, file_bytes);
        EXPECT_TRUE(state.rest_untouched) << "first changed byte past the prefix";
    }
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

TEST(output_safety, each_same_file_guard_holds_on_its_own)
{
    // The name is checked before the open and the open file after it: a hard link is refused
    // before anything is opened, and a name swapped for the input in between is refused by
    // the second look. The run is held at the output's first open.
    const struct {
        const char* name;
        bool linked_at_start; // out.txt is a hard link of in.txt from the start
        int expected_stops;   // times the run reached the output's open
    } cases[] = {
        {"a hard link, refused before the open", true, 0},
        {"swapped for the input between the check and the open", false, 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        run_directory directory;
        write_file(directory / "in.txt", "Keep THIS");
        if (test.linked_at_start)
            ASSERT_EQ(link((directory / "in.txt").c_str(), (directory / "out.txt").c_str()), 0);
        else
            write_file(directory / "out.txt", "another FILE");
        run_options options =
            options_in(directory, {"LD_PRELOAD=" FAULT_SHIM, "FAULT_STOP_AT_OPEN_PATH=out.txt"});
        int stops = 0;
        options.while_stopped = [&] {
            ++stops;
            ASSERT_EQ(link((directory / "in.txt").c_str(), (directory / "swap").c_str()), 0);
            ASSERT_EQ(rename((directory / "swap").c_str(), (directory / "out.txt").c_str()), 0);
        };
        redirected_result result = run_redirected({"-S", "-I", "in.txt", "-O", "out.txt"}, options);
        EXPECT_EQ(stops, test.expected_stops);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.standard_output, same_file_message("out.txt", "in.txt"));
        EXPECT_EQ(read_file(directory / "in.txt"), "Keep THIS");
    }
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

namespace {

// A stick and a bindfs view of it, as a user shows a stick's folder elsewhere: two FUSE file
// systems, each with inode numbers and pages of its own, one above the other.
struct viewed_stick {
    exfat_stick stick;
    run_directory directory;
    std::string view = directory / "view";
    std::string skip_reason;
    bool mounted = false;

    viewed_stick()
    {
        skip_reason = stick.skip_reason;
        if (skip_reason.empty())
            skip_reason = fuse_unavailable("bindfs");
        if (!skip_reason.empty())
            return;
        std::filesystem::create_directory(view);
        mounted = run_command("bindfs " + stick.mount_point + " " + view);
        if (!mounted)
            skip_reason = "bindfs failed";
    }
    ~viewed_stick()
    {
        if (mounted)
            (void)run_command("umount " + view);
    }
};

// Text of the given length in lines of mixed case, each line telling what it is.
std::string text_of(const std::string& word, std::size_t bytes)
{
    std::string text;
    for (int line = 0; text.size() < bytes; ++line)
        text += word + " Line " + std::to_string(line) + "\n";
    return text.substr(0, bytes);
}

} // namespace

TEST(alias_safety, a_stale_view_of_a_stick_never_cuts_the_file_whatever_name_reaches_it)
{
    // The file is written through F.TXT on the stick and read through the view, then written
    // anew, four times longer, through f.txt: for a second, the view still shows the old,
    // shorter file, whose bytes the run then writes, lowered, over the new file's first.
    // Whatever names reach the two, through a link or standard input, the run must not cut
    // the file to what the view showed, and may report success only with the new text
    // lowered whole.
    viewed_stick both;
    if (!both.skip_reason.empty())
        GTEST_SKIP() << both.skip_reason;
    const std::string old_text = text_of("OLD", 9000);
    const std::string new_text = text_of("NEW", 36000);
    const struct {
        const char* name;
        bool input_in_view;  // else on the stick
        bool output_in_view; // else on the stick
        bool output_through_link; // the output named by a link in a folder of the test's own
        bool input_as_standard_input;
    } rows[] = {
        {"input in the view, output through a link to the stick", true, false, true, false},
        {"input in the view as standard input, output on the stick", true, false, false, true},
        {"input on the stick, output in the view", false, true, false, false},
        {"both in the view, the output through a link", true, true, true, false},
        {"both in the view, the input as standard input", true, true, false, true},
    };
    int row_number = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string folder = "/row" + std::to_string(++row_number);
        std::filesystem::create_directory(both.stick.mount_point + folder);
        std::string on_stick = both.stick.mount_point + folder;
        std::string in_view = both.view + folder;
        write_file(on_stick + "/F.TXT", old_text);
        ASSERT_EQ(read_file(in_view + "/F.TXT"), old_text);
        // Each name keeps what it saw of the file's size for a second once looked up.
        usleep(1100 * 1000);
        struct stat status = {};
        for (const std::string& name : {in_view + "/F.TXT", on_stick + "/F.TXT", on_stick + "/f.txt"})
            ASSERT_EQ(stat(name.c_str(), &status), 0) << name;
        write_file(on_stick + "/f.txt", new_text);
        std::string input = (row.input_in_view ? in_view : on_stick) + "/F.TXT";
        std::string output = (row.output_in_view ? in_view : on_stick) + "/f.txt";
        run_options run = options_in(both.directory);
        if (row.output_through_link) {
            ASSERT_EQ(symlink(output.c_str(), (both.directory / "out.txt").c_str()), 0);
            output = "out.txt";
        }
        if (row.input_as_standard_input) {
            run.standard_input = input;
            input = "-";
        }
        redirected_result result = run_redirected({"-S", "-I", input, "-O", output}, run);
        // A spelling looked up for the first time sees the file as it is.
        std::string after = read_uncached(on_stick + "/F.txt");
        EXPECT_GE(after.size(), new_text.size()) << result.standard_output;
        if (result.exit_status == 0) {
            EXPECT_EQ(after, lowered_copy(new_text));
        } else {
            EXPECT_EQ(result.exit_status, 1);
        }
        (void)unlink((both.directory / "out.txt").c_str());
    }
}
