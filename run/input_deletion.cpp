// Deleting the input with K: the checks in order, from the cheapest, each of which can keep
// the input, then the removal of its entry.
#include "run/input_deletion.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "console/output_sink.h"
#include "run/deletion_result.h"
#include "run/ending.h"
#include "run/entry_removal.h"
#include "run/file_identity.h"
#include "run/file_names.h"
#include "run/input_writers.h"
#include "run/messages.h"
#include "run/read_back.h"

namespace {

// The output as the pass left it: the name leads to the file that was written, which has
// the length written and has not been touched since the last write.
deletion_result check_output(const opened_files& record, const std::string& output_name,
                             const kept_files& kept)
{
    file_snapshot output_now;
    if (!take_snapshot_at(AT_FDCWD, output_name, true, output_now) ||
        !alike(output_now, record.output_status, likeness::same_file) ||
        output_now.size_bytes != record.output_start + record.bytes_copied ||
        !alike(output_now, kept.output_written, likeness::unchanged))
        return deletion_refused(output_changed_reason);
    return {};
}

// The input through its open file, of the length that was read. A length other than the
// one reported at the open, with the file otherwise as it was then, is a file whose reported
// size is not its content (as in /proc and /sys), not one that changed.
deletion_result check_input_length(const opened_files& record, int input, file_snapshot& input_now)
{
    if (!take_snapshot(input, input_now))
        return deletion_failed(errno);
    if (input_now.size_bytes == record.bytes_copied)
        return {};
    if (alike(input_now, record.input_status, likeness::unchanged))
        return deletion_refused(size_not_content_reason);
    return deletion_refused(input_changed_reason);
}

// A new output's name reaches storage only with its directory, and the input's removal
// must not get there first. The directory's handle is kept in entry for the last look at
// the output, after the input's entry was moved.
deletion_result sync_output_directory(const opened_files& record, const std::string& output_name,
                                      output_entry& entry)
{
    std::string resolved = resolved_path(output_name);
    if (resolved.empty())
        return deletion_failed(errno, output_directory_unfound_reason);
    split_name parts = split_path(resolved);
    entry.name = parts.last;
    entry.directory.reset(open(parts.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (entry.directory < 0)
        return deletion_failed(errno, output_directory_unsynced_reason);
    file_snapshot status;
    if (!take_snapshot_at(entry.directory, entry.name, false, status) ||
        !alike(status, record.output_status, likeness::same_file))
        return deletion_refused(output_changed_reason);
    if (fsync(entry.directory) != 0)
        return deletion_failed(errno, output_directory_unsynced_reason);
    return {};
}

// The deletion's checks, in order, from the cheapest; the first that fails keeps the input.
deletion_result check_and_delete(const opened_files& record, const std::string& output_name,
                                 const kept_files& kept)
{
    // A file named "-" is another file than standard input, even when it is the same one.
    if (record.input_standard)
        return deletion_refused(standard_input_reason);
    if (!is_regular(record.input_status))
        return deletion_refused(input_not_regular_reason);
    if (!is_regular(record.output_status))
        return deletion_refused(output_not_regular_reason);
    if (kept.input < 0 || kept.output < 0)
        return deletion_failed(kept.keep_errno, files_not_kept_reason);
    deletion_result result = check_output(record, output_name, kept);
    file_snapshot input_before;
    if (deletion_passed(result))
        result = check_input_length(record, kept.input, input_before);
    // From here to the removal, a program that opens the input for writing keeps it.
    writer_watch writers;
    if (deletion_passed(result))
        watch_for_writers(kept.input, record.input_status, writers);
    output_entry output;
    if (deletion_passed(result))
        result = sync_output_directory(record, output_name, output);
    if (deletion_passed(result))
        result = check_entry(record);
    if (deletion_passed(result))
        result = check_copy(record, output_name, kept.input, input_before, writers);
    // The last check: nothing changed while the files were read back, the input's times
    // as just before the read-back, the output's as after its last write.
    if (deletion_passed(result))
        result = check_files_since(kept.input, input_before, likeness::unchanged, kept);
    if (deletion_passed(result))
        result = remove_entry(record, kept.input, input_before, kept, output, writers);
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
    kept_input.kept_reason = deletion_reason(result);
    return kept_input;
}
