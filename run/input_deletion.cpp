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

// The same directory entry: the same file, or the same symbolic link. The input is held
// open, so its inode number cannot pass to another file; a link's can, at once, and a link
// never changes in place, so a new change time means a new link.
bool same_entry(const file_snapshot& first, const file_snapshot& second)
{
    return alike(first, second, is_symbolic_link(first) ? likeness::unchanged : likeness::same_file);
}

bool entry_unchanged(const opened_files& record)
{
    file_snapshot entry_now;
    if (!take_snapshot_at(record.directory, record.entry_name, false, entry_now))
        return false;
    return same_entry(entry_now, record.entry_status);
}

// The output as the pass left it: the name leads to the file that was written, which has
// the length written and has not been touched since the last write.
deletion_result check_output(const opened_files& record, const std::string& output_name,
                             const kept_files& kept)
{
    file_snapshot output_now;
    if (!take_snapshot_at(AT_FDCWD, output_name, true, output_now) ||
        !alike(output_now, record.output_status, likeness::same_file) ||
        output_now.size_bytes != record.bytes_copied ||
        !alike(output_now, kept.output_written, likeness::unchanged))
        return refused(output_changed_reason);
    return {};
}

// The input through its open file, of the length that was read. A length other than the
// one reported at the open, with the file otherwise as it was then, is a file whose reported
// size is not its content (as in /proc and /sys), not one that changed.
deletion_result check_input_length(const opened_files& record, int input,
                                   file_snapshot& input_now)
{
    if (!take_snapshot(input, input_now))
        return failed(errno);
    if (input_now.size_bytes == record.bytes_copied)
        return {};
    if (alike(input_now, record.input_status, likeness::unchanged))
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
    file_snapshot status;
    if (!take_snapshot_at(entry.directory, entry.name, false, status) ||
        !alike(status, record.output_status, likeness::same_file))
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
    // The same content as the last write left: the input's move changes the change time
    // of the output only when the two are one file, whose name is then gone in any case.
    file_snapshot listed;
    if (!take_snapshot_at(entry.directory, listed_name, false, listed) ||
        !alike(listed, record.output_status, likeness::same_file) ||
        listed.size_bytes != record.bytes_copied ||
        !alike(listed, kept.output_written, likeness::same_content))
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
    file_snapshot target;
    bool same =
        take_snapshot(entry, target) && alike(target, record.input_status, likeness::same_file);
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
                           const file_snapshot& input_before)
{
    owned_descriptor output(
        open(output_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (output < 0)
        return failed(errno, output_unreadable_reason);
    file_snapshot output_now;
    deletion_result result;
    if (!take_snapshot(output, output_now) ||
        !alike(output_now, record.output_status, likeness::same_file)) {
        result = refused(output_changed_reason);
    } else if (!copy_matches(record, input, output, result) && passed(result)) {
        file_snapshot input_now;
        bool input_touched = !take_snapshot(input, input_now) ||
                             !alike(input_now, record.input_status, likeness::unchanged) ||
                             !alike(input_now, input_before, likeness::unchanged);
        result = refused(input_touched ? input_changed_reason : output_changed_reason);
    }
    return result; // the output was only read
}

// The output as its last write left it: nobody wrote it or changed its times since.
bool output_untouched(const kept_files& kept)
{
    file_snapshot output_now;
    return take_snapshot(kept.output, output_now) &&
           alike(output_now, kept.output_written, likeness::unchanged);
}

// Both files as they were read back: the input's times as just before the read-back, the
// output's as after its last write.
deletion_result check_times(int input, const file_snapshot& input_before, const kept_files& kept)
{
    file_snapshot input_now;
    if (!take_snapshot(input, input_now) || !alike(input_now, input_before, likeness::unchanged))
        return refused(input_changed_reason);
    if (!output_untouched(kept))
        return refused(output_changed_reason);
    return {};
}

// What the entry moved to the private name must be: the entry that was checked, and for the
// input file itself unchanged since the read-back. The move gives the file a new change time
// of its own, so only its modification time and length can be compared now.
deletion_result check_moved_entry(const opened_files& record, const std::string& moved_name,
                                  int input, const file_snapshot& input_before,
                                  const kept_files& kept)
{
    file_snapshot moved;
    if (!take_snapshot_at(record.directory, moved_name, false, moved))
        return failed(errno);
    if (!alike(moved, record.entry_status, likeness::same_file))
        return refused(input_changed_reason);
    file_snapshot target;
    if (is_symbolic_link(moved) && (!take_snapshot_at(record.directory, moved_name, true, target) ||
                                !alike(target, record.input_status, likeness::same_file)))
        return refused(input_changed_reason);
    file_snapshot input_now;
    if (!take_snapshot(input, input_now) ||
        !alike(input_now, input_before, likeness::same_content))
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
    file_snapshot existing;
    if (take_snapshot_at(directory, to, false, existing)) {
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
deletion_result remove_entry(const opened_files& record, int input,
                             const file_snapshot& input_before,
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
    if (!is_regular(record.input_status))
        return refused(input_not_regular_reason);
    if (!is_regular(record.output_status))
        return refused(output_not_regular_reason);
    if (kept.input < 0 || kept.output < 0)
        return failed(kept.keep_errno, files_not_kept_reason);
    deletion_result result = check_output(record, output_name, kept);
    file_snapshot input_before;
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
    file_snapshot target;
    record.entry_matched =
        !record.entry_name.empty() &&
        take_snapshot_at(record.directory, record.entry_name, false, record.entry_status) &&
        take_snapshot_at(record.directory, record.entry_name, true, target) &&
        alike(target, record.input_status, likeness::same_file);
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
