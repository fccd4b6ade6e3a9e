/*
 * Tests DicomIO. data2uint turns a complex volume into 12-bit words, and exportDicom writes one
 * image whose elements come from a Dicom4DInfo series record and its DcmInfo header record.
 * continueTimeSeries and export3Dseries write whole series of files, and importSlice and
 * importSliceSeries read images back into a Data array. isStorableFile and DicomFileHead decide
 * from a bounded head of a file whether it names a SOP class and instance. Most export tests write
 * into a ScratchDir and read the files back through the readback helper, which needs pydicom, to
 * compare element values and value representations. Stdout and stderr are captured around calls
 * that print, both to check messages and to keep the log quiet.
 */
#include "interchange/DicomIO.h"
#include "interchange/DicomFileHead.h"
#include "reference/TestTools.h"

#include "DicomReadback.h"
#include "core/DataHelper.h"
#include "core/MallocProxy.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/oflog/oflog.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Owner of one test volume's buffer.
struct Volume
{
    Data d;
    // allocate must return a positive value. The destructor frees m_data with
    // MallocProxy::free_memory_default.
    Volume(long nx, long ny, long nc, long np) { EXPECT_GT(DataHelper::allocate(d, nx, ny, nc, np), 0); }
    ~Volume() { MallocProxy::free_memory_default(d.m_data); }
};

// Takes over a word buffer returned by data2uint and frees it with
// MallocProxy::free_memory_default when it goes out of scope.
struct Words
{
    unsigned short* w;
    explicit Words(unsigned short* p) : w(p) {}
    ~Words() { MallocProxy::free_memory_default(w); }
};

// A series record with one series UID, number and acquisition time per frame. Frame t gets series
// number t + 1 and a UID ending in t, and all frames share the study and frame-of-reference UIDs.
DicomIO::Dicom4DInfo seriesRecord(int frames)
{
    DicomIO::Dicom4DInfo info;
    info.studyUID = "1.2.3.4";
    info.frameOfRefUID = "1.2.3.5";
    for (int t = 0; t < frames; ++t) {
        info.seriesUIDs.push_back("1.2.3.6." + std::to_string(t));
        info.seriesNumbers.push_back(std::to_string(t + 1));
        info.acquisitionTimes.push_back("101530.500000");
    }
    return info;
}

// Today's local date as YYYYMMDD, the form exportDicom writes when the record gives no date.
std::string todayText()
{
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y%m%d", &local);
    return buf;
}

// Splits a backslash-separated multi-value string into numbers. Because of the <= bound, an empty
// string gives one 0, and a trailing backslash adds a final 0.
std::vector<double> numbers(const std::string& text)
{
    std::vector<double> v;
    size_t start = 0;
    while (start <= text.size()) {
        size_t sep = text.find('\\', start);
        if (sep == std::string::npos) sep = text.size();
        v.push_back(std::strtod(text.substr(start, sep - start).c_str(), nullptr));
        start = sep + 1;
    }
    return v;
}

// Skips the calling test through TRELK_MISSING_TOOL when readback reports that pydicom is not
// available.
#define REQUIRE_PYDICOM() \
    if (!readback::pydicomAvailable()) TRELK_MISSING_TOOL("python3-pydicom is not installed")

} // namespace

