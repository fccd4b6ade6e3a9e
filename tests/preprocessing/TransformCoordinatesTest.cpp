/*
 * Checks patient-position handling. Each of sixteen position codes must parse to a head/feet and
 * orientation pair and give a fixed signed permutation matrix from device to patient coordinates.
 * The reverse transform must undo that matrix exactly. Malformed codes and out-of-table pairs must
 * fail with the printed messages. The shared table from positions() drives the first two tests,
 * while mat and sameMatrix build and compare 3x3 integer matrices.
 */
#include "preprocessing/TransformCoordinates.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using LROTMAT = TransformCoordinates::LROTMAT;

// Fills row-major: the k-th value lands at row k/3, column k%3, so the fifth value of {1, 0, 0, 0,
// -1, ...} becomes entry (1, 1).
LROTMAT mat(std::initializer_list<int64_t> v)
{
    // Value-initialised, so entries not given stay zero, the same all-zero matrix that LROTMAT()
    // stands for elsewhere in these tests.
    LROTMAT m = LROTMAT();
    int k = 0;
    for (int64_t x : v) {
        m.m[k / 3][k % 3] = x;
        ++k;
    }
    return m;
}

::testing::AssertionResult sameMatrix(const LROTMAT& a, const LROTMAT& b)
{
    // Scans in row-major order and reports only the first differing entry, with its row, column
    // and both values.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (a.m[i][j] != b.m[i][j])
                return ::testing::AssertionFailure() << "entry (" << i << ", " << j << "): " << a.m[i][j]
                                                     << " vs " << b.m[i][j];
    return ::testing::AssertionSuccess();
}

// headFeet is -1 for codes starting with H and 1 for F; orientation is 1 for S, 2 for P, 3 for DR
// and 4 for DL, as the table below sets them.
struct Position
{
    const char* code;
    int headFeet, orientation;
    LROTMAT matrix;
};

// The sixteen codes, their pairs and the device-to-patient matrices.
const std::vector<Position>& positions()
{
    // The eight matrices are built once. The L codes reuse the matrix and pair of the matching F
    // code with the same first letter, so HLS expects exactly what HFS does.
    static const LROTMAT hs = mat({1, 0, 0, 0, -1, 0, 0, 0, -1}), hp = mat({-1, 0, 0, 0, 1, 0, 0, 0, -1});
    static const LROTMAT hdr = mat({0, 1, 0, 1, 0, 0, 0, 0, -1}), hdl = mat({0, -1, 0, -1, 0, 0, 0, 0, -1});
    static const LROTMAT fs = mat({-1, 0, 0, 0, -1, 0, 0, 0, 1}), fp = mat({1, 0, 0, 0, 1, 0, 0, 0, 1});
    static const LROTMAT fdr = mat({0, -1, 0, 1, 0, 0, 0, 0, 1}), fdl = mat({0, 1, 0, -1, 0, 0, 0, 0, 1});
    static const std::vector<Position> p = {
        {"HFP", -1, 2, hp},   {"HFS", -1, 1, hs},   {"HFDR", -1, 3, hdr}, {"HFDL", -1, 4, hdl},
        {"FFDR", 1, 3, fdr},  {"FFDL", 1, 4, fdl},  {"FFP", 1, 2, fp},    {"FFS", 1, 1, fs},
        {"HLP", -1, 2, hp},   {"HLS", -1, 1, hs},   {"HLDR", -1, 3, hdr}, {"HLDL", -1, 4, hdl},
        {"FLDR", 1, 3, fdr},  {"FLDL", 1, 4, fdl},  {"FLP", 1, 2, fp},    {"FLS", 1, 1, fs},
    };
    return p;
}

TEST(TransformCoordinates, EveryCodeGivesItsPairAndMatrix)
{
    for (const Position& p : positions()) {
        // Outputs start at zero, a value no valid pair uses, so a call that never writes them
        // fails.
        int hf = 0, po = 0;
        EXPECT_TRUE(TransformCoordinates::validatePatPos(p.code, hf, po)) << p.code;
        EXPECT_EQ(hf, p.headFeet) << p.code;
        EXPECT_EQ(po, p.orientation) << p.code;
        LROTMAT m = LROTMAT();
        EXPECT_TRUE(TransformCoordinates::calcMatrixDCSToPCS(m, p.code)) << p.code;
        EXPECT_TRUE(sameMatrix(m, p.matrix)) << p.code;
    }
    // The examples: HFS, FFP the identity, HLS as HFS.
    LROTMAT hfs, hls, ffp;
    ASSERT_TRUE(TransformCoordinates::calcMatrixDCSToPCS(hfs, "HFS"));
    ASSERT_TRUE(TransformCoordinates::calcMatrixDCSToPCS(hls, "HLS"));
    ASSERT_TRUE(TransformCoordinates::calcMatrixDCSToPCS(ffp, "FFP"));
    EXPECT_TRUE(sameMatrix(hfs, mat({1, 0, 0, 0, -1, 0, 0, 0, -1})));
    EXPECT_TRUE(sameMatrix(hls, hfs));
    EXPECT_TRUE(sameMatrix(ffp, mat({1, 0, 0, 0, 1, 0, 0, 0, 1})));
}

