// An output that is the input under a name the system reports as another file: refused
// where the names show it (a stick that folds case, a hard link, a name swapped at the open),
// lowered in place where nothing can (a FUSE view of the same directory), and never removed
// with K.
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

const std::string& banner = expected_banner;

std::string same_file_message(const std::string& output_name, const std::string& input_name)
{
    return banner + " Output file " + output_name + " is the same file as input file " +
           input_name + ".\n" + expected_contact_lines + expected_trailer;
}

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
    bind_mount mount(stick.mount_point);
    ASSERT_TRUE(mount.mounted);
    const std::string& bind = mount.path;
    run_options run = options_in(mount.directory);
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


TEST(alias_safety, each_same_file_guard_holds_on_its_own)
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