TEST(DicomIO, Data2UintClampAndRescale)
{
    // Each case fills the six elements of a 3 x 1 x 2 x 1 volume and lists the word expected for
    // each.
    struct Case { bool rescale; float min, max; std::vector<std::complex<float>> in; std::vector<unsigned> out; };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Worked values: without rescaling, |3+4i| = 5 and |-7.9i| = 7.9 truncates to 7. In the window
    // 10..20, 12 gives 0.2 x 4095 = 819 and 11 gives 409.5, truncated to 409. With max 20 found, 5
    // gives 1023.75 -> 1023 and 1 gives 204.75 -> 204.
    const Case cases[] = {
        // magnitudes clamped to 12 bits, truncated; NaN saturates
        {false, 0, 0, {{4094.9f, 0}, {5000, 0}, {0.5f, 0}, {nan, 0}, {3, 4}, {0, -7.9f}}, {4094, 4095, 0, 4095, 5, 7}},
        // the volume's own window: 10 -> 0, 15 -> 2047, 20 -> 4095
        {true, -1, -1, {{10, 0}, {0, 15}, {-20, 0}, {12, 0}, {0, 11}, {10, 0}}, {0, 2047, 4095, 819, 409, 0}},
        // equal bounds: above -> 4095, at or below -> 0 (no 0/0 saturating to white)
        {true, 5, 5, {{5, 0}, {6, 0}, {4, 0}, {0, 5}, {100, 0}, {0, 0}}, {0, 4095, 0, 0, 4095, 0}},
        // an all-zero volume in its own window stays black
        {true, -1, -1, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, {0, 0, 0, 0, 0, 0}},
        {true, 0, 0, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, {0, 0, 0, 0, 0, 0}},
        // a NaN bound or magnitude still saturates
        {true, 0, nan, {{0, 0}, {3, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, {4095, 4095, 4095, 4095, 4095, 4095}},
        {true, 0, 10, {{nan, 0}, {5, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, {4095, 2047, 0, 0, 0, 0}},
        // one bound given, the other found: max = 20
        {true, 0, -1, {{20, 0}, {10, 0}, {5, 0}, {0, 0}, {1, 0}, {2, 0}}, {4095, 2047, 1023, 0, 204, 409}},
    };
    for (const Case& c : cases) {
        // 3 x 1 x 2 x 1 exercises all four lengths of the element count
        Volume v(3, 1, 2, 1);
        for (size_t i = 0; i < c.in.size(); ++i)
            v.d[unsigned(i)] = c.in[i];
        ::testing::internal::CaptureStdout();
        // The printed output of data2uint is discarded, and Words frees the returned buffer.
        Words w(DicomIO::data2uint(&v.d, c.rescale, c.min, c.max));
        ::testing::internal::GetCapturedStdout();
        ASSERT_NE(w.w, nullptr);
        for (size_t i = 0; i < c.out.size(); ++i)
            EXPECT_EQ(w.w[i], c.out[i]) << "rescale " << c.rescale << " element " << i;
    }
}

TEST(DicomIO, CheckStatus)
{
    // EC_Normal passes silently. A failing condition prints the toolkit's condition text after a
    // fixed prefix and returns false.
    EXPECT_TRUE(DicomIO::checkDcmStatus(EC_Normal));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(DicomIO::checkDcmStatus(EC_IllegalCall));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("Error saving DICOM file: ") + OFCondition(EC_IllegalCall).text() + "\n");
}

TEST(DicomIO, GeometryOfDefaultRecord)
{
    REQUIRE_PYDICOM();
    // ScratchDir provides a directory for this test's files alone.
    readback::ScratchDir scratch("geom");
    const std::string& dir = scratch.path;
    // Closed form for the default record (identity matrix, transversal,
    // protocol matrix 100 x 100 over 100 mm): row = -r1 = (-0, -1, -0),
    // column = r0 = (1, 0, 0), spacing 1 mm; the image's centre pixel
    // (N + 1) / 2 lies on the slab centre, so
    // p = -(h row) - (h column) - 49.5 (0, 0, 1) + slice * 1 mm * (0, 0, 1),
    // h = 50 for the protocol matrix, 100 for an uncropped 200 x 200 image,
    // 26 for a 51 x 51 image.
    struct Case { unsigned short size, slice; const char* position; };
    const Case cases[] = {{100, 0, "-50.0000000\\50.0000000\\-49.5000000"},
                          {100, 2, "-50.0000000\\50.0000000\\-47.5000000"},
                          {200, 0, "-100.0000000\\100.0000000\\-49.5000000"},
                          {51, 1, "-26.0000000\\26.0000000\\-48.5000000"}};
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        // The pixels are all 7, because only geometry elements are compared.
        std::vector<unsigned short> pixels(size_t(c.size) * c.size, 7);
        paths.push_back(dir + "/g" + std::to_string(c.size) + "_" + std::to_string(c.slice) + ".dcm");
        // Writes slice c.slice of frame 0 with a one-frame record and the default header record.
        ASSERT_TRUE(DicomIO::exportDicom(paths.back().c_str(), pixels.data(), c.size, c.size, c.slice, 0,
                                         seriesRecord(1)));
    }
    const auto files = readback::read(paths);
    for (size_t i = 0; i < paths.size(); ++i) {
        ASSERT_TRUE(files.count(paths[i]));
        const readback::File& f = files.at(paths[i]);
        // Negative zeros are written as -0.0000000, so the exact string also checks the sign of
        // each component.
        EXPECT_EQ(f.value("0020,0037"),
                  "-0.0000000\\-1.0000000\\-0.0000000\\1.0000000\\0.0000000\\0.0000000");
        EXPECT_EQ(f.value("0020,0032"), cases[i].position) << cases[i].size;
        // The private element names the orientation, with VR LO.
        EXPECT_EQ(f.value("0051,100e"), "Tra");
        EXPECT_EQ(f.vr("0051,100e"), "LO");
    }
}

TEST(DicomIO, SlicePositionsCentredOnTheSlabAndKeptForPartialRanges)
{
    REQUIRE_PYDICOM();
    readback::ScratchDir scratch("slab");
    const std::string& dir = scratch.path;
    unsigned short pixels[4] = {0, 0, 0, 0};
    // Transversal slab centred at z = 20 mm, 3 mm images. Image i of N lies at
    // 20 + (i - (N - 1)/2) * 3 mm, whichever images of the slab a run writes.
    struct Case { int n; int first; int count; };
    // For n = 4 the positions are 15.5, 18.5, 21.5 and 24.5 mm. The partial run from image 1
    // writes 18.5 and 21.5, and the n = 5 run from image 3 writes 23 and 26.
    const Case cases[] = {{4, 0, 4}, {5, 0, 5}, {4, 1, 2}, {5, 3, 2}};
    std::vector<std::string> paths;
    std::vector<double> expected;
    for (const Case& c : cases) {
        DicomIO::Dicom4DInfo info = seriesRecord(1);
        info.firstSlice = c.first;
        DcmInfo& h = info.dcmInfo;
        // Slab thickness is the image thickness times the image count, so the slab and its images
        // agree.
        h.thickness = 3 * c.n;
        h.nSlices = c.n;
        h.tags[DcmTagKey(0x0018, 0x0050)] = "3";
        h.slicePosition[2] = 20.0f;
        for (int j = 0; j < c.count; ++j) {
            paths.push_back(dir + "/s" + std::to_string(c.n) + "_" + std::to_string(c.first) + "_" +
                            std::to_string(j) + ".dcm");
            // The slice index j counts within the run, and firstSlice shifts it to the image's
            // place in the slab.
            ASSERT_TRUE(DicomIO::exportDicom(paths.back().c_str(), pixels, 2, 2, (unsigned short)j, 0, info));
            expected.push_back(20.0 + (c.first + j - 0.5 * (c.n - 1)) * 3.0);
        }
    }
    const auto files = readback::read(paths);
    for (size_t i = 0; i < paths.size(); ++i) {
        ASSERT_TRUE(files.count(paths[i]));
        const std::vector<double> ipp = numbers(files.at(paths[i]).value("0020,0032"));
        ASSERT_EQ(ipp.size(), 3u);
        EXPECT_NEAR(ipp[2], expected[i], 1e-5) << paths[i];
    }
}

TEST(DicomIO, GeometryByOrientationType)
{
    REQUIRE_PYDICOM();
    readback::ScratchDir scratch("orient");
    const std::string& dir = scratch.path;
    // An image of the protocol matrix (256 x 256, the base resolution).
    std::vector<unsigned short> pixels(size_t(256) * 256, 0);
    // An oblique slab: r0, r1 orthonormal, normal n = r0 x r1.
    const float r0[3] = {0.8f, 0.6f, 0.0f};
    const float r1[3] = {0.0f, 0.0f, 1.0f};
    const float n[3] = {0.6f, -0.8f, 0.0f};
    struct Case { int type; const char* position; float row[3]; float col[3]; const char* priv; };
    // Expected row and column per case. Type 2 uses r0 and r1. Type 1 uses r0 and -r1 for HFS, but
    // r1 and r0 for HFP. Types 0 and 7 use -r1 and r0, and type 7 is still named Sag in the
    // private element.
    const Case cases[] = {
        {2, "HFS", {r0[0], r0[1], r0[2]}, {r1[0], r1[1], r1[2]}, "Cor"},
        {1, "HFS", {r0[0], r0[1], r0[2]}, {-r1[0], -r1[1], -r1[2]}, "Sag"},
        {1, "HFP", {r1[0], r1[1], r1[2]}, {r0[0], r0[1], r0[2]}, "Sag"},
        {0, "HFS", {-r1[0], -r1[1], -r1[2]}, {r0[0], r0[1], r0[2]}, "Tra"},
        {7, "HFS", {-r1[0], -r1[1], -r1[2]}, {r0[0], r0[1], r0[2]}, "Sag"},
    };
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        DicomIO::Dicom4DInfo info = seriesRecord(1);
        DcmInfo& h = info.dcmInfo;
        h.orientation = c.type;
        h.tags[DcmTagKey(0x0018, 0x5100)] = c.position;
        h.tags[DcmTagKey(0x0018, 0x0050)] = "2.5";
        for (int k = 0; k < 3; ++k) {
            h.rotMatrix[k] = r0[k];
            h.rotMatrix[3 + k] = r1[k];
            h.rotMatrix[6 + k] = n[k];
            h.sliceNormal[k] = n[k];
        }
        h.readoutFOV = 320; h.baseResolution = 256;      // 1.25 mm
        h.phaseFOV = 240; h.phaseEncodingLines = 192;    // 1.25 mm
        h.thickness = 60; h.nSlices = 24;                // 2.5 mm
        // The centre used below is slicePosition plus scanRegionPos, (10, -5, 30 - 100) = (10, -5,
        // -70).
        h.scanRegionPos[2] = -100.0f;
        h.slicePosition[0] = 10.0f; h.slicePosition[1] = -5.0f; h.slicePosition[2] = 30.0f;
        const std::string path = dir + "/o" + std::to_string(c.type) + c.position + ".dcm";
        ASSERT_TRUE(DicomIO::exportDicom(path.c_str(), pixels.data(), 256, 256, 3, 0, info));
        paths.push_back(path);
    }
    const auto files = readback::read(paths);
    for (size_t i = 0; i < paths.size(); ++i) {
        const Case& c = cases[i];
        ASSERT_TRUE(files.count(paths[i]));
        const readback::File& f = files.at(paths[i]);
        const std::vector<double> iop = numbers(f.value("0020,0037"));
        ASSERT_EQ(iop.size(), 6u);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(iop[size_t(k)], c.row[k], 1e-7) << c.type << c.position;
            EXPECT_NEAR(iop[size_t(3 + k)], c.col[k], 1e-7) << c.type << c.position;
        }
        // centre - 128*1.25 row - 96*1.25 column - (12 - 0.5)*2.5 n + 3*2.5 n
        const std::vector<double> ipp = numbers(f.value("0020,0032"));
        ASSERT_EQ(ipp.size(), 3u);
        const double centre[3] = {10.0, -5.0, -70.0};
        for (int k = 0; k < 3; ++k) {
            // Example for the first case, x component: 10 - 160 x 0.8 - 120 x 0 - 28.75 x 0.6 +
            // 7.5 x 0.6 = -130.75.
            const double expected = centre[k] - 160.0 * c.row[k] - 120.0 * c.col[k] - 28.75 * n[k] + 7.5 * n[k];
            EXPECT_NEAR(ipp[size_t(k)], expected, 1e-4) << c.type << c.position << " component " << k;
        }
        EXPECT_EQ(f.value("0051,100e"), c.priv);
    }
}

