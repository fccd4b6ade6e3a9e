// The measurement record kept beside a job file: every byte of every header
// value and every geometry field, time and count comes back exactly, and a
// file that is not a whole record of this version does not read.

#include "TestFiles.h"
#include "app/MeasurementRecord.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

using trelktest::ScratchDir;

// The hash oddRecord gives its first job file; the cases that shorten it or put it in capitals
// find it in the text through this value.
std::string sha64a()
{
    return std::string(64, 'a');
}

// Floats compared by their bits: -0 is not 0, and a NaN equals itself.
bool sameBits(float a, float b)
{
    // Comparing the four bytes also tells apart the zero that -0.0f/7 leaves in rotMatrix, where
    // == would call it equal to +0.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Checks every element instead of stopping at the first mismatch, so one failure lists each
// differing index; single floats are passed by address with n = 1.
void expectSameFloats(float const* a, float const* b, size_t n, char const* what)
{
    for (size_t i = 0; i < n; ++i)
        EXPECT_TRUE(sameBits(a[i], b[i])) << what << "[" << i << "]: " << a[i] << " read back as " << b[i];
}

// Used both after a round trip and after a refused parse, where the record must still equal a
// freshly constructed one, so every field, defaults included, is compared.
void expectSameRecord(MeasurementRecord const& a, MeasurementRecord const& b)
{
    EXPECT_EQ(a.headerFromMeasurement, b.headerFromMeasurement);
    // The map is compared whole, then by size, then key by key from a's side: the loop alone would
    // miss a key only b holds, which the size check catches, and the loop names the key that
    // differs. An ASSERT here returns from this helper, not from the test.
    EXPECT_TRUE(a.dcmInfo.tags == b.dcmInfo.tags);
    EXPECT_EQ(a.dcmInfo.tags.size(), b.dcmInfo.tags.size());
    for (auto const& e : a.dcmInfo.tags) {
        auto const it = b.dcmInfo.tags.find(e.first);
        ASSERT_TRUE(it != b.dcmInfo.tags.end()) << e.first;
        EXPECT_EQ(e.second, it->second) << e.first;
    }
    DcmInfo const& x = a.dcmInfo;
    DcmInfo const& y = b.dcmInfo;
    EXPECT_EQ(x.orientation, y.orientation);
    EXPECT_EQ(x.readoutFOV, y.readoutFOV);
    EXPECT_EQ(x.phaseFOV, y.phaseFOV);
    EXPECT_EQ(x.thickness, y.thickness);
    EXPECT_EQ(x.baseResolution, y.baseResolution);
    EXPECT_EQ(x.phaseEncodingLines, y.phaseEncodingLines);
    EXPECT_EQ(x.nSlices, y.nSlices);
    expectSameFloats(x.scanRegionPos, y.scanRegionPos, 3, "scanRegionPos");
    expectSameFloats(x.slicePosition, y.slicePosition, 3, "slicePosition");
    expectSameFloats(x.sliceNormal, y.sliceNormal, 3, "sliceNormal");
    expectSameFloats(&x.inPlaneRotation, &y.inPlaneRotation, 1, "inPlaneRotation");
    expectSameFloats(x.rotMatrix, y.rotMatrix, 9, "rotMatrix");
    // The sizes are asserted first because the float check reads a's count of elements from b's
    // data as well.
    ASSERT_EQ(a.frameTimes.size(), b.frameTimes.size());
    expectSameFloats(a.frameTimes.data(), b.frameTimes.data(), a.frameTimes.size(), "frameTimes");
    expectSameFloats(&a.bolusArrivalSec, &b.bolusArrivalSec, 1, "bolusArrivalSec");
    EXPECT_EQ(a.firstSpokeInSegment, b.firstSpokeInSegment);
    EXPECT_EQ(a.spokesPerFrameInSegment, b.spokesPerFrameInSegment);
    EXPECT_EQ(a.segmentFirstFrame, b.segmentFirstFrame);
    EXPECT_EQ(a.gated, b.gated);
    EXPECT_EQ(a.firstPartition, b.firstPartition);
    EXPECT_EQ(a.interpolation, b.interpolation);
    EXPECT_EQ(a.slidingWindow, b.slidingWindow);
    EXPECT_EQ(a.slidingWindowSize, b.slidingWindowSize);
    EXPECT_EQ(a.undersampling, b.undersampling);
    EXPECT_EQ(a.gatingMode, b.gatingMode);
    expectSameFloats(&a.gatingTolerance, &b.gatingTolerance, 1, "gatingTolerance");
    EXPECT_EQ(a.reducedFov, b.reducedFov);
    expectSameFloats(&a.gradientShiftX, &b.gradientShiftX, 1, "gradientShiftX");
    expectSameFloats(&a.gradientShiftY, &b.gradientShiftY, 1, "gradientShiftY");
    expectSameFloats(&a.readoutShift, &b.readoutShift, 1, "readoutShift");
    EXPECT_EQ(a.preWeighted, b.preWeighted);
    // Job files are compared by index, so a reader that reordered them would fail.
    ASSERT_EQ(a.jobFiles.size(), b.jobFiles.size());
    for (size_t i = 0; i < a.jobFiles.size(); ++i) {
        EXPECT_EQ(a.jobFiles[i].name, b.jobFiles[i].name);
        EXPECT_EQ(a.jobFiles[i].size, b.jobFiles[i].size);
        EXPECT_EQ(a.jobFiles[i].sha256, b.jobFiles[i].sha256);
    }
    EXPECT_EQ(a.protocol.known, b.protocol.known);
    EXPECT_EQ(a.protocol.linesAll, b.protocol.linesAll);
    expectSameFloats(&a.protocol.scanTimeSec, &b.protocol.scanTimeSec, 1, "scanTimeSec");
    EXPECT_EQ(a.protocol.partitionsOversampled, b.protocol.partitionsOversampled);
    EXPECT_EQ(a.protocol.partitionsProtocol, b.protocol.partitionsProtocol);
    EXPECT_EQ(a.protocol.imagesPerSlab, b.protocol.imagesPerSlab);
    EXPECT_EQ(a.protocol.partitionsMeasured, b.protocol.partitionsMeasured);
}

// Values a header may hold, every field away from its default, and floats
// whose shortest decimal form is long or unusual.
MeasurementRecord oddRecord()
{
    // A new record already holds default tags; one is erased below, so the round trip also shows
    // that reading replaces the whole tag map instead of filling in defaults.
    MeasurementRecord r;
    r.headerFromMeasurement = true;
    // All 256 byte values in order, NUL first; appending one char at a time keeps the NUL, where a
    // string literal would stop.
    std::string every;
    for (int c = 0; c < 256; ++c)
        every += static_cast<char>(c);
    std::map<DcmTagKey, std::string>& t = r.dcmInfo.tags;
    t[DcmTagKey(0x0008, 0x1030)] = "";                                 // empty
    t[DcmTagKey(0x0010, 0x0010)] = "M\xC3\xBCller^J\xC3\xBCrgen";      // UTF-8
    t[DcmTagKey(0x0010, 0x0020)] = "ID\t42\r\nsecond line\n";          // tab and line ends
    t[DcmTagKey(0x0008, 0x1090)] = "M\xFCller";                        // Latin-1
    t[DcmTagKey(0x0018, 0x1030)] = " two  blanks, edges ";             // blanks kept
    t[DcmTagKey(0x0028, 0x0030)] = "9.375\\9.375";                     // backslash
    t[DcmTagKey(0x0018, 0x0021)] = "\\x41 is not an escape here\\\\";  // escape-like text
    t[DcmTagKey(0x0018, 0x0024)] = every;                              // every byte
    t[DcmTagKey(0x0018, 0x0010)] = "end";                              // the closing word as a value
    t[DcmTagKey(0x0008, 0x0050)] = "ACC\xC3\x9F-56789ABCDEF";           // 16 characters, 17 bytes
    t.erase(DcmTagKey(0x0010, 0x0030));                                // a default tag left out
    r.dcmInfo.orientation = 2;
    // The int fields at their extremes; the damaged-file cases show that 2147483648, one past
    // INT_MAX, is refused.
    r.dcmInfo.readoutFOV = INT_MAX;
    r.dcmInfo.phaseFOV = INT_MIN;
    r.dcmInfo.thickness = 3;
    r.dcmInfo.baseResolution = 32;
    r.dcmInfo.phaseEncodingLines = INT_MAX;
    r.dcmInfo.nSlices = 1;
    // Nine floats fill the three 3-vectors in order: scanRegionPos gets 0.1, -0 and 1/3,
    // slicePosition the smallest normal, the smallest denormal and the largest float, sliceNormal
    // the other three.
    float const odd[] = {0.1f, -0.0f, 1.0f / 3.0f, FLT_MIN, FLT_TRUE_MIN, FLT_MAX, -123456.789f,
                         std::nextafter(1.0f, 2.0f), 9.375f};
    for (int i = 0; i < 3; ++i) {
        r.dcmInfo.scanRegionPos[i] = odd[i];
        r.dcmInfo.slicePosition[i] = odd[i + 3];
        r.dcmInfo.sliceNormal[i] = odd[i + 6];
    }
    r.dcmInfo.inPlaneRotation = static_cast<float>(M_PI / 7.0);
    // rotMatrix takes the same nine in reverse, each divided by 7, so rotMatrix[0] is 9.375f/7 and
    // rotMatrix[7] is -0.0f/7, still a negative zero.
    for (int i = 0; i < 9; ++i)
        r.dcmInfo.rotMatrix[i] = odd[8 - i] / 7.0f;
    // 60 times without a short decimal form (the first is 10.5/10.3, about 1.0194), then 0 and
    // MAX_TIME, 62 in all: the damaged-file cases rely on that count and on the line ending in 0
    // 2000000.
    for (int f = 0; f < 60; ++f)
        r.frameTimes.push_back((f + 0.5f) * 21.0f / 10.3f);
    r.frameTimes.push_back(0.0f);
    r.frameTimes.push_back(MeasurementRecord::MAX_TIME);
    // A value one step from 24 whose shortest decimal is long; its text still begins with 24,
    // which the damaged-file cases use to find the line.
    r.bolusArrivalSec = 24.000002f;
    // Three segments, both lists of the same length, and an empty list of first frames to check
    // that an empty list survives.
    r.firstSpokeInSegment = {0, 120, 364};
    r.spokesPerFrameInSegment = {21, 34, 1};
    r.segmentFirstFrame = {};
    r.gated = true;
    r.firstPartition = 51;  // the last of the protocol's 52 partitions
    r.interpolation = 1;
    r.slidingWindow = true;
    r.slidingWindowSize = 7;
    r.undersampling = 3;
    r.gatingMode = 6;
    r.gatingTolerance = 0.35f;
    r.reducedFov = 2;
    r.gradientShiftX = -0.3f;
    r.gradientShiftY = 1.0f / 3.0f;
    r.readoutShift = 0.25f;
    r.preWeighted = true;
    r.protocol.known = true;
    r.protocol.linesAll = 1000;
    r.protocol.scanTimeSec = 199.99f;
    r.protocol.partitionsOversampled = 64;
    r.protocol.partitionsProtocol = 52;
    r.protocol.imagesPerSlab = 48;
    r.protocol.partitionsMeasured = 40;
    // A size beyond 32 bits, a name with blanks, a backslash and a tab, and a name of every byte
    // but NUL and 47, the slash: a name with a directory part does not read.
    std::string const sha(64, 'a');
    r.jobFiles = {{"MID7.slc00.multiT.data", 123456789012LL, sha},
                  {" blanks  and \\ backslash\t.data", 0, std::string(64, '0')},
                  {every.substr(1, 46) + every.substr(48), 1, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}};
    return r;
}

}  // namespace

