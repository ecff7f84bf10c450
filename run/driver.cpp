// The run driver: command line, checks, the conversion pass and the summary.
#include "run/driver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/console.h"
#include "console/file_io.h"
#include "console/help_pages.h"
#include "console/progress.h"
#include "console/screen_layout.h"
#include "console/signals.h"
#include "run/conversion.h"
#include "run/exit_actions.h"
#include "run/input_deletion.h"
#include "run/kelvarin.h"
#include "run/messages.h"
#include "run/option_scanner.h"
#include "run/read_ahead.h"
#include "run/version.h"

run_state_record run_state;

namespace {

constexpr const char* option_letters = "kKtTI:i:O:o:Ss";
// Set aside at start-up and given back when memory runs out, so that the message, the
// contact lines and the trailer can still be put together. Below the allocator's mapping
// threshold, so that freeing it leaves the room inside the process.
constexpr std::size_t memory_reserve_bytes = 32 * 1024;

void* memory_reserve = nullptr;

struct page_buffer_release {
    void operator()(unsigned char* memory) const { std::free(memory); }
};

// The first failure of the pass or of closing the files; later ones are not reported.
struct pass_failure {
    bool failed = false;
    bool on_input = false; // the input failed (read or close), else the output
    int error_number = 0;
};

void note_failure(pass_failure& failure, bool on_input, int error_number)
{
    if (failure.failed)
        return;
    failure.failed = true;
    failure.on_input = on_input;
    failure.error_number = error_number;
}

void print_contact_lines()
{
    print_text(contact_lines);
    print_text(maker_line);
}

// A failed check: the message and the contact lines, the cursor back, status 1.
[[noreturn]] void fail_check(std::string_view message)
{
    print_text(message);
    print_contact_lines();
    set_cursor_shape(cursor_normal);
    run_state.exit_status = 1;
    std::exit(1);
}

// Every message that carries a file name is built here, so that none can drive a terminal.
std::string with_name(std::string_view before, const std::string& name, std::string_view after)
{
    std::string message(before);
    message += visible_name(name);
    message += after;
    return message;
}

// Memory that cannot be had ends the run as a failed check does. The input is never
// deleted then: deletion comes only at the end of a finished run.
void refuse_lack_of_memory()
{
    std::set_new_handler(nullptr); // a second failure while this is told ends the process
    if (memory_reserve == nullptr) {
        // Not even the reserve could be had: the text goes out as it is, and the exit
        // actions, which would need memory, are skipped.
        (void)console_flush(); // keeps what was printed before in front
        std::string_view lines[] = {not_enough_memory_message, contact_lines, maker_line};
        for (std::string_view line : lines)
            (void)write_all(STDOUT_FILENO, line.data(), line.size()); // no other way
        _exit(1);
    }
    std::free(memory_reserve);
    memory_reserve = nullptr;
    print_text(not_enough_memory_message);
    print_contact_lines();
    set_cursor_shape(cursor_normal);
    // At start-up nothing is registered yet that would write it at exit.
    (void)console_flush(); // a failure is reported at exit where it can be
    run_state.exit_status = 1;
    std::exit(1);
}

// Opens name, waiting if it must (a FIFO without a peer) and acting on signals meanwhile.
// A file created gets mode, less the umask.
int open_waiting(const std::string& name, int flags, mode_t mode)
{
    for (;;) {
        int descriptor = open(name.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
        if (descriptor >= 0 || errno != EINTR)
            return descriptor;
        act_on_signals();
    }
}

void take_option(int letter)
{
    // A null entry in the argument list, taken as a separate argument, names nothing.
    const char* argument =
        option_scanner.option_argument != nullptr ? option_scanner.option_argument : "";
    switch (letter) {
    case 'I':
    case 'i': run_state.input_name = argument; break;
    case 'O':
    case 'o': run_state.output_name = argument; break;
    case 'K':
    case 'k': run_state.delete_input = true; break;
    case 'T':
    case 't': run_state.beep_on_exit = true; break;
    case 'S':
    case 's': run_state.show_progress = false; break;
    default:
        // The scanner has reported an error itself; the scan goes on.
        break;
    }
}

// Opens the input, refusing a directory as an input that cannot be opened.
int open_input(struct stat& input_status)
{
    int descriptor = open_waiting(run_state.input_name, O_RDONLY, 0);
    if (descriptor < 0)
        fail_check(with_name(open_input_failed, run_state.input_name, ".\n"));
    if (fstat(descriptor, &input_status) != 0 || S_ISDIR(input_status.st_mode)) {
        (void)close(descriptor); // the run stops here either way
        fail_check(with_name(open_input_failed, run_state.input_name, ".\n"));
    }
    return descriptor;
}

[[noreturn]] void refuse_same_file()
{
    fail_check(
        with_name(with_name(same_file_before_output, run_state.output_name, same_file_before_input),
                  run_state.input_name, ".\n"));
}

// A regular file on standard output that is also the output would get the messages mixed
// into the converted text. A terminal or a pipe as both is the user's choice.
bool is_standard_output(const struct stat& output_status)
{
    struct stat standard_status = {};
    return fstat(STDOUT_FILENO, &standard_status) == 0 && S_ISREG(standard_status.st_mode) &&
           same_file(standard_status, output_status);
}

// Opens the output for writing, locks it for the run and empties it, unless it is the input
// itself under any name, the standard output, or locked by another run: then nothing in it
// changes and the run is refused. A new output gets the input's permission bits.
int open_output(const struct stat& input_status, struct stat& output_status)
{
    if (stat(run_state.output_name.c_str(), &output_status) == 0 &&
        same_file(input_status, output_status))
        refuse_same_file();
    // Only the permission bits: set-user-ID and the like are not the copy's to inherit.
    mode_t mode = input_status.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
    // Opened without truncation, so that a file swapped in since the check above is
    // compared again before anything in it changes.
    int descriptor = open_waiting(run_state.output_name, O_WRONLY | O_CREAT, mode);
    if (descriptor < 0)
        fail_check(with_name(open_output_failed, run_state.output_name, ".\n"));
    if (fstat(descriptor, &output_status) != 0) {
        (void)close(descriptor); // the run stops here either way
        fail_check(with_name(open_output_failed, run_state.output_name, ".\n"));
    }
    if (same_file(input_status, output_status)) {
        (void)close(descriptor); // nothing was written
        refuse_same_file();
    }
    if (is_standard_output(output_status)) {
        (void)close(descriptor); // nothing was written
        fail_check(with_name(same_file_before_output, run_state.output_name,
                             output_is_standard_output_after));
    }
    // Two runs writing one file would interleave their copies. The lock goes with the
    // descriptor, at the close or at the process's end; a file system that keeps no locks
    // (an error other than the lock being held) leaves the run unprotected but allowed.
    if (S_ISREG(output_status.st_mode) && flock(descriptor, LOCK_EX | LOCK_NB) != 0 &&
        errno == EWOULDBLOCK) {
        (void)close(descriptor); // nothing was written
        fail_check(with_name(same_file_before_output, run_state.output_name, output_in_use_after));
    }
    // A file that is already empty is left alone: emptying it anyway makes some file
    // systems write the whole output back at close, inside the run.
    if (S_ISREG(output_status.st_mode) && output_status.st_size > 0 &&
        ftruncate(descriptor, 0) != 0) {
        (void)close(descriptor); // the run stops here either way
        fail_check(with_name(open_output_failed, run_state.output_name, ".\n"));
    }
    return descriptor;
}

// The pass's safe point: acts on signals, and draws a lost screen again at once, even when
// the pass goes on to wait. A signal that ends the run ends it from in here: the reader
// stops first, so that nothing reads on while the process ends.
void act_on_signals_in_pass()
{
    if (ending_requested())
        stop_read_ahead();
    act_on_signals();
    if (run_state.show_progress)
        restore_progress_screen();
}

// Writes all of data to the output, acting on signals between the calls: a write cut short
// or interrupted may be the sign of one, and a full-write loop would wait on in the next
// call. Returns false with errno set when a write fails; a write that takes nothing is EIO.
bool write_output(int output, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        long written = write_some(output, data, size);
        if (written < 0 && errno != EINTR)
            return false;
        if (written == 0) {
            errno = EIO;
            return false;
        }
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        if (size > 0)
            act_on_signals_in_pass();
    }
    return true;
}

// Where the pass stands in the output and in the screen's changes.
struct pass_progress {
    std::int64_t position = 0;     // bytes written
    std::int64_t next_refresh = 0; // where the screen changes next
};

// Writes a block that was read and lowered. In the default mode the block is cut where the
// screen changes, so that the refresh sees that exact byte, and the display is refreshed
// after the block too. Returns false with errno set when a write fails.
bool write_block(int output, unsigned char* data, std::size_t available, pass_progress& pass)
{
    std::size_t offset = 0;
    while (offset < available) {
        std::size_t length = available - offset;
        if (static_cast<std::uint64_t>(pass.next_refresh - pass.position) < length)
            length = static_cast<std::size_t>(pass.next_refresh - pass.position);
        if (!write_output(output, data + offset, length))
            return false;
        pass.position += static_cast<std::int64_t>(length);
        offset += length;
        if (!run_state.show_progress)
            continue;
        if (pass.position == pass.next_refresh) {
            update_progress(pass.position, run_state.input_size);
            pass.next_refresh = next_refresh_position(pass.position, run_state.input_size);
        } else if (offset == available) {
            update_progress(pass.position, run_state.input_size);
        }
    }
    return true;
}

// The pass in one thread: reads a block, lowers it and writes it, in turn.
void copy_in_turn(int input, int output, bool input_regular, pass_failure& failure,
                  pass_progress& pass)
{
    std::size_t read_bytes = pass_read_bytes(input_regular, run_state.input_size);
    std::unique_ptr<unsigned char, page_buffer_release> buffer_memory(
        allocate_pass_room(read_bytes));
    if (!buffer_memory)
        fail_check(not_enough_memory_message);
    unsigned char* buffer = buffer_memory.get();
    for (;;) {
        act_on_signals_in_pass();
        long count = read_some(input, buffer, read_bytes);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            note_failure(failure, true, errno);
            return;
        }
        if (count == 0)
            return;
        std::size_t available = static_cast<std::size_t>(count);
        run_state.converted_count += lower_capitals(buffer, available);
        if (!write_block(output, buffer, available, pass)) {
            note_failure(failure, false, errno);
            return;
        }
    }
}