TEST(DicomIO, FixedElementsAndNumbering)
{
    REQUIRE_PYDICOM();
    readback::ScratchDir scratch("fixed");
    const std::string& dir = scratch.path;
    unsigned short pixels[6] = {0, 1, 4095, 7, 8, 9};
    struct Case { int seriesCount; unsigned short frame, slice; const char* acq; const char* inst; };
    // The acquisition number is frame + 1, zero-padded to the width of the series count (99 gives
    // 3 digits, 100 gives 4). The instance number and (0020,1041) are slice + 1, padded to 3
    // digits, and grow to 4 digits at 1000.
    const Case cases[] = {
        {99, 4, 0, "005", "001"}, {100, 4, 998, "0005", "999"}, {3, 2, 999, "003", "1000"},
    };
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        paths.push_back(dir + "/f" + std::to_string(c.seriesCount) + ".dcm");
        ASSERT_TRUE(DicomIO::exportDicom(paths.back().c_str(), pixels, 3, 2, c.slice, c.frame, seriesRecord(c.seriesCount)));
    }
    const auto files = readback::read(paths);
    for (size_t i = 0; i < paths.size(); ++i) {
        const Case& c = cases[i];
        ASSERT_TRUE(files.count(paths[i]));
        const readback::File& f = files.at(paths[i]);
        // Files are written as explicit VR little endian, the transfer syntax that fileMetaHeader
        // also names.
        EXPECT_EQ(f.transferSyntax, "1.2.840.10008.1.2.1");
        EXPECT_EQ(f.value("0020,0012"), c.acq);
        EXPECT_EQ(f.value("0020,0013"), c.inst);
        EXPECT_EQ(f.value("0020,1041"), c.inst);
        EXPECT_EQ(f.value("0020,0011"), std::to_string(c.frame + 1));
        EXPECT_EQ(f.value("0020,000e"), "1.2.3.6." + std::to_string(c.frame));
        const std::string today = todayText();
        struct Fixed { const char* tag; const char* vr; const char* value; };
        // Values exportDicom writes whatever the record holds, followed by entries that come from
        // the default header record.
        const Fixed fixed[] = {
            {"0008,0016", "UI", "1.2.840.10008.5.1.4.1.1.4"}, {"0008,0060", "CS", "MR"},
            {"0008,0070", "LO", "UNKNOWN"}, {"0028,0004", "CS", "MONOCHROME2"},
            {"0028,0002", "US", "1"}, {"0028,0100", "US", "16"}, {"0028,0101", "US", "12"},
            {"0028,0102", "US", "11"}, {"0028,0103", "US", "0"}, {"0008,0005", "CS", "ISO_IR 192"},
            {"0008,0008", "CS", "ORIGINAL\\PRIMARY\\M\\ND"}, {"0020,000d", "UI", "1.2.3.4"},
            {"0020,0052", "UI", "1.2.3.5"}, {"0020,0010", "SH", ""}, {"0020,1040", "LO", ""},
            {"0028,0006", "US", "0"}, {"0028,0010", "US", "2"}, {"0028,0011", "US", "3"},
            {"7fe0,0010", "OW", "0 1 4095 7 8 9"}, {"0008,0013", "TM", "101530.500000"},
            {"0008,0031", "TM", "101530.500000"}, {"0008,0032", "TM", "101530.500000"},
            {"0008,0033", "TM", "101530.500000"}, {"0008,0012", "DA", today.c_str()},
            {"0008,0030", "TM", "000000.0"},
            // default record entries
            {"0010,0010", "PN", "Doe^John"}, {"0010,1020", "DS", ""}, {"0018,5100", "CS", "HFS"},
            {"0028,0030", "DS", "1\\1"}, {"0008,1030", "LO", ""},
        };
        for (const Fixed& x : fixed) {
            EXPECT_EQ(f.vr(x.tag), x.vr) << x.tag;
            EXPECT_EQ(f.value(x.tag), x.value) << x.tag;
        }
        // Generated SOP instance UIDs share a fixed 24-character prefix, and the rest varies per
        // file.
        EXPECT_EQ(f.value("0008,0018").compare(0, 24, "1.2.276.0.7230010.3.1.4."), 0);
        // No series description is written when neither the record nor a description list gives
        // one.
        EXPECT_FALSE(f.has("0008,103e"));
    }
}

TEST(DicomIO, DatesAndDescriptions)
{
    REQUIRE_PYDICOM();
    readback::ScratchDir scratch("dates");
    const std::string& dir = scratch.path;
    unsigned short pixels[1] = {5};
    const std::string today = todayText();

    // Dates from the header record win over today. The series date is absent because the record
    // lacks it, and the series description comes from the list entry for frame 1, not from the
    // header record.
    DicomIO::Dicom4DInfo withDates = seriesRecord(2);
    withDates.dcmInfo.tags[DcmTagKey(0x0008, 0x0022)] = "20140519";
    withDates.dcmInfo.tags[DcmTagKey(0x0008, 0x0020)] = "20140518";
    withDates.dcmInfo.tags[DcmTagKey(0x0008, 0x0030)] = "102530";
    withDates.dcmInfo.tags[DcmTagKey(0x0008, 0x103E)] = "header description";
    withDates.seriesDescriptions = {"desc_TT=000.00s", "desc_TT=012.35s"};
    ASSERT_TRUE(DicomIO::exportDicom((dir + "/a.dcm").c_str(), pixels, 1, 1, 0, 1, withDates));
    readback::File f = readback::readOne(dir + "/a.dcm");
    EXPECT_EQ(f.value("0008,0022"), "20140519");
    EXPECT_EQ(f.value("0008,0020"), "20140518");
    EXPECT_FALSE(f.has("0008,0021"));
    EXPECT_EQ(f.value("0008,0030"), "102530");
    // The instance creation date is today even when the record holds other dates.
    EXPECT_EQ(f.value("0008,0012"), today);
    EXPECT_EQ(f.value("0008,103e"), "desc_TT=012.35s");

    // Without dates in the record every date element falls back to today and the study time to
    // 000000.0. Without a description list, the header record's description is written.
    DicomIO::Dicom4DInfo plain = seriesRecord(1);
    plain.dcmInfo.tags[DcmTagKey(0x0008, 0x103E)] = "header description";
    ASSERT_TRUE(DicomIO::exportDicom((dir + "/b.dcm").c_str(), pixels, 1, 1, 0, 0, plain));
    f = readback::readOne(dir + "/b.dcm");
    for (const char* tag : {"0008,0020", "0008,0021", "0008,0022", "0008,0023"})
        EXPECT_EQ(f.value(tag), today) << tag;
    EXPECT_EQ(f.value("0008,0030"), "000000.0");
    EXPECT_EQ(f.value("0008,103e"), "header description");
}

TEST(DicomIO, BadHeaderEntryIsSkippedFileStillWritten)
{
    REQUIRE_PYDICOM();
    readback::ScratchDir scratch("badentry");
    const std::string& dir = scratch.path;
    unsigned short pixels[1] = {5};
    DicomIO::Dicom4DInfo info = seriesRecord(1);
    info.dcmInfo.tags[DcmTagKey(0x0010, 0x1030)] = "nan";                     // DS, not a number
    info.dcmInfo.tags[DcmTagKey(0x0018, 0x0087)] = "2.8936200000000000001";   // DS, too long: shortened
    info.dcmInfo.tags[DcmTagKey(0x0008, 0x1140)] = "not a sequence";          // SQ: cannot be put
    info.dcmInfo.tags[DcmTagKey(0x0018, 0x1030)] = "kept";
    const std::string path = dir + "/x.dcm";
    ::testing::internal::CaptureStderr();
    // exportDicom still returns true. An entry that cannot be put is reported on stderr with its
    // tag and left out, and the long decimal string is shortened to 2.89362.
    EXPECT_TRUE(DicomIO::exportDicom(path.c_str(), pixels, 1, 1, 0, 0, info));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("header entry (0010,1030)"), std::string::npos) << err;
    EXPECT_NE(err.find("header entry (0008,1140)"), std::string::npos) << err;
    const readback::File f = readback::readOne(path);
    EXPECT_FALSE(f.has("0010,1030"));
    EXPECT_FALSE(f.has("0008,1140"));
    EXPECT_EQ(f.value("0018,0087"), "2.89362");
    EXPECT_EQ(f.value("0018,1030"), "kept");
    EXPECT_EQ(f.value("7fe0,0010"), "5");
}

