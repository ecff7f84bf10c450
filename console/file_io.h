// Whole writes and reads on descriptors, for the console's output and the files alike, the
// standard descriptors kept taken, and the one owner of each descriptor and listing.
#pragma once

#include <cstddef>
#include <cstdint>

#include <dirent.h>

// How a whole write or read ended.
struct transfer_outcome {
    std::size_t bytes = 0; // bytes that were moved
    int error_number = 0;  // 0 when all moved or a read met the end; else the failed call's
                           // reason, or the one given to a between_parts that said stop
};

// The caller's policy between the calls of a whole write or read that one call did not
// finish, given the descriptor and how the call ended: EINTR when a signal interrupted it or
// cut a write short (on a descriptor that waits, only a signal cuts a write short; a full
// device says so at the next write), EAGAIN when a descriptor that does not wait moved
// nothing, 0 when a write took the whole part it was given. It acts as the caller decides
// (on the signals, with a poll) and returns whether to go on with the rest.
using between_parts_action = bool (*)(int descriptor, int error_number);

// Writes all of data to the descriptor, in calls of at most part_bytes. When a call leaves
// some of it unwritten, between_parts decides whether to go on; when it does not, the write
// ends with what was written and the reason it was given. Without it the next part follows
// a part written whole, a write interrupted or cut short ends with EINTR and EAGAIN is a
// failure. A write that takes nothing fails with EIO.
transfer_outcome write_all(int descriptor, const void* data, std::size_t size,
                           between_parts_action between_parts = nullptr,
                           std::size_t part_bytes = SIZE_MAX);

// Reads into buffer until size bytes have come or the input ends (bytes less than size,
// error 0). A read interrupted (EINTR), or refused by a descriptor that does not wait
// (EAGAIN), goes to between_parts by the same rule as in write_all; without it EINTR ends
// the call with what came before it, and EAGAIN is a failure.
transfer_outcome read_all(int descriptor, void* buffer, std::size_t size,
                          between_parts_action between_parts = nullptr);

// Reads as read_all does, but from offset in the file, leaving the descriptor's position
// as it is.
transfer_outcome read_all_at(int descriptor, void* buffer, std::size_t size, std::int64_t offset,
                             between_parts_action between_parts = nullptr);

// Reads what is available, up to size bytes, in one call: the count, 0 at the end of the
// input, or -1 with errno set on an error, EINTR included when a signal interrupted the wait.
long read_some(int descriptor, void* buffer, std::size_t size);

// Which of descriptors 0-2 were closed when the program started.
struct closed_standard_descriptors {
    bool input = false;  // descriptor 0
    bool output = false; // descriptor 1
    bool error = false;  // descriptor 2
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

// A directory's listing stream with one owner, which closes it, and the descriptor it reads,
// when it goes. For listings that are only read.
struct owned_listing {
    DIR* stream = nullptr; // the listing, or null when none is held

    owned_listing() = default;
    explicit owned_listing(DIR* listing) : stream(listing) {}
    owned_listing(const owned_listing&) = delete;
    owned_listing& operator=(const owned_listing&) = delete;
    owned_listing(owned_listing&& other) noexcept;
    ~owned_listing();
};

// Opens the listing of the directory behind the handle through a descriptor of its own, so
// that the handle's position in it stays as it is. Holds none when it cannot be opened.
owned_listing open_listing(int directory);
