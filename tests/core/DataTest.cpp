#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "core/Data.h"

namespace {

typedef std::complex<float> cfloat;

TEST(Data, AbsentAndZeroLengthsReadAsOne) {
    Data v;
    v.create(Data::DIM_X, 8, Data::DIM_Y, 4, Data::DIM_CHA, 0, Data::DIM_X, 16);
    EXPECT_EQ(v.getLen(Data::DIM_X), 8);  // first length of a dimension named twice
    EXPECT_EQ(v.getLen(Data::DIM_Y), 4);
    EXPECT_EQ(v.getLen(Data::DIM_CHA), 1);
    EXPECT_EQ(v.getLen(Data::DIM_PAR), 1);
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
        v.setCha(1);
        testing::internal::CaptureStderr();
        v.setCha(c.c);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.ok) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(v.m_cha, c.c);
            EXPECT_EQ(v.m_slice, buf.data() + c.c * 32);
        } else {
            EXPECT_EQ(err, "SETCHA: invalid channel " + std::to_string(c.c) + "\n");
            EXPECT_EQ(v.m_cha, 1);
            EXPECT_EQ(v.m_slice, buf.data() + 32);
        }
    }

    // No stored channel length: not even channel 0 is accepted.
    Data w(buf.data());
    w.create(Data::DIM_X, 8, Data::DIM_Y, 4, Data::DIM_PAR, 2, Data::DIM_PAR, 2);
    testing::internal::CaptureStderr();
    w.setCha(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SETCHA: invalid channel 0\n");
    testing::internal::CaptureStderr();
    w.setPar(2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SETPAR: invalid partition 2\n");
    w.setPar(1);
    EXPECT_EQ(w.m_slice, buf.data() + 32);
}

}  // namespace
