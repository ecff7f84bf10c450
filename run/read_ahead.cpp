// The pass's read-ahead: a ring of page-aligned blocks that a thread of its own fills.
#include "run/read_ahead.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "console/file_io.h"
#include "console/signals.h"

namespace {

// Enough that a write seldom waits for a read in the page cache, few enough that the ring
// stays in the second-level cache of current processors.
constexpr std::size_t ring_blocks = 4;
// Below this the thread's start and end cost about what overlapping reads and writes saves.
constexpr std::int64_t read_ahead_from_bytes = 2 * static_cast<std::int64_t>(pass_block_bytes);
// How often the pass, waiting for a block, looks whether a signal waits to be acted on.
constexpr std::chrono::milliseconds signal_look_interval{50};
// How long the pass leaves the lock to the reader when a wait for its block returned with
// nothing (the wait returns at once where the clock fails).
constexpr useconds_t reader_turn_us = 1000;
// How long a way out waits for the reader to end before it leaves it to the process's end.
constexpr long reader_end_wait_ms = 100;

struct read_ahead_record {
    // Set up before the reader starts; the reader only reads them.
    int input = -1;                  // the descriptor the reader reads
    unsigned char* memory = nullptr; // the ring's blocks, one after another

    // The calling thread's own.
    pthread_t thread{};   // the reader, while running
    bool running = false; // a reader was started and has not been joined

    // Shared with the reader, under lock.
    std::mutex lock;                      // guards the fields below
    std::condition_variable block_filled; // the reader has handed over a block
    std::condition_variable block_freed;  // a block came back, or the reader must stop
    pass_block blocks[ring_blocks];       // the ring, in memory's order
    std::size_t first_filled = 0; // the next block in file order
    std::size_t filled_count = 0; // blocks handed over and not given back yet
    bool stop_requested = false;  // the reader must end before its next read
};

read_ahead_record read_ahead;

// The reader: fills the block after the last one handed over whenever one is free, until the
// end of the input, a read error or a stop. The block it fills is touched by nobody else:
// the calling thread looks only at blocks handed over, and giving one back does not move
// the place of the next one to fill.
void* read_blocks(void*)
{
    read_ahead_record& ring = read_ahead;
    std::unique_lock<std::mutex> guard(ring.lock);
    for (;;) {
        ring.block_freed.wait(
            guard, [&ring] { return ring.stop_requested || ring.filled_count < ring_blocks; });
        if (ring.stop_requested)
            return nullptr;
        pass_block& block = ring.blocks[(ring.first_filled + ring.filled_count) % ring_blocks];
        guard.unlock();
        // One read a block, as the pass reads without the thread: a regular file fills it
        // but at its end, where a loop for the rest would cost one more read.
        long count;
        do {
            // Every signal is blocked here: an interruption can only be a spurious one.
            count = read_some(ring.input, block.data, pass_block_bytes);
        } while (count < 0 && errno == EINTR);
        block.count = count;
        block.error_number = count < 0 ? errno : 0;
        block.converted_count =
            count > 0 ? lower_capitals(block.data, static_cast<std::size_t>(count)) : 0;
        guard.lock();
        ++ring.filled_count;
        ring.block_filled.notify_one();
        if (count <= 0)
            return nullptr;
    }
}

} // namespace

bool read_ahead_pays(bool regular_file, std::int64_t size_bytes)
{
    return regular_file && size_bytes > read_ahead_from_bytes;
}

bool start_read_ahead(int input)
{
    read_ahead_record& ring = read_ahead;
    ring.memory = allocate_pass_room(ring_blocks * pass_block_bytes);
    if (ring.memory == nullptr)
        return false;
    for (std::size_t index = 0; index < ring_blocks; ++index)
        ring.blocks[index] = pass_block{ring.memory + index * pass_block_bytes};
    ring.input = input;
    ring.first_filled = 0;
    ring.filled_count = 0;
    ring.stop_requested = false;
    // The new thread inherits the mask in force when it is created.
    sigset_t all_signals;
    sigset_t previous_mask;
    sigfillset(&all_signals);
    (void)pthread_sigmask(SIG_SETMASK, &all_signals, &previous_mask); // cannot fail on a full set
    int result = pthread_create(&ring.thread, nullptr, read_blocks, nullptr);
    (void)pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr); // the mask saved above
    if (result != 0) {
        std::free(ring.memory);
        ring.memory = nullptr;
        return false;
    }
    // Named so that a look at the process's threads tells the reader apart.
    (void)pthread_setname_np(ring.thread, reader_thread_name); // the name is only a help
    ring.running = true;
    return true;
}

pass_block take_read_ahead_block()
{
    read_ahead_record& ring = read_ahead;
    std::unique_lock<std::mutex> guard(ring.lock);
    // A read on a network or FUSE file system can stall: the wait looks at the signals
    // now and then, so that the pass acts on one at once.
    while (ring.filled_count == 0) {
        ring.block_filled.wait_for(guard, signal_look_interval);
        if (ring.filled_count == 0 && signal_pending()) {
            pass_block interrupted;
            interrupted.count = -1;
            interrupted.error_number = EINTR;
            return interrupted;
        }
        // Where the clock cannot be read the timed wait returns at once, and taking the
        // lock again at once could keep the reader from ever handing its block over: the
        // lock is left to it for a moment, measured by a sleep, which needs no clock.
        if (ring.filled_count == 0) {
            guard.unlock();
            (void)usleep(reader_turn_us); // a signal only cuts it short
            guard.lock();
        }
    }
    return ring.blocks[ring.first_filled];
}

void release_read_ahead_block()
{
    read_ahead_record& ring = read_ahead;
    {
        std::lock_guard<std::mutex> guard(ring.lock);
        ring.first_filled = (ring.first_filled + 1) % ring_blocks;
        --ring.filled_count;
    }
    ring.block_freed.notify_one();
}

void stop_read_ahead()
{
    read_ahead_record& ring = read_ahead;
    if (!ring.running)
        return;
    {
        std::lock_guard<std::mutex> guard(ring.lock);
        ring.stop_requested = true;
    }
    ring.block_freed.notify_one();
    ring.running = false;
    // The reader is at most one read away from seeing the request, but a read that stalls
    // must not hold the way out. A reader left behind may still write to its blocks, so
    // they are not freed. Without a clock there is no deadline: the reader is left at once.
    timespec deadline{};
    bool timed = clock_gettime(CLOCK_REALTIME, &deadline) == 0;
    if (timed) {
        deadline.tv_nsec += reader_end_wait_ms * 1000000L;
        deadline.tv_sec += deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
    }
    if (!timed || pthread_timedjoin_np(ring.thread, nullptr, &deadline) != 0) {
        (void)pthread_detach(ring.thread); // fails only for a thread not joinable
        return;
    }
    std::free(ring.memory);
    ring.memory = nullptr;
}
