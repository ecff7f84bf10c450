// The conversion's byte work: lowering A-Z in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The pass reads and writes blocks of this size. Large enough that system calls cost little
// next to the copy (a quarter of a typical second-level cache); larger blocks measured
// slower again.
constexpr std::size_t pass_block_bytes = 256 * 1024;

// A block of the pass, read and lowered, handed over in file order.
struct pass_block {
    unsigned char* data = nullptr;     // the room the block was read into
    long count = 0;                    // bytes read, 0 at the end of the input, -1 on an error
    int error_number = 0;              // the read's errno when count is -1
    std::uint64_t converted_count = 0; // capitals lowered in data
};

// Room of the given size, starting on a page boundary; release it with std::free. Returns
// null when the memory cannot be had.
unsigned char* allocate_pass_room(std::size_t bytes);

// Gives such room back, for the owner that holds it (std::unique_ptr).
struct pass_room_release {
    void operator()(unsigned char* memory) const { std::free(memory); }
};

// How much the single-thread pass reads at a time: a block, or for a regular input with a
// length shorter than one that length rounded up to a page, so that a small file's run
// asks for no more memory than it needs (a few KiB come from the heap, where a block would
// be mapped on its own). A file that grows meanwhile is still read to its end, in more
// reads.
std::size_t pass_read_bytes(bool input_regular, std::int64_t input_size);

// Turns every byte 0x41-0x5A (A-Z) of bytes into its small letter (+0x20) and leaves all
// other bytes as they are. Returns how many bytes it changed.
std::uint64_t lower_capitals(unsigned char* bytes, std::size_t count);

// The same work without AVX2, as processors that lack it get it; lets both paths be checked.
std::uint64_t lower_capitals_baseline(unsigned char* bytes, std::size_t count);
