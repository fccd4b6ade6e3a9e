/*
 * Builds small synthetic raw files in both layouts with the rawfile writer, opens them through
 * TempRawFile and checks what the reader's construction parses: the layout word, protocol and data
 * offsets, dimensions, channel IDs, and the rotation and position of the first scan, plus its scan
 * and repetition seeks. Offsets are checked against the FileMap that write or serialize fills, so
 * each expectation follows the writer's actual byte layout. Where the reader prints, stdout or
 * stderr is captured before the call that prints and read right after it.
 */
#include "tests/interchange/MeasReaderTestUtil.h"

#include <cstring>

using namespace measreader_test;
using rawfile::Layout;

namespace {

// Shared acquisition for these tests: its 2 prep shots come before the imaging scans, so the first
// imaging scan is scan 2, and 4 spokes x 2 partitions give 8 scans per repetition.
rawfile::Acquisition smallAcq(Layout layout)
{
    rawfile::Acquisition a;
    a.layout = layout;
    a.cols = 16;
    a.channels = 3;
    a.spokes = 4;
    a.partitions = 2;
    a.repetitions = 2;
    a.prepShots = 2;
    a.subframes = 8;
    a.trajectoryCode = "0x2";
    a.patientPosition = "FFS";
    return a;
}

// Rotation of the first scan: rows of the matrix are the images of the
// coordinate axes under the quaternion (a, b, c, d) = w + xi + yj + zk applied
// as q v q*, i.e. the transpose of the usual rotation matrix. Computed here by
// quaternion products.
void expectedRotation(const float q[4], double out[9])
{
    // Normalising first lets a non-unit quaternion still give a rotation, e.g. {0.9, 0.1, -0.3,
    // 0.2} has norm sqrt(0.95), about 0.975.
    const double n = std::sqrt(double(q[0]) * q[0] + double(q[1]) * q[1] + double(q[2]) * q[2] + double(q[3]) * q[3]);
    const double w = q[0] / n, x = q[1] / n, y = q[2] / n, z = q[3] / n;
    // Hamilton product r = a b with components in (w, x, y, z) order.
    auto mul = [](const double a[4], const double b[4], double r[4]) {
        r[0] = a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3];
        r[1] = a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2];
        r[2] = a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1];
        r[3] = a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0];
    };
    // For a unit quaternion the conjugate is the inverse, so q v q* rotates v.
    const double qq[4] = {w, x, y, z}, qc[4] = {w, -x, -y, -z};
    for (int axis = 0; axis < 3; ++axis) {
        double v[4] = {0, 0, 0, 0}, t[4], r[4];
        // Each coordinate axis as a pure quaternion (0, e_axis).
        v[axis + 1] = 1;
        mul(qq, v, t);
        mul(t, qc, r);
        for (int col = 0; col < 3; ++col)
            out[axis * 3 + col] = r[col + 1]; // row `axis`: the image of that axis
    }
}

// Runs each TEST_P once per layout, through the instantiation below.
class LayoutBoth : public ::testing::TestWithParam<Layout> {};

