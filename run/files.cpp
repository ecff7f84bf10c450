// The run's two files: the refusals that keep an input from being overwritten, the locks
// that keep other runs off both files, and the closes that can still fail.
#include "run/files.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "console/output_sink.h"
#include "run/ending.h"
#include "run/file_identity.h"
#include "run/messages.h"

namespace {

// Opens name, waiting if it must (a FIFO without a peer) and acting on signals meanwhile.
// A file created gets mode, less the umask.
owned_descriptor open_waiting(const std::string& name, int flags, mode_t mode)
{
    for (;;) {
        owned_descriptor descriptor(open(name.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode));
        if (descriptor >= 0 || errno != EINTR)
            return descriptor;
        act_on_signals();
    }
}

// A second descriptor of one of the standard ones, which the run owns.
owned_descriptor copy_of_standard(int descriptor)
{
    return owned_descriptor(fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
}

// The refusal of a file. The caller's owner closes a refused file as it returns: nothing
// was written to it.
file_opening refused(std::string message, int error_number = 0)
{
    file_opening refusal;
    refusal.refusal = std::move(message);
    refusal.error_number = error_number;
    return refusal;
}

// Takes a lock of the given kind (LOCK_SH, LOCK_EX) without waiting. Returns false only when
// another open file holds a lock that excludes it: a file system that keeps no locks (any
// other error) leaves the run unprotected but allowed.
bool lock_for_run(int descriptor, int kind)
{
    return flock(descriptor, kind | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

// A second descriptor of the same open file, which holds its lock once the first is closed;
// none, with the reason in keep_errno, when it cannot be had.
owned_descriptor keep_descriptor(int descriptor, kept_files& kept)
{
    owned_descriptor keeper(fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    if (keeper < 0 && kept.keep_errno == 0)
        kept.keep_errno = errno;
    return keeper;
}

// One file as both that keeps its bytes would have the input written over before it is
// read, and one FIFO or pipe as both would feed the run its own output for ever, since the
// run holds a writing end itself. A terminal or a socket as both is a filter, as with
// cat: a terminal shows each line lowered, a socket carries the data back.
bool is_input_overwritten(const file_snapshot& input_status, const file_snapshot& output_status)
{
    return (holds_its_bytes(output_status) || is_fifo(output_status)) &&
           alike(input_status, output_status, likeness::same_file);
}

std::string same_file_refusal(const std::string& output_name, const std::string& input_name)
{
    return fill_form(same_file_form, {visible_name(output_name), visible_name(input_name)});
}

// The refusals of an output once it is open, in order: the input itself, standard output
// as a regular file (unless the output was asked for as standard output), standard error,
// a file another run holds, whose check takes a regular output's lock for the run. Returns
// the refusal's message, or nothing.
std::string opened_output_refusal(int descriptor, const std::string& output_name,
                                  const file_snapshot& output_status, const std::string& input_name,
                                  const file_snapshot& input_status, bool standard_output_asked,
                                  bool quiet)
{
    if (is_input_overwritten(input_status, output_status))
        return same_file_refusal(output_name, input_name);
    // A regular file on standard output that is also the output would get the messages
    // mixed into the converted text. A terminal or a pipe as both is the user's choice.
    if (!standard_output_asked && is_regular(output_status) &&
        is_standard_stream(STDOUT_FILENO, output_status))
        return with_name(output_is_standard_output_form, output_name);
    // Standard error that is also the output would get the program's messages mixed into
    // the converted text, whatever kind of file it is. A terminal as both is the user's
    // choice, and so is standard output shared with standard error (2>&1) in a quiet run,
    // which writes there only the line of a failure, after the data, as any filter does.
    if (isatty(STDERR_FILENO) != 1 && is_standard_stream(STDERR_FILENO, output_status) &&
        !(standard_output_asked && quiet))
        return with_name(standard_output_asked ? output_shares_standard_error_form
                                               : output_is_standard_error_form,
                         output_name);
    // Two runs writing one file would interleave their copies, and a run reading it would
    // lose its input. The lock goes with the descriptor, at the close or at the process's
    // end.
    if (is_regular(output_status) && !lock_for_run(descriptor, LOCK_EX))
        return with_name(output_in_use_form, output_name);
    return {};
}

// Opens the output for writing without emptying it. A file this open creates cannot be the
// input, which exists already (created is then true). An existing file is opened as it
// stands, and when it goes away in between, the open starts again; a dangling symbolic
// link would send it round for ever, so the file it names is created through it, and
// checked as an existing one.
owned_descriptor open_output_descriptor(const std::string& output_name, mode_t mode, bool& created)
{
    for (;;) {
        created = true;
        owned_descriptor descriptor = open_waiting(output_name, O_WRONLY | O_CREAT | O_EXCL, mode);
        if (descriptor >= 0 || errno != EEXIST)
            return descriptor;
        created = false;
        descriptor = open_waiting(output_name, O_WRONLY, 0);
        if (descriptor >= 0 || errno != ENOENT)
            return descriptor;
        file_snapshot link;
        if (take_snapshot_at(AT_FDCWD, output_name, false, link) && is_symbolic_link(link))
            return open_waiting(output_name, O_WRONLY | O_CREAT, mode);
    }
}

// An existing output that is the input under a spelling the system reports as another
// file, on a file system that folds case. Sizes and times prove nothing here: through a
// FUSE file system each spelling keeps its own view of them for a while, so that a file
// grown through one name still shows its old size and time through the other.
bool spelled_as_input(const std::string& output_name, const file_snapshot& output_status,
                      const std::string& input_name, const file_snapshot& input_status)
{
    return is_regular(output_status) && is_regular(input_status) &&
           names_lead_to_one_entry(input_name, output_name);
}

} // namespace

bool output_named_standard(const std::string& output_name)
{
    return output_name == standard_stream_name ||
           (!output_name.empty() && names_own_descriptor(output_name, STDOUT_FILENO));
}

bool output_is_standard_output(const std::string& output_name)
{
    // /dev/tty is the controlling terminal, whatever its own device number says.
    const dev_t controlling_terminal = makedev(5, 0);
    file_snapshot output;
    if (!take_snapshot_at(AT_FDCWD, output_name, true, output) || is_regular(output))
        return false;
    return is_standard_stream(STDOUT_FILENO, output) ||
           (output.special_device == controlling_terminal && isatty(STDOUT_FILENO) == 1 &&
            tcgetsid(STDOUT_FILENO) != -1);
}

file_opening open_input(const std::string& input_name, bool standard_input_closed,
                        file_snapshot& input_status)
{
    // Closed at start, standard input's place is only held, and taking it as an empty input
    // would empty an existing output.
    // So is a name of its descriptor, which leads to the place held.
    bool standard = input_name == standard_stream_name;
    if (standard_input_closed && (standard || names_own_descriptor(input_name, STDIN_FILENO)))
        return refused(with_name(open_input_failed_form, input_name), EBADF);
    owned_descriptor descriptor =
        standard ? copy_of_standard(STDIN_FILENO) : open_waiting(input_name, O_RDONLY, 0);
    if (descriptor < 0 || !take_snapshot(descriptor, input_status) || is_directory(input_status)) {
        int error_number = descriptor >= 0 && is_directory(input_status) ? EISDIR : errno;
        return refused(with_name(open_input_failed_form, input_name), error_number);
    }
    // A run that writes this file holds it exclusively: reading it now would copy a part,
    // and K would delete what is still being written. Runs that only read it share it.
    if (is_regular(input_status) && !lock_for_run(descriptor, LOCK_SH))
        return refused(with_name(input_in_use_form, input_name));
    file_opening opening;
    opening.descriptor = std::move(descriptor);
    return opening;
}

file_opening open_output(const std::string& output_name, const std::string& input_name,
                         const file_snapshot& input_status, file_snapshot& output_status)
{
    if (take_snapshot_at(AT_FDCWD, output_name, true, output_status) &&
        is_input_overwritten(input_status, output_status))
        return refused(same_file_refusal(output_name, input_name));
    // Only the permission bits: set-user-ID and the like are not the copy's to inherit.
    mode_t mode = input_status.permissions;
    bool created = false;
    owned_descriptor descriptor = open_output_descriptor(output_name, mode, created);
    int open_errno = errno;
    // A socket cannot be opened through its link in /proc (ENXIO): where the name leads to
    // standard output, the run writes to a copy of that descriptor instead.
    if (descriptor < 0 && open_errno == ENXIO && output_is_standard_output(output_name)) {
        descriptor = copy_of_standard(STDOUT_FILENO);
        open_errno = errno;
    }
    if (descriptor < 0 || !take_snapshot(descriptor, output_status)) {
        int error_number = descriptor < 0 ? open_errno : errno;
        return refused(with_name(open_output_failed_form, output_name), error_number);
    }
    // Compared again through the open file: the name may lead elsewhere since the check.
    std::string refusal = opened_output_refusal(descriptor, output_name, output_status, input_name,
                                                input_status, false, false);
    if (!refusal.empty())
        return refused(std::move(refusal));
    if (!created && spelled_as_input(output_name, output_status, input_name, input_status))
        return refused(same_file_refusal(output_name, input_name));
    // An existing output is not emptied: it is written in place and trimmed once the pass
    // is complete (trim_output), so that an alias of the input no check can see is lowered
    // rather than lost.
    file_opening opening;
    opening.descriptor = std::move(descriptor);
    opening.created = created;
    return opening;
}

std::string trim_output(int output, std::int64_t bytes_written, const std::string& uncut,
                        pass_failure& failure)
{
    file_snapshot output_status;
    if (!take_snapshot(output, output_status)) {
        note_failure(failure, false, errno);
        return "";
    }
    if (!is_regular(output_status) || output_status.size_bytes <= bytes_written)
        return "";
    if (uncut.empty() && ftruncate(output, bytes_written) != 0)
        note_failure(failure, false, errno);
    return uncut;
}

file_opening open_standard_output(const std::string& output_name, const std::string& input_name,
                                  const file_snapshot& input_status, bool quiet,
                                  bool standard_output_closed, file_snapshot& output_status)
{
    // Closed at start, its place is only held: the data would go nowhere.
    if (standard_output_closed)
        return refused(with_name(open_output_failed_form, output_name), EBADF);
    owned_descriptor descriptor = copy_of_standard(STDOUT_FILENO);
    if (descriptor < 0 || !take_snapshot(descriptor, output_status)) {
        int error_number = errno;
        return refused(with_name(open_output_failed_form, output_name), error_number);
    }
    std::string refusal = opened_output_refusal(descriptor, output_name, output_status, input_name,
                                                input_status, true, quiet);
    if (!refusal.empty())
        return refused(std::move(refusal));
    file_opening opening;
    opening.descriptor = std::move(descriptor);
    return opening;
}

kept_files close_files(owned_descriptor& input, bool keep_input_lock, owned_descriptor& output,
                       bool keep_output_lock, pass_failure& failure)
{
    kept_files kept;
    if (keep_input_lock)
        kept.input = keep_descriptor(input, kept);
    if (input.close_now() != 0)
        note_failure(failure, true, errno);
    // With K the input goes away, so the output must be on stable storage first. Any other
    // output keeps the input in place, so it needs no sync.
    if (keep_output_lock && !failure.failed && fsync(output) != 0) {
        note_failure(failure, false, errno);
        failure.in_sync = true;
    }
    if (keep_output_lock && !failure.failed && !take_snapshot(output, kept.output_written))
        note_failure(failure, false, errno);
    if (keep_output_lock && !failure.failed)
        kept.output = keep_descriptor(output, kept);
    if (output.close_now() != 0)
        note_failure(failure, false, errno);
    return kept;
}

void release_kept_files(kept_files& kept)
{
    // Both only hold locks by now: the files were closed, and checked, by close_files.
    kept.input.reset();
    kept.output.reset();
}

namespace {

// A file that could not be opened or was refused: its message, and the system's reason
// where there is one.
run_outcome open_failed(const file_opening& opening, const std::string& name)
{
    run_outcome outcome = check_failed(opening.refusal);
    outcome.reason_errno = opening.error_number;
    outcome.reason_name = name;
    return outcome;
}

} // namespace

bool open_files(const run_state_record& settings, opened_files& files, run_outcome& refusal)
{
    print_text(fill_form(banner_form, {banner_text, please_wait_line}));
    if (settings.input_name.empty()) {
        refusal = check_failed(std::string(missing_input_message), true);
        return false;
    }
    if (settings.output_name.empty()) {
        refusal = check_failed(std::string(missing_output_message), true);
        return false;
    }
    // Opening can wait (a FIFO without a peer), and so can the pass; what was printed
    // must be on the screen by then.
    (void)console_flush(); // a failure is reported at exit
    file_opening input =
        open_input(settings.input_name, settings.standard_input_closed, files.input_status);
    if (input.descriptor < 0) {
        refusal = open_failed(input, settings.input_name);
        return false;
    }
    files.output_standard = output_named_standard(settings.output_name);
    file_opening output = files.output_standard
                              ? open_standard_output(settings.output_name, settings.input_name,
                                                     files.input_status,
                                                     settings.quiet,
                                                     settings.standard_output_closed,
                                                     files.output_status)
                              : open_output(settings.output_name, settings.input_name,
                                            files.input_status, files.output_status);
    if (output.descriptor < 0) {
        refusal = open_failed(output, settings.output_name);
        return false;
    }
    // Standard input has no name of its own to delete: a file called "-" is another file.
    files.input_standard = settings.input_name == standard_stream_name;
    files.output_created = output.created;
    // The shell may have opened standard output where it stands or to append: the region
    // this run writes begins there, and K reads back only that.
    if (files.output_standard && is_regular(files.output_status)) {
        int flags = fcntl(output.descriptor, F_GETFL);
        off_t here = lseek(output.descriptor, 0, SEEK_CUR);
        files.output_start = flags >= 0 && (flags & O_APPEND) != 0 ? files.output_status.size_bytes
                             : here > 0                            ? here
                                                                   : 0;
    }
    // Only a regular file has a length known in advance; the display copes without one.
    // Standard input is read from where it stands.
    files.input_regular = is_regular(files.input_status);
    files.input_start =
        files.input_regular ? std::max<off_t>(lseek(input.descriptor, 0, SEEK_CUR), 0) : 0;
    files.input_size = files.input_regular ? files.input_status.size_bytes - files.input_start : 0;
    // With K the output is synced before the input goes (close_files).
    files.keep_input_lock = settings.delete_input && files.input_regular;
    files.keep_output_lock = settings.delete_input && is_regular(files.output_status);
    files.sync_from = files.keep_output_lock ? files.output_start : -1;
    files.input = std::move(input.descriptor);
    files.output = std::move(output.descriptor);
    return true;
}