// The pass in two stages: the reader reads and lowers ahead while this thread writes the
// blocks in file order, so a failure is told in the order the single-thread pass meets it:
// a block's read error only after every block before it was written.
void copy_with_read_ahead(int output, pass_failure& failure, pass_progress& pass)
{
    for (;;) {
        act_on_signals_in_pass();
        read_ahead_block block = take_read_ahead_block();
        if (block.count < 0) {
            note_failure(failure, true, block.error_number);
            break;
        }
        if (block.count == 0)
            break;
        run_state.converted_count += block.converted_count;
        if (!write_block(output, block.data, static_cast<std::size_t>(block.count), pass)) {
            note_failure(failure, false, errno);
            break;
        }
        release_read_ahead_block();
    }
    stop_read_ahead();
}

// Copies the input to the output with A-Z lowered, refreshing the display in the default
// mode at each position where the screen changes and after each block. Returns the number
// of bytes copied.
std::int64_t convert(int input, int output, bool input_regular, pass_failure& failure)
{
    pass_progress pass;
    pass.next_refresh = run_state.show_progress ? next_refresh_position(0, run_state.input_size)
                                                : no_refresh_position;
    if (read_ahead_pays(input_regular, run_state.input_size) && start_read_ahead(input))
        copy_with_read_ahead(output, failure, pass);
    else
        copy_in_turn(input, output, input_regular, failure, pass);
    return pass.position;
}

