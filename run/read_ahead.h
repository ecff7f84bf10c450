// The pass's read-ahead: a second thread that reads and lowers blocks while the pass writes.
#pragma once

#include <cstdint>

#include "run/conversion.h"

// The reader thread's name, as the system shows it (at most 15 bytes).
constexpr const char* reader_thread_name = "kelvarin-reader";

// Tells whether an input of this kind and size is worth a second thread: a regular file of
// several blocks, whose reads cannot wait on anybody. Anything else keeps reading inline.
bool read_ahead_pays(bool regular_file, std::int64_t size_bytes);

// Starts the reader on input, with every signal blocked in it so that the handlers run only
// in the calling thread. Returns false, with nothing started, when its memory or the thread
// cannot be had; the caller then reads the input itself.
bool start_read_ahead(int input);

// Waits for the next block in file order and returns it. After a block whose count is 0 or
// -1 the reader has ended; call nothing but stop_read_ahead then. A signal recorded during
// the wait ends it at once with a block of count -1 and EINTR, which leaves the reader as
// it was: the caller acts on the signal and asks again.
pass_block take_read_ahead_block();

// Gives the block taken last back to the reader for the next read.
void release_read_ahead_block();

// Stops the reader, waits a moment for its end and frees its blocks; a reader that is still
// in a read then (a stalled file system) is left to the process's end with its blocks, and
// its read to finish on its own. Only then may the input be closed. Does nothing when no
// reader runs, so every way out of the program calls it.
void stop_read_ahead();
