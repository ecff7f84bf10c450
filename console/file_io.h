// Whole writes and reads on descriptors, for the console's output and the files alike, and
// the standard descriptors kept taken.
#pragma once

#include <cstddef>
#include <cstdint>

// How a whole write or read ended.
struct transfer_outcome {
    std::size_t bytes = 0; // bytes that were moved
    // 0 when every byte was moved, or for a read when the input ended first; EINTR when a
    // signal interrupted a call or a write was cut short; else the reason the call failed.
    int error_number = 0;
};

// Writes all of data to the descriptor, going on after a write that took every byte it was
// given. A write interrupted or cut short ends the call with EINTR: on a descriptor that
// waits, only a signal cuts a write short (a full device says so at the next write), so
// the caller looks at the signals and writes the rest from bytes. A write that takes
// nothing counts as EIO.
transfer_outcome write_all(int descriptor, const void* data, std::size_t size);

// Reads into buffer until size bytes have come or the input ends (bytes less than size,
// error 0). An interrupted read ends the call with EINTR and what came before it, by the
// same rule as write_all.
transfer_outcome read_all(int descriptor, void* buffer, std::size_t size);

// Reads as read_all does, but from offset in the file, leaving the descriptor's position
// as it is.
transfer_outcome read_all_at(int descriptor, void* buffer, std::size_t size, std::int64_t offset);

// Reads what is available, up to size bytes, in one call: the count, 0 at the end of the
// input, or -1 with errno set on an error, EINTR included when a signal interrupted the wait.
long read_some(int descriptor, void* buffer, std::size_t size);

// Which of descriptors 0-2 were closed when the program started.
struct closed_standard_descriptors {
    bool input = false;
    bool output = false;
    bool error = false;
};

// Holds the place of each of descriptors 0-2 that is closed, so that no file the program
// opens takes one of them: with a path handle of the root directory, which reads and
// takes nothing and opens as a directory by its name in /proc. Returns which were closed.
closed_standard_descriptors open_closed_standard_descriptors();

// A descriptor with one owner, which closes it when it goes. For a descriptor whose close
// cannot fail in a way that matters (read only, a path handle, a file refused before any
// write); a close that must be checked is made with close_now. Reads as the descriptor.
struct owned_descriptor {
    int number = -1; // the descriptor, or -1 when none is held

    owned_descriptor() = default;
    explicit owned_descriptor(int descriptor) : number(descriptor) {}
    owned_descriptor(const owned_descriptor&) = delete;
    owned_descriptor& operator=(const owned_descriptor&) = delete;
    owned_descriptor(owned_descriptor&& other) noexcept : number(other.release()) {}
    owned_descriptor& operator=(owned_descriptor&& other) noexcept;
    ~owned_descriptor() { reset(); }
    operator int() const { return number; }

    // Closes the descriptor held, if any, and holds descriptor instead.
    void reset(int descriptor = -1);

    // Gives the descriptor held up to the caller, unclosed, and holds none.
    int release();

    // Closes the descriptor held now and returns what close returned (0, or -1 with errno
    // set); 0 when none is held.
    int close_now();
};