// Closes both files; with K, a regular output's lock is kept on a second descriptor, which
// is returned (-1 when none), so that no other run can take the output before the input
// is deleted.
int close_files(int input, int output, bool output_regular, pass_failure& failure)
{
    int lock_keeper = -1;
    if (close(input) != 0)
        note_failure(failure, true, errno);
    // With K the input goes away, so the output must be on stable storage first. Any other
    // output keeps the input in place (see delete_converted_input), so it needs no sync.
    if (run_state.delete_input && output_regular && !failure.failed && fsync(output) != 0)
        note_failure(failure, false, errno);
    if (run_state.delete_input && output_regular && !failure.failed) {
        // A duplicate shares the open file and so the lock, which lasts until it is closed.
        lock_keeper = fcntl(output, F_DUPFD_CLOEXEC, 0);
        if (lock_keeper < 0)
            note_failure(failure, false, errno);
    }
    if (close(output) != 0)
        note_failure(failure, false, errno);
    return lock_keeper;
}

void print_summary()
{
    if (!run_state.show_progress) {
        minutes_and_seconds split = split_minutes(elapsed_seconds(fast_clock_failure_message));
        std::string line(fast_elapsed_before_minutes);
        line += std::to_string(split.minutes);
        line += " Minute(s) and ";
        line += std::to_string(split.seconds);
        line += " Second(s)\n";
        print_text(line);
    }
    std::string count_line(count_line_before_count);
    count_line += std::to_string(run_state.converted_count);
    count_line += '\n';
    print_text(count_line);
}