TEST_P(LayoutBoth, ConstructionParsesTableProtocolHeaderAndFirstScan)
{
    rawfile::Acquisition a = smallAcq(GetParam());
    const float q[4] = {0.9f, 0.1f, -0.3f, 0.2f};
    // The quaternion goes into the acquisition's header fields, from which the reader is expected
    // to rebuild the rotation.
    std::memcpy(a.quaternion, q, sizeof q);
    a.channelIds = {11, 4, 9};
    a.centerPartition = 1;
    TempRawFile f("layout.dat");
    rawfile::FileMap map;
    // The map records where the writer put each measurement, data block and scan, for the offset
    // checks below.
    f.write(rawfile::makeFile(a), &map);
    auto r = f.open();
    const bool vd = GetParam() == Layout::VD;
    EXPECT_EQ(r->isVD, vd);
    EXPECT_EQ(r->dataOffset, int64_t(map.dataOffset[0]));
    EXPECT_EQ(r->protoOffset, int64_t(map.measOffset[0]));
    EXPECT_FALSE(r->isCartesian);
    EXPECT_EQ(r->radialMode, 1);
    EXPECT_EQ(r->patientPosition, "FFS");
    const std::pair<READER_DIM, int> expect[] = {
        {DIM_COL, 16}, {DIM_LIN_ALL, 4}, {DIM_LIN, 4}, {DIM_PAR_MEAS, 2}, {DIM_PAR_OVERSAMPLED, 2},
        {DIM_PAR_PROT, 2}, {DIM_SLC, 2}, {DIM_REP, 2}, {DIM_PREPSHOTS, 2}, {DIM_SUBFRAMES, 8},
        {DIM_CHA_USED, vd ? 3 : 3}, {DIM_CHA_ALL, 3}, {DIM_LIN_OVERSAMPLED, 4}};
    for (const auto& e : expect)
        EXPECT_EQ(r->dims.value(e.first), e.second) << "dimension " << e.first;
    EXPECT_EQ(r->kspaceCenterPar, 1);
    // centerPartition was set to 1 above; the centre line is expected at 2 of the 4 spokes.
    EXPECT_EQ(r->kspaceCenterLine, 2);
    // Only the VD layout carries channel IDs and a measurement table here; for VB17 the reader
    // leaves channelIDs empty.
    if (vd) {
        EXPECT_EQ(r->channelIDs, (std::vector<unsigned short>{11, 4, 9}));
        ASSERT_EQ(r->measTable.size(), 1u);
        EXPECT_EQ(r->measTable[0].name(), "Synthetic");
    } else {
        EXPECT_TRUE(r->channelIDs.empty());
    }
    double rot[9];
    expectedRotation(q, rot);
    // A tolerance rather than equality, since the quaternion is single precision while the
    // expected matrix is computed in double.
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(r->rotation[i], rot[i], 1e-6) << "element " << i;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r->firstSlicePos[i], double(a.slicePos[i]));
    // The first scan of the measurement comes after the prep shots.
    EXPECT_EQ(r->seekFirstScanHeader(), (long long)map.scanOffset[0][vd ? 2 : 2]);
}