// Device -> patient with the matrix, patient -> device with transformPCSToDCS:
// the identity for every code (the decubitus feet-first matrices are not
// their own inverses).
TEST(TransformCoordinates, DeviceToPatientAndBackIsIdentity)
{
    // Every coordinate is exactly representable in binary, and the matrix entries are only 0 or
    // ±1, so the round trip can be compared with exact equality.
    const double pts[][3] = {{1.0, 2.0, 3.0}, {-12.5, 0.25, 300.0}, {0.0, -7.0, 0.5}};
    for (const Position& p : positions()) {
        LROTMAT m;
        ASSERT_TRUE(TransformCoordinates::calcMatrixDCSToPCS(m, p.code));
        for (const auto& d : pts) {
            double pcs[3];
            for (int i = 0; i < 3; ++i)
                pcs[i] = double(m.m[i][0]) * d[0] + double(m.m[i][1]) * d[1] + double(m.m[i][2]) * d[2];
            // The 99 sentinels make an unwritten output fail the comparison.
            double x = 99, y = 99, z = 99;
            ASSERT_TRUE(TransformCoordinates::transformPCSToDCS(pcs[0], pcs[1], pcs[2], x, y, z, p.code));
            EXPECT_EQ(x, d[0]) << p.code;
            EXPECT_EQ(y, d[1]) << p.code;
            EXPECT_EQ(z, d[2]) << p.code;
        }
    }
}

TEST(TransformCoordinates, UnknownCodesAndPairsAreReported)
{
    // Lower case and partial codes are rejected; the caller's matrix stays.
    for (const std::string code : {"hfs", "HF", "HFSX", ""}) {
        // The all-7 matrix shows any write made by a failing call.
        LROTMAT m = mat({7, 7, 7, 7, 7, 7, 7, 7, 7});
        testing::internal::CaptureStdout();
        EXPECT_FALSE(TransformCoordinates::calcMatrixDCSToPCS(m, code));
        const std::string out = testing::internal::GetCapturedStdout();
        // The code is appended straight after "position" with no separator, so the empty code ends
        // the first line at "position".
        EXPECT_EQ(out, "TransformCoordinates::validatePatPos: ERROR: invalid input patient position" + code +
                           "\nTransformCoordinates::calcMatrixDCSToPCS: ERROR: validatePatPos failed!\n");
        EXPECT_TRUE(sameMatrix(m, mat({7, 7, 7, 7, 7, 7, 7, 7, 7})));

        double x = 5, y = 6, z = 7;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(TransformCoordinates::transformPCSToDCS(1, 2, 3, x, y, z, code));
        EXPECT_NE(testing::internal::GetCapturedStdout().find(
                      "TransformCoordinates::transformPCSToDCS: ERROR: validatePatPos failed!"),
                  std::string::npos);
        EXPECT_EQ(x, 5);
        EXPECT_EQ(y, 6);
        EXPECT_EQ(z, 7);
    }
    // A pair outside the table leaves the matrix all zero.
    const long pairs[][2] = {{0, 1}, {-1, 0}, {1, 5}, {2, 2}};
    for (const auto& pr : pairs) {
        LROTMAT m = mat({7, 7, 7, 7, 7, 7, 7, 7, 7});
        testing::internal::CaptureStdout();
        EXPECT_FALSE(TransformCoordinates::fGSLCalcPLAMatrix(pr[0], pr[1], &m));
        const std::string out = testing::internal::GetCapturedStdout();
        // The message ends with the orientation value even when only head/feet is invalid, so only
        // this tail is compared.
        const std::string tail = ": ERROR: unknown pat position" + std::to_string(pr[1]) + "\n";
        ASSERT_GE(out.size(), tail.size());
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
        // Unlike a bad code given to calcMatrixDCSToPCS, a bad pair zeroes the caller's matrix.
        EXPECT_TRUE(sameMatrix(m, LROTMAT()));
    }
}

TEST(TransformCoordinates, ConstructedEmpty)
{
    TransformCoordinates t;
    EXPECT_TRUE(t.name().empty());
    EXPECT_TRUE(sameMatrix(t.matrix(), LROTMAT()));
}

} // namespace
