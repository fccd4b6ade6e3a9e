/*
 * Tests DcmInfo, a record of DICOM tag strings keyed by DcmTagKey plus geometry fields, and its
 * text format of one "(gggg,eeee)<tab>value" line per tag. Files go under the test temp directory
 * with the process id in their names, so parallel runs do not share them. sameRecord compares the
 * tag map and every geometry field and serves the round-trip, failure and copy tests alike. The
 * tests pin the defaults and the saved layout. They also cover loading that merges into the
 * existing map and loading that stops at the first unreadable tag.
 */
#include "interchange/DcmInfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::string tempPath(const char* name)
{
    return ::testing::TempDir() + "dcminfo_" + std::to_string(getpid()) + "_" + name;
}

// Binary mode keeps the bytes exact, so a tab or line ending in the file is compared as written.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeAll(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Floats are compared with !=, so any difference at all makes the records unequal.
bool sameRecord(const DcmInfo& a, const DcmInfo& b)
{
    if (a.tags != b.tags) return false;
    if (a.orientation != b.orientation || a.readoutFOV != b.readoutFOV || a.phaseFOV != b.phaseFOV
        || a.thickness != b.thickness || a.baseResolution != b.baseResolution
        || a.phaseEncodingLines != b.phaseEncodingLines || a.nSlices != b.nSlices
        || a.inPlaneRotation != b.inPlaneRotation)
        return false;
    for (int i = 0; i < 3; ++i)
        if (a.scanRegionPos[i] != b.scanRegionPos[i] || a.slicePosition[i] != b.slicePosition[i]
            || a.sliceNormal[i] != b.sliceNormal[i])
            return false;
    for (int i = 0; i < 9; ++i)
        if (a.rotMatrix[i] != b.rotMatrix[i]) return false;
    return true;
}

} // namespace

// Six integer fields default to 100, and sliceNormal points along the third axis. rotMatrix is the
// 3x3 identity in row order, so its ones sit at indices 0, 4 and 8, exactly those with i % 4 == 0.
TEST(DcmInfo, DefaultsAndSavedFileLayout)
{
    DcmInfo info;
    EXPECT_EQ(info.orientation, 0);
    for (int v : {info.readoutFOV, info.phaseFOV, info.thickness, info.baseResolution,
                  info.phaseEncodingLines, info.nSlices})
        EXPECT_EQ(v, 100);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(info.scanRegionPos[i], 0.0f);
        EXPECT_EQ(info.slicePosition[i], 0.0f);
        EXPECT_EQ(info.sliceNormal[i], i == 2 ? 1.0f : 0.0f);
    }
    EXPECT_EQ(info.inPlaneRotation, 0.0f);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(info.rotMatrix[i], (i % 4 == 0) ? 1.0f : 0.0f) << i;

    // The saved file is the whole default map, in ascending tag order.
    const std::string path = tempPath("defaults.txt");
    info.saveFile(path.c_str());
    // Group and element are written as four lower-case hex digits each, then a tab and the value.
    // An entry whose value is empty still gets its tab.
    const std::string expected =
        "(0008,1030)\t\n"
        "(0010,0010)\tDoe^John\n"
        "(0010,0020)\tAnonymous\n"
        "(0010,0030)\t19501224\n"
        "(0010,0040)\tM\n"
        "(0010,1020)\t\n"
        "(0010,1030)\t100\n"
        "(0018,0050)\t1\n"
        "(0018,5100)\tHFS\n"
        "(0020,0037)\t1\\0\\0\\0\\1\\0\n"
        "(0028,0030)\t1\\1\n";
    EXPECT_EQ(readAll(path), expected);
    std::remove(path.c_str());
}

TEST(DcmInfo, SaveLoadRoundTrip)
{
    DcmInfo saved;
    saved.tags[DcmTagKey(0x0018, 0x1030)] = "fl3d vibe  radial  dyn";     // blanks inside and doubled
    saved.tags[DcmTagKey(0x0010, 0x0010)] = "M\xC3\xBCller^J\xC3\xBCrgen"; // UTF-8 bytes pass unchanged
    saved.tags[DcmTagKey(0x7fe1, 0xabcd)] = "x";                           // upper hex digits
    const std::string path = tempPath("roundtrip.txt");
    saved.saveFile(path.c_str());
    // Lower-case hex holds for the high digits too: 0x7fe1 and 0xabcd are written as (7fe1,abcd).
    EXPECT_NE(readAll(path).find("(7fe1,abcd)\tx\n"), std::string::npos);

    DcmInfo loaded;
    ASSERT_TRUE(loaded.loadFile(path.c_str(), false));
    EXPECT_TRUE(sameRecord(saved, loaded));
    // The default tag saved with an empty value comes back as an empty string rather than being
    // lost.
    EXPECT_EQ(loaded.tags[DcmTagKey(0x0008, 0x1030)], "");
    std::remove(path.c_str());
}