TEST_P(LayoutBoth, RepetitionSearch)
{
    rawfile::Acquisition a = smallAcq(GetParam());
    TempRawFile f("reps.dat");
    rawfile::FileMap map;
    rawfile::FileContents contents = rawfile::makeFile(a);
    f.write(contents, &map);
    auto r = f.open();
    // Imaging scans start after the 2 prep shots; repetition 1 after 4 x 2 scans.
    QFile file(QString::fromStdString(f.path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ASSERT_TRUE(file.seek(r->seekFirstScanHeader()));
    // Scan index 2 + 8 = 10: 2 prep shots, then repetition 0's 8 scans.
    EXPECT_EQ(r->seekFirstRepData(file, 1), (long long)map.scanOffset[0][2 + 8]);
    // The search also leaves the file positioned at the found scan.
    EXPECT_EQ(file.pos(), (long long)map.scanOffset[0][2 + 8]);
    // Only repetitions 0 and 1 exist, so repetition 2 gives -1 and an error message; capture must
    // start before the call.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(file.seek(r->seekFirstScanHeader()));
    EXPECT_EQ(r->seekFirstRepData(file, 2), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error: couldn't find data for repetition #2"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutBoth, ::testing::Values(Layout::VD, Layout::VB17));

// The first u32 tells the layout and must not exceed the file size.
TEST(MeasReaderLayout, FirstWordDecidesLayoutAndIsBoundedByFileSize)
{
    rawfile::Acquisition a = smallAcq(Layout::VB17);
    rawfile::FileContents contents = rawfile::makeFile(a);
    // Without scans the file is only headers, so its size is small and known.
    contents.measurements[0].scans.clear();
    std::vector<unsigned char> vb = rawfile::serialize(contents);
    struct Case {
        uint32_t first;
        bool constructs;
        bool vd;
    };
    const uint32_t size = uint32_t(vb.size());
    // Three first words: exactly the file size (accepted as VB17, protocol read), one past it
    // (rejected) and 32 (accepted as VB17, but its protocol lies beyond the header).
    for (const Case& c : {Case{size, true, false}, Case{size + 1, false, false}, Case{32, false, false}}) {
        std::vector<unsigned char> b = vb;
        rawfile::putU32(b, 0, c.first);
        TempRawFile f("first.dat");
        f.write(b);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        auto r = f.open();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        // Only a first word above the file size prints the abort message; the others print the
        // VB17 assumption.
        if (c.first > size) {
            EXPECT_NE(err.find("First 4 Bytes invalid - aborting."), std::string::npos);
        } else {
            EXPECT_NE(out.find("First 4 Bytes = " + std::to_string(c.first) + " --> assuming VB17"),
                      std::string::npos);
            EXPECT_FALSE(r->isVD);
        }
        // 32 leaves the protocol beyond the header: no ASCCONV block in it.
        EXPECT_EQ(r->dims.value(DIM_COL), c.constructs ? 16 : 0) << c.first;
    }
    // 31 is the multi-measurement layout; a count of 0 finds no protocol.
    std::vector<unsigned char> vd(8 + 64, 0);
    // The first word 31 selects the multi-measurement layout; the zero that follows is its
    // measurement count, so no protocol is found.
    rawfile::putU32(vd, 0, 31);
    TempRawFile f("count0.dat");
    f.write(vd);
    testing::internal::CaptureStdout();
    auto r = f.open();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r->isVD);
    EXPECT_NE(out.find("Detected file format: VD11/VD13"), std::string::npos);
    EXPECT_NE(out.find("no valid protocols found"), std::string::npos);
    // With no protocol the values keep their unset state: dimensions 0, centre partition and
    // radial mode -1.
    EXPECT_EQ(r->dims.value(DIM_COL), 0);
    EXPECT_EQ(r->dims.value(DIM_LIN), 0);
    EXPECT_EQ(r->kspaceCenterPar, -1);
    EXPECT_EQ(r->radialMode, -1);
}

// The prescan measurement is found by its exact name; two first scans add
// their channels and the second one's IDs carry 256 more.
TEST(MeasReaderLayout, PrescanMeasurementAndTwoFirstScans)
{
    rawfile::Acquisition main = smallAcq(Layout::VD);
    // With no prep shots, scans[0] of the prescan copy is its first scan and scans[1] directly
    // follows it.
    main.prepShots = 0;
    main.channels = 2;
    main.channelIds = {5, 6};
    rawfile::Acquisition pre = main;
    pre.channels = 3;
    pre.channelIds = {1, 2, 3};
    pre.repetitions = 1;
    rawfile::Measurement preMeas = rawfile::makeMeasurement(pre);
    // The prescan is a second measurement built from the main one, with 3 channels and a single
    // repetition.
    preMeas.name = "AdjCoilSens";
    // A second first scan (bit 28) right after the first one.
    preMeas.scans[1].evalMask |= rawfile::bit(rawfile::kBitFirstScan);
    preMeas.scans[1].channels = 2;
    preMeas.scans[1].channelIds = {7, 8};
    // The exact name must be matched; "AdjCoilSensX" must not count as the prescan.
    for (const std::string& name : {std::string("AdjCoilSens"), std::string("AdjCoilSensX")}) {
        preMeas.name = name;
        TempRawFile f("prescan.dat");
        rawfile::FileMap map;
        f.write(rawfile::makeFile(main, {preMeas}), &map);
        testing::internal::CaptureStderr();
        auto r = f.open(true);
        const std::string err = testing::internal::GetCapturedStderr();
        if (name == "AdjCoilSens") {
            EXPECT_EQ(err.find("Could not find prescan"), std::string::npos);
            EXPECT_EQ(r->protoOffset, int64_t(map.measOffset[0]));
            // 3 channels of the first scan + 2 of the second = 5.
            EXPECT_EQ(r->dims.value(DIM_CHA_USED), 5);
            // The second first scan's IDs 7 and 8 become 256 + 7 and 256 + 8.
            EXPECT_EQ(r->channelIDs, (std::vector<unsigned short>{1, 2, 3, 256 + 7, 256 + 8}));
        } else {
            EXPECT_NE(err.find("Error: Could not find prescan adjustment data!"), std::string::npos);
            // Without a match the protocol offset is that of the second measurement in the file
            // rather than the first.
            EXPECT_EQ(r->protoOffset, int64_t(map.measOffset[1]));
        }
    }
}

// An all-zero quaternion leaves the rotation as it was; the position is still taken.
TEST(MeasReaderLayout, ZeroQuaternionKeepsRotation)
{
    for (Layout l : {Layout::VD, Layout::VB17}) {
        rawfile::Acquisition a = smallAcq(l);
        // All four components zero, for which the reader keeps its initial identity rotation.
        std::memset(a.quaternion, 0, sizeof a.quaternion);
        TempRawFile f("zeroq.dat");
        f.write(rawfile::makeFile(a));
        auto r = f.open();
        const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(r->rotation[i], id[i]);
        // The slice position is still taken from the first scan even though the rotation is
        // skipped.
        EXPECT_EQ(r->firstSlicePos[2], 30.0);
    }
}

} // namespace
