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
#include "run/read_ahead.h"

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

// Where the read-back takes the input's blocks from: the reader thread, which reads and
// lowers them while the output is read from storage, or reads of its own.
struct input_blocks {
    bool read_ahead = false; // the reader thread fills the blocks
    std::unique_ptr<unsigned char, pass_room_release> room; // else the reads go here
    std::size_t block_bytes = 0;                            // asked of each such read
};

// The input's next block, lowered as the pass lowers it; count -1 with errno set on an error.
// A signal that interrupts the wait for the reader gives -1 with EINTR.
pass_block next_input_block(int input, input_blocks& blocks)
{
    if (blocks.read_ahead)
        return take_read_ahead_block();
    pass_block block;
    block.data = blocks.room.get();
    block.count = read_block(input, block.data, blocks.block_bytes);
    block.error_number = block.count < 0 ? errno : 0;
    if (block.count > 0)
        (void)lower_capitals(block.data, static_cast<std::size_t>(block.count)); // counted
    return block;
}

// Compares the input, lowered block by block, with the output read from where the pass
// began writing it, each input block with as many bytes of the output. Returns whether the
// output is the lowered input with the length the pass wrote and nothing after it; a read
// that fails, or a writer of the input, is told in result.
bool compare_blocks(const opened_files& record, int input, int output,
                    const writer_watch& writers, input_blocks& blocks,
                    unsigned char* output_block, deletion_result& result)
{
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
        pass_block block = next_input_block(input, blocks);
        if (block.count < 0 && block.error_number == EINTR)
            continue;
        if (block.count < 0) {
            result = deletion_failed(block.error_number);
            return false;
        }
        // At the input's end, the output must end too.
        std::size_t count = static_cast<std::size_t>(block.count);
        long output_count = read_block(output, output_block, count > 0 ? count : 1);
        if (output_count < 0) {
            result = deletion_failed(errno);
            return false;
        }
        if (static_cast<std::size_t>(output_count) != count ||
            std::memcmp(block.data, output_block, count) != 0)
            return false;
        if (count == 0)
            return compared_bytes == record.bytes_copied;
        compared_bytes += block.count;
        if (blocks.read_ahead)
            release_read_ahead_block();
    }
}

// Reads the input once more from its start and the output from where the pass began writing
// it, and compares them (compare_blocks). A large input is read and lowered by the pass's
// reader thread meanwhile, so that the input's reads overlap the output's.
bool copy_matches(const opened_files& record, int input, int output, const writer_watch& writers,
                  deletion_result& result)
{
    if (lseek(input, 0, SEEK_SET) != 0 ||
        lseek(output, record.output_start, SEEK_SET) != record.output_start) {
        result = deletion_failed(errno);
        return false;
    }
    // Blocks as large as the pass's, and as small for a small file.
    input_blocks blocks;
    blocks.block_bytes = pass_read_bytes(true, record.bytes_copied);
    std::unique_ptr<unsigned char, pass_room_release> output_room(
        allocate_pass_room(blocks.block_bytes));
    blocks.read_ahead = output_room && read_ahead_pays(true, record.bytes_copied) &&
                        start_read_ahead(input);
    if (!blocks.read_ahead)
        blocks.room.reset(allocate_pass_room(blocks.block_bytes));
    if (!output_room || (!blocks.read_ahead && !blocks.room)) {
        result = deletion_failed(ENOMEM);
        return false;
    }
    bool matches =
        compare_blocks(record, input, output, writers, blocks, output_room.get(), result);
    stop_read_ahead();
    return matches;
}

// The output was synced when it was closed: its pages in memory are clean copies of what
// storage holds, and dropping them makes the read-back read storage itself. A file system
// that keeps no pages (tmpfs) has nothing to drop, and its memory is its storage.
bool drop_cached_copy(int output, deletion_result& result)
{
    int error_number = posix_fadvise(output, 0, 0, POSIX_FADV_DONTNEED);
    // Read on from storage in large steps: the whole file is read once, in order.
    if (error_number == 0)
        (void)posix_fadvise(output, 0, 0, POSIX_FADV_SEQUENTIAL); // only a hint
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
