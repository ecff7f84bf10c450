// Whole writes and block reads on descriptors, for the console's output and the pass alike.
#pragma once

#include <cstddef>

// How far a whole write got.
struct write_outcome {
    std::size_t written_bytes; // bytes that reached the descriptor
    int error_number;          // 0 when every byte was written, else the reason it stopped
};

// Writes data to the descriptor, going on after partial writes. Stops at the first failed
// call with its errno, EINTR included: an interrupted write is the caller's to judge, and
// it may go on from written_bytes. A write that takes no byte counts as EIO.
write_outcome write_all(int descriptor, const void* data, std::size_t size);

// Writes what the descriptor takes of data in one call: the count, or -1 with errno set,
// EINTR included when a signal interrupted the call before any byte went.
long write_some(int descriptor, const void* data, std::size_t size);

// Reads what is available, up to size bytes: the count, 0 at the end of the input, or -1
// with errno set on an error, EINTR included when a signal interrupted the wait.
long read_some(int descriptor, void* buffer, std::size_t size);