TEST(DcmInfo, LoadKeepsEntriesNotInFileAndSkipsEmptyLines)
{
    const std::string path = tempPath("partial.txt");
    // The input mixes empty lines, a CRLF ending and a line with no tab; "Smith^Anna" shows the CR
    // is stripped, and "103E" shows upper-case hex is accepted.
    writeAll(path, "\n(0010,0010)\tSmith^Anna\r\n\n(0018,0087)\t3\n(0008,103E)\n");
    DcmInfo info;
    ASSERT_TRUE(info.loadFile(path.c_str()));
    EXPECT_EQ(info.tags[DcmTagKey(0x0010, 0x0010)], "Smith^Anna");
    EXPECT_EQ(info.tags[DcmTagKey(0x0018, 0x0087)], "3");
    EXPECT_EQ(info.tags.count(DcmTagKey(0x0008, 0x103E)), 1u); // no tab: empty value
    EXPECT_EQ(info.tags[DcmTagKey(0x0008, 0x103E)], "");
    EXPECT_EQ(info.tags[DcmTagKey(0x0010, 0x0020)], "Anonymous");
    // The 11 defaults plus the two new tags (0018,0087) and (0008,103E); (0010,0010) only replaces
    // a default value.
    EXPECT_EQ(info.tags.size(), 13u);
    std::remove(path.c_str());
}

TEST(DcmInfo, LoadStopsAtBadTagKeepingEarlierLines)
{
    struct Case { const char* badLine; const char* printedTag; };
    const Case cases[] = {
        {"(00100010)\tnope\n", "(00100010)"},   // no comma
        {"(zz,0010)\tnope\n", "(zz,0010)"},     // not hexadecimal
        {"(0010,12345)\tnope\n", "(0010,12345)"}, // wider than 16 bits
    };
    for (const Case& c : cases) {
        const std::string path = tempPath("bad.txt");
        // Each file has a valid line, the bad one, then another valid line. The first must be
        // loaded and the third never, showing that loading stops at the bad tag and returns false.
        writeAll(path, std::string("(0018,0087)\t1.5\n") + c.badLine + "(0018,0024)\tnever\n");
        DcmInfo info;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(info.loadFile(path.c_str(), true)) << c.badLine;
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The message repeats the tag text as it appeared in the file and ends with a blank before
        // its line feed.
        EXPECT_EQ(err, std::string("Error parsing Dicom Tag: ") + c.printedTag + " -- aborting. \n");
        EXPECT_EQ(info.tags[DcmTagKey(0x0018, 0x0087)], "1.5");
        EXPECT_EQ(info.tags.count(DcmTagKey(0x0018, 0x0024)), 0u);
        std::remove(path.c_str());
    }
}

// A missing file returns false and leaves every tag and field at its default; saving into a
// missing directory must return without throwing.
TEST(DcmInfo, MissingFileAndUnwritablePath)
{
    DcmInfo info;
    const DcmInfo before = info;
    EXPECT_FALSE(info.loadFile("/nonexistent-dir/none.txt", false));
    EXPECT_TRUE(sameRecord(before, info));
    info.saveFile("/nonexistent-dir/none.txt"); // silently nothing
}

// Changing a tag, adding one or altering a matrix entry in the copy leaves the source unchanged.
// This holds for both the copy constructor and assignment, so neither shares the map or the arrays
// with its source.
TEST(DcmInfo, CopyIsDeep)
{
    DcmInfo src;
    src.tags[DcmTagKey(0x0018, 0x1030)] = "proto";
    src.rotMatrix[1] = 0.5f;
    src.sliceNormal[0] = 0.25f;

    DcmInfo copy(src);
    EXPECT_TRUE(sameRecord(src, copy));
    copy.tags[DcmTagKey(0x0018, 0x1030)] = "changed";
    copy.tags[DcmTagKey(0x0020, 0x4000)] = "new";
    copy.rotMatrix[1] = -1.0f;
    EXPECT_EQ(src.tags[DcmTagKey(0x0018, 0x1030)], "proto");
    EXPECT_EQ(src.tags.count(DcmTagKey(0x0020, 0x4000)), 0u);
    EXPECT_EQ(src.rotMatrix[1], 0.5f);

    DcmInfo assigned;
    assigned = src;
    EXPECT_TRUE(sameRecord(src, assigned));
    assigned.sliceNormal[0] = 9.0f;
    EXPECT_EQ(src.sliceNormal[0], 0.25f);
}
