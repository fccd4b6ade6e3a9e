/*
 * Tests Data, a view over a caller-owned buffer of complex floats laid out with X fastest, then Y,
 * then channel, then partition. A channel and partition cursor picks the current X by Y slice
 * through m_slice. The tests cover length lookup, cursor bounds and the slice pointer, and copying
 * lengths from another view. They also cover copies that share one buffer, views with no buffer,
 * presets, slice helpers, channel combining and text export.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/Data.h"

namespace {

typedef std::complex<float> cfloat;

TEST(Data, AbsentAndZeroLengthsReadAsOne) {
    Data v;
    // DIM_X is named twice here, and only its first length of 8 is kept. The channel length of 0
    // reads back as 1.
    v.create(Data::DIM_X, 8, Data::DIM_Y, 4, Data::DIM_CHA, 0, Data::DIM_X, 16);
    EXPECT_EQ(v.getLen(Data::DIM_X), 8);  // first length of a dimension named twice
    EXPECT_EQ(v.getLen(Data::DIM_Y), 4);
    EXPECT_EQ(v.getLen(Data::DIM_CHA), 1);
    EXPECT_EQ(v.getLen(Data::DIM_PAR), 1);
    // sliceSize counts only X times Y, so 8 * 4 = 32 here.
    EXPECT_EQ(v.sliceSize(), 32);
    // The const lookup must not enter absent dimensions.
    EXPECT_EQ(v.m_dims.count(Data::DIM_PAR), 0u);
}

TEST(Data, CursorChecksUseStoredLengths) {
    std::vector<cfloat> buf(8 * 4 * 4);
    Data v(buf.data());
    v.create(Data::DIM_X, 8, Data::DIM_Y, 4, Data::DIM_CHA, 4, Data::DIM_PAR, 1);

    struct Case {
        long c;
        bool ok;
    } cases[] = {{3, true}, {0, true}, {4, false}, {-1, false}};
    for (const Case& c : cases) {
        // Resetting to channel 1 before each case makes the unchanged state after a rejected call
        // known: m_cha 1 and the slice at offset 32.
        v.setCha(1);
        testing::internal::CaptureStderr();
        v.setCha(c.c);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.ok) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(v.m_cha, c.c);
            // The slice offset is channel times sliceSize, so channel 3 starts at 96.
            EXPECT_EQ(v.m_slice, buf.data() + c.c * 32);
        } else {
            EXPECT_EQ(err, "SETCHA: invalid channel " + std::to_string(c.c) + "\n");
            EXPECT_EQ(v.m_cha, 1);
            EXPECT_EQ(v.m_slice, buf.data() + 32);
        }
    }

    // No stored channel length: not even channel 0 is accepted.
    Data w(buf.data());
    // No channel length is stored. DIM_PAR is named twice, and its first length of 2 is kept.
    w.create(Data::DIM_X, 8, Data::DIM_Y, 4, Data::DIM_PAR, 2, Data::DIM_PAR, 2);
    testing::internal::CaptureStderr();
    w.setCha(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SETCHA: invalid channel 0\n");
    testing::internal::CaptureStderr();
    w.setPar(2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SETPAR: invalid partition 2\n");
    w.setPar(1);
    // setCha(0) was rejected, so the channel stays 0 and channel length reads as 1. The offset is
    // (0 + 1 * 1) * 32 = 32.
    EXPECT_EQ(w.m_slice, buf.data() + 32);
}


// Returns the whole file as one string, for comparing exported text.
std::string readFile(const std::string& path) {
    std::ifstream in(path.c_str());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Data, CreateFromOtherCopiesLengthsAndMaskAndResetsCursor) {
    std::vector<cfloat> buf(4 * 2 * 3 * 4);
    unsigned int mask[8] = {};
    Data other;
    other.create(Data::DIM_X, 4, Data::DIM_Y, 2, Data::DIM_CHA, 0, Data::DIM_PAR, 4);
    other.setMask(mask);
    Data v(buf.data());
    v.create(Data::DIM_X, 4, Data::DIM_Y, 2, Data::DIM_CHA, 3, Data::DIM_PAR, 4);
    v.setDescription("mine");
    v.setCha(2);
    v.setPar(3);
    std::complex<float>* sliceBefore = v.m_slice;
    // The slice size is 4 * 2 = 8, so channel 2 of partition 3 with 3 channels starts at 8 * (2 +
    // 3 * 3) = 88.
    EXPECT_EQ(sliceBefore, buf.data() + 8 * (2 + 3 * 3));
    // Takes other's lengths and mask but keeps this view's buffer and description. It zeroes the
    // cursor without moving m_slice.
    v.create(other);
    EXPECT_EQ(v.m_cha, 0);
    EXPECT_EQ(v.m_par, 0);
    EXPECT_EQ(v.m_slice, sliceBefore);  // until the next setCha / setPar
    EXPECT_EQ(v.m_data, buf.data());
    EXPECT_EQ(v.m_mask, mask);
    EXPECT_STREQ(v.getDescription(), "mine");
    // Other's stored channel length of 0 reads as 1 through getLen, and 1 is what gets stored.
    EXPECT_EQ(v.m_dims.at(Data::DIM_CHA), 1);  // stored as other's getLen
    EXPECT_EQ(v.m_dims.at(Data::DIM_PAR), 4);
    v.setPar(1);
    // setPar recomputes the slice: (0 + 1 * 1) * 8 = 8.
    EXPECT_EQ(v.m_slice, buf.data() + 8);

    std::map<Data::Dim, long> dims;
    dims[Data::DIM_Y] = 5;
    // In the map overload, any dimension absent from the map reads as 1, and the cursor is not
    // reset.
    v.create(dims);
    EXPECT_EQ(v.getLen(Data::DIM_X), 1);
    EXPECT_EQ(v.getLen(Data::DIM_Y), 5);
    EXPECT_EQ(v.m_par, 1);
}

TEST(Data, CopiesAreSecondViewsOfOneBuffer) {
    std::vector<cfloat> buf(2 * 2 * 2);
    Data a(buf.data());
    a.create(Data::DIM_X, 2, Data::DIM_Y, 2, Data::DIM_CHA, 2, Data::DIM_PAR, 1);
    // The copy points at the same buffer but keeps its own cursor and description.
    Data b(a);
    b.setCha(1);
    EXPECT_EQ(a.m_cha, 0);
    EXPECT_EQ(a.m_slice, buf.data());
    // b is on channel 1, which starts at offset 4. Element (1, 1) is 1 + 2 * 1 = 3 within the
    // slice, so it lands at buffer index 7.
    b(1, 1) = cfloat(5, 6);
    EXPECT_EQ(a[7], cfloat(5, 6));
    a[0] = cfloat(-1, 1);
    EXPECT_EQ(b[0], cfloat(-1, 1));
    b.setDescription("copy");
    EXPECT_STREQ(a.getDescription(), "");
    Data c;
    c = b;
    EXPECT_EQ(c.m_slice, buf.data() + 4);
    EXPECT_EQ(c.data(0, 0), buf.data());
    // A channel of -1 takes the view's current channel, which is 1 here, so the result is offset
    // 4.
    EXPECT_EQ(c.data(-1, 0), buf.data() + 4);
}

TEST(Data, ViewWithoutBuffer) {
    Data v;
    v.create(Data::DIM_X, 4, Data::DIM_Y, 4, Data::DIM_CHA, 2, Data::DIM_PAR, 2);
    // With no buffer, preset writes nothing. The setters still move the cursor, and m_slice stays
    // null.
    v.preset(1, 2);  // nothing to fill
    v.setCha(1);
    v.setPar(1);
    EXPECT_EQ(v.m_cha, 1);
    EXPECT_EQ(v.m_slice, nullptr);
    EXPECT_EQ(v.data(0, 0), nullptr);
}

// Compares raw bytes, so a -0.0f left anywhere in the buffer makes it fail.
bool allBytesZero(const std::vector<cfloat>& v) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(v.data());
    for (size_t i = 0; i < v.size() * sizeof(cfloat); ++i)
        if (p[i] != 0) return false;
    return true;
}

TEST(Data, PresetFillsTheWholeBuffer) {
    std::vector<cfloat> buf(3 * 2 * 2 * 2, cfloat(9, 9));
    Data v(buf.data());
    v.create(Data::DIM_X, 3, Data::DIM_Y, 2, Data::DIM_CHA, 2, Data::DIM_PAR, 2);
    v.setCha(1);
    // Fills all 24 samples regardless of the cursor, which sits on channel 1. The -0 imaginary
    // part must end up as all-zero bytes.
    v.preset(0.0f, -0.0f);
    EXPECT_TRUE(allBytesZero(buf));
    v.preset(std::numeric_limits<float>::quiet_NaN(), 0.0f);
    for (const cfloat& c : buf) {
        EXPECT_TRUE(std::isnan(c.real()));
        EXPECT_EQ(c.imag(), 0.0f);
    }
    v.preset(1.5f, -2.0f);
    for (const cfloat& c : buf) EXPECT_EQ(c, cfloat(1.5f, -2.0f));
}

TEST(Data, SliceHelpersActOnTheCurrentSlice) {
    std::vector<cfloat> buf = {{1, 2}, {3, 0}, {-4, 0}, {3, 4}, {7, 7}, {8, 8}, {9, 9}, {1, 1}};
    Data v(buf.data());
    v.create(Data::DIM_X, 2, Data::DIM_Y, 2, Data::DIM_CHA, 2, Data::DIM_PAR, 1);
    // conj only touches the current slice, buf[0..3], which is channel 0.
    v.conj();  // channel 0 only
    EXPECT_EQ(buf[0], cfloat(1, -2));
    EXPECT_TRUE(std::signbit(buf[1].imag()));  // 0 becomes -0
    EXPECT_EQ(buf[4], cfloat(7, 7));
    v.conj();
    // The second conj restores the data, so Sqrt works on the original channel 0 values.
    Data::Sqrt(v);
    // Principal roots: sqrt(-4) = 2i, sqrt(3 + 4i) = 2 + i, sqrt(3) real.
    EXPECT_NEAR(buf[2].real(), 0.0f, 1e-6f);
    EXPECT_NEAR(buf[2].imag(), 2.0f, 1e-6f);
    EXPECT_NEAR(buf[3].real(), 2.0f, 1e-6f);
    EXPECT_NEAR(buf[3].imag(), 1.0f, 1e-6f);
    EXPECT_NEAR(buf[1].real(), std::sqrt(3.0f), 1e-6f);
    EXPECT_EQ(buf[4], cfloat(7, 7));

    // The floats are read as interleaved real and imaginary pairs: four samples written into
    // channel 1, which is buf[4..7].
    const float pairs[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    v.setCha(1);
    v.importFloatsSlice(pairs);
    EXPECT_EQ(buf[4], cfloat(1, 2));
    EXPECT_EQ(buf[7], cfloat(7, 8));
    const float re[4] = {10, 11, 12, 13}, im[4] = {-1, -2, -3, -4};
    v.importFloatsSliceFill(re);  // always the first slice of the buffer
    EXPECT_EQ(buf[0], cfloat(10, 0));
    EXPECT_EQ(buf[3], cfloat(13, 0));
    EXPECT_EQ(buf[4], cfloat(1, 2));
    v.importFloatsSliceFill(re, im);
    EXPECT_EQ(buf[2], cfloat(12, -3));
    const float all[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // Sixteen floats give 8 interleaved pairs, and they cover the whole buffer rather than one
    // slice.
    v.importFloats(all);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[i], cfloat(2.0f * i, 2.0f * i + 1));
}

TEST(Data, CombineChannelsSumsMagnitudesIntoTheRealPart) {
    // Channel 0 has magnitudes 5 and 1. Channel 1 has magnitudes 10 and 1.
    std::vector<cfloat> src = {{3, 4}, {0, -1}, {6, 8}, {1, 0}};
    std::vector<cfloat> dst = {{1, 5}, {0, -2}};
    Data s(src.data()), d(dst.data());
    s.create(Data::DIM_X, 2, Data::DIM_Y, 1, Data::DIM_CHA, 2, Data::DIM_PAR, 1);
    d.create(Data::DIM_X, 2, Data::DIM_Y, 1, Data::DIM_CHA, 1, Data::DIM_PAR, 1);
    s.setCha(1);
    Data::combineChannels(d, s);
    // The real part is the old value plus each channel's magnitude: 1 + 5 + 10 = 16. The imaginary
    // part is kept.
    EXPECT_EQ(dst[0], cfloat(1 + 5 + 10, 5));
    EXPECT_EQ(dst[1], cfloat(0 + 1 + 1, -2));
    // Combining leaves the source cursor on channel 0, even though it was set to 1 before the
    // call.
    EXPECT_EQ(s.m_cha, 0);
}

TEST(Data, TextExportOfTheCurrentSlice) {
    std::vector<cfloat> buf = {{9, 9}, {9, 9}, {1, -2}, {0.5f, 0}};
    Data v(buf.data());
    v.create(Data::DIM_X, 2, Data::DIM_Y, 1, Data::DIM_CHA, 2, Data::DIM_PAR, 1);
    v.setCha(1);
    const std::string base = std::string(TRELK_BINARY_DIR) + "/data_write2m";
    v.write2m((base + ".m").c_str());
    // Each sample is written as real "+" imaginary "i", and each row ends with " ;".
    EXPECT_EQ(readFile(base + ".m"), "1+-2i 0.5+0i ;\n");

    std::vector<cfloat> sq = {{3, 4}, {1.0f / 3, -0.25f}, {0, 0}, {-1e7f, 2}};
    Data w(sq.data());
    w.create(Data::DIM_X, 2, Data::DIM_Y, 2, Data::DIM_CHA, 1, Data::DIM_PAR, 1);
    w.write2m_rim(base.c_str());
    // One text row per Y, printed with the stream's default six significant digits, for example
    // 1/3 as 0.333333.
    EXPECT_EQ(readFile(base + "_r.m"), "3 0.333333 ;\n0 -1e+07 ;\n");
    EXPECT_EQ(readFile(base + "_i.m"), "4 -0.25 ;\n0 2 ;\n");
    // The magnitude of 1/3 - 0.25i is sqrt(0.1111 + 0.0625), which is about 0.416667.
    EXPECT_EQ(readFile(base + "_m.m"), "5 0.416667 ;\n0 1e+07 ;\n");
    for (const char* suffix : {".m", "_r.m", "_i.m", "_m.m"}) std::remove((base + suffix).c_str());

    // An unwritable name: nothing written, nothing reported.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // The directory does not exist, so the file cannot be opened and the call returns without
    // printing anything.
    v.write2m((std::string(TRELK_BINARY_DIR) + "/no/such/dir/x.m").c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr(), "");
}

}  // namespace
