// The conversion pass: blocks from the input, in the main thread or from the reader, are
// written, counted and shown by the same steps.
#include "run/pass.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <poll.h>

#include "console/file_io.h"
#include "console/progress_arithmetic.h"
#include "console/progress_screen.h"
#include "console/signals.h"
#include "run/conversion.h"
#include "run/ending.h"
#include "run/output_proof.h"
#include "run/read_ahead.h"

namespace {

// Whether the pass's safe point draws a lost screen again: the default mode, as copy_lowered
// was last handed it. At file scope because the write loop's between-parts action
// (act_between_writes), a plain function, reaches the safe point with nothing handed to it.
bool redraw_at_safe_point = false;

// The pass's safe point: acts on signals and, in the default mode, draws a lost screen
// again at once, even when the pass goes on to wait.
void act_on_signals_and_redraw()
{
    act_on_signals();
    if (redraw_at_safe_point)
        restore_progress_screen();
}

// Where the pass takes its blocks from: the reader thread, or reads of its own into room.
struct block_source {
    int input = -1;                                         // the input's descriptor
    bool read_ahead = false;                                // the reader thread fills the blocks
    std::unique_ptr<unsigned char, pass_room_release> room; // the pass's own reads go here
    std::size_t read_bytes = 0;                             // asked of each such read
    bool read_ahead_pays = false; // the reader is started once no old bytes are compared
    bool clock_shown_while_waiting = false; // a pipe's stall still moves the elapsed time
    std::int64_t input_size = 0;            // the input's length, for that refresh
    std::unique_ptr<unsigned char, pass_room_release> scratch; // the old output's bytes, compared
};

// How long the pass waits for a pipe or a FIFO that sends nothing before the elapsed time
// shown is brought up to date.
constexpr int stalled_refresh_ms = 1000;

// Where the pass stands in the output and in the screen's changes.
struct pass_progress {
    std::int64_t position = 0;     // bytes written
    std::int64_t next_refresh = 0; // where the screen changes next
    std::int64_t sync_from = -1;   // where the output's write-back is started from, or -1
    std::int64_t sync_started = 0; // bytes from there whose write-back was started
    std::int64_t input_size = 0;   // the input's length, for the display; 0 or less unknown
    bool show_progress = false;    // the display is refreshed
    std::uint64_t converted_count = 0; // capitals lowered so far
};

// How far behind the writer the output's write-back is started, and again how far behind
// that it is waited for: a few blocks of the device's own queue.
constexpr std::int64_t write_behind_bytes = 8 << 20;

// Starts the write-back of each whole window the pass has written since the last, and waits
// for the window before it: the sync at the close then finds at most two windows left, and
// the device writes while the pass reads and lowers. A failure here is the sync's to tell.
void write_behind(int output, pass_progress& pass)
{
    if (pass.sync_from < 0)
        return;
    while (pass.position - pass.sync_started >= write_behind_bytes) {
        off_t start = pass.sync_from + pass.sync_started;
        (void)sync_file_range(output, start, write_behind_bytes, SYNC_FILE_RANGE_WRITE);
        if (pass.sync_started >= write_behind_bytes)
            (void)sync_file_range(output, start - write_behind_bytes, write_behind_bytes,
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                      SYNC_FILE_RANGE_WAIT_AFTER);
        pass.sync_started += write_behind_bytes;
    }
}

void refresh_display(std::int64_t position, std::int64_t input_size)
{
    if (!update_progress(position, input_size))
        end_abnormally();
}

// The next block in file order, lowered; before that, compared with the old output's bytes
// at position while proof asks for it. A read interrupted by a signal gives count -1 with
// EINTR: the caller acts on the signal and asks again.
pass_block take_block(block_source& source, output_proof& proof, std::int64_t position)
{
    if (source.read_ahead)
        return take_read_ahead_block();
    pass_block block;
    block.data = source.room.get();
    // A signal interrupts the wait as it would the read; one that came just before it is
    // seen once the wait times out.
    for (pollfd waiting{source.input, POLLIN, 0}; source.clock_shown_while_waiting;) {
        int ready = poll(&waiting, 1, stalled_refresh_ms);
        if ((ready < 0 && errno == EINTR) || (ready == 0 && signal_pending())) {
            block.count = -1;
            block.error_number = EINTR;
            return block;
        }
        if (ready != 0)
            break; // data, the end or an error: the read tells which
        refresh_display(position, source.input_size);
    }
    block.count = read_some(source.input, block.data, source.read_bytes);
    if (block.count < 0) {
        block.error_number = errno;
        return block;
    }
    auto count = static_cast<std::size_t>(block.count);
    compare_old_bytes(proof, block.data, count, position, source.scratch.get());
    block.converted_count = lower_capitals(block.data, count);
    return block;
}

// Gives the block taken last back, for the next read.
void give_back_block(const block_source& source)
{
    if (source.read_ahead)
        release_read_ahead_block();
}

// Between the parts of a write to the output: a write interrupted or cut short is the sign
// of a signal, which is acted on before the next write could wait on; an output that does
// not wait and takes nothing fails the write.
bool act_between_writes(int, int error_number)
{
    if (error_number != EINTR)
        return false;
    act_on_signals_and_redraw();
    return true;
}

// Writes all of data to the output. Returns false with errno set when a write fails.
bool write_output(int output, const unsigned char* data, std::size_t size)
{
    transfer_outcome outcome = write_all(output, data, size, act_between_writes);
    if (outcome.error_number == 0)
        return true;
    errno = outcome.error_number;
    return false;
}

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
        write_behind(output, pass);
        if (!pass.show_progress)
            continue;
        if (pass.position == pass.next_refresh) {
            refresh_display(pass.position, pass.input_size);
            pass.next_refresh = next_refresh_position(pass.position, pass.input_size);
        } else if (offset == available) {
            refresh_display(pass.position, pass.input_size);
        }
    }
    return true;
}

