// The conversion's byte work: vector code for x86-64 (AVX2 where the processor has it, SSE2
// otherwise) with a scalar loop for the tail and for other processors.
#include "run/conversion.h"

#include <cstdlib>

#if defined(__x86_64__)
#include <immintrin.h>
// The C library's header is C that g++ takes and clang in strict C++ mode does not (_Bool).
#if defined(__GLIBC__) && !defined(__clang__)
#if __GLIBC_PREREQ(2, 33)
#define KELVARIN_LIBC_CPU_FEATURES 1
#include <sys/platform/x86.h>
#endif
#endif
#endif

namespace {

constexpr std::size_t page_bytes = 4096;

std::uint64_t lower_scalar(unsigned char* bytes, std::size_t count)
{
    std::uint64_t changed = 0;
    for (std::size_t index = 0; index < count; ++index) {
        unsigned char byte = bytes[index];
        unsigned char is_capital = static_cast<unsigned char>(byte - 'A') < 26;
        bytes[index] = static_cast<unsigned char>(byte + (is_capital << 5));
        changed += is_capital;
    }
    return changed;
}

#if defined(__x86_64__)

// A byte lane counts at most 255 capitals before its total is moved to 64-bit lanes.
constexpr std::size_t vectors_per_round = 255;

// Capitals are the bytes b with b - 'A' below 26; moving the range to the bottom of the
// signed bytes lets one signed comparison find them.
__attribute__((target("avx2"))) std::uint64_t lower_avx2(unsigned char* bytes, std::size_t count)
{
    const __m256i shift = _mm256_set1_epi8(static_cast<char>(0x80 - 'A'));
    const __m256i limit = _mm256_set1_epi8(static_cast<char>(-128 + 26));
    const __m256i small_bit = _mm256_set1_epi8(0x20);
    std::uint64_t changed = 0;
    std::size_t index = 0;
    while (count - index >= 32) {
        __m256i lane_counts = _mm256_setzero_si256();
        for (std::size_t round = 0; round < vectors_per_round && count - index >= 32;
             ++round, index += 32) {
            auto* place = reinterpret_cast<__m256i*>(bytes + index);
            __m256i block = _mm256_loadu_si256(place);
            __m256i capitals = _mm256_cmpgt_epi8(limit, _mm256_add_epi8(block, shift));
            _mm256_storeu_si256(place,
                                _mm256_add_epi8(block, _mm256_and_si256(capitals, small_bit)));
            lane_counts = _mm256_sub_epi8(lane_counts, capitals); // a capital's mask is -1
        }
        __m256i sums = _mm256_sad_epu8(lane_counts, _mm256_setzero_si256());
        changed += static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 0)) +
                   static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 1)) +
                   static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 2)) +
                   static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 3));
    }
    return changed + lower_scalar(bytes + index, count - index);
}

std::uint64_t lower_sse2(unsigned char* bytes, std::size_t count)
{
    const __m128i shift = _mm_set1_epi8(static_cast<char>(0x80 - 'A'));
    const __m128i limit = _mm_set1_epi8(static_cast<char>(-128 + 26));
    const __m128i small_bit = _mm_set1_epi8(0x20);
    std::uint64_t changed = 0;
    std::size_t index = 0;
    while (count - index >= 16) {
        __m128i lane_counts = _mm_setzero_si128();
        for (std::size_t round = 0; round < vectors_per_round && count - index >= 16;
             ++round, index += 16) {
            auto* place = reinterpret_cast<__m128i*>(bytes + index);
            __m128i block = _mm_loadu_si128(place);
            __m128i capitals = _mm_cmplt_epi8(_mm_add_epi8(block, shift), limit);
            _mm_storeu_si128(place, _mm_add_epi8(block, _mm_and_si128(capitals, small_bit)));
            lane_counts = _mm_sub_epi8(lane_counts, capitals);
        }
        __m128i sums = _mm_sad_epu8(lane_counts, _mm_setzero_si128());
        changed += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
                   static_cast<std::uint64_t>(_mm_extract_epi16(sums, 4));
    }
    return changed + lower_scalar(bytes + index, count - index);
}

// The C library's own reading of the processor, made once at load where it is available:
// asking the compiler's run-time instead runs its start-up probe in every run, and each
// probe instruction is a trap to the host on a virtual machine.
bool avx2_usable()
{
#if defined(KELVARIN_LIBC_CPU_FEATURES)
    return CPU_FEATURE_ACTIVE(AVX2);
#else
    return __builtin_cpu_supports("avx2");
#endif
}

#endif

} // namespace

unsigned char* allocate_pass_room(std::size_t bytes)
{
    // On a page boundary: the kernel's copy into a buffer a few bytes off one runs several
    // times slower on some processors, whatever place the allocator would have chosen.
    return static_cast<unsigned char*>(std::aligned_alloc(page_bytes, bytes));
}

std::size_t pass_read_bytes(bool input_regular, std::int64_t input_size)
{
    // A length of 0 tells nothing: files such as those in /proc have contents all the same.
    if (!input_regular || input_size <= 0 ||
        input_size >= static_cast<std::int64_t>(pass_block_bytes))
        return pass_block_bytes;
    std::size_t pages = (static_cast<std::size_t>(input_size) + page_bytes - 1) / page_bytes;
    return pages * page_bytes;
}

std::uint64_t lower_capitals(unsigned char* bytes, std::size_t count)
{
#if defined(__x86_64__)
    if (avx2_usable())
        return lower_avx2(bytes, count);
#endif
    return lower_capitals_baseline(bytes, count);
}

std::uint64_t lower_capitals_baseline(unsigned char* bytes, std::size_t count)
{
#if defined(__x86_64__)
    return lower_sse2(bytes, count);
#else
    return lower_scalar(bytes, count);
#endif
}
