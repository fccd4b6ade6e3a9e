#ifndef TRELK_CORE_BYTECOUNT_H
#define TRELK_CORE_BYTECOUNT_H

#include <cstdint>

// A memory need in bytes, summed from products of buffer lengths in 64 bits.
// A product or sum beyond the 64-bit range saturates at INT64_MAX (more than
// any machine holds) instead of wrapping, so that a size from absurd settings
// or a damaged file compares as too large with the available memory, never
// as a small number. Negative lengths count as 0.
class ByteCount {
public:
    ByteCount();

    // Adds a * b * c * d.
    ByteCount& add(int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1);
    ByteCount& add(ByteCount const& other);

    int64_t bytes() const { return m_bytes; }

    // a * b * c * d, saturated as above.
    static int64_t product(int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1);
    // a + b of two counts, saturated as above.
    static int64_t sum(int64_t a, int64_t b);

private:
    int64_t m_bytes;
};

#endif