// Written, read back: the same record, byte for byte and bit for bit; the
// default record (the header record's placeholders) likewise.
TEST(MeasurementRecord, EveryValueComesBackExactly)
{
    // Both records are written to the same path, the second overwriting the first, so each read
    // sees only the record just written.
    ScratchDir dir;
    for (MeasurementRecord const& r : {oddRecord(), MeasurementRecord()}) {
        std::string const path = dir.path() + "/MID7.multiTmeasurement.txt";
        std::string reason;
        ASSERT_TRUE(r.write(path, &reason)) << reason;
        std::string const text = trelktest::readFile(path);
        // The file must start with FIRST_LINE and a CRLF and end with the closing word on its own
        // line, its last five bytes being end and CRLF.
        EXPECT_EQ(text.compare(0, std::strlen(MeasurementRecord::FIRST_LINE) + 2,
                               std::string(MeasurementRecord::FIRST_LINE) + "\r\n"),
                  0);
        EXPECT_EQ(text.substr(text.size() - 5), "end\r\n");
        // Every byte of the file is printable ASCII, a blank or a line end.
        for (char c : text)
            EXPECT_TRUE((c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n') << static_cast<int>(c);

        MeasurementRecord back;
        // The record read into starts with a tag the file lacks; if read merged instead of
        // replacing, that tag would remain and the comparison would fail.
        back.dcmInfo.tags[DcmTagKey(0x0011, 0x0011)] = "an entry the file does not hold";
        std::string problem;
        ASSERT_TRUE(back.read(path, &problem)) << problem;
        expectSameRecord(r, back);
    }
}

// A file that is not a complete record of this version is refused with the
// reason, the record left as it was.
TEST(MeasurementRecord, DamagedOrForeignFilesDoNotRead)
{
    // Every damaged text below is this text with one edit, so each case carries a single fault;
    // the unedited text is shown to parse at the end.
    std::string const good = oddRecord().text();
    // Replaces the first occurrence only; when the text is absent it records a failure and returns
    // the good text unchanged.
    auto replaced = [&good](std::string const& from, std::string const& to) {
        std::string t = good;
        size_t const at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? t : t.replace(at, from.size(), to);
    };
    // The line of key with another value.
    auto withValue = [&good](std::string const& key, std::string const& value) {
        std::string t = good;
        size_t const at = t.find("\r\n" + key + " ");
        EXPECT_NE(at, std::string::npos) << key;
        if (at == std::string::npos)
            return t;
        // Matching on a leading CRLF finds the key only at a line start; the value begins 3 + key
        // length past that match (CRLF, key, blank) and runs to the next CRLF. For thickness and
        // +3, the line thickness 3 becomes thickness +3.
        size_t const from = at + 3 + key.size();
        return t.replace(from, t.find("\r\n", from) - from, value);
    };
    // One frame time replaced, the count of times kept: the time itself is
    // refused, not the count.
    std::string const lastTimes = " 0 2000000\r\n";
    // Replaces the 0 just before MAX_TIME, so the count of 62 still matches and only that value is
    // wrong.
    auto oneTime = [&replaced, &lastTimes](std::string const& time) {
        return replaced(lastTimes, " " + time + " 2000000\r\n");
    };
    // n segments, all from spoke 0 with one spoke per frame.
    auto segments = [&withValue](size_t n) {
        std::string first = std::to_string(n), perFrame = first;
        for (size_t s = 0; s < n; ++s) {
            first += " 0";
            perFrame += " 1";
        }
        std::string t = withValue("firstSpokeInSegment", first);
        std::string const key = "\r\nspokesPerFrameInSegment ";
        size_t const at = t.find(key) + key.size();
        return t.replace(at, t.find("\r\n", at) - at, perFrame);
    };
    // Inserting a tag line before this one adds a tag without disturbing the others.
    std::string const tagLine = "tag 0018,1030 ";
    // For these cases only the opening words of the reason are checked.
    struct Case {
        char const* what;
        std::string text;
        std::string problem;  // the reason begins so
    } const cases[] = {
        {"empty", "", "is empty"},
        {"foreign text", "in.data,angles.txt,p.data,n.data,out.data\r\n", "is not a measurement record"},
        {"the version before", replaced("record 2\r\n", "record 1\r\n"), "is of another version"},
        {"no closing line", good.substr(0, good.size() - 5), "is incomplete"},
        {"cut in a line", good.substr(0, good.size() / 3), "is incomplete"},
        {"lines after the end", good + "gated 1\r\n", "is incomplete"},
        {"a second end", replaced("gated 1\r\n", "end\r\ngated 1\r\n"), "is corrupt: line "},
        {"a value missing", replaced("gated 1\r\n", ""), "is corrupt: no \"gated\" line"},
        {"a value twice", replaced("gated 1\r\n", "gated 1\r\ngated 0\r\n"), "is corrupt: line "},
        {"an unknown entry", replaced("gated 1\r\n", "gated 1\r\ncolour blue\r\n"), "is corrupt: line "},
        {"not a flag", replaced("gated 1\r\n", "gated 2\r\n"), "is corrupt: line "},
        {"not an integer", replaced("thickness 3\r\n", "thickness 3.5\r\n"), "is corrupt: line "},
        {"beyond an int", replaced("thickness 3\r\n", "thickness 2147483648\r\n"), "is corrupt: line "},
        {"a wrong count of numbers", replaced("sliceNormal ", "sliceNormal 1 "), "is corrupt: line "},
        {"a list short of its count", replaced("firstSpokeInSegment 3 0 120 364", "firstSpokeInSegment 4 0 120 364"),
         "is corrupt: line "},
        {"not a number", replaced("bolusArrivalSec 24", "bolusArrivalSec x24"), "is corrupt: line "},
        {"a NUL byte in a number", replaced("thickness 3\r\n", std::string("thickness 3\0", 12) + "7\r\n"),
         "is corrupt: line "},
        {"unknown escape", replaced("\\xBCrgen", "\\qBCrgen"), "is corrupt: line "},
        {"cut escape", replaced("\\xBCrgen", "\\xB"), "is corrupt: line "},
        {"raw Latin-1 byte", replaced("M\\xFCller", "M\xFCller"), "is corrupt: line "},
        {"a tag twice", replaced("tag 0018,1030", "tag 0010,0020"), "is corrupt: line "},
        {"a bad tag", replaced("tag 0018,1030", "tag 18,1030"), "is corrupt: line "},
        // Values the writer never writes.
        {"a frame time nan", replaced("frameTimes 62 ", "frameTimes 62 nan "), "is corrupt: line "},
        {"a frame time inf", replaced("frameTimes 62 ", "frameTimes 62 inf "), "is corrupt: line "},
        {"a frame time 1e30", replaced("frameTimes 62 ", "frameTimes 62 1e30 "), "is corrupt: line "},
        {"a frame time below 0", replaced("frameTimes 62 ", "frameTimes 62 -1 "), "is corrupt: line "},
        {"an arrival time nan", replaced("bolusArrivalSec 24", "bolusArrivalSec nan"), "is corrupt: line "},
        {"nSlices 0", replaced("nSlices 1\r\n", "nSlices 0\r\n"), "is corrupt: line "},
        {"baseResolution 0", replaced("baseResolution 32\r\n", "baseResolution 0\r\n"), "is corrupt: line "},
        {"phaseEncodingLines -1", replaced("phaseEncodingLines 2147483647", "phaseEncodingLines -1"),
         "is corrupt: line "},
        {"a file without its name", replaced(" MID7.slc00.multiT.data\r\n", "\r\n"), "is corrupt: line "},
        {"a file with a directory", replaced(" MID7.slc00", " tmp/MID7.slc00"), "is corrupt: line "},
        {"a file size not a number", replaced("file 123456789012 ", "file 12345678901x "), "is corrupt: line "},
        {"a file size below 0", replaced("file 123456789012 ", "file -123456789012 "), "is corrupt: line "},
        {"a file hash short", replaced(sha64a(), sha64a().substr(1)), "is corrupt: line "},
        {"a file hash in capitals", replaced(sha64a(), std::string(64, 'A')), "is corrupt: line "},
        {"a file twice", replaced("file 0 ", "file 5 " + sha64a() + " MID7.slc00.multiT.data\r\nfile 0 "),
         "is corrupt: line "},
    };
    // Values the writer never writes, each refused by its own check: the
    // reason names the value.
    struct ValueCase {
        char const* what;
        std::string text;
        std::string problem;  // the reason begins so
        std::string says;     // and holds this
    } const valueCases[] = {
        {"one frame time nan", oneTime("nan"), "is corrupt: line ", "\"frameTimes\""},
        {"one frame time -1", oneTime("-1"), "is corrupt: line ", "\"frameTimes\" holds a time"},
        {"one frame time beyond the largest", oneTime("2000001"), "is corrupt: line ", "\"frameTimes\" holds a time"},
        {"one frame time inf", oneTime("inf"), "is corrupt: line ", "\"frameTimes\""},
        {"one frame time 0x10", oneTime("0x10"), "is corrupt: line ", "\"frameTimes\""},
        // Numbers only as the writer writes them: decimal, a minus at most.
        {"an integer with a plus", withValue("thickness", "+3"), "is corrupt: line ", "\"thickness\""},
        {"an integer in hexadecimal", withValue("thickness", "0x3"), "is corrupt: line ", "\"thickness\""},
        {"a number with a plus", withValue("bolusArrivalSec", "+24"), "is corrupt: line ", "\"bolusArrivalSec\""},
        {"a number in hexadecimal", withValue("bolusArrivalSec", "0x18"), "is corrupt: line ", "\"bolusArrivalSec\""},
        {"a number ending in a point", withValue("bolusArrivalSec", "24."), "is corrupt: line ", "\"bolusArrivalSec\""},
        {"a number beyond the float range", withValue("inPlaneRotation", "1e39"), "is corrupt: line ", "\"inPlaneRotation\""},
        {"a geometry value inf", withValue("inPlaneRotation", "inf"), "is corrupt: line ", "\"inPlaneRotation\""},
        // Values outside what their settings allow.
        {"gradientShiftX nan", withValue("gradientShiftX", "nan"), "is corrupt: line ", "\"gradientShiftX\""},
        {"gradientShiftX inf", withValue("gradientShiftX", "inf"), "is corrupt: line ", "\"gradientShiftX\""},
        {"gradientShiftX 1e30", withValue("gradientShiftX", "1e+30"), "is corrupt: line ", "\"gradientShiftX\""},
        {"gradientShiftY beyond a readout", withValue("gradientShiftY", "-65536"), "is corrupt: line ", "\"gradientShiftY\""},
        {"readoutShift nan", withValue("readoutShift", "nan"), "is corrupt: line ", "\"readoutShift\""},
        {"readoutShift -inf", withValue("readoutShift", "-inf"), "is corrupt: line ", "\"readoutShift\""},
        {"readoutShift beyond a readout", withValue("readoutShift", "65536"), "is corrupt: line ",
         "\"readoutShift\" is not a shift"},
        {"an arrival time -1", withValue("bolusArrivalSec", "-1"), "is corrupt: line ",
         "\"bolusArrivalSec\" is not a time"},
        {"an arrival time beyond the largest", withValue("bolusArrivalSec", "2000001"), "is corrupt: line ",
         "\"bolusArrivalSec\" is not a time"},
        {"one segment more than a measurement has", segments(65537), "is corrupt: line ",
         "\"firstSpokeInSegment\" is not at most 65536"},
        {"reducedFov 7", withValue("reducedFov", "7"), "is corrupt: line ", "\"reducedFov\""},
        {"reducedFov -1", withValue("reducedFov", "-1"), "is corrupt: line ", "\"reducedFov\""},
        {"firstPartition beyond the slab", withValue("firstPartition", "52"), "is corrupt: line ", "\"firstPartition\""},
        {"firstPartition -1", withValue("firstPartition", "-1"), "is corrupt: line ", "\"firstPartition\""},
        {"firstPartition without a protocol", replaced("protocol 1\r\n", "protocol 0\r\n"), "is corrupt: line ", "\"firstPartition\""},
        {"firstPartition under post-interpolation", withValue("interpolation", "3"), "is corrupt: line ", "\"firstPartition\""},
        {"interpolation 4", withValue("interpolation", "4"), "is corrupt: line ", "\"interpolation\""},
        {"orientation 3", withValue("orientation", "3"), "is corrupt: line ", "\"orientation\""},
        {"gatingMode 11", withValue("gatingMode", "11"), "is corrupt: line ", "\"gatingMode\""},
        {"gated without a gating mode", withValue("gatingMode", "0"), "is corrupt: line ", "\"gatingMode\""},
        {"gatingTolerance nan", withValue("gatingTolerance", "nan"), "is corrupt: line ", "\"gatingTolerance\""},
        {"undersampling 0", withValue("undersampling", "0"), "is corrupt: line ", "\"undersampling\""},
        {"a sliding window of 0 spokes", withValue("slidingWindowSize", "0"), "is corrupt: line ", "\"slidingWindowSize\""},
        {"segments out of order", withValue("firstSpokeInSegment", "3 0 364 120"), "is corrupt: line ", "\"firstSpokeInSegment\""},
        {"a segment before spoke 0", withValue("firstSpokeInSegment", "3 -1 120 364"), "is corrupt: line ", "\"firstSpokeInSegment\""},
        {"spokes per frame of another segment count", withValue("spokesPerFrameInSegment", "2 21 34"),
         "is corrupt: line ", "\"spokesPerFrameInSegment\""},
        {"a segment of 0 spokes per frame", withValue("spokesPerFrameInSegment", "3 21 0 1"), "is corrupt: line ", "\"spokesPerFrameInSegment\""},
        // Tags the preparation never writes, an accession number the
        // settings refuse.
        {"a SOP Instance UID", replaced(tagLine, "tag 0008,0018 1.2.3.4\r\n" + tagLine), "is corrupt: line ", "the tag 0008,0018 is not one the preparation writes"},
        {"a file meta element", replaced(tagLine, "tag 0002,0010 1.2.840.10008.1.2.1\r\n" + tagLine),
         "is corrupt: line ", "the tag 0002,0010 is not one the preparation writes"},
        {"an accession number of 40 characters",
         replaced("tag 0008,0050 ACC\\xC3\\x9F-56789ABCDEF", "tag 0008,0050 " + std::string(40, '7')),
         "is corrupt: line ", "40 characters"},
        {"an accession number with a backslash",
         replaced("tag 0008,0050 ACC\\xC3\\x9F-56789ABCDEF", "tag 0008,0050 A\\\\B"), "is corrupt: line ", "backslash"},
    };
    // The plain cases join with an empty says; find of an empty string returns 0, so the check on
    // says passes for them and only the opening of the reason counts.
    std::vector<ValueCase> all;
    for (Case const& c : cases)
        all.push_back({c.what, c.text, c.problem, std::string()});
    all.insert(all.end(), std::begin(valueCases), std::end(valueCases));
    ScratchDir dir;
    for (ValueCase const& c : all) {
        SCOPED_TRACE(c.what);
        MeasurementRecord r;
        std::string problem;
        // parse on the text and read on the same bytes in a file must refuse alike; after a
        // refused parse r must still equal a new record, so the read that follows also starts from
        // a default record.
        EXPECT_FALSE(r.parse(c.text, &problem));
        EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
        EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
        expectSameRecord(MeasurementRecord(), r);
        // Every case writes the same file name, replacing the previous text.
        std::string const path = dir.write("record.txt", c.text);
        problem.clear();
        EXPECT_FALSE(r.read(path, &problem));
        EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
    }
    MeasurementRecord r;
    std::string problem;
    // A missing path and a directory give exact short reasons, without the is corrupt prefix.
    EXPECT_FALSE(r.read(dir.path() + "/absent.txt", &problem));
    EXPECT_EQ(problem, "does not exist");
    EXPECT_FALSE(r.read(dir.path(), &problem));
    EXPECT_EQ(problem, "is not a regular file");
    // The unedited text parses, so every refusal above comes from its edit; then 65536 segments
    // parse while 65537 are refused, so that limit is inclusive.
    EXPECT_TRUE(r.parse(good, &problem)) << problem;
    // As many segments as a measurement can have read.
    EXPECT_TRUE(r.parse(segments(65536), &problem)) << problem;
}

// A file of the job is known by its name without directory, its size and
// its SHA-256 (the published digests of "abc" and of no bytes); what is not
// a readable regular file is not described.
TEST(MeasurementRecord, JobFilesAreDescribedBySizeAndSha256)
{
    ScratchDir dir;
    struct Case {
        char const* name;
        std::string bytes;
        char const* sha256;
    } const cases[] = {
        {"abc.data", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"empty file.data", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        MeasurementRecord::JobFile f;
        std::string reason;
        // describeFile gets the full path dir.write returns but keeps only the last component as
        // the name; the size is compared as int64_t.
        ASSERT_TRUE(MeasurementRecord::describeFile(dir.write(c.name, c.bytes), f, &reason)) << reason;
        EXPECT_EQ(f.name, c.name);
        EXPECT_EQ(f.size, static_cast<int64_t>(c.bytes.size()));
        EXPECT_EQ(f.sha256, c.sha256);
    }
    // Larger than one read: the hash covers every byte.
    std::string big(3u << 20, 'x');
    // 3145728 bytes, differing only in the last byte between the two writes to the same path;
    // equal sizes with unequal hashes show the last byte reached the digest.
    big[big.size() - 1] = 'y';
    MeasurementRecord::JobFile a, b;
    // A null reason pointer is accepted here, where the call succeeds.
    ASSERT_TRUE(MeasurementRecord::describeFile(dir.write("big.data", big), a, nullptr));
    big[big.size() - 1] = 'x';
    ASSERT_TRUE(MeasurementRecord::describeFile(dir.write("big.data", big), b, nullptr));
    EXPECT_EQ(a.size, b.size);
    EXPECT_NE(a.sha256, b.sha256);

    MeasurementRecord::JobFile f;
    std::string reason;
    // A missing path and a directory are refused with the same reasons read gives.
    EXPECT_FALSE(MeasurementRecord::describeFile(dir.path() + "/absent.data", f, &reason));
    EXPECT_EQ(reason, "does not exist");
    EXPECT_FALSE(MeasurementRecord::describeFile(dir.path(), f, &reason));
    EXPECT_EQ(reason, "is not a regular file");
}

// The job lines come back field for field (blanks, backslashes, an empty
// field and a field that reads like the empty marker included); lines the
// writer never writes make the file not read.
TEST(MeasurementRecord, JobLinesComeBackExactlyAndOthersDoNotRead)
{
    MeasurementRecord r;
    MeasurementRecord::JobLine a, b;
    a.slice = 1;
    // Five fields per line, kept exactly: an empty field, blanks, backslashes, a comma and a byte
    // above 0x7F.
    a.fields = {{"MID7.slc01.multiT.data", "MID7.multiTangles.txt", "with blank .data", "", "/abs/\\-\\r.data"}};
    b.slice = 0;
    b.fields = {{"-", "MID7.multiTangles.txt", "\\-", "M\xFCller,n.data", "MID7.slc00.reco.data"}};
    // Lines are stored in the order given, slice 1 first, and come back in that order with their
    // slices.
    r.jobLines = {a, b};
    std::string const good = r.text();
    MeasurementRecord back;
    std::string problem;
    ASSERT_TRUE(back.parse(good, &problem)) << problem;
    ASSERT_EQ(back.jobLines.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back.jobLines[i].slice, r.jobLines[i].slice);
        EXPECT_EQ(back.jobLines[i].fields, r.jobLines[i].fields);
    }

    // The whole job 0 line with its CRLF (the +2), which holds b, the second line; replaced swaps
    // it for a line given as text.
    std::string const line0 = good.substr(good.find("job 0 "), good.find("\r\n", good.find("job 0 ")) -
                                                                  good.find("job 0 ") + 2);
    auto replaced = [&good, &line0](std::string const& to) {
        std::string t = good;
        return t.replace(t.find(line0), line0.size(), to);
    };
    // Each case breaks one rule of job lines: slices from 0 to count - 1, each once, in plain
    // decimal without a sign, -0 included; exactly five fields; escapes known and complete.
    struct Case {
        char const* what;
        std::string text;
    } const cases[] = {
        {"a slice beyond the lines", replaced("job 2 a b c d e\r\n")},
        {"a slice twice", replaced("job 1 a b c d e\r\n")},
        {"a slice below 0", replaced("job -1 a b c d e\r\n")},
        {"a slice with a sign", replaced("job +0 a b c d e\r\n")},
        {"a slice written -0", replaced("job -0 a b c d e\r\n")},
        {"four fields", replaced("job 0 a b c d\r\n")},
        {"six fields", replaced("job 0 a b c d e f\r\n")},
        {"an unknown escape", replaced("job 0 a b \\q d e\r\n")},
        {"a field escaped to nothing", replaced("job 0 a b c d \\x\r\n")},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        MeasurementRecord kept;
        std::string why;
        EXPECT_FALSE(kept.parse(c.text, &why));
        EXPECT_EQ(why.rfind("is corrupt: line ", 0), 0u) << why;
        // A refused parse leaves the job lines empty.
        EXPECT_TRUE(kept.jobLines.empty());
    }

    // The slices of the job lines lie in the slab from the first partition
    // on: two lines fill a slab of two partitions only from partition 0.
    MeasurementRecord slab = r;
    slab.protocol.known = true;
    slab.protocol.partitionsMeasured = 2;
    slab.interpolation = 0;
    for (int first : {0, 1}) {
        SCOPED_TRACE(first);
        slab.firstPartition = first;
        MeasurementRecord kept;
        std::string why;
        EXPECT_EQ(kept.parse(slab.text(), &why), first == 0) << why;
        if (first == 1) {
            EXPECT_NE(why.find("\"firstPartition\" and the 2 job lines pass the 2 partitions"), std::string::npos)
                << why;
        }
    }
}