TEST(DicomIO, MissingSeriesEntryOrInfiniteGeometryWritesNoFile)
{
    readback::ScratchDir scratch("nofile");
    const std::string& dir = scratch.path;
    unsigned short pixels[1] = {5};
    struct Case { const char* name; int frames; unsigned short frame; int nSlices; };
    const Case cases[] = {
        {"frame beyond the series lists", 2, 2, 100},
        {"zero slices make the position infinite", 1, 0, 0},
    };
    for (const Case& c : cases) {
        DicomIO::Dicom4DInfo info = seriesRecord(c.frames);
        info.dcmInfo.nSlices = c.nSlices;
        const std::string path = dir + "/n.dcm";
        ::testing::internal::CaptureStderr();
        // Both cases fail before any file exists: false, a message naming the function, and no
        // file on disk.
        EXPECT_FALSE(DicomIO::exportDicom(path.c_str(), pixels, 1, 1, 0, c.frame, info)) << c.name;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("DicomIO::exportDicom:"), std::string::npos) << err;
        EXPECT_FALSE(readback::exists(path)) << c.name;
    }
    // An unwritable path: the toolkit's message, no file.
    ::testing::internal::CaptureStderr();
    // A directory that does not exist makes the save fail with the checkDcmStatus message.
    EXPECT_FALSE(DicomIO::exportDicom((dir + "/no/such/dir/x.dcm").c_str(), pixels, 1, 1, 0, 0, seriesRecord(1)));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Error saving DICOM file: "), std::string::npos);
}

TEST(DicomIO, TimeSeriesNamesUidsAndNumbers)
{
    REQUIRE_PYDICOM();
    readback::ScratchDir scratch("series");
    const std::string& dir = scratch.path;
    const int frames = 3;
    DicomIO::Dicom4DInfo info;
    // The record has no UIDs. continueTimeSeries makes the study, frame-of-reference and per-frame
    // series UIDs on the first slice and reuses them for later slices.
    info.acquisitionTimes = {"100000.000000", "100001.000000", "100002.000000"};
    // Series numbers become offset + t + 1: 501, 502 and 503.
    info.seriesNumberOffset = 500;
    info.filePrefix = "autoBolus-";
    DicomIO::ExportReport report;
    std::vector<std::string> paths;
    for (int slice : {0, 10}) {
        Volume v(2, 2, 1, frames);
        // Pixel i of slice s holds 100 s + i. Each frame is 4 pixels, so frame t holds 100 s + 4t
        // up to 100 s + 4t + 3.
        for (unsigned i = 0; i < 12; ++i)
            v.d[i] = std::complex<float>(float(100 * slice + i), 0.0f);
        ::testing::internal::CaptureStderr();
        // false selects flat files named prefix-reco.frame.slice.dcm, and 0, 0 as min and max
        // write magnitudes unscaled. The report gathers paths across both calls.
        EXPECT_TRUE(DicomIO::continueTimeSeries(&v.d, dir.c_str(), info, slice, false, 0, 0, &report));
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The printed minimum and maximum are the magnitudes of this slice's volume: 0 and 11 for
        // slice 0, 1000 and 1011 for slice 10.
        EXPECT_NE(err.find("slc " + std::to_string(slice) + " dicom min: " + std::to_string(100 * slice)
                           + ", max: " + std::to_string(100 * slice + 11)), std::string::npos) << err;
        // the second slice makes no new UID
        EXPECT_EQ(info.seriesUIDs.size(), size_t(frames));
        EXPECT_EQ(info.seriesNumbers.size(), size_t(frames));
    }
    EXPECT_EQ(info.studyUID.compare(0, 24, "1.2.276.0.7230010.3.1.2."), 0);
    EXPECT_EQ(info.frameOfRefUID.compare(0, 24, "1.2.276.0.7230010.3.1.2."), 0);
    EXPECT_NE(info.studyUID, info.frameOfRefUID);
    EXPECT_EQ(report.filesFailed, 0);
    // 3 frames x 2 slices. Entries come in frame order within each call, so index 5 is frame 2 of
    // slice 10.
    ASSERT_EQ(report.filesWritten.size(), 6u);
    EXPECT_EQ(report.filesWritten[0], dir + "/autoBolus-reco.000.000.dcm");
    EXPECT_EQ(report.filesWritten[5], dir + "/autoBolus-reco.002.010.dcm");

    const auto files = readback::read(report.filesWritten);
    ASSERT_EQ(files.size(), 6u);
    for (int slice : {0, 10}) {
        for (int t = 0; t < frames; ++t) {
            char name[64];
            std::snprintf(name, sizeof(name), "/autoBolus-reco.%03d.%03d.dcm", t, slice);
            const readback::File& f = files.at(dir + name);
            EXPECT_EQ(f.value("0020,000d"), info.studyUID);
            EXPECT_EQ(f.value("0020,0052"), info.frameOfRefUID);
            EXPECT_EQ(f.value("0020,000e"), info.seriesUIDs[size_t(t)]);
            EXPECT_EQ(f.value("0020,0011"), std::to_string(501 + t));
            // The instance number is slice + 1, padded to 3 digits.
            EXPECT_EQ(f.value("0020,0013"), slice == 0 ? "001" : "011");
            EXPECT_EQ(f.value("0008,0032"), info.acquisitionTimes[size_t(t)]);
            // max 0: magnitudes written unscaled, frame t is the t-th image
            const int b = 100 * slice + 4 * t;
            EXPECT_EQ(f.value("7fe0,0010"), std::to_string(b) + " " + std::to_string(b + 1) + " "
                                                + std::to_string(b + 2) + " " + std::to_string(b + 3));
        }
    }
    EXPECT_NE(info.seriesUIDs[0], info.seriesUIDs[1]);
    EXPECT_NE(info.seriesUIDs[1], info.seriesUIDs[2]);
}

TEST(DicomIO, TimeSeriesDirectoriesAndWideNumbers)
{
    readback::ScratchDir scratch("dirs");
    const std::string& dir = scratch.path;
    DicomIO::Dicom4DInfo info;
    for (int t = 0; t < 13; ++t)
        info.acquisitionTimes.push_back("120000.000000");
    DicomIO::ExportReport report;
    for (int slice : {3, 4}) {
        Volume v(2, 2, 1, 13);
        ::testing::internal::CaptureStderr();
        // true puts each frame into its own series_T directory, with one slice file per call
        // inside it. -1, -1 selects the volume's own window. The second slice finds the
        // directories already there and must not warn.
        EXPECT_TRUE(DicomIO::continueTimeSeries(&v.d, dir.c_str(), info, slice, true, -1, -1, &report));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("Failed to create directory"), std::string::npos); // reused quietly
    }
    EXPECT_TRUE(readback::exists(dir + "/series_T012/slice003.dcm"));
    EXPECT_TRUE(readback::exists(dir + "/series_T012/slice004.dcm"));
    EXPECT_TRUE(readback::exists(dir + "/series_T000/slice003.dcm"));
    EXPECT_EQ(report.filesWritten.size(), 26u);
    // Without an offset, series numbers run from 1 to 13.
    EXPECT_EQ(info.seriesNumbers.front(), "1");
    EXPECT_EQ(info.seriesNumbers.back(), "13");

    // Frame and slice numbers of 1000 and more take the digits they need.
    DicomIO::Dicom4DInfo wide;
    // 1001 frames and slice 1234 need more than three digits. Those numbers are written in full,
    // while frame 7 keeps the three-digit padding.
    for (int t = 0; t < 1001; ++t)
        wide.acquisitionTimes.push_back("120000.000000");
    Volume v(1, 1, 1, 1001);
    DicomIO::ExportReport wideReport;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(DicomIO::continueTimeSeries(&v.d, dir.c_str(), wide, 1234, false, 0, 0, &wideReport));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(wideReport.filesWritten.back(), dir + "/reco.1000.1234.dcm");
    EXPECT_EQ(wideReport.filesWritten[7], dir + "/reco.007.1234.dcm");

    // A frame directory that cannot be made: message, false, the rest counted as failed.
    readback::ScratchDir scratchBlocked("blocked");
    const std::string& blocked = scratchBlocked.path;
    // A plain file where frame 1's directory belongs blocks it. Frame 0 is written, frames 1 and 2
    // count as failed, and the call returns false.
    readback::run("touch " + readback::shellQuote(blocked + "/series_T001"));
    DicomIO::Dicom4DInfo info2;
    info2.acquisitionTimes = {"1", "2", "3"};
    Volume v3(1, 1, 1, 3);
    DicomIO::ExportReport blockedReport;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(DicomIO::continueTimeSeries(&v3.d, blocked.c_str(), info2, 0, true, 0, 0, &blockedReport));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to create directory " + blocked + "/series_T001/"), std::string::npos) << err;
    EXPECT_EQ(blockedReport.filesWritten.size(), 1u);
    EXPECT_EQ(blockedReport.filesFailed, 2);
}

