// Deleting the input with K: proves the copy by reading both files back, checks that the name
// still means the converted file, then removes that entry through the directory it was found
// in, without a moment in which another file could take its place.
#include "run/input_deletion.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "console/console.h"
#include "console/file_io.h"
#include "run/conversion.h"
#include "run/ending.h"
#include "run/file_identity.h"
#include "run/file_names.h"
#include "run/kelvarin.h"
#include "run/messages.h"

namespace {

// The outcome of one check, or of the whole deletion: passed (nothing set), done (deleted),
// or refused for a reason that is the system's (error_number), one of the program's own
// phrases (reason), or both (the phrase says what failed, the system why).
struct deletion_result {
    bool deleted = false;
    int error_number = 0;
    std::string reason;
};

struct split_name {
    std::string directory; // as dirname gives it
    std::string last;      // the last component, empty for a name that ends in a slash
};

split_name split_path(const std::string& name)
{
    std::size_t slash = name.rfind('/');
    if (slash == std::string::npos)
        return {".", name};
    return {slash == 0 ? "/" : name.substr(0, slash), name.substr(slash + 1)};
}

deletion_result refused(std::string_view reason)
{
    deletion_result result;
    result.reason = reason;
    return result;
}

deletion_result failed(int error_number, std::string_view reason = "")
{
    deletion_result result = refused(reason);
    result.error_number = error_number;
    return result;
}

bool passed(const deletion_result& result)
{
    return !result.deleted && result.error_number == 0 && result.reason.empty();
}

// The reason a refusal is told with: the program's phrase, the system's reason, or both.
std::string reason_text(const deletion_result& result)
{
    std::string reason = result.reason;
    if (result.error_number != 0) {
        if (!reason.empty())
            reason += ": ";
        reason += std::strerror(result.error_number);
    }
    return reason;
}

// The same contents as far as the system tells: a write changes the modification time, and
// setting that back changes the status-change time, which nobody can set.
bool same_times(const struct stat& first, const struct stat& second)
{
    return same_time(first.st_mtim, second.st_mtim) && same_time(first.st_ctim, second.st_ctim) &&
           first.st_size == second.st_size;
}

// The same directory entry: the same file, or the same symbolic link. The input is held
// open, so its inode number cannot pass to another file; a link's can, at once, and a link
// never changes in place, so a new change time means a new link.
bool same_entry(const struct stat& first, const struct stat& second)
{
    if (!same_file(first, second) || (first.st_mode & S_IFMT) != (second.st_mode & S_IFMT))
        return false;
    return !S_ISLNK(first.st_mode) || same_time(first.st_ctim, second.st_ctim);
}

bool entry_unchanged(const opened_files& record)
{
    struct stat entry_now = {};
    if (fstatat(record.directory, record.entry_name.c_str(), &entry_now, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return same_entry(entry_now, record.entry_status);
}

// The output as the pass left it: the name leads to the file that was written, which has
// the length written and has not been touched since the last write.
deletion_result check_output(const opened_files& record, const std::string& output_name,
                             const kept_files& kept)
{
    struct stat output_now = {};
    if (stat(output_name.c_str(), &output_now) != 0 ||
        !same_file(output_now, record.output_status) || output_now.st_size != record.bytes_copied ||
        !same_times(output_now, kept.output_written))
        return refused(output_changed_reason);
    return {};
}

// The input through its open file, of the length that was read. A length other than the
// one reported at the open, with the file otherwise as it was then, is a file whose reported
// size is not its content (as in /proc and /sys), not one that changed.
deletion_result check_input_length(const opened_files& record, int input, struct stat& input_now)
{
    if (fstat(input, &input_now) != 0)
        return failed(errno);
    if (input_now.st_size == record.bytes_copied)
        return {};
    if (same_times(input_now, record.input_status))
        return refused(size_not_content_reason);
    return refused(input_changed_reason);
}

// The directory that holds the output's final entry, found through every symbolic link in
// its name, and that entry's name in it.
struct output_entry {
    owned_descriptor directory; // a read handle
    std::string name;
};

// A new output's name reaches storage only with its directory, and the input's removal
// must not get there first. The directory's handle is kept in entry for the last look at
// the output, after the input's entry was moved.
deletion_result sync_output_directory(const opened_files& record, const std::string& output_name,
                                      output_entry& entry)
{
    std::string resolved = resolved_path(output_name);
    if (resolved.empty())
        return failed(errno, output_directory_unfound_reason);
    split_name parts = split_path(resolved);
    entry.name = parts.last;
    entry.directory.reset(open(parts.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (entry.directory < 0)
        return failed(errno, output_directory_unsynced_reason);
    struct stat status = {};
    if (fstatat(entry.directory, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(status, record.output_status))
        return refused(output_changed_reason);
    if (fsync(entry.directory) != 0)
        return failed(errno, output_directory_unsynced_reason);
    return {};
}

// The output looked up afresh once the input's entry has been moved: on a file system that
// folds case or shows one directory under two paths, the output can be the input under a
// name that every earlier check took for another file. Its directory's listing, which no
// cache answers from an old entry, must still hold it, as the file the last write left.
deletion_result check_output_listed(const opened_files& record, const output_entry& entry,
                                    const kept_files& kept)
{
    std::string listed_name;
    if (!find_listed_entry(entry.directory, entry.name, listed_name))
        return refused(output_is_input_reason);
    struct stat listed = {};
    if (fstatat(entry.directory, listed_name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(listed, record.output_status) || listed.st_size != record.bytes_copied ||
        !same_time(listed.st_mtim, kept.output_written.st_mtim))
        return refused(output_is_input_reason);
    return {};
}

// Opens what the entry leads to for reading, refusing a path through a /proc descriptor
// link (ELOOP): /dev/stdin leads to whatever standard input is, and deleting it would
// remove the system's link instead of a file of the user's. An older kernel, or a sandbox
// that refuses the call, cannot tell such a link from another: there a symbolic link is
// not followed at all (also ELOOP, with links_unchecked set), and only a plain file is
// opened.
int open_entry(const opened_files& record, bool& links_unchecked)
{
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    long descriptor =
        syscall(SYS_openat2, record.directory.number, record.entry_name.c_str(), &how, sizeof how);
    links_unchecked = descriptor < 0 && (errno == ENOSYS || errno == EPERM);
    if (links_unchecked)
        descriptor = openat(record.directory, record.entry_name.c_str(),
                            O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    return static_cast<int>(descriptor);
}

// The input's entry is the one that was opened and leads to the file that was read.
deletion_result check_entry(const opened_files& record)
{
    if (record.directory < 0)
        return failed(record.directory_errno);
    // Checked before the open too: opening whatever was put in the file's place (a device,
    // say) could have effects of its own.
    if (!record.entry_matched || !entry_unchanged(record))
        return refused(input_changed_reason);
    bool links_unchecked = false;
    owned_descriptor entry(open_entry(record, links_unchecked)); // read only, to check it
    if (entry < 0) {
        int error_number = errno;
        if (error_number == ELOOP && entry_unchanged(record))
            return refused(links_unchecked ? unchecked_link_reason : descriptor_link_reason);
        if (error_number == ENOENT || error_number == ELOOP)
            return refused(input_changed_reason);
        return failed(error_number);
    }
    struct stat target = {};
    bool same = fstat(entry, &target) == 0 && same_file(target, record.input_status);
    return same ? deletion_result{} : refused(input_changed_reason);
}

// Reads up to size bytes, fewer only at the end of the file. Returns the count, or -1 with
// errno set.
long read_block(int descriptor, unsigned char* room, std::size_t size)
{
    std::size_t count = 0;
    for (;;) {
        transfer_outcome outcome = read_all(descriptor, room + count, size - count);
        count += outcome.bytes;
        if (outcome.error_number == 0)
            return static_cast<long>(count);
        if (outcome.error_number != EINTR) {
            errno = outcome.error_number;
            return -1;
        }
        // The signal is acted on between blocks; the rest of this one is read first.
    }
}

// Reads both files once more from the start, the input lowered as the pass lowers it, and
// compares them block by block. Returns whether the output is the lowered input with the
// length the pass wrote; a read that fails is told in result.
bool copy_matches(const opened_files& record, int input, int output, deletion_result& result)
{
    // Blocks as large as the pass's, and as small for a small file.
    std::size_t block_bytes = pass_read_bytes(true, record.bytes_copied);
    std::unique_ptr<unsigned char, pass_room_release> room(allocate_pass_room(2 * block_bytes));
    if (!room) {
        result = failed(ENOMEM);
        return false;
    }
    unsigned char* input_block = room.get();
    unsigned char* output_block = room.get() + block_bytes;
    if (lseek(input, 0, SEEK_SET) != 0) {
        result = failed(errno);
        return false;
    }
    std::int64_t compared_bytes = 0;
    for (;;) {
        // A long read-back can still be ended by a signal or stopped; the input stays in
        // place then. The break key, ignored since the pass ended, is not among them.
        act_on_signals();
        long input_count = read_block(input, input_block, block_bytes);
        if (input_count < 0) {
            result = failed(errno);
            return false;
        }
        long output_count = read_block(output, output_block, block_bytes);
        if (output_count < 0) {
            result = failed(errno);
            return false;
        }
        std::size_t count = static_cast<std::size_t>(input_count);
        (void)lower_capitals(input_block, count); // the pass counted them already
        if (input_count != output_count || std::memcmp(input_block, output_block, count) != 0)
            return false;
        compared_bytes += input_count;
        if (count < block_bytes)
            return compared_bytes == record.bytes_copied;
    }
}

// The read-back: the output, opened again by its name, must be the lowered input. When it is
// not, the input's times tell which one changed: the input's change leaves its times other
// than at its open, while an output emptied and written again during the pass leaves no
// trace once the pass has written on.
deletion_result check_copy(const opened_files& record, const std::string& output_name, int input,
                           const struct stat& input_before)
{
    owned_descriptor output(
        open(output_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (output < 0)
        return failed(errno, output_unreadable_reason);
    struct stat output_now = {};
    deletion_result result;
    if (fstat(output, &output_now) != 0 || !same_file(output_now, record.output_status)) {
        result = refused(output_changed_reason);
    } else if (!copy_matches(record, input, output, result) && passed(result)) {
        struct stat input_now = {};
        bool input_touched = fstat(input, &input_now) != 0 ||
                             !same_times(input_now, record.input_status) ||
                             !same_times(input_now, input_before);
        result = refused(input_touched ? input_changed_reason : output_changed_reason);
    }
    return result; // the output was only read
}

// The output as its last write left it: nobody wrote it or changed its times since.
bool output_untouched(const kept_files& kept)
{
    struct stat output_now = {};
    return fstat(kept.output, &output_now) == 0 && same_times(output_now, kept.output_written);
}

// Both files as they were read back: the input's times as just before the read-back, the
// output's as after its last write.
deletion_result check_times(int input, const struct stat& input_before, const kept_files& kept)
{
    struct stat input_now = {};
    if (fstat(input, &input_now) != 0 || !same_times(input_now, input_before))
        return refused(input_changed_reason);
    if (!output_untouched(kept))
        return refused(output_changed_reason);
    return {};
}

// What the entry moved to the private name must be: the entry that was checked, and for the
// input file itself unchanged since the read-back. The move gives the file a new change time
// of its own, so only its modification time and length can be compared now.
deletion_result check_moved_entry(const opened_files& record, const std::string& moved_name,
                                  int input, const struct stat& input_before,
                                  const kept_files& kept)
{
    struct stat moved = {};
    if (fstatat(record.directory, moved_name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0)
        return failed(errno);
    if (!same_file(moved, record.entry_status) ||
        (moved.st_mode & S_IFMT) != (record.entry_status.st_mode & S_IFMT))
        return refused(input_changed_reason);
    struct stat target = {};
    if (S_ISLNK(moved.st_mode) && (fstatat(record.directory, moved_name.c_str(), &target, 0) != 0 ||
                                   !same_file(target, record.input_status)))
        return refused(input_changed_reason);
    struct stat input_now = {};
    if (fstat(input, &input_now) != 0 || !same_time(input_now.st_mtim, input_before.st_mtim) ||
        input_now.st_size != input_before.st_size)
        return refused(input_changed_reason);
    if (!output_untouched(kept))
        return refused(output_changed_reason);
    return {};
}

// Renames from to to in the directory, never over an entry that exists. A file system that
// knows no rename flags (sshfs and other FUSE file systems, some NFS: EINVAL) gets a plain
// rename to a name found free just before; the checks that follow the move find what was
// moved, whatever it is.
int rename_without_replacing(int directory, const std::string& from, const std::string& to)
{
    if (renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL)
        return -1;
    struct stat existing = {};
    if (fstatat(directory, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT)
        return -1;
    return renameat2(directory, from.c_str(), directory, to.c_str(), 0);
}

// Gives the moved entry its name back, never over a file that has taken the name since; when
// it cannot, the reason says where the entry is.
void give_name_back(const opened_files& record, const std::string& moved_name,
                    deletion_result& result)
{
    if (rename_without_replacing(record.directory, moved_name, record.entry_name) == 0)
        return;
    int error_number = errno;
    result.reason = reason_text(result);
    result.error_number = 0;
    result.reason += with_name(entry_left_before, moved_name, entry_left_after);
    result.reason += std::strerror(error_number);
}

// Removes the input's entry with nothing in between the last check and the removal: the
// entry is moved to a name of this run's own in the same directory, which nobody else
// uses, and checked there; only what was checked is removed. A file renamed onto the
// input's name meanwhile is what gets moved, so it fails the check and gets its name back.
// An output that existed before the run must still be listed once the input's entry is
// gone from its name.
deletion_result remove_entry(const opened_files& record, int input, const struct stat& input_before,
                             const kept_files& kept, const output_entry& output)
{
    std::string moved_name = std::string(removal_name_before) + std::to_string(getpid());
    if (rename_without_replacing(record.directory, record.entry_name, moved_name) != 0)
        return failed(errno);
    // The output first: the move changes the moved file's times, and the output's reason is
    // the true one when the two are one file.
    deletion_result result;
    if (!record.output_created)
        result = check_output_listed(record, output, kept);
    if (passed(result))
        result = check_moved_entry(record, moved_name, input, input_before, kept);
    if (passed(result) && unlinkat(record.directory, moved_name.c_str(), 0) != 0)
        result = failed(errno);
    if (!passed(result)) {
        give_name_back(record, moved_name, result);
        return result;
    }
    result.deleted = true;
    return result;
}

// The deletion's checks, in order, from the cheapest; the first that fails keeps the input.
deletion_result check_and_delete(const opened_files& record, const std::string& output_name,
                                 const kept_files& kept)
{
    // A file named "-" is another file than standard input, even when it is the same one.
    if (record.input_standard)
        return refused(standard_input_reason);
    if (!S_ISREG(record.input_status.st_mode))
        return refused(input_not_regular_reason);
    if (!S_ISREG(record.output_status.st_mode))
        return refused(output_not_regular_reason);
    if (kept.input < 0 || kept.output < 0)
        return failed(kept.keep_errno, files_not_kept_reason);
    deletion_result result = check_output(record, output_name, kept);
    struct stat input_before = {};
    if (passed(result))
        result = check_input_length(record, kept.input, input_before);
    output_entry output;
    if (passed(result))
        result = sync_output_directory(record, output_name, output);
    if (passed(result))
        result = check_entry(record);
    if (passed(result))
        result = check_copy(record, output_name, kept.input, input_before);
    // The last check: nothing changed while the files were read back.
    if (passed(result))
        result = check_times(kept.input, input_before, kept);
    if (passed(result))
        result = remove_entry(record, kept.input, input_before, kept, output);
    return result;
}

// Deletes the input's entry through the directory handle when every check passes, and
// closes that handle.
deletion_result delete_converted_input(opened_files& record, const std::string& output_name,
                                       const kept_files& kept)
{
    deletion_result result = check_and_delete(record, output_name, kept);
    record.directory.reset(); // a path handle; nothing to flush
    return result;
}

} // namespace

void take_input_directory(opened_files& record, const std::string& input_name)
{
    split_name parts = split_path(input_name);
    record.entry_name = parts.last;
    record.directory.reset(open(parts.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (record.directory < 0) {
        record.directory_errno = errno;
        return;
    }
    // The input was opened by its whole name; its entry in the directory must lead to the
    // same file, or a directory swapped in the meantime would be the one changed.
    struct stat target = {};
    record.entry_matched = !record.entry_name.empty() &&
                           fstatat(record.directory, record.entry_name.c_str(),
                                   &record.entry_status, AT_SYMLINK_NOFOLLOW) == 0 &&
                           fstatat(record.directory, record.entry_name.c_str(), &target, 0) == 0 &&
                           same_file(target, record.input_status);
}

run_outcome delete_input_if_safe(opened_files& record, const std::string& output_name,
                                 const kept_files& kept)
{
    run_outcome kept_input;
    kept_input.status = 1;
    kept_input.input_kept = true;
    if (!console_flush()) {
        kept_input.kept_reason = standard_output_failed_reason;
        return kept_input;
    }
    // The run's last safe point but for the read-back's: a signal that came by now keeps
    // the input. The screen is not drawn again here, since the summary stands on it.
    act_on_signals();
    deletion_result result = delete_converted_input(record, output_name, kept);
    if (result.deleted) {
        settle_run();
        return {};
    }
    kept_input.kept_reason = reason_text(result);
    return kept_input;
}