// The loop: a block is taken, counted, written and given back until the end of the input
// or the first failure, which is told in the order a single reader meets it: a block's
// read error only after every block before it was written.
void copy_blocks(block_source& source, int output, output_proof& proof, pass_failure& failure,
                 pass_progress& pass)
{
    for (;;) {
        act_on_signals_and_redraw();
        // The reader lowers what it reads, so it starts only once the comparison is over;
        // it reads on from where the pass's own reads stopped.
        if (source.read_ahead_pays && !proof.comparing) {
            source.read_ahead_pays = false;
            source.read_ahead = start_read_ahead(source.input);
        }
        pass_block block = take_block(source, proof, pass.position);
        if (block.count < 0 && block.error_number == EINTR)
            continue;
        if (block.count < 0) {
            note_failure(failure, true, block.error_number);
            return;
        }
        if (block.count == 0)
            return;
        pass.converted_count += block.converted_count;
        if (!write_block(output, block.data, static_cast<std::size_t>(block.count), pass)) {
            note_failure(failure, false, errno);
            return;
        }
        give_back_block(source);
    }
}

} // namespace

std::int64_t copy_lowered(int input, int output, const pass_settings& settings,
                          output_proof& proof, pass_failure& failure,
                          std::uint64_t& converted_count)
{
    redraw_at_safe_point = settings.show_progress;
    pass_progress pass;
    pass.sync_from = settings.sync_from;
    pass.input_size = settings.input_size;
    pass.show_progress = settings.show_progress;
    pass.next_refresh = settings.show_progress ? next_refresh_position(0, settings.input_size)
                                               : no_refresh_position;
    bool input_regular = settings.input_regular;
    block_source source;
    source.input = input;
    bool pays = read_ahead_pays(input_regular, settings.input_size);
    source.read_ahead = pays && !proof.comparing && start_read_ahead(input);
    if (!source.read_ahead) {
        source.read_bytes = pass_read_bytes(input_regular, settings.input_size);
        source.room.reset(allocate_pass_room(source.read_bytes));
        if (proof.comparing)
            source.scratch.reset(allocate_pass_room(2 * source.read_bytes));
        if (!source.room || (proof.comparing && !source.scratch)) {
            failure.room_missing = true;
            note_failure(failure, false, ENOMEM);
            return 0;
        }
        source.read_ahead_pays = pays && proof.comparing;
        source.clock_shown_while_waiting = settings.show_progress && !input_regular;
        source.input_size = settings.input_size;
    }
    copy_blocks(source, output, proof, failure, pass);
    stop_read_ahead();
    converted_count += pass.converted_count;
    return pass.position;
}
