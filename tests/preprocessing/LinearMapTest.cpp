/*
 * Unit tests for LinearMap, an affine map of three-component float vectors held as a nine-entry
 * matrix plus a three-entry translation. They cover the all-zero default, the order in which
 * composition applies its operands, inversion in place with a success flag, the refusal of
 * singular or non-finite matrices, and the text form written by operator<<. Most checks use values
 * that are exact in float, so results can be compared with EXPECT_EQ rather than a tolerance.
 */
#include "preprocessing/LinearMap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

namespace {

// Copies the lists in order: the first into matrix, read row by row as the text form below prints
// it, the second into translation; entries past a short list keep the default value, which the
// next test shows is zero.
LinearMap makeMap(std::initializer_list<float> m, std::initializer_list<float> t)
{
    LinearMap r;
    int i = 0;
    for (float v : m)
        r.matrix[i++] = v;
    i = 0;
    for (float v : t)
        r.translation[i++] = v;
    return r;
}

TEST(LinearMap, DefaultIsZeroMap)
{
    LinearMap z;
    // The four-element input also gives three zeros, so the result here has three components
    // whatever the input length.
    for (const std::vector<float>& v : {std::vector<float>{1, 2, 3}, std::vector<float>{-4e3f, 5, 0.5f, 9}})
        EXPECT_EQ(z(v), (std::vector<float>{0, 0, 0}));
}

// (a * b)(v) = a(b(v)): composition order, checked on exactly representable values.
TEST(LinearMap, CompositionAppliesRightFirst)
{
    // All entries are small integers, halves or quarters, so every product and sum stays exact and
    // the two sides must match bit for bit.
    const LinearMap a = makeMap({0, 1, 0, 0, 0, 2, -1, 0, 0}, {1, -2, 3});
    const LinearMap b = makeMap({2, 0, 1, 0, -1, 0, 0.5f, 0, 4}, {0.25f, 8, -1});
    const std::vector<float> v = {3, -5, 0.5f};
    EXPECT_EQ((a * b)(v), a(b(v)));
    EXPECT_EQ((b * a)(v), b(a(v)));
}

TEST(LinearMap, InvertDiagonalExample)
{
    // The inverse of x -> Dx + t is x -> D^-1 x - D^-1 t: with D = diag(2, 4, 0.5) and t = (1, 1,
    // 1) that is diag(0.5, 0.25, 2) and translation (-0.5, -0.25, -2), all exact in float.
    LinearMap m = makeMap({2, 0, 0, 0, 4, 0, 0, 0, 0.5f}, {1, 1, 1});
    bool ok = false;
    const LinearMap r = m.invert(&ok);
    EXPECT_TRUE(ok);
    const LinearMap want = makeMap({0.5f, 0, 0, 0, 0.25f, 0, 0, 0, 2}, {-0.5f, -0.25f, -2});
    // invert changes m itself and also returns the inverse, so both must equal want.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(m.matrix[i], want.matrix[i]) << i;
        EXPECT_EQ(r.matrix[i], want.matrix[i]) << i;
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m.translation[i], want.translation[i]) << i;
        EXPECT_EQ(r.translation[i], want.translation[i]) << i;
    }
}

// A general map composed with its inverse sends points back where they were.
TEST(LinearMap, InverseUndoesTheMap)
{
    const LinearMap m = makeMap({0.3f, -1.2f, 0.7f, 2.0f, 0.1f, -0.4f, 0.5f, 0.9f, 1.6f}, {10, -20, 5});
    LinearMap inv = m;
    inv.invert();
    for (const std::vector<float>& v : {std::vector<float>{1, 2, 3}, std::vector<float>{-40, 7.5f, 0}}) {
        const std::vector<float> back = (inv * m)(v);
        // The tolerance scales with the component's size, since rounding in the inverse grows with
        // the magnitude of the point.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(back[i], v[i], 1e-4f * (1 + std::fabs(v[i]))) << i;
    }
}

// A zero or non-finite determinant is reported and leaves the map unchanged.
TEST(LinearMap, SingularOrNonFiniteMatrixIsRefused)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const LinearMap cases[] = {
        LinearMap(),                                                     // zero map
        makeMap({1, 2, 3, 2, 4, 6, 0, 0, 1}, {1, 1, 1}),                 // rank 2
        makeMap({inf, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}),               // infinite entry
        makeMap({1, 0, 0, 0, nan, 0, 0, 0, 1}, {0, 0, 0}),               // NaN entry
        makeMap({1e-30f, 0, 0, 0, 1e-20f, 0, 0, 0, 1}, {0, 0, 0}),       // reciprocal overflows
    };
    for (const LinearMap& c : cases) {
        LinearMap m = c;
        bool ok = true;
        testing::internal::CaptureStderr();
        // On refusal both the map itself and the returned copy keep the input's values.
        const LinearMap r = m.invert(&ok);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        // rfind starting at position 0 only matches at the start, so this checks that the message
        // begins with the prefix.
        EXPECT_EQ(err.rfind("LinearMap::invert: ", 0), 0u) << err;
        for (int i = 0; i < 9; ++i) {
            // Bitwise: NaN entries stay NaN.
            EXPECT_EQ(std::memcmp(&m.matrix[i], &c.matrix[i], sizeof(float)), 0) << i;
            EXPECT_EQ(std::memcmp(&r.matrix[i], &c.matrix[i], sizeof(float)), 0) << i;
        }
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(m.translation[i], c.translation[i]);
    }
}

TEST(LinearMap, TextForm)
{
    const LinearMap m = makeMap({1, 0.5f, -2, 0, 1234567, 3, -0.25f, 0, 1}, {7, -8, 9.5f});
    std::ostringstream os;
    os << m;
    // Each row is three matrix entries followed by the translation entry, each right-aligned in a
    // field of width 10; 1234567 prints at six significant digits as 1.23457e+06, wider than the
    // field, so it gets no padding and follows the preceding 0 directly.
    EXPECT_EQ(os.str(), "--- start ---\n"
                        "         1       0.5        -2         7\n"
                        "         01.23457e+06         3        -8\n"
                        "     -0.25         0         1       9.5\n"
                        "--- end ---\n");
    std::ostringstream ov;
    // A vector prints one element per line between the same start and end markers.
    ov << std::vector<float>{1.5f, -2};
    EXPECT_EQ(ov.str(), "--- start ---\n1.5\n-2\n--- end ---\n");
}

} // namespace
