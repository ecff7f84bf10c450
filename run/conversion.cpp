// The conversion's byte work, written so that the compiler turns it into vector code.
#include "run/conversion.h"

std::uint64_t lower_capitals(unsigned char* bytes, std::size_t count)
{
    std::uint64_t changed = 0;
    // Chunks short enough that a 32-bit lane count cannot overflow keep the loop vectorised.
    constexpr std::size_t chunk_bytes = 1 << 16;
    for (std::size_t start = 0; start < count; start += chunk_bytes) {
        std::size_t end = count - start < chunk_bytes ? count : start + chunk_bytes;
        std::uint32_t chunk_changed = 0;
        for (std::size_t index = start; index < end; ++index) {
            unsigned char byte = bytes[index];
            unsigned char is_capital = static_cast<unsigned char>(byte - 'A') < 26;
            bytes[index] = static_cast<unsigned char>(byte + (is_capital << 5));
            chunk_changed += is_capital;
        }
        changed += chunk_changed;
    }
    return changed;
}
