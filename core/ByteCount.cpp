/*
 * Saturating 64-bit arithmetic behind ByteCount: product() and sum() clamp negative inputs, then
 * multiply or add pairwise, and both add() overloads fold their result into m_bytes through sum().
 */
#include "core/ByteCount.h"

#include <cstdint>

namespace {

int64_t saturatedProduct(int64_t a, int64_t b)
{
    int64_t p = 0;
    if (__builtin_mul_overflow(a, b, &p))
        return INT64_MAX;
    return p;
}

}  // namespace

ByteCount::ByteCount() : m_bytes(0) {}

int64_t ByteCount::product(int64_t a, int64_t b, int64_t c, int64_t d)
{
    // A non-positive factor makes the product 0, so saturatedProduct only sees positive operands
    // and can only overflow upward.
    if (a <= 0 || b <= 0 || c <= 0 || d <= 0)
        return 0;
    // Saturation sticks: INT64_MAX times any later factor of at least 1 stays INT64_MAX.
    return saturatedProduct(saturatedProduct(saturatedProduct(a, b), c), d);
}

int64_t ByteCount::sum(int64_t a, int64_t b)
{
    int64_t s = 0;
    if (a < 0)
        a = 0;
    if (b < 0)
        b = 0;
    if (__builtin_add_overflow(a, b, &s))
        return INT64_MAX;
    return s;
}

ByteCount& ByteCount::add(int64_t a, int64_t b, int64_t c, int64_t d)
{
    m_bytes = sum(m_bytes, product(a, b, c, d));
    return *this;
}

ByteCount& ByteCount::add(ByteCount const& other)
{
    m_bytes = sum(m_bytes, other.m_bytes);
    return *this;
}