TEST(DicomIO, FailedFilesAreCountedAndTheSeriesGoesOn)
{
    readback::ScratchDir scratch("partial");
    const std::string& dir = scratch.path;
    DicomIO::Dicom4DInfo info;
    info.acquisitionTimes = {"1", "2"}; // no time for the third frame
    Volume v(2, 2, 1, 3);
    DicomIO::ExportReport report;
    ::testing::internal::CaptureStderr();
    // A frame without a time fails on its own: the call still returns true, with two files written
    // and one counted as failed.
    EXPECT_TRUE(DicomIO::continueTimeSeries(&v.d, dir.c_str(), info, 0, false, 0, 0, &report));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.filesWritten.size(), 2u);
    EXPECT_EQ(report.filesFailed, 1);
    EXPECT_FALSE(readback::exists(dir + "/reco.002.000.dcm"));
}

TEST(DicomIO, SeriesNumbersBeyondTheIntegerRangeWriteNothing)
{
    // Series numbers are offset + frame + 1; an offset near the top of the
    // 32-bit range must not wrap into a negative number.
    readback::ScratchDir scratch("bignumbers");
    const std::string& dir = scratch.path;
    // max - 1 fits for frame 0 but not for frame 1, and max fits for no frame. In both cases the
    // check runs before any file is written, so all three frames count as failed.
    for (int offset : {std::numeric_limits<int>::max() - 1, std::numeric_limits<int>::max()}) {
        DicomIO::Dicom4DInfo info;
        info.acquisitionTimes = {"1", "2", "3"};
        info.seriesNumberOffset = offset;
        Volume v(2, 2, 1, 3);
        DicomIO::ExportReport report;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(DicomIO::continueTimeSeries(&v.d, dir.c_str(), info, 0, false, 0, 0, &report));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("series number"), std::string::npos) << err;
        EXPECT_TRUE(report.filesWritten.empty());
        EXPECT_EQ(report.filesFailed, 3);
        EXPECT_FALSE(readback::exists(dir + "/reco.000.000.dcm"));
    }
}

namespace {

// Runs in the death-test child: drops the dictionary, then exports.
void exportWithoutDictionary(const std::string& dir)
{
    // Empties the global dictionary under its write lock, so every export in this child process
    // fails.
    dcmDataDict.wrlock().clear();
    dcmDataDict.wrunlock();
    DicomIO::Dicom4DInfo info;
    info.acquisitionTimes = {"1", "2"};
    Data d;
    DataHelper::allocate(d, 2, 2, 1, 2);
    DicomIO::ExportReport report;
    const bool ok = DicomIO::continueTimeSeries(&d, dir.c_str(), info, 0, false, 0, 0, &report);
    // Both continueTimeSeries and export3Dseries must fail without leaving a file or a directory.
    // The child passes the outcome to the parent as exit code 7 on success and 1 otherwise.
    const bool clean = !ok && report.filesFailed == 2 && report.filesWritten.empty()
                       && !readback::exists(dir + "/reco.000.000.dcm")
                       && !DicomIO::export3Dseries(&d, dir.c_str())
                       && !readback::exists(dir + "/series_T000");
    std::exit(clean ? 7 : 1);
}

} // namespace

TEST(DicomIODeathTest, MissingDictionaryWritesNothing)
{
    readback::ScratchDir scratch("nodict");
    const std::string& dir = scratch.path;
    // The parent also expects the dictionary error on the child's stderr.
    EXPECT_EXIT(exportWithoutDictionary(dir), ::testing::ExitedWithCode(7), "ERROR: dicom dictionary not loaded");
}

// An empty volume exported in its own window (0 .. 0) reads back black.
TEST(DicomIO, AllZeroVolumeExportsBlack)
{
    readback::ScratchDir scratch("zeros");
    const std::string& dir = scratch.path;
    Volume v(4, 3, 2, 1);
    v.d.preset(0.0f, 0.0f);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Writes series_T000/slice000.dcm and slice001.dcm, one file per slice of the single frame.
    const bool written = DicomIO::export3Dseries(&v.d, dir.c_str());
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(written);
    for (int s = 0; s < 2; ++s) {
        Data back;
        const std::string path = dir + "/series_T000/slice00" + std::to_string(s) + ".dcm";
        // Each slice reads back into an empty Data with one channel and no slope, and all 4 x 3
        // words must be 0.
        ASSERT_TRUE(DicomIO::importSlice(path.c_str(), back, 1, false)) << path;
        for (unsigned k = 0; k < 12; ++k)
            EXPECT_EQ(back[k], std::complex<float>(0.0f, 0.0f)) << s << " " << k;
        MallocProxy::free_memory_default(back.m_data);
    }
}

TEST(DicomIO, ExportImportRoundTrip)
{
    REQUIRE_PYDICOM();
    readback::ScratchDir scratch("roundtrip");
    const std::string& dir = scratch.path;
    // 4 x 3 images, 2 slices, 3 frames; magnitudes 10 .. 10 + 71
    Volume v(4, 3, 2, 3);
    // Magnitudes run from 10 to 81 with varying phase. The exported words must equal data2uint in
    // the volume's own window.
    for (unsigned i = 0; i < 72; ++i)
        v.d[i] = std::polar(float(10 + i), 0.1f * float(i));
    Words expected(DicomIO::data2uint(&v.d, true, -1, -1));
    ASSERT_TRUE(DicomIO::export3Dseries(&v.d, dir.c_str()));

    std::vector<std::string> paths;
    for (int t = 0; t < 3; ++t)
        for (int s = 0; s < 2; ++s)
            paths.push_back(dir + "/series_T00" + std::to_string(t) + "/slice00" + std::to_string(s) + ".dcm");
    const auto files = readback::read(paths);
    ASSERT_EQ(files.size(), 6u);
    const std::string study = files.at(paths[0]).value("0020,000d");
    EXPECT_EQ(study.compare(0, 24, "1.2.276.0.7230010.3.1.2."), 0);
    for (size_t i = 0; i < paths.size(); ++i) {
        const readback::File& f = files.at(paths[i]);
        const int t = int(i / 2);
        EXPECT_EQ(f.value("0020,000d"), study);
        EXPECT_EQ(f.value("0020,0011"), std::to_string(t + 1));
        // export3Dseries writes the acquisition time 123456.t+1 and an empty frame-of-reference
        // UID.
        EXPECT_EQ(f.value("0008,0032"), "123456." + std::to_string(t + 1));
        EXPECT_EQ(f.value("0020,0052"), "");
    }
    // Series UIDs differ between frames and are shared by the slices of one frame.
    EXPECT_NE(files.at(paths[0]).value("0020,000e"), files.at(paths[2]).value("0020,000e"));
    EXPECT_EQ(files.at(paths[0]).value("0020,000e"), files.at(paths[1]).value("0020,000e"));

    // Each file back into its own slice: the words of the export.
    for (size_t i = 0; i < paths.size(); ++i) {
        Data back;
        ASSERT_TRUE(DicomIO::importSlice(paths[i].c_str(), back, 1, false));
        EXPECT_EQ(back.getLen(Data::DIM_X), 4);
        EXPECT_EQ(back.getLen(Data::DIM_Y), 3);
        for (unsigned k = 0; k < 12; ++k)
            EXPECT_EQ(back[k], std::complex<float>(float(expected.w[i * 12 + k]), 0.0f)) << i << " " << k;
        MallocProxy::free_memory_default(back.m_data);
    }
}