// With K: tells that the input was kept and why, on standard output or, when that has
// failed, on standard error, and fails the run.
void tell_input_kept(std::string_view reason, bool on_standard_output)
{
    std::string message =
        on_standard_output
            ? with_name(input_kept_before, run_state.input_name, "")
            : std::string(input_kept_before) + visible_error_name(run_state.input_name);
    message += input_kept_after;
    message += reason;
    message += ".\n";
    if (on_standard_output)
        print_text(message);
    else
        print_error_line(message);
    run_state.exit_status = 1;
}

void print_failure(const pass_failure& failure)
{
    std::string message = failure.on_input ? with_name(read_failed, run_state.input_name, ": ")
                                           : with_name(write_failed, run_state.output_name, ": ");
    message += std::strerror(failure.error_number);
    message += ".\n";
    print_text(message);
    if (run_state.delete_input)
        tell_input_kept(pass_incomplete_reason, true);
    print_contact_lines();
}

// K at the end of a finished run: the input goes only when standard output took every
// line so far and the deletion's own checks pass; otherwise the input is kept, the reason
// is told before the trailer and the run fails. Once the input is gone the run has done
// its work for good: a later signal or a failure to write the trailer no longer turns the
// status into a failure, which could lead a script to remove the only copy.
void delete_input_if_safe(deletion_record& record)
{
    if (!console_flush()) {
        tell_input_kept(standard_output_failed_reason, false);
        return;
    }
    // The last safe point: a signal that came by now keeps the input.
    act_on_signals_in_pass();
    deletion_result result = delete_converted_input(record, run_state.output_name);
    if (result.deleted) {
        ignore_ending_signals();
        keep_exit_status_on_output_failure();
        return;
    }
    std::string reason(result.reason);
    if (result.error_number != 0) {
        if (!reason.empty())
            reason += ": ";
        reason += std::strerror(result.error_number);
    }
    tell_input_kept(reason, true);
}

} // namespace

int run_kelvarin(int argument_count, const char* const* arguments)
{
    run_state = run_state_record{};
    progress.first_estimate_shown = false;
    progress.second_estimate_shown = false;
    memory_reserve = std::malloc(memory_reserve_bytes); // without it the message may not fit
    std::set_new_handler(refuse_lack_of_memory);
    ignore_write_signals();
    console_start();
    // Alone on the command line, the two long options answer and end without the screen.
    if (argument_count == 2 && std::string_view(arguments[1]) == "--help") {
        print_usage();
        return 0;
    }
    if (argument_count == 2 && std::string_view(arguments[1]) == "--version") {
        std::string line(version_line_before_version);
        line += program_version;
        line += '\n';
        print_text(line);
        return 0;
    }
    set_cursor_shape(cursor_hidden);
    std::atexit(exit_actions);
    install_signal_handlers();
    if (argument_count < 2)
        show_help_pages();

    for (;;) {
        int letter = get_command_line_option(argument_count, arguments, option_letters);
        if (letter == option_end)
            break;
        take_option(letter);
    }

    std::string banner = "\n";
    banner += banner_text;
    banner += '\n';
    banner += please_wait_line;
    print_text(banner);

    if (run_state.input_name.empty())
        fail_check(missing_input_message);
    if (run_state.output_name.empty())
        fail_check(missing_output_message);
    // Opening can wait (a FIFO without a peer), and so can the pass; what was printed
    // must be on the screen by then.
    (void)console_flush(); // a failure is reported at exit
    deletion_record deletion;
    int input = open_input(deletion.input_status);
    int output = open_output(deletion.input_status, deletion.output_status);
    if (run_state.delete_input)
        take_input_directory(deletion, run_state.input_name, input);

    // Only a regular file has a length known in advance; the display copes without one.
    const struct stat& input_status = deletion.input_status;
    run_state.input_size = S_ISREG(input_status.st_mode) ? input_status.st_size : 0;
    if (run_state.show_progress)
        show_progress_screen();

    pass_failure failure;
    deletion.bytes_copied = convert(input, output, S_ISREG(input_status.st_mode), failure);
    int lock_keeper = close_files(input, output, S_ISREG(deletion.output_status.st_mode), failure);
    // A signal that came while the files were closed is acted on before K and the exit
    // actions. A break after this finds the pass over: the run ends as it would have.
    act_on_signals_in_pass();
    ignore_break_key();
    run_state.conversion_complete = !failure.failed;

    set_cursor_shape(cursor_normal);
    print_text("\n");
    if (failure.failed) {
        print_failure(failure);
        run_state.exit_status = 1;
        return run_state.exit_status;
    }
    print_summary();
    if (run_state.delete_input)
        delete_input_if_safe(deletion);
    if (lock_keeper >= 0)
        (void)close(lock_keeper); // only the lock goes with it; the output is closed already
    return run_state.exit_status;
}
