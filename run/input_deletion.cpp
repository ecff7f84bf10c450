// Deleting the input with K: checks that the name still means the converted file, then
// removes that entry through the directory it was found in.
#include "run/input_deletion.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "console/console.h"
#include "run/ending.h"
#include "run/files.h"
#include "run/kelvarin.h"
#include "run/messages.h"
#include "run/pass.h"

namespace {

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

// A new output's name reaches storage only with its directory, and the input's removal
// must not get there first.
int sync_directory_of(const std::string& name)
{
    int directory = open(split_path(name).directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return errno;
    int error_number = fsync(directory) == 0 ? 0 : errno;
    (void)close(directory); // read only; the sync has been checked
    return error_number;
}

// The same directory entry: the same file, or the same symbolic link. The input is held
// open, so its inode number cannot pass to another file; a link's can, at once, and a link
// never changes in place, so a new change time means a new link.
bool same_entry(const struct stat& first, const struct stat& second)
{
    if (!same_file(first, second) || (first.st_mode & S_IFMT) != (second.st_mode & S_IFMT))
        return false;
    return !S_ISLNK(first.st_mode) || (first.st_ctim.tv_sec == second.st_ctim.tv_sec &&
                                       first.st_ctim.tv_nsec == second.st_ctim.tv_nsec);
}

deletion_result refused(std::string_view reason)
{
    deletion_result result;
    result.reason = reason;
    return result;
}

deletion_result failed(int error_number)
{
    deletion_result result;
    result.error_number = error_number;
    return result;
}

bool entry_unchanged(const deletion_record& record)
{
    struct stat entry_now = {};
    if (fstatat(record.directory, record.entry_name.c_str(), &entry_now, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return same_entry(entry_now, record.entry_status);
}

// Opens what the entry leads to for reading, refusing a path through a /proc descriptor
// link: /dev/stdin leads to whatever standard input is, and deleting it would remove the
// system's link instead of a file of the user's.
int open_entry(const deletion_record& record)
{
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    long descriptor =
        syscall(SYS_openat2, record.directory, record.entry_name.c_str(), &how, sizeof how);
    // An older kernel, or a sandbox that refuses the call, gets the plain open.
    if (descriptor < 0 && (errno == ENOSYS || errno == EPERM))
        descriptor = openat(record.directory, record.entry_name.c_str(),
                            O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    return static_cast<int>(descriptor);
}

// Checks the input through the open file: the one that was read, of the size that was read;
// then removes its entry, compared once more just before.
deletion_result check_and_remove_input(const deletion_record& record, int input)
{
    struct stat input_now = {};
    if (fstat(input, &input_now) != 0)
        return failed(errno);
    if (!same_file(input_now, record.input_status) || input_now.st_size != record.bytes_copied)
        return refused(input_changed_reason);
    // The entry is compared once more right before the deletion, so that a name swapped
    // while the file was checked is left alone.
    if (!entry_unchanged(record))
        return refused(input_changed_reason);
    if (unlinkat(record.directory, record.entry_name.c_str(), 0) != 0)
        return failed(errno);
    deletion_result result;
    result.deleted = true;
    return result;
}

deletion_result check_and_delete(const deletion_record& record, const std::string& output_name)
{
    if (!S_ISREG(record.input_status.st_mode))
        return refused(input_not_regular_reason);
    if (!S_ISREG(record.output_status.st_mode))
        return refused(output_not_regular_reason);
    struct stat output_now = {};
    if (stat(output_name.c_str(), &output_now) != 0 ||
        !same_file(output_now, record.output_status) || output_now.st_size != record.bytes_copied)
        return refused(output_changed_reason);
    if (int error_number = sync_directory_of(output_name); error_number != 0) {
        // The input itself is not what failed: the reason says so.
        deletion_result result = failed(error_number);
        result.reason = output_directory_unsynced_reason;
        return result;
    }
    if (record.directory < 0)
        return failed(record.directory_errno);
    // Checked before the open too: opening whatever was put in the file's place (a device,
    // say) could have effects of its own.
    if (!record.entry_matched || !entry_unchanged(record))
        return refused(input_changed_reason);
    int input = open_entry(record);
    if (input < 0) {
        int error_number = errno;
        if (error_number == ELOOP && entry_unchanged(record))
            return refused(descriptor_link_reason);
        if (error_number == ENOENT || error_number == ELOOP)
            return refused(input_changed_reason);
        return failed(error_number);
    }
    deletion_result result = check_and_remove_input(record, input);
    (void)close(input); // read only, and only to check it
    return result;
}

// Deletes the input's entry through the directory handle when every check passes, and
// closes that handle.
deletion_result delete_converted_input(deletion_record& record, const std::string& output_name)
{
    deletion_result result = check_and_delete(record, output_name);
    if (record.directory >= 0)
        (void)close(record.directory); // a path handle; nothing to flush
    record.directory = -1;
    return result;
}

} // namespace

void take_input_directory(deletion_record& record, const std::string& input_name)
{
    split_name parts = split_path(input_name);
    record.entry_name = parts.last;
    record.directory = open(parts.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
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

void tell_input_kept(const std::string& input_name, std::string_view reason,
                     bool on_standard_output)
{
    std::string message = on_standard_output
                              ? with_name(input_file_before, input_name, "")
                              : std::string(input_file_before) + visible_error_name(input_name);
    message += input_kept_after;
    message += reason;
    message += ".\n";
    if (on_standard_output)
        print_text(message);
    else
        print_error_line(message);
    run_state.exit_status = 1;
}

void delete_input_if_safe(deletion_record& record, const std::string& input_name,
                          const std::string& output_name)
{
    if (!console_flush()) {
        tell_input_kept(input_name, standard_output_failed_reason, false);
        return;
    }
    // The last safe point: a signal that came by now keeps the input.
    act_on_signals_in_pass();
    deletion_result result = delete_converted_input(record, output_name);
    if (result.deleted) {
        settle_run();
        return;
    }
    std::string reason(result.reason);
    if (result.error_number != 0) {
        if (!reason.empty())
            reason += ": ";
        reason += std::strerror(result.error_number);
    }
    tell_input_kept(input_name, reason, true);
}