namespace {

// A DICOM file with chosen rows, columns, pixel words and optional slope.
void writeImage(const std::string& path, Uint16 rows, Uint16 cols, const std::vector<Uint16>& words,
                const char* slope = nullptr, const char* description = nullptr)
{
    // A minimal data set: class and instance UIDs, size, 16 bits allocated and the pixel words,
    // with slope and series description only when given.
    DcmFileFormat ff;
    DcmDataset* ds = ff.getDataset();
    ds->putAndInsertString(DCM_SOPClassUID, UID_MRImageStorage);
    ds->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.5");
    ds->putAndInsertUint16(DCM_Rows, rows);
    ds->putAndInsertUint16(DCM_Columns, cols);
    ds->putAndInsertUint16(DCM_BitsAllocated, 16);
    if (slope) ds->putAndInsertString(DCM_RescaleSlope, slope);
    if (description) ds->putAndInsertString(DCM_SeriesDescription, description);
    ds->putAndInsertUint16Array(DCM_PixelData, words.data(), words.size());
    ASSERT_TRUE(ff.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
}

} // namespace

TEST(DicomIO, ImportSliceShapesSlopeAndBadFiles)
{
    readback::ScratchDir scratch("import");
    const std::string& dir = scratch.path;
    // 32 x 128 pixels into a 64 x 64 array: only the products are compared.
    std::vector<Uint16> big(4096);
    for (size_t i = 0; i < big.size(); ++i) big[i] = Uint16(i);
    // 128 rows of 32 columns holds 4096 words, as many as the 64 x 64 target array.
    writeImage(dir + "/big.dcm", 128, 32, big, "0.5", "my series");
    {
        Volume v(64, 64, 2, 1);
        v.d.setCha(1);
        ASSERT_TRUE(DicomIO::importSlice((dir + "/big.dcm").c_str(), v.d, 1, false));
        // The image lands in the second channel, 64 x 64 = 4096 words in, and the first channel
        // stays 0.
        EXPECT_EQ(v.d[4096 + 4095], std::complex<float>(4095.0f, 0.0f));
        EXPECT_EQ(v.d[0], std::complex<float>(0.0f, 0.0f));
        EXPECT_EQ(v.d[4096 + 7], std::complex<float>(7.0f, 0.0f));
        // slope applied on request
        ASSERT_TRUE(DicomIO::importSlice((dir + "/big.dcm").c_str(), v.d, 1, true));
        // With slope 0.5 applied, 7 reads as 7 x 0.5 = 3.5.
        EXPECT_EQ(v.d[4096 + 7], std::complex<float>(3.5f, 0.0f));
        EXPECT_EQ(std::string(v.d.getDescription()), ""); // had a buffer: no description taken
    }
    {
        // Empty array, 8 channels: allocated, channel 0 filled, description taken.
        Data d;
        ASSERT_TRUE(DicomIO::importSlice((dir + "/big.dcm").c_str(), d, 8, false));
        EXPECT_EQ(d.getLen(Data::DIM_X), 32);
        EXPECT_EQ(d.getLen(Data::DIM_Y), 128);
        EXPECT_EQ(d.getLen(Data::DIM_CHA), 8);
        EXPECT_EQ(d[100], std::complex<float>(100.0f, 0.0f));
        EXPECT_EQ(d[4096 + 100], std::complex<float>(0.0f, 0.0f));
        EXPECT_EQ(std::string(d.getDescription()), "my series");
        MallocProxy::free_memory_default(d.m_data);
    }
    struct Bad { const char* name; Uint16 rows, cols; size_t words; const char* message; };
    const Bad bad[] = {
        {"short.dcm", 8, 8, 60, "DicomIO::importSlice: pixel data of"},   // fewer words than rows x columns
        {"shape.dcm", 4, 4, 16, "Image dimensions do not match"},          // 16 samples into 64 x 64
    };
    for (const Bad& b : bad) {
        writeImage(dir + "/" + b.name, b.rows, b.cols, std::vector<Uint16>(b.words, 9));
        Volume v(64, 64, 1, 1);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(DicomIO::importSlice((dir + "/" + b.name).c_str(), v.d, 1, false)) << b.name;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(b.message), std::string::npos) << err;
        // A refused file leaves the target buffer untouched.
        EXPECT_EQ(v.d[0], std::complex<float>(0.0f, 0.0f));
    }
    // Not a DICOM file / missing file: the toolkit's message, false.
    readback::run("echo hello > " + readback::shellQuote(dir + "/text.dcm"));
    for (const std::string& p : {dir + "/text.dcm", dir + "/missing.dcm"}) {
        Data d;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(DicomIO::importSlice(p.c_str(), d, 1, false)) << p;
        // A file that is not DICOM, or is not there, fails to load with the same message prefix
        // that checkDcmStatus prints, and nothing is allocated.
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("Error saving DICOM file: "), std::string::npos);
        EXPECT_EQ(d.m_data, nullptr);
    }
}

TEST(DicomIO, ImportSliceSeriesOrderAndFilter)
{
    readback::ScratchDir scratch("importdir");
    const std::string& dir = scratch.path;
    // Files are taken in the byte order of their names, so B.IMA comes before a.dcm, and notes.txt
    // is not listed.
    writeImage(dir + "/B.IMA", 2, 2, {1, 1, 1, 1});
    writeImage(dir + "/a.dcm", 2, 2, {2, 2, 2, 2});
    readback::run("echo notes > " + readback::shellQuote(dir + "/notes.txt"));
    Data d;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(DicomIO::importSliceSeries(dir.c_str(), d, false));
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, dir + "/B.IMA\n" + dir + "/a.dcm\n");
    EXPECT_NE(err.find("SETCHA: invalid channel 0"), std::string::npos); // before the allocation
    ASSERT_NE(d.m_data, nullptr);
    EXPECT_EQ(d.getLen(Data::DIM_CHA), 2);
    EXPECT_EQ(d[0], std::complex<float>(1.0f, 0.0f));
    // Each file fills one channel of 2 x 2 = 4 words, so channel 1 starts at index 4.
    EXPECT_EQ(d[4], std::complex<float>(2.0f, 0.0f));
    MallocProxy::free_memory_default(d.m_data);

    Data none;
    // A missing directory returns false.
    EXPECT_FALSE(DicomIO::importSliceSeries((dir + "/absent").c_str(), none, false));
}

