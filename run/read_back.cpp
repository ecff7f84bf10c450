// The read-back: the output, opened again by its name, is compared block by block with the
// input lowered as the pass lowers it.
#include "run/read_back.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "console/file_io.h"
#include "run/conversion.h"
#include "run/ending.h"
#include "run/input_writers.h"
#include "run/messages.h"

namespace {

// A signal that interrupts a read is acted on between blocks; the rest of this one is read
// first.
bool read_on_after_signal(int, int error_number)
{
    return error_number == EINTR;
}

// Reads up to size bytes, fewer only at the end of the file. Returns the count, or -1 with
// errno set.
long read_block(int descriptor, unsigned char* room, std::size_t size)
{
    transfer_outcome outcome = read_all(descriptor, room, size, read_on_after_signal);
    if (outcome.error_number == 0)
        return static_cast<long>(outcome.bytes);
    errno = outcome.error_number;
    return -1;
}

// Reads the input once more from its start and the output from where the pass began writing
// it, the input lowered as the pass lowers it, and compares them block by block. Returns
// whether the output is the lowered input with the length the pass wrote; a read that fails
// is told in result.
bool copy_matches(const opened_files& record, int input, int output, const writer_watch& writers,
                  deletion_result& result)
{
    // Blocks as large as the pass's, and as small for a small file.
    std::size_t block_bytes = pass_read_bytes(true, record.bytes_copied);
    std::unique_ptr<unsigned char, pass_room_release> room(allocate_pass_room(2 * block_bytes));
    if (!room) {
        result = deletion_failed(ENOMEM);
        return false;
    }
    unsigned char* input_block = room.get();
    unsigned char* output_block = room.get() + block_bytes;
    if (lseek(input, 0, SEEK_SET) != 0 ||
        lseek(output, record.output_start, SEEK_SET) != record.output_start) {
        result = deletion_failed(errno);
        return false;
    }
    std::int64_t compared_bytes = 0;
    for (;;) {
        // A long read-back can still be ended by a signal or stopped; the input stays in
        // place then. The break key, ignored since the pass ended, is not among them.
        act_on_signals();
        // A writer that opens the input meanwhile waits for this run: it is told at once.
        if (writers.leased) {
            result = check_no_writers(writers);
            if (!deletion_passed(result))
                return false;
        }
        long input_count = read_block(input, input_block, block_bytes);
        if (input_count < 0) {
            result = deletion_failed(errno);
            return false;
        }
        long output_count = read_block(output, output_block, block_bytes);
        if (output_count < 0) {
            result = deletion_failed(errno);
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

// The output was synced when it was closed: its pages in memory are clean copies of what
// storage holds, and dropping them makes the read-back read storage itself. A file system
// that keeps no pages (tmpfs) has nothing to drop, and its memory is its storage.
bool drop_cached_copy(int output, deletion_result& result)
{
    int error_number = posix_fadvise(output, 0, 0, POSIX_FADV_DONTNEED);
    if (error_number == 0 || error_number == ESPIPE)
        return true;
    result = deletion_failed(error_number, output_unreadable_reason);
    return false;
}

} // namespace

deletion_result check_copy(const opened_files& record, const std::string& output_name, int input,
                           const file_snapshot& input_before, const writer_watch& writers)
{
    owned_descriptor output(
        open(output_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (output < 0)
        return deletion_failed(errno, output_unreadable_reason);
    file_snapshot output_now;
    deletion_result result;
    if (!take_snapshot(output, output_now) ||
        !alike(output_now, record.output_status, likeness::same_file)) {
        result = deletion_refused(output_changed_reason);
    } else if (!drop_cached_copy(output, result)) {
    } else if (!copy_matches(record, input, output, writers, result) && deletion_passed(result)) {
        file_snapshot input_now;
        bool input_touched = !take_snapshot(input, input_now) ||
                             !alike(input_now, record.input_status, likeness::unchanged) ||
                             !alike(input_now, input_before, likeness::unchanged);
        result = deletion_refused(input_touched ? input_changed_reason : output_changed_reason);
    }
    return result; // the output was only read
}
