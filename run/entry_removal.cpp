// Removing the input's entry through the directory it was found in: the entry is moved to a
// name of the run's own, checked there, and only then removed.
#include "run/entry_removal.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "run/file_names.h"
#include "run/messages.h"

namespace {

// The same directory entry: the same file, or the same symbolic link. The input is held
// open, so its inode number cannot pass to another file; a link's can, at once, and a link
// never changes in place, so a new change time means a new link.
bool same_entry(const file_snapshot& first, const file_snapshot& second)
{
    return alike(first, second,
                 is_symbolic_link(first) ? likeness::unchanged : likeness::same_file);
}

bool entry_unchanged(const opened_files& record)
{
    file_snapshot entry_now;
    if (!take_snapshot_at(record.directory, record.entry_name, false, entry_now))
        return false;
    return same_entry(entry_now, record.entry_status);
}

// Opens what the entry leads to for reading, refusing a path through a /proc descriptor
// link (ELOOP): /dev/stdin leads to whatever standard input is, and deleting it would
// remove the system's link instead of a file of the user's. An older kernel, or a sandbox
// that refuses the call, cannot tell such a link from another: there a symbolic link is
// not followed at all (also ELOOP, with links_unchecked set), and only a plain file is
// opened.
owned_descriptor open_entry(const opened_files& record, bool& links_unchecked)
{
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    owned_descriptor entry(static_cast<int>(
        syscall(SYS_openat2, record.directory.number, record.entry_name.c_str(), &how, sizeof how)));
    links_unchecked = entry < 0 && (errno == ENOSYS || errno == EPERM);
    if (links_unchecked)
        entry.reset(openat(record.directory, record.entry_name.c_str(),
                           O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
    return entry;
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
        return deletion_refused(output_is_input_reason);
    // The same content as the last write left: the input's move changes the change time
    // of the output only when the two are one file, whose name is then gone in any case.
    file_snapshot listed;
    if (!take_snapshot_at(entry.directory, listed_name, false, listed) ||
        !alike(listed, record.output_status, likeness::same_file) ||
        listed.size_bytes != record.output_start + record.bytes_copied ||
        !alike(listed, kept.output_written, likeness::same_content))
        return deletion_refused(output_is_input_reason);
    // A FUSE file system may list and describe a name from a cache of its own (sshfs keeps
    // listings for 20 seconds), but an open goes to the file system itself, which then
    // finds no such name when the output was the input.
    owned_descriptor reopened(openat(entry.directory, listed_name.c_str(),
                                     O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (reopened < 0 && errno == ENOENT)
        return deletion_refused(output_is_input_reason);
    if (reopened < 0)
        return deletion_failed(errno);
    file_snapshot opened;
    if (!take_snapshot(reopened, opened) ||
        !alike(opened, record.output_status, likeness::same_file))
        return deletion_refused(output_is_input_reason);
    return {}; // the output was only opened to look at it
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
        return deletion_failed(errno);
    if (!alike(moved, record.entry_status, likeness::same_file))
        return deletion_refused(input_changed_reason);
    file_snapshot target;
    if (is_symbolic_link(moved) && (!take_snapshot_at(record.directory, moved_name, true, target) ||
                                    !alike(target, record.input_status, likeness::same_file)))
        return deletion_refused(input_changed_reason);
    return check_files_since(input, input_before, likeness::same_content, kept);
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
    result.reason = deletion_reason(result);
    result.error_number = 0;
    result.reason += fill_form(entry_left_form, {visible_name(moved_name), std::strerror(error_number)});
}

} // namespace

deletion_result check_files_since(int input, const file_snapshot& input_before, likeness how,
                                  const kept_files& kept)
{
    file_snapshot input_now;
    if (!take_snapshot(input, input_now) || !alike(input_now, input_before, how))
        return deletion_refused(input_changed_reason);
    if (!unchanged_since(kept.output, kept.output_written))
        return deletion_refused(output_changed_reason);
    return {};
}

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

deletion_result check_entry(const opened_files& record)
{
    if (record.directory < 0)
        return deletion_failed(record.directory_errno);
    // Checked before the open too: opening whatever was put in the file's place (a device,
    // say) could have effects of its own.
    if (!record.entry_matched || !entry_unchanged(record))
        return deletion_refused(input_changed_reason);
    bool links_unchecked = false;
    owned_descriptor entry = open_entry(record, links_unchecked); // read only, to check it
    if (entry < 0) {
        int error_number = errno;
        if (error_number == ELOOP && entry_unchanged(record))
            return deletion_refused(links_unchecked ? unchecked_link_reason
                                                    : descriptor_link_reason);
        if (error_number == ENOENT || error_number == ELOOP)
            return deletion_refused(input_changed_reason);
        return deletion_failed(error_number);
    }
    file_snapshot target;
    bool same =
        take_snapshot(entry, target) && alike(target, record.input_status, likeness::same_file);
    return same ? deletion_result{} : deletion_refused(input_changed_reason);
}

deletion_result remove_entry(const opened_files& record, int input,
                             const file_snapshot& input_before, const kept_files& kept,
                             const output_entry& output, const writer_watch& writers)
{
    std::string moved_name = fill_form(removal_name_form, {std::to_string(getpid())});
    if (rename_without_replacing(record.directory, record.entry_name, moved_name) != 0)
        return deletion_failed(errno);
    // The output first: the move changes the moved file's times, and the output's reason is
    // the true one when the two are one file.
    deletion_result result;
    if (!record.output_created)
        result = check_output_listed(record, output, kept);
    if (deletion_passed(result))
        result = check_moved_entry(record, moved_name, input, input_before, kept);
    // The last look, with the entry already under the private name: a writer that found
    // the file by its name before the move has broken the lease by now.
    if (deletion_passed(result))
        result = check_no_writers(writers);
    if (deletion_passed(result) && unlinkat(record.directory, moved_name.c_str(), 0) != 0)
        result = deletion_failed(errno);
    if (!deletion_passed(result)) {
        give_name_back(record, moved_name, result);
        return result;
    }
    result.deleted = true;
    return result;
}
