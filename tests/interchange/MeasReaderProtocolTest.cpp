#include "tests/interchange/MeasReaderTestUtil.h"

#include <algorithm>

using namespace measreader_test;
using rawfile::Layout;

namespace {

rawfile::Acquisition baseAcq(Layout layout)
{
    rawfile::Acquisition a;
    a.layout = layout;
    a.cols = 8;
    a.channels = 2;
    a.spokes = 3;
    a.partitions = 2;
    return a;
}

void setAsc(rawfile::Measurement& m, const std::string& key, const std::string* value)
{
    auto it = std::find_if(m.asc.begin(), m.asc.end(), [&](const auto& kv) { return kv.first == key; });
    if (it != m.asc.end())
        m.asc.erase(it);
    if (value)
        m.asc.push_back({key, *value});
}

struct Opened {
    std::unique_ptr<MeasReader> reader;
    std::string out, err;
};

Opened openMeasurement(Layout layout, const rawfile::Measurement& m)
{
    rawfile::FileContents contents;
    contents.layout = layout;
    contents.measurements.push_back(m);
    TempRawFile f("protocol.dat");
    f.write(contents);
    Opened o;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    o.reader = f.open();
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

struct TrajectoryCase {
    Layout layout;
    const char* ucTrajectory; // null: key absent
    const char* alFree4;      // null: key absent
    int subframes;
    bool cartesian;
    int radialMode;
    bool warning;
};

class ProtocolTrajectory : public ::testing::TestWithParam<TrajectoryCase> {};

TEST_P(ProtocolTrajectory, CartesianFlagAndRadialMode)
{
    const TrajectoryCase tc = GetParam();
    rawfile::Acquisition a = baseAcq(tc.layout);
    a.subframes = tc.subframes;
    a.trajectoryCode.clear();
    rawfile::Measurement m = rawfile::makeMeasurement(a);
    const std::string wip = tc.layout == Layout::VD ? "sWipMemBlock" : "sWiPMemBlock";
    std::string traj = tc.ucTrajectory ? tc.ucTrajectory : "", code = tc.alFree4 ? tc.alFree4 : "";
    setAsc(m, "sKSpace.ucTrajectory", tc.ucTrajectory ? &traj : nullptr);
    setAsc(m, wip + ".alFree[4]", tc.alFree4 ? &code : nullptr);
    Opened o = openMeasurement(tc.layout, m);
    EXPECT_EQ(o.reader->isCartesian, tc.cartesian);
    EXPECT_EQ(o.reader->radialMode, tc.radialMode);
    EXPECT_EQ(o.out.find("Warning: failed to parse radial trajectory") != std::string::npos, tc.warning);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolTrajectory,
    ::testing::Values(TrajectoryCase{Layout::VD, "0x2", "0x3", 12, false, 0, false},
                      TrajectoryCase{Layout::VB17, "0x2", nullptr, 16, false, 2, false},
                      TrajectoryCase{Layout::VD, "0x2", "0x2", 8, false, 1, false},
                      TrajectoryCase{Layout::VD, "0x2", "2", 12, false, -1, true},
                      TrajectoryCase{Layout::VB17, "0x2", "5", 8, false, -1, false},
                      TrajectoryCase{Layout::VD, "0x1", "5", 8, true, 0, false},
                      TrajectoryCase{Layout::VB17, "0x4", nullptr, 0, true, 0, false},
                      TrajectoryCase{Layout::VD, nullptr, nullptr, 0, true, 0, false}));

// The spelling of the parameter block differs between layouts: a file that
// uses the other layout's spelling has no prep shots and no trajectory code.
TEST(MeasReaderProtocol, ParameterBlockSpellingFollowsLayout)
{
    for (Layout l : {Layout::VD, Layout::VB17}) {
        rawfile::Acquisition a = baseAcq(l);
        a.prepShotsProtocol = 6;
        a.trajectoryCode = "0x3";
        rawfile::Measurement m = rawfile::makeMeasurement(a);
        Opened right = openMeasurement(l, m);
        EXPECT_EQ(right.reader->dims.value(DIM_PREPSHOTS), 6);
        EXPECT_EQ(right.reader->radialMode, 0);
        const std::string own = l == Layout::VD ? "sWipMemBlock" : "sWiPMemBlock";
        const std::string other = l == Layout::VD ? "sWiPMemBlock" : "sWipMemBlock";
        for (auto& kv : m.asc)
            if (kv.first.compare(0, own.size(), own) == 0)
                kv.first = other + kv.first.substr(own.size());
        Opened wrong = openMeasurement(l, m);
        EXPECT_EQ(wrong.reader->dims.value(DIM_PREPSHOTS), 0);
        EXPECT_EQ(wrong.reader->radialMode, -1);
    }
}

TEST(MeasReaderProtocol, DimensionsFromProtocolValues)
{
    rawfile::Acquisition a = baseAcq(Layout::VD);
    a.extraAsc = {{"sKSpace.lBaseResolution", "256"}, {"sKSpace.lRadialViews", "9000"}};
    Opened o = openMeasurement(Layout::VD, rawfile::makeMeasurement(a));
    EXPECT_EQ(o.reader->dims.value(DIM_COL), 512);
    EXPECT_EQ(o.reader->dims.value(DIM_LIN_ALL), 9000);
    EXPECT_EQ(o.reader->dims.value(DIM_LIN), 8000);
    EXPECT_NE(o.out.find("DIM_LIN: 9000 lines (Non-Cartesian data)"), std::string::npos);
    EXPECT_NE(o.out.find("DIM_LIN_ALL: 9000 lines (Non-Cartesian data)"), std::string::npos);
}

// Header parameter lines: one-line and multi-line forms, their edge cases.
TEST(MeasReaderProtocol, HeaderParameters)
{
    // NParMeas 1 ends the search for the one-line NPaftLen.
    {
        rawfile::Acquisition a = baseAcq(Layout::VB17);
        a.partitions = 1;
        rawfile::Measurement m = rawfile::makeMeasurement(a);
        for (auto& l : m.headerLines)
            if (l.find("\"NPaftLen\"") != std::string::npos)
                l = rawfile::paramLong("NPaftLen", "64");
        Opened o = openMeasurement(Layout::VB17, m);
        EXPECT_EQ(o.reader->dims.value(DIM_PAR_MEAS), 1);
        EXPECT_EQ(o.reader->dims.value(DIM_PAR_OVERSAMPLED), 1);
    }
    // Empty NPeftLen braces keep the key sought; it is reported at the end.
    // A line shorter than 10 characters is never matched; a multi-line value
    // overrides the one-line one with a message.
    {
        rawfile::Acquisition a = baseAcq(Layout::VB17);
        rawfile::Measurement m = rawfile::makeMeasurement(a);
        for (auto& l : m.headerLines)
            if (l.find("\"NPeftLen\"") != std::string::npos)
                l = rawfile::paramLong("NPeftLen", "");
        m.headerLines.insert(m.headerLines.begin() + 1, {"NPaftLen", "{", "7", "}"});
        m.headerLines.insert(m.headerLines.end() - 1, {"   NPaftLen   ", "  {", "  12", "  }"});
        Opened o = openMeasurement(Layout::VB17, m);
        EXPECT_EQ(o.reader->dims.value(DIM_LIN_OVERSAMPLED), 0);
        EXPECT_NE(o.err.find("The following parameters could not be parsed from the .dat file: "),
                  std::string::npos);
        EXPECT_NE(o.err.find("<ParamLong.NPeftLen>"), std::string::npos);
        EXPECT_EQ(o.reader->dims.value(DIM_PAR_OVERSAMPLED), 12);
        EXPECT_NE(o.out.find("Overriding old Oversampled Paftlen: 2 with new value: 12"), std::string::npos);
    }
    // alPrimaryPATModes: 12 entries other than -1 with 4 distinct values.
    {
        rawfile::Acquisition a = baseAcq(Layout::VB17);
        a.primaryModes = {1, 2, 2, 4, 1, 8, 8, 1, 2, 4, 4, 1};
        Opened o = openMeasurement(Layout::VB17, rawfile::makeMeasurement(a));
        EXPECT_EQ(o.reader->dims.value(DIM_CHA_USED), 12);
        EXPECT_EQ(o.reader->dims.value(DIM_CHA_ALL), 12);
        EXPECT_EQ(o.reader->primaryModes, (QVector<int>{1, 2, 4, 8}));
        EXPECT_NE(o.out.find("Primary Modes: 1 2 4 8 "), std::string::npos);
    }
    // Cartesian files: iNoOfFourierLines, and DIM_LIN from NPeftLen.
    {
        rawfile::Acquisition a = baseAcq(Layout::VD);
        a.cartesian = true;
        a.fourierLines = 2;
        Opened o = openMeasurement(Layout::VD, rawfile::makeMeasurement(a));
        EXPECT_EQ(o.reader->dims.value(DIM_LIN_FOURIER), 2);
        EXPECT_EQ(o.reader->dims.value(DIM_LIN), 3);
        EXPECT_EQ(o.reader->dims.value(DIM_LIN_ALL), 3);
    }
}

TEST(MeasReaderProtocol, AscconvBlock)
{
    // A quoted value with a blank keeps its opening quote and first word;
    // a later line with the same key wins; hexadecimal texts stay as written.
    {
        rawfile::Acquisition a = baseAcq(Layout::VD);
        a.extraAsc = {{"tProtocolName", "\"my protocol\""}, {"sPrepPulses.ucFatSat", "0x8"},
                      {"lScanTimeSec", "75"}};
        Opened o = openMeasurement(Layout::VD, rawfile::makeMeasurement(a));
        EXPECT_EQ(o.reader->ascMap.value("tProtocolName"), "\"my");
        EXPECT_EQ(o.reader->ascMap.value("lScanTimeSec"), "75");
        EXPECT_EQ(o.reader->ascMap.value("sPrepPulses.ucFatSat"), "0x8");
        EXPECT_EQ(o.reader->decodeAscParam("sPrepPulses.ucFatSat", "0x8"), "Quick");
        EXPECT_EQ(o.reader->decodeAscParam("sKSpace.ucSlicePartialFourier", "0x4"), "6/8");
        EXPECT_TRUE(o.reader->ascText.contains("lScanTimeSec"));
    }
    // Without "ASCCONV END" the block ends at the scan data: text in the
    // samples never becomes protocol.
    for (Layout l : {Layout::VD, Layout::VB17}) {
        rawfile::Acquisition a = baseAcq(l);
        rawfile::FileContents contents = rawfile::makeFile(a);
        contents.measurements.back().ascEndLine = false;
        rawfile::FileMap map;
        std::vector<unsigned char> b = rawfile::serialize(contents, &map);
        const std::string fake = "\nzz.fake                = 1\n";
        const size_t at = map.scanOffset.back()[1] + (l == Layout::VD ? 192 + 32 : 128);
        std::copy(fake.begin(), fake.end(), b.begin() + long(at));
        // The header's last text line has no line end before the data.
        TempRawFile f("noend.dat");
        f.write(b);
        auto r = f.open();
        EXPECT_FALSE(r->ascMap.contains("zz.fake"));
        EXPECT_EQ(r->dims.value(DIM_COL), 8);
    }
    // No start line before the data: construction stops, dimensions read 0.
    // In multi-measurement files the start line must name MrProtDataImpl.
    for (Layout l : {Layout::VD, Layout::VB17}) {
        rawfile::Measurement m = rawfile::makeMeasurement(baseAcq(l));
        m.ascBeginLine = false;
        m.headerLines.push_back("### ASCCONV BEGIN ###");
        Opened o = openMeasurement(l, m);
        if (l == Layout::VD) {
            EXPECT_NE(o.err.find("Couldn't find ASCCONV tag - aborting."), std::string::npos);
            EXPECT_EQ(o.reader->dims.value(DIM_COL), 0);
            EXPECT_EQ(o.reader->dims.value(DIM_CHA_USED), 0);
        } else {
            EXPECT_EQ(o.reader->dims.value(DIM_COL), 8);
        }
    }
}

TEST(MeasReaderProtocol, SystemType)
{
    const std::pair<const char*, const char*> cases[] = {
        {"\"099\"", "Model 099"}, {"\"098\"", "Model 098 "}, {"\"021\"", "Model 021 "}, {"\"0x05\"", "\"05\""},
        {"\"123\"", "\"123\""}};
    for (const auto& c : cases) {
        rawfile::Acquisition a = baseAcq(Layout::VD);
        a.extraAsc = {{"sProtConsistencyInfo.tSystemType", c.first}};
        Opened o = openMeasurement(Layout::VD, rawfile::makeMeasurement(a));
        EXPECT_EQ(o.reader->getSystemType().toStdString(), c.second) << c.first;
    }
}

// Text utilities: brace-balanced sub-blocks and float lists.
TEST(MeasReaderProtocol, TextUtilities)
{
    Opened o = openMeasurement(Layout::VD, rawfile::makeMeasurement(baseAcq(Layout::VD)));
    const QString text = "a\n<ParamMap.\"X\">\n{\n  <ParamLong.\"Y\">\n  {\n  3\n  }\n}\ntail\n";
    EXPECT_EQ(o.reader->subTag(text, "ParamMap").toStdString(), "{\n  <ParamLong.\"Y\">\n  {\n  3\n  }\n}\n");
    EXPECT_EQ(o.reader->parseFloatTag("1.5\nx\n -2\n"), (std::vector<float>{1.5f, -2.0f}));
}

} // namespace

// Patient and protocol names keep their characters whatever the binary
// fields around the parameter text hold: a header length with a byte of 0x80
// or more (about half of real files), and in the multi-measurement layout a
// buffer count, name and length before the text. UTF-8 and Latin-1 headers
// both give UTF-8 values.
TEST(MeasReaderProtocol, HeaderTextEncodingIgnoresBinaryFields)
{
    const std::string nameUtf8 = "M\xC3\xBCller^J\xC3\xBCrgen", protoUtf8 = "Leber \xC3\x98 dyn";
    const std::string nameLatin1 = "M\xFCller^J\xFCrgen", protoLatin1 = "Leber \xD8 dyn";
    for (Layout layout : {Layout::VD, Layout::VB17})
        for (bool latin1 : {false, true}) {
            const std::string label = std::string(layout == Layout::VD ? "VD " : "VB ") + (latin1 ? "Latin-1" : "UTF-8");
            rawfile::Acquisition a = baseAcq(layout);
            a.extraHeaderLines = {rawfile::paramString("PatientName", "\"" + (latin1 ? nameLatin1 : nameUtf8) + "\""),
                                  rawfile::paramString("ProtocolName", "\"" + (latin1 ? protoLatin1 : protoUtf8) + "\"")};
            rawfile::Measurement m = rawfile::makeMeasurement(a);
            if (layout == Layout::VD) // buffer count 1, name "Meas", length 0x81E9
                m.headerLines.front() = std::string("\x01\x00\x00\x00Meas\x00\xE9\x81\x00\x00", 13) + m.headerLines.front();
            // Pad the text so that the low byte of the header length is 0xB4.
            rawfile::FileContents contents;
            contents.layout = layout;
            contents.measurements.push_back(m);
            rawfile::FileMap map;
            std::vector<unsigned char> bytes = rawfile::serialize(contents, &map);
            size_t pad = (0xB4 - bytes[map.measOffset.back()]) & 0xFF;
            if (pad == 0)
                pad = 256;
            contents.measurements.back().headerLines.insert(contents.measurements.back().headerLines.begin() + 1,
                                                            std::string(pad - 1, '#'));
            bytes = rawfile::serialize(contents, &map);
            ASSERT_EQ(bytes[map.measOffset.back()], 0xB4) << label;

            TempRawFile f("encoding.dat");
            f.write(bytes);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            auto r = f.open();
            testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(r->dcmInfo.tags[DcmTagKey(0x0010, 0x0010)], nameUtf8) << label;
            EXPECT_EQ(r->dcmInfo.tags[DcmTagKey(0x0018, 0x1030)], protoUtf8) << label;
            EXPECT_EQ(r->dims.value(DIM_COL), 8) << label; // the protocol itself is still read
        }
}