namespace {

// Returns the whole file as bytes. A file that cannot be opened gives an empty string.
std::string bytesOf(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::string bytes;
    char buffer[65536];
    for (size_t n; f && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        bytes.append(buffer, n);
    if (f)
        std::fclose(f);
    return bytes;
}

// The decision taken with the DICOM toolkit reading the whole file: a file
// that starts with the preamble and "DICM", reads to its end, and whose data
// set names a SOP class and a SOP instance. (The toolkit itself would take a
// bare data set too.) Its warnings are held back.
bool toolkitFindsInstance(const std::string& path)
{
    // Files shorter than the 128-byte preamble plus the 4 magic bytes, or without DICM at offset
    // 128, are refused before the toolkit is asked.
    const std::string head = bytesOf(path).substr(0, 132);
    if (head.size() < 132 || head.compare(128, 4, "DICM") != 0)
        return false;
    // The dcmdata logger is switched off while loading and restored afterwards, so broken files
    // print nothing here.
    OFLogger logger = OFLog::getLogger("dcmtk.dcmdata");
    const dcmtk::log4cplus::LogLevel level = logger.getLogLevel();
    logger.setLogLevel(OFLogger::OFF_LOG_LEVEL);
    DcmFileFormat file;
    const bool read = file.loadFile(path.c_str()).good();
    logger.setLogLevel(level);
    if (!read)
        return false;
    OFString sopClass, sopInstance;
    // Both UIDs must be found and non-empty.
    return file.getDataset()->findAndGetOFString(DCM_SOPClassUID, sopClass).good() && !sopClass.empty() &&
           file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, sopInstance).good() && !sopInstance.empty();
}

// A data set as another modality writes it: group 0008 elements around the
// UIDs, a language code sequence of `languages` items before them (each
// with a sequence nested in it; undefined lengths unless the writer gives
// them), a referenced-image sequence and a private block after them, and
// `frames` images of side x side words.
void foreignImage(DcmDataset& d, const char* sopClass, Uint16 side, int frames, int languages)
{
    char uid[100];
    d.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    d.putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY\\AXIAL");
    for (int i = 0; i < languages; ++i) {
        DcmItem* language = nullptr;
        // Item number -2 makes the toolkit append a new item, so each loop pass adds one language
        // item with its own nested sequence.
        d.findOrCreateSequenceItem(DCM_LanguageCodeSequence, language, -2);
        language->putAndInsertString(DCM_CodeValue, "en");
        language->putAndInsertString(DCM_CodingSchemeDesignator, "RFC5646");
        DcmItem* purpose = nullptr;
        language->findOrCreateSequenceItem(DCM_PurposeOfReferenceCodeSequence, purpose, -2);
        purpose->putAndInsertString(DCM_CodeValue, "x");
    }
    d.putAndInsertString(DCM_InstanceCreationDate, "20240101");
    d.putAndInsertString(DCM_SOPClassUID, sopClass);
    d.putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
    d.putAndInsertString(DCM_PatientName, "Roe^Jane");
    DcmItem* reference = nullptr;
    d.findOrCreateSequenceItem(DCM_ReferencedImageSequence, reference, -2);
    reference->putAndInsertString(DCM_ReferencedSOPClassUID, sopClass);
    reference->putAndInsertString(DCM_ReferencedSOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
    // A private block with a creator and an element of VR UN follows the UIDs, as described above.
    d.putAndInsertString(DcmTag(0x0029, 0x0010, EVR_LO), "SOME VENDOR");
    d.putAndInsertString(DcmTag(0x0029, 0x1010, EVR_UN), "vendor bytes");
    d.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
    d.putAndInsertUint16(DCM_Rows, side);
    d.putAndInsertUint16(DCM_Columns, side);
    d.putAndInsertUint16(DCM_BitsAllocated, 16);
    d.putAndInsertUint16(DCM_BitsStored, 12);
    d.putAndInsertUint16(DCM_HighBit, 11);
    // side x side x frames words, with values cycling below 4096 to fit 12 stored bits.
    std::vector<Uint16> words(size_t(side) * side * size_t(frames));
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = Uint16(i % 4096);
    d.putAndInsertUint16Array(DCM_PixelData, words.data(), unsigned(words.size()));
}

void writeBytes(const std::string& path, const std::string& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

// The preamble, "DICM" and file meta information naming explicit VR little
// endian, as a writer puts them before its data set.
std::string fileMetaHeader()
{
    // The trailing NUL gives the UID value an even length of 20 bytes.
    const std::string syntax("1.2.840.10008.1.2.1\0", 20);
    std::string meta;
    const char element[] = {'\x02', '\0', '\x10', '\0', 'U', 'I', char(syntax.size()), '\0'};
    meta.append(element, sizeof element);
    meta += syntax;
    // The length value is taken from meta.size(), so it stays right if the meta element changes.
    const char length[] = {'\x02', '\0', '\0', '\0', 'U', 'L', '\x04', '\0', char(meta.size()), '\0', '\0', '\0'};
    return std::string(128, '\0') + "DICM" + std::string(length, sizeof length) + meta;
}

// Ends the test process with SIGALRM when a look at a file runs on for
// minutes: a look that reads a file of gigabytes to its end fails the test
// instead of holding the suite.
struct TimeLimit
{
    // alarm raises SIGALRM after the given seconds, and the destructor cancels it once the test's
    // work is done.
    explicit TimeLimit(unsigned seconds) { ::alarm(seconds); }
    ~TimeLimit() { ::alarm(0); }
};

} // namespace

// Every ordinary DICOM file is decided as the toolkit decides after reading
// all of it: the run's own file, foreign images in every encoding (a
// sequence before the UIDs or not, one image or many frames, larger than
// the head that is read); files without a SOP instance, cut short in its
// UID, a bare data set or zeros are not DICOM files to send.
TEST(DicomIO, StorableFilesAreToldFromTheirHead)
{
    readback::ScratchDir scratch("storable");
    const std::string& dir = scratch.path;
    unsigned short pixels[6] = {0, 1, 4095, 7, 8, 9};
    // The run's own export is the first file that must be storable.
    ASSERT_TRUE(DicomIO::exportDicom((dir + "/reco.000.000.dcm").c_str(), pixels, 3, 2, 0, 0, seriesRecord(1)));

    struct Foreign {
        const char* name;
        E_TransferSyntax syntax;
        E_EncodingType lengths;
        const char* sopClass;
        Uint16 side;
        int frames;
        int languages;
    };
    // The cases cover explicit and implicit VR, big endian, deflated, undefined lengths, sequences
    // ahead of the UIDs, and a multi-frame image larger than the head.
    const Foreign foreign[] = {
        {"mr-explicit.dcm", EXS_LittleEndianExplicit, EET_ExplicitLength, UID_MRImageStorage, 256, 1, 0},
        {"ct-implicit.dcm", EXS_LittleEndianImplicit, EET_ExplicitLength, UID_CTImageStorage, 512, 1, 0},
        {"mr-sequence-first.dcm", EXS_LittleEndianExplicit, EET_UndefinedLength, UID_MRImageStorage, 64, 1, 1},
        {"ct-sequence-first.dcm", EXS_LittleEndianImplicit, EET_UndefinedLength, UID_CTImageStorage, 64, 1, 2},
        {"mr-big-endian.dcm", EXS_BigEndianExplicit, EET_UndefinedLength, UID_MRImageStorage, 64, 1, 1},
        {"ct-deflated.dcm", EXS_DeflatedLittleEndianExplicit, EET_UndefinedLength, UID_CTImageStorage, 64, 1, 1},
        {"mr-frames.dcm", EXS_LittleEndianExplicit, EET_UndefinedLength, UID_EnhancedMRImageStorage, 256, 16, 1},
        // UIDs some 100 KiB into the file, past the first block read.
        {"mr-long-sequence-first.dcm", EXS_LittleEndianExplicit, EET_UndefinedLength, UID_MRImageStorage, 64, 1,
         1000},
    };
    std::vector<std::string> storable = {dir + "/reco.000.000.dcm"};
    for (const Foreign& f : foreign) {
        DcmFileFormat file;
        foreignImage(*file.getDataset(), f.sopClass, f.side, f.frames, f.languages);
        storable.push_back(dir + "/" + f.name);
        ASSERT_TRUE(file.saveFile(storable.back().c_str(), f.syntax, f.lengths).good()) << f.name;
    }

    char uid[100];
    // A first element whose value ends at 4 KiB, 8 KiB, ... 128 KiB into the
    // file, the UIDs right after it: wherever the blocks the head is read in
    // end, the UIDs are found in the next one.
    for (size_t end = 4096; end <= 131072; end *= 2) {
        std::string bytes = fileMetaHeader();
        // 12 is the size of the element header built next, so the long value ends at byte end - 1
        // and the first UID element starts exactly at end.
        const size_t length = end - bytes.size() - 12;
        const char header[] = {'\x08', '\0', '\x01', '\0', 'U', 'N', '\0', '\0', char(length & 0xff),
                               char((length >> 8) & 0xff), char(length >> 16), '\0'};
        bytes.append(header, sizeof header);
        bytes.append(length, 'A');
        for (const std::string& value : {std::string(UID_MRImageStorage), std::string(dcmGenerateUniqueIdentifier(uid))}) {
            // A UI value of odd length gets one NUL so its length is even.
            const std::string padded = value.size() % 2 ? value + '\0' : value;
            // The class UID, written when the buffer is exactly end bytes long, takes one element
            // number, and the instance UID written after it takes the other.
            const char element = bytes.size() == end ? '\x16' : '\x18';
            const char ui[] = {'\x08', '\0', element, '\0', 'U', 'I', char(padded.size()), '\0'};
            bytes.append(ui, sizeof ui);
            bytes += padded;
        }
        storable.push_back(dir + "/uids-after-" + std::to_string(end) + ".dcm");
        writeBytes(storable.back(), bytes);
    }

    std::vector<std::string> refused;
    {
        DcmFileFormat file;
        // no-instance has only a class UID, empty-instance adds an empty instance UID, and bare is
        // then written as a data set without preamble or meta information.
        file.getDataset()->putAndInsertString(DCM_SOPClassUID, UID_MRImageStorage);
        refused.push_back(dir + "/no-instance.dcm");
        ASSERT_TRUE(file.saveFile(refused.back().c_str(), EXS_LittleEndianExplicit).good());
        file.getDataset()->putAndInsertString(DCM_SOPInstanceUID, "");
        refused.push_back(dir + "/empty-instance.dcm");
        ASSERT_TRUE(file.saveFile(refused.back().c_str(), EXS_LittleEndianExplicit).good());
        const std::string instance = dcmGenerateUniqueIdentifier(uid);
        file.getDataset()->putAndInsertString(DCM_SOPInstanceUID, instance.c_str());
        refused.push_back(dir + "/bare.dcm");
        ASSERT_TRUE(file.saveFile(refused.back().c_str(), EXS_LittleEndianImplicit, EET_UndefinedLength, EGL_recalcGL,
                                  EPD_noChange, 0, 0, EWM_dataset)
                        .good());
        // A copy that broke off in the middle of the instance UID.
        const std::string whole = dir + "/whole.dcm";
        ASSERT_TRUE(file.saveFile(whole.c_str(), EXS_LittleEndianExplicit).good());
        const std::string bytes = bytesOf(whole);
        // rfind finds the instance UID in the data set, after the copy of it in the meta
        // information.
        const size_t at = bytes.rfind(instance);
        ASSERT_NE(at, std::string::npos);
        refused.push_back(dir + "/cut.dcm");
        // Cutting at half the UID length keeps the element header but breaks off its value.
        writeBytes(refused.back(), bytes.substr(0, at + instance.size() / 2));
    }
    refused.push_back(dir + "/zeros.dcm");
    // Four more refused files: all zeros, a preamble and DICM followed by zeros, meta information
    // only, and an empty file.
    writeBytes(refused.back(), std::string(4096, '\0'));
    refused.push_back(dir + "/preamble-zeros.dcm");
    writeBytes(refused.back(), std::string(128, '\0') + "DICM" + std::string(4096, '\0'));
    refused.push_back(dir + "/meta-only.dcm");
    writeBytes(refused.back(), fileMetaHeader());
    refused.push_back(dir + "/empty.dcm");
    writeBytes(refused.back(), "");

    // Each storable file must be accepted by both the whole-file reference and isStorableFile.
    // Each refused file must be rejected by both, and isStorableFile must print nothing either
    // way.
    for (const std::string& path : storable) {
        EXPECT_TRUE(toolkitFindsInstance(path)) << path;
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(DicomIO::isStorableFile(path.c_str())) << path;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << path;
    }
    for (const std::string& path : refused) {
        EXPECT_FALSE(toolkitFindsInstance(path)) << path;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(DicomIO::isStorableFile(path.c_str())) << path;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << path;
    }

    // What the head found: both UIDs, from no more than its bound of the
    // bigger files.
    for (const char* name : {"ct-implicit.dcm", "mr-frames.dcm", "mr-long-sequence-first.dcm"}) {
        DicomFileHead head;
        ASSERT_TRUE(head.read(dir + "/" + name)) << name;
        DcmFileFormat file;
        ASSERT_TRUE(file.loadFile((dir + "/" + name).c_str()).good());
        OFString sopClass, sopInstance;
        file.getDataset()->findAndGetOFString(DCM_SOPClassUID, sopClass);
        file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, sopInstance);
        EXPECT_EQ(head.sopClassUID(), sopClass.c_str()) << name;
        EXPECT_EQ(head.sopInstanceUID(), sopInstance.c_str()) << name;
        EXPECT_LE(head.bytesRead(), DicomFileHead::kMaxBytes) << name;
    }
}

// Files of gigabytes (sparse: they cost no disk) whose head is DICOM: a file
// that names its UIDs and then holds zeros where a copy broke off is decided
// by its UIDs, one whose data set is nothing but zeros is refused, and a data
// set nested a hundred thousand sequences deep is refused without the stack
// it would take to follow it; each from at most the bounded head, with
// nothing printed. UIDs beyond that head are not looked for.
TEST(DicomIO, HugeOrDeeplyNestedFilesAreDecidedFromTheBoundedHead)
{
    // The process ends with SIGALRM if this test runs for more than 120 seconds.
    const TimeLimit limit(120);
    readback::ScratchDir scratch("storable-huge");
    const std::string& dir = scratch.path;
    // 2 GiB. truncate extends each file with a hole, so the size costs no disk.
    const off_t kHuge = off_t(2) << 30;

    const std::string uidsThenZeros = dir + "/uids-then-zeros.dcm";
    {
        DcmFileFormat file;
        char uid[100];
        file.getDataset()->putAndInsertString(DCM_SOPClassUID, UID_MRImageStorage);
        file.getDataset()->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
        ASSERT_TRUE(file.saveFile(uidsThenZeros.c_str(), EXS_LittleEndianExplicit).good());
        ASSERT_EQ(::truncate(uidsThenZeros.c_str(), kHuge), 0);
    }
    const std::string metaThenZeros = dir + "/meta-then-zeros.dcm";
    writeBytes(metaThenZeros, fileMetaHeader());
    ASSERT_EQ(::truncate(metaThenZeros.c_str(), kHuge), 0);
    // Sequence in item in sequence ..., 20 bytes a level.
    const std::string nested = dir + "/nested.dcm";
    {
        // 100000 levels of 20 bytes each put 2,000,000 bytes of nesting after the meta
        // information.
        const char level[] = {'\x08', '\0', '\x06', '\0', 'S', 'Q', '\0', '\0', '\xff', '\xff',
                              '\xff', '\xff', '\xfe', '\xff', '\0', '\xe0', '\xff', '\xff', '\xff', '\xff'};
        std::string bytes = fileMetaHeader();
        for (int i = 0; i < 100000; ++i)
            bytes.append(level, sizeof level);
        writeBytes(nested, bytes);
    }

    // A file whose UIDs stand behind some 400 KiB of sequence items: beyond
    // the bound, so it is not taken for a file to send.
    const std::string uidsBeyondHead = dir + "/uids-beyond-head.dcm";
    {
        DcmFileFormat file;
        // 4000 language items, each with a nested sequence, push the UIDs deep into the file.
        foreignImage(*file.getDataset(), UID_MRImageStorage, 16, 1, 4000);
        ASSERT_TRUE(file.saveFile(uidsBeyondHead.c_str(), EXS_LittleEndianExplicit).good());
    }

    struct Case { const std::string& path; bool storable; };
    // Only the file whose UIDs sit near its start is storable.
    const Case cases[] = {{uidsThenZeros, true}, {metaThenZeros, false}, {nested, false}, {uidsBeyondHead, false}};
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(DicomIO::isStorableFile(c.path.c_str()), c.storable) << c.path;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.path;
        DicomFileHead head;
        // DicomFileHead::read agrees with isStorableFile for each file, and bytesRead stays above
        // 0 and at most kMaxBytes, even for the 2 GiB files.
        EXPECT_EQ(head.read(c.path), c.storable) << c.path;
        EXPECT_GT(head.bytesRead(), 0) << c.path;
        EXPECT_LE(head.bytesRead(), DicomFileHead::kMaxBytes) << c.path;
    }
}
