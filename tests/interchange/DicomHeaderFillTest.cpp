/*
 * Tests DicomHeaderFill::fill. It reads the text header of a raw measurement file between two byte
 * offsets and matches parameter lines for a fixed list of keys. It then takes geometry and timing
 * from a protocol map and writes DICOM element strings into a DcmInfo record and an Output
 * summary. Each test builds header text with the line builders below, and a Fixture writes it
 * between filler bytes into a temporary file and points the Input at it. fill then runs with
 * stdout and stderr captured, so its printed warnings can be checked. The last tests cover the
 * DicomText decimal-string and UTF-8 helpers and compare the two line matchers with reference
 * regular expressions.
 */
#include "interchange/DicomHeaderFill.h"
#include "interchange/DicomText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

namespace {

// Header parameter lines in the scanner's XML-like syntax.
std::string textParam(const std::string& key, const std::string& value)
{
    // Builds one quoted text parameter line. The value is pasted in without escaping, so a value
    // with quotes inside it is written by hand in PatientSexAndQuotes instead of through this
    // builder.
    return "<ParamString.\"" + key + "\">  { \"" + value + "\"  }\n";
}
std::string longParam(const std::string& key, const std::string& value)
{
    // Integer parameters carry the value bare between the braces, which matches the digits
    // alternative of the reference pattern in LineMatchersAgreeWithThePatterns.
    return "<ParamLong.\"" + key + "\">  { " + value + "  }\n";
}
std::string doubleParam(const std::string& key, const std::string& value)
{
    // Double parameters put a precision field before the value. The matcher must skip the
    // precision number and take the token after it.
    return "<ParamDouble.\"" + key + "\">  { <Precision> 16  " + value + "  }\n";
}
// The height value sits on the fourth line after its parameter line.
std::string heightParam(const std::string& value)
{
    // The value line carries spaces on both sides, and an empty line comes before it. The height
    // reader has to pass over both to find the number.
    return "<ParamDouble.\"flPatientHeight\">  \n{\n<Precision> 16\n\n  " + value + "  \n}\n";
}

// A complete header text with every key once.
std::string fullHeader()
{
    // The preamble and the trailing text are not parameter lines, so they show that other lines
    // are skipped. The FrameOfReference value holds a 14-digit date and time stamp after its
    // prefix, from which the first test expects the date 20140519 and the time 102530.
    return std::string("some preamble line that is long enough\n")
        + textParam("PatientID", "PAT-0042")
        + longParam("PatientSex", "1")
        + textParam("PatientBirthDay", "19790203")
        + textParam("PatientName", "Roe^Jane")
        + textParam("PatientPosition", "HFS")
        + textParam("SequenceString", "*fl3d1r")
        + textParam("tStudyDescription", "Abdomen")
        + textParam("ProtocolName", "radial vibe dyn")
        + doubleParam("flUsedPatientWeight", "72.5")
        + heightParam("1800.000000")
        + textParam("tMRAcquisitionType", "3D")
        + textParam("tSequenceVariant", "SK\\SP")
        + textParam("tScanningSequence", "GR")
        + textParam("ContrastBolusAgent", "Gd")
        + doubleParam("ContrastBolusVolume", "15")
        + textParam("DeviceSerialNumber", "45123")
        + textParam("FrameOfReference", "1.3.12.2.1107.5.2.30.25654.1.20140519102530687.0.0.0")
        + textParam("ManufacturersModelName", "Model X")
        + doubleParam("flMagneticFieldStrength", "2.89362")
        + "trailing text\n";
}

// Protocol values as fill reads them: a normal with only dTra set (transversal), a 300 x 300 mm
// field of view, a 120 mm slab, slice and scan-region positions, matrix sizes and timing. Tests
// copy this map into each Fixture and edit single keys.
QMap<QString, QString> baseProtocol()
{
    QMap<QString, QString> asc;
    asc["tProtocolName"] = "\"radial vibe dyn\"";
    asc["sSliceArray.asSlice[0].sNormal.dTra"] = "1";
    asc["sSliceArray.asSlice[0].dReadoutFOV"] = "300";
    asc["sSliceArray.asSlice[0].dPhaseFOV"] = "300";
    asc["sSliceArray.asSlice[0].dThickness"] = "120";
    asc["sSliceArray.asSlice[0].sPosition.dSag"] = "1.5";
    asc["sSliceArray.asSlice[0].sPosition.dCor"] = "-20.25";
    asc["sSliceArray.asSlice[0].sPosition.dTra"] = "33";
    // Only the transversal scan-region offset is given. The first test expects scanRegionPos[2] =
    // -10 and scanRegionPos[0] left at 0.
    asc["lScanRegionPosTra"] = "-10";
    asc["sKSpace.lBaseResolution"] = "256";
    asc["sKSpace.lPhaseEncodingLines"] = "256";
    asc["adFlipAngleDegree[0]"] = "12";
    // TR 4800 and TE 2130 come out as the strings 4.8 and 2.13, so fill divides these values by
    // 1000.
    asc["alTR[0]"] = "4800";
    asc["alTE[0]"] = "2130";
    return asc;
}

// Owns the temporary raw file and the Input that points at it. The destructor removes the file, so
// every case in a loop starts from a new file.
struct Fixture
{
    std::string path;
    // Each Fixture holds its own copy of the protocol map, and tests edit it before calling run.
    // in.ascMap points at this member, so the Fixture must outlive the fill call.
    QMap<QString, QString> asc = baseProtocol();
    DicomHeaderFill::Input in;

    explicit Fixture(const std::string& header, const char* name = "hdr")
    {
        // The process id and the name keep files of parallel test processes apart, and two
        // fixtures in one test apart. The NonAscii test passes its case label so its two files
        // differ.
        path = ::testing::TempDir() + "dhf_" + std::to_string(getpid()) + "_" + name + ".dat";
        const std::string pre = "XXXXXXXX";  // bytes before the header
        const std::string post = "SCANDATA"; // bytes after it
        std::ofstream f(path, std::ios::binary);
        // The filler bytes around the header check that fill reads only the range between
        // protoOffset and dataOffset.
        f << pre << header << post;
        f.close();
        in.rawFile = QString::fromStdString(path);
        // protoOffset is where the header text starts and dataOffset where it ends. With an empty
        // header both are 8, so fill gets no header text at all.
        in.protoOffset = pre.size();
        in.dataOffset = pre.size() + header.size();
        in.ascMap = &asc;
        // Counts used by the geometry tests. Half of dimCol (256) divides the 300 mm readout FOV
        // into 1.171875 mm pixels. dimSlc, dimParMeas and dimParProt are the three divisors that
        // the interpolation mode chooses among.
        in.dimCol = 512;
        in.dimSlc = 40;
        in.dimParMeas = 30;
        in.dimParProt = 48;
    }
    ~Fixture() { std::remove(path.c_str()); }

    // Both streams are captured on every run, even when the caller passes no string for them, so
    // fill's messages never reach the test log.
    void run(DcmInfo& info, int mode, DicomHeaderFill::Output& out, std::string* err = nullptr,
             std::string* stdoutText = nullptr)
    {
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        DicomHeaderFill::fill(info, mode, in, out);
        const std::string o = ::testing::internal::GetCapturedStdout();
        const std::string e = ::testing::internal::GetCapturedStderr();
        if (err) *err = e;
        if (stdoutText) *stdoutText = o;
    }
};

// A missing element reads as an empty string here, so an expectation of "" covers both an absent
// element and an empty one.
std::string tag(DcmInfo& info, unsigned short g, unsigned short e)
{
    return info.tags[DcmTagKey(g, e)];
}

} // namespace

// Runs the complete header through MODE_SLC and checks each element that fill derives from the
// header or the protocol, the Output summary and the numeric fields of the record.
TEST(DicomHeaderFill, EveryHeaderKeyAndProtocolValue)
{
    Fixture fx(fullHeader());
    DcmInfo info;
    DicomHeaderFill::Output out;
    std::string err, sout;
    fx.run(info, DicomHeaderFill::MODE_SLC, out, &err, &sout);

    // A header that holds every key must not produce the missing-keywords warning.
    EXPECT_EQ(err.find("failed to parse keywords"), std::string::npos) << err;
    struct Row { unsigned short g, e; const char* value; };
    // Worked values: PatientSex 1 becomes F, and the height 1800.000000 becomes 1.8, i.e. divided
    // by 1000. TR 4800 and TE 2130 become 4.8 and 2.13, and the normal (0, 0, 1) gives the
    // transversal orientation string.
    const Row rows[] = {
        {0x0010, 0x0020, "PAT-0042"}, {0x0010, 0x0040, "F"}, {0x0010, 0x0030, "19790203"},
        {0x0010, 0x0010, "Roe^Jane"}, {0x0018, 0x5100, "HFS"}, {0x0018, 0x0024, "*fl3d1r"},
        {0x0018, 0x1030, "radial vibe dyn"}, {0x0010, 0x1030, "72.5"}, {0x0010, 0x1020, "1.8"},
        {0x0018, 0x0023, "3D"}, {0x0018, 0x0021, "SK\\SP"}, {0x0018, 0x0020, "GR"},
        {0x0018, 0x0010, "Gd"}, {0x0018, 0x1041, "15"}, {0x0018, 0x1000, "45123"},
        {0x0008, 0x1090, "Model X"}, {0x0018, 0x0087, "2.89362"},
        // dates and study time from the frame-of-reference stamp
        {0x0008, 0x0020, "20140519"}, {0x0008, 0x0021, "20140519"}, {0x0008, 0x0022, "20140519"},
        {0x0008, 0x0023, "20140519"}, {0x0008, 0x0030, "102530"},
        // timing, thickness (120 mm over 40 slices) and spacing (300 mm over 512/2)
        {0x0018, 0x1314, "12"}, {0x0018, 0x0080, "4.8"}, {0x0018, 0x0081, "2.13"},
        {0x0018, 0x0050, "3.000000"}, {0x0028, 0x0030, "1.171875\\1.171875"},
        {0x0020, 0x0037, "1\\0\\0\\0\\1\\0"},
        {0x0008, 0x1030, ""}, // the study description is not stored
    };
    for (const Row& r : rows)
        EXPECT_EQ(tag(info, r.g, r.e), r.value) << std::hex << r.g << "," << r.e;
    // Every element the record now holds is a default of the record or one
    // that tagsFilled() names, and tagsFilled() names no element twice.
    const std::vector<DcmTagKey> filled = DicomHeaderFill::tagsFilled();
    const std::set<DcmTagKey> named(filled.begin(), filled.end());
    // A set as large as the vector shows that tagsFilled() holds no duplicate.
    EXPECT_EQ(named.size(), filled.size());
    const DcmInfo defaults;
    for (const auto& entry : info.tags)
        EXPECT_TRUE(named.count(entry.first) || defaults.tags.count(entry.first)) << entry.first;
    // Each element that dateTags() names gets the date from the frame-of-reference stamp.
    for (const DcmTagKey& date : DicomHeaderFill::dateTags())
        EXPECT_EQ(info.tags[date], "20140519") << date;
    // fill prints the full 14-digit stamp it found and announces the slice orientation step on
    // stdout.
    EXPECT_NE(sout.find("Found acquisition date/time: 20140519102530"), std::string::npos);
    EXPECT_NE(sout.find("Slice orientation..."), std::string::npos);

    // Output repeats the patient position from the header and the FOV and slab thickness from the
    // protocol.
    EXPECT_TRUE(out.patientPositionFound);
    EXPECT_EQ(out.patientPosition, "HFS");
    EXPECT_TRUE(out.fovSet);
    EXPECT_EQ(out.fovReadout, 300.0f);
    EXPECT_EQ(out.fovPhase, 300.0f);
    EXPECT_EQ(out.slabThickness, 120.0f);

    // Orientation 0 follows from the normal with only dTra set. nSlices is 40 from dimSlc, while
    // the matrix sizes come from the protocol.
    EXPECT_EQ(info.orientation, 0);
    EXPECT_EQ(info.readoutFOV, 300);
    EXPECT_EQ(info.thickness, 120);
    EXPECT_EQ(info.baseResolution, 256);
    EXPECT_EQ(info.phaseEncodingLines, 256);
    EXPECT_EQ(info.nSlices, 40);
    EXPECT_EQ(info.slicePosition[0], 1.5f);
    EXPECT_EQ(info.slicePosition[1], -20.25f);
    EXPECT_EQ(info.slicePosition[2], 33.0f);
    EXPECT_EQ(info.scanRegionPos[2], -10.0f);
    EXPECT_EQ(info.scanRegionPos[0], 0.0f);
    EXPECT_EQ(info.sliceNormal[2], 1.0f);
}

// The four leading bytes are not text, and the parameter line after them must still be found.
TEST(DicomHeaderFill, BinaryBytesBeforeTheParameters)
{
    // The measurement header starts with a little-endian length field.
    const std::string header = std::string("\x20\x05\x00\x00", 4) + "\n" + textParam("PatientName", "Roe^Jane");
    // With the trailing 0xFF byte the header is no longer valid UTF-8, so the same name has to
    // come out through the other decoding.
    for (const char* tail : {"", "\xFF"}) { // UTF-8 and Latin-1 decoding
        Fixture fx(header + tail);
        DcmInfo info;
        DicomHeaderFill::Output out;
        // Mode 2 is passed as a plain number here and in most tests, and only the slice thickness
        // depends on it.
        fx.run(info, 2, out);
        EXPECT_EQ(tag(info, 0x0010, 0x0010), "Roe^Jane");
    }
}

TEST(DicomHeaderFill, PatientSexAndQuotes)
{
    struct Case { std::string line; const char* sex; };
    // Integer 2 gives M and 1 gives F. An empty value and 0 both give O.
    const Case cases[] = {
        {longParam("PatientSex", "2"), "M"},
        {longParam("PatientSex", "1"), "F"},
        {"<ParamLong.\"PatientSex\">  { }\n", "O"},
        {longParam("PatientSex", "0"), "O"},
    };
    for (const Case& c : cases) {
        // The inner quotes of the ID value are dropped, so the stored ID is the text between them
        // joined as it stands.
        Fixture fx(c.line + "<ParamString.\"PatientID\">  { \"a \"quoted\" id\"  }\n");
        DcmInfo info;
        DicomHeaderFill::Output out;
        fx.run(info, 2, out);
        EXPECT_EQ(tag(info, 0x0010, 0x0040), c.sex) << c.line;
        EXPECT_EQ(tag(info, 0x0010, 0x0020), "a quoted id");
        // The header has no PatientPosition line, so Output reports none found.
        EXPECT_FALSE(out.patientPositionFound);
    }
}

TEST(DicomHeaderFill, PatientHeight)
{
    struct Case { std::string text; const char* size; bool warn; };
    // A header height is divided by 1000 (1655.5 -> 1.6555). A fourth line without a number, or a
    // header that ends before the fourth line, leaves the element empty and prints the warning.
    const Case cases[] = {
        {heightParam("1800.000000"), "1.8", false},
        {heightParam("1655.5"), "1.6555", false},
        {heightParam("}"), "", true},                        // no number on the fourth line
        {"<ParamDouble.\"flPatientHeight\">  \n{\n", "", true}, // text ends early
    };
    for (const Case& c : cases) {
        Fixture fx(c.text);
        DcmInfo info;
        DicomHeaderFill::Output out;
        std::string err;
        fx.run(info, 2, out, &err);
        EXPECT_EQ(tag(info, 0x0010, 0x1020), c.size) << c.text;
        EXPECT_EQ(err.find("Warning: patientHeight not found or invalid in dat file?") != std::string::npos, c.warn) << err;
        // a height that was handled leaves the list of missing keys
        EXPECT_EQ(err.find("\npatientHeight\n"), std::string::npos);
    }
}

TEST(DicomHeaderFill, OrientationByPatientPosition)
{
    struct Case { const char* position; float s, c, t; const char* sTxt; int before; int type; const char* iop; };
    // For HFS the type follows the largest absolute normal component. With (0.6, 0.6, 0.5) sag and
    // cor tie and cor (2) is chosen, (0.5, 0.5, 0.5) gives tra (0), -0.9 gives sag (1), and -1 in
    // cor gives cor. For HFP and FFS the normal (0.3, 0.4, 0.8) leaves the type set before fill,
    // and the orientation string is transversal.
    const Case cases[] = {
        {"HFS", 0.6f, 0.6f, 0.5f, "0.6", 0, 2, "1\\0\\0\\0\\0\\-1"},
        {"HFS", 0.5f, 0.5f, 0.5f, "0.5", 1, 0, "1\\0\\0\\0\\1\\0"},
        {"HFS", -0.9f, 0.1f, 0.3f, "-0.9", 0, 1, "0\\1\\0\\0\\0\\-1"},
        {"HFS", 0.0f, -1.0f, 0.0f, "0", 0, 2, "1\\0\\0\\0\\0\\-1"},
        {"HFP", 0.3f, 0.4f, 0.8f, "0.3", 2, 2, "1\\0\\0\\0\\1\\0"}, // oblique: type kept
        {"FFS", 0.3f, 0.4f, 0.8f, "0.3", 1, 1, "1\\0\\0\\0\\1\\0"},
    };
    for (const Case& c : cases) {
        Fixture fx(textParam("PatientPosition", c.position));
        fx.asc.remove("sSliceArray.asSlice[0].sNormal.dTra");
        // dSag is set from literal text, so the parsed sliceNormal[0] equals the case's float
        // exactly. The other two components go through QString::number.
        fx.asc["sSliceArray.asSlice[0].sNormal.dSag"] = c.sTxt;
        fx.asc["sSliceArray.asSlice[0].sNormal.dCor"] = QString::number(double(c.c));
        fx.asc["sSliceArray.asSlice[0].sNormal.dTra"] = QString::number(double(c.t));
        DcmInfo info;
        // The orientation is set before fill, so the cases show when fill replaces it and when it
        // keeps it.
        info.orientation = c.before;
        DicomHeaderFill::Output out;
        std::string sout;
        fx.run(info, 2, out, nullptr, &sout);
        EXPECT_EQ(info.orientation, c.type) << c.position << " " << c.s << "," << c.c << "," << c.t;
        EXPECT_EQ(tag(info, 0x0020, 0x0037), c.iop);
        EXPECT_EQ(info.sliceNormal[0], c.s);
        EXPECT_EQ(out.patientPosition, c.position);
        // HFP and FFS each print their own warning on stdout.
        if (std::string(c.position) == "HFP") {
            EXPECT_NE(sout.find("Warning: DICOM position tags for PatientPosition=HFP not tested!"), std::string::npos);
        }
        if (std::string(c.position) == "FFS") {
            EXPECT_NE(sout.find("Warning: patient orientation FFS has not been tested extensively"), std::string::npos);
        }
    }
}

TEST(DicomHeaderFill, ThicknessByInterpolationMode)
{
    struct Case { int mode; const char* thickness; };
    // slab 120 mm; 30 measured partitions, 48 in the protocol, 40 slices
    const Case cases[] = {{0, "4.000000"}, {1, "2.500000"}, {2, "3.000000"}, {7, "3.000000"}};
    for (const Case& c : cases) {
        // With an empty header the thickness comes from the protocol slab and the Input counts
        // alone.
        Fixture fx("");
        DcmInfo info;
        DicomHeaderFill::Output out;
        fx.run(info, c.mode, out);
        EXPECT_EQ(tag(info, 0x0018, 0x0050), c.thickness) << c.mode;
    }
}

TEST(DicomHeaderFill, ZeroCountsKeepDefaultsWithWarning)
{
    Fixture fx("");
    fx.in.dimCol = 1;  // half of it is 0
    // A zero count would make the divisions infinite. fill keeps the defaults 1 and 1\1 instead
    // and prints the two warnings checked below.
    fx.in.dimSlc = 0;
    fx.asc["sKSpace.lBaseResolution"] = "0";
    // A zero base resolution and a missing phase-line count keep the record's default of 100.
    fx.asc.remove("sKSpace.lPhaseEncodingLines");
    DcmInfo info;
    DicomHeaderFill::Output out;
    std::string err;
    fx.run(info, DicomHeaderFill::MODE_SLC, out, &err);
    EXPECT_EQ(tag(info, 0x0018, 0x0050), "1");
    EXPECT_EQ(tag(info, 0x0028, 0x0030), "1\\1");
    EXPECT_EQ(info.baseResolution, 100);
    EXPECT_EQ(info.phaseEncodingLines, 100);
    EXPECT_EQ(info.nSlices, 100);
    EXPECT_NE(err.find("Warning: partition count is 0"), std::string::npos) << err;
    EXPECT_NE(err.find("Warning: readout length is 1"), std::string::npos) << err;
    // No stored value may have become infinite after formatting.
    for (const auto& t : info.tags)
        EXPECT_EQ(t.second.find("inf"), std::string::npos) << t.second;
}

TEST(DicomHeaderFill, DecimalStringsAreValid)
{
    // The weight has more digits than a decimal string holds. It must be cut to at most 16
    // characters and still be within 1e-9 of the input.
    std::string header = doubleParam("flUsedPatientWeight", "72.123456789012345678")
                         + doubleParam("ContrastBolusVolume", "nan")
                         + doubleParam("flMagneticFieldStrength", "2.89362");
    Fixture fx(header);
    // A flip angle with more digits than double precision parses to 12.
    fx.asc["adFlipAngleDegree[0]"] = "12.00000000000000000001";
    // 1e300 over 40 slices is 2.5e298, which still has to fit in 16 characters.
    fx.asc["sSliceArray.asSlice[0].dThickness"] = "1e300";
    DcmInfo info;
    DicomHeaderFill::Output out;
    std::string err;
    fx.run(info, 2, out, &err);
    const std::string weight = tag(info, 0x0010, 0x1030);
    EXPECT_LE(weight.size(), 16u);
    EXPECT_NEAR(std::stod(weight), 72.123456789012345678, 1e-9);
    EXPECT_EQ(info.tags.count(DcmTagKey(0x0018, 0x1041)), 0u); // non-finite: not stored
    // A non-finite volume is left out, and the message names the element.
    EXPECT_NE(err.find("Contrast/Bolus Volume"), std::string::npos);
    EXPECT_EQ(tag(info, 0x0018, 0x1314).size() <= 16, true);
    EXPECT_NEAR(std::stod(tag(info, 0x0018, 0x1314)), 12.0, 1e-12);
    const std::string thick = tag(info, 0x0018, 0x0050);
    EXPECT_LE(thick.size(), 16u);
    EXPECT_NEAR(std::stod(thick) / 2.5e298, 1.0, 1e-9);
    // Re-normalising each multi-value decimal element must give back the stored string, which
    // shows fill already wrote the normal form.
    for (const auto& t : info.tags) {
        std::string ds;
        if (t.first == DcmTagKey(0x0018, 0x0050) || t.first == DcmTagKey(0x0028, 0x0030)
            || t.first == DcmTagKey(0x0018, 0x0080) || t.first == DcmTagKey(0x0018, 0x0081)) {
            EXPECT_TRUE(DicomText::normaliseMultiDS(t.second, ds) && ds == t.second) << t.second;
        }
    }
}

TEST(DicomHeaderFill, InPlaneRotationTurnsRowsZeroAndOne)
{
    // Closed form: rows r0, r1 turned by angle a about row 2:
    // r0' = r0 cos a + r1 sin a, r1' = -r0 sin a + r1 cos a.
    const double a = 0.3;
    // Row 0 is (0, 1, 0) and row 1 is (0, 0, -1). By the closed form, a turn of a gives (0, cos a,
    // -sin a) and (0, -sin a, -cos a), and row 2 stays (-1, 0, 0).
    const double r[9] = {0.0, 1.0, 0.0, 0.0, 0.0, -1.0, -1.0, 0.0, 0.0}; // a sagittal slab
    Fixture fx("");
    for (int i = 0; i < 9; ++i) fx.in.rotation[i] = r[i];
    // Seventeen significant digits carry the double angle through its text form.
    fx.asc["sSliceArray.asSlice[0].dInPlaneRot"] = QString::number(a, 'g', 17);
    DcmInfo info;
    DicomHeaderFill::Output out;
    std::string sout;
    fx.run(info, 2, out, nullptr, &sout);
    // The expected matrix uses the angle rounded to float, because the record holds
    // inPlaneRotation as a float.
    const double angle = double(float(a));
    const double expected[9] = {0.0, std::cos(angle), -std::sin(angle),
                                0.0, -std::sin(angle), -std::cos(angle),
                                -1.0, 0.0, 0.0};
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(info.rotMatrix[i], expected[i], 1e-7) << i;
    EXPECT_FLOAT_EQ(info.inPlaneRotation, float(a));
    EXPECT_NE(sout.find("Warning: Non-zero in-plane rotation!"), std::string::npos);
    EXPECT_NE(sout.find("Dicom rotMatrix: "), std::string::npos);

    // Without rotation the matrix is copied as is.
    Fixture plain("");
    for (int i = 0; i < 9; ++i) plain.in.rotation[i] = r[i];
    DcmInfo info2;
    // out and sout are reused from the first fixture. run overwrites sout, so the search sees only
    // this run's output.
    plain.run(info2, 2, out, nullptr, &sout);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(info2.rotMatrix[i], float(r[i]));
    EXPECT_EQ(sout.find("in-plane rotation"), std::string::npos);
}

TEST(DicomHeaderFill, UnsupportedSequenceLeavesRecordUnchanged)
{
    Fixture fx(fullHeader());
    // This protocol name makes fill stop before it touches the record. The tags and the matrix
    // size stay as constructed, the FOV is not reported, and the only output is one warning line
    // on stderr.
    fx.asc["tProtocolName"] = "\"t1_tse_vfl_sag\"";
    DcmInfo info;
    const auto before = info.tags;
    DicomHeaderFill::Output out;
    std::string err, sout;
    fx.run(info, 2, out, &err, &sout);
    EXPECT_EQ(info.tags, before);
    EXPECT_EQ(info.baseResolution, 100);
    EXPECT_FALSE(out.fovSet);
    EXPECT_EQ(err, "Warning: Reading DICOM info not supported for SPACE.\n");
    EXPECT_EQ(sout, "");
}

TEST(DicomHeaderFill, FrameOfReferenceWithoutStampKeepsDates)
{
    const char* refs[] = {
        "1.3.12.2.1107.5.2.30.25654.1.2014051910253.0.0.0",   // 13 digits + 3: too short
        "1.3.12.2.1107.5.2.30.25654.1.2.3",                  // no 14-digit stamp at all
        "1.3.12.2.1107.5.2.30.25654.1.20141319102530687.0.0.0", // month 13
    };
    for (const char* ref : refs) {
        Fixture fx(textParam("FrameOfReference", ref));
        DcmInfo info;
        // A date set beforehand must survive each stamp that is not a valid date and time.
        info.tags[DcmTagKey(0x0008, 0x0022)] = "20200101";
        DicomHeaderFill::Output out;
        std::string err;
        fx.run(info, 2, out, &err);
        EXPECT_EQ(tag(info, 0x0008, 0x0022), "20200101") << ref;
        // Neither the study date nor the study time is added.
        EXPECT_EQ(info.tags.count(DcmTagKey(0x0008, 0x0020)), 0u) << ref;
        EXPECT_EQ(info.tags.count(DcmTagKey(0x0008, 0x0030)), 0u) << ref;
        EXPECT_EQ(err.find("\nFrameOfReference\n"), std::string::npos) << "key leaves the list";
    }
}

TEST(DicomHeaderFill, UnreadableFileListsEveryKeyAndStillTakesGeometry)
{
    Fixture fx("");
    // An unreadable path gives no header text. Every key is then listed as missing, in the fixed
    // order fill checks them, while the protocol geometry is still applied.
    fx.in.rawFile = "/nonexistent/meas.dat";
    DcmInfo info;
    DicomHeaderFill::Output out;
    std::string err, sout;
    fx.run(info, 2, out, &err, &sout);
    EXPECT_NE(sout.find("0 MB read."), std::string::npos);
    const std::string expected = "Warning: failed to parse keywords: \nPatientID\nPatientSex\nPatientBirthDay\n"
        "PatientName\nPatientPosition\nSequenceString\ntStudyDescription\nProtocolName\nflUsedPatientWeight\n"
        "patientHeight\ntMRAcquisitionType\ntSequenceVariant\ntScanningSequence\nContrastBolusAgent\n"
        "ContrastBolusVolume\nDeviceSerialNumber\nFrameOfReference\nManufacturersModelName\nflMagneticFieldStrength\n";
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    // The patient name stays at the record's default.
    EXPECT_EQ(tag(info, 0x0010, 0x0010), "Doe^John");
    EXPECT_EQ(info.baseResolution, 256);
    EXPECT_EQ(tag(info, 0x0018, 0x0050), "3.000000");

    // Offsets beyond the file: no header text, one message.
    Fixture bad(fullHeader(), "bad");
    // Both offsets lie past 1 GiB, far beyond the small file, and fill reports the header range
    // instead of reading.
    bad.in.protoOffset = 1u << 30;
    bad.in.dataOffset = (1u << 30) + 10;
    DcmInfo info2;
    bad.run(info2, 2, out, &err, &sout);
    EXPECT_NE(err.find("MeasReader::fillDicomHeader: header range"), std::string::npos) << err;
    EXPECT_EQ(tag(info2, 0x0010, 0x0010), "Doe^John");
}

TEST(DicomHeaderFill, NonAsciiTextsBecomeUtf8)
{
    // "Müller^Jürgen" and "Leber Ø dynamisch"; the same characters whether
    // the header bytes are UTF-8 or Latin-1.
    const std::string nameUtf8 = "M\xC3\xBCller^J\xC3\xBCrgen";
    const std::string protoUtf8 = "Leber \xC3\x98 dynamisch";
    const std::string nameLatin1 = "M\xFCller^J\xFCrgen";
    const std::string protoLatin1 = "Leber \xD8 dynamisch";
    struct Case { std::string name, proto; const char* label; };
    const Case cases[] = {{nameUtf8, protoUtf8, "utf8"}, {nameLatin1, protoLatin1, "latin1"}};
    for (const Case& c : cases) {
        Fixture fx(textParam("PatientName", c.name) + textParam("ProtocolName", c.proto)
                   + textParam("ManufacturersModelName", "Mod\xC3\xA8le"), c.label);
        // The fixture wrote UTF-8 bytes, so the Latin-1 case overwrites the same path before run.
        // Its header is shorter in bytes, so dataOffset is reset, while protoOffset stays at the
        // eight filler bytes.
        if (std::string(c.label) == "latin1") {
            // a Latin-1 header has no UTF-8 anywhere
            std::ofstream f(fx.path, std::ios::binary);
            const std::string h = textParam("PatientName", c.name) + textParam("ProtocolName", c.proto)
                                  + textParam("ManufacturersModelName", "Mod\xE8le");
            f << "XXXXXXXX" << h << "SCANDATA";
            fx.in.dataOffset = 8 + h.size();
        }
        DcmInfo info;
        DicomHeaderFill::Output out;
        fx.run(info, 2, out);
        // Both decodings must give the same UTF-8 strings.
        EXPECT_EQ(tag(info, 0x0010, 0x0010), nameUtf8) << c.label;
        EXPECT_EQ(tag(info, 0x0018, 0x1030), protoUtf8) << c.label;
        EXPECT_EQ(tag(info, 0x0008, 0x1090), "Mod\xC3\xA8le") << c.label;
        for (const auto& t : info.tags)
            EXPECT_TRUE(DicomText::isValidUtf8(t.second)) << c.label;
    }
}

TEST(DicomText, DecimalStringRules)
{
    struct Case { const char* in; bool ok; const char* out; };
    // Valid strings come back as given, surrounding spaces and a leading point included. The
    // 17-character 1234567890.123456 is rounded to 16 characters, and a tiny value with many
    // leading zeros is written in exponent form. Non-finite, overflowing, empty and malformed
    // strings fail.
    const Case cases[] = {
        {"3.000000", true, "3.000000"}, {" 12 ", true, " 12 "}, {"-1.5e-3", true, "-1.5e-3"},
        {"1234567890.123456", true, "1234567890.12346"}, {"0.00000000000000012345", true, "1.2345e-16"},
        {"nan", false, ""}, {"inf", false, ""}, {"1e999", false, ""}, {"", false, ""}, {"1.2.3", false, ""},
        {"abc", false, ""}, {"1e", false, ""}, {".5", true, ".5"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(DicomText::normaliseDS(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
    std::string multi;
    // Each value of a multi-value string is normalised on its own, so the long middle value
    // becomes 2, and one bad value fails the whole string.
    EXPECT_TRUE(DicomText::normaliseMultiDS("1\\2.0000000000000000001\\-3", multi));
    EXPECT_EQ(multi, "1\\2\\-3");
    EXPECT_FALSE(DicomText::normaliseMultiDS("1\\nan", multi));
    // An empty multi-value string is valid and stays empty.
    EXPECT_TRUE(DicomText::normaliseMultiDS("", multi));
    EXPECT_EQ(multi, "");
    EXPECT_FALSE(DicomText::formatDS(std::nan(""), multi));

    EXPECT_TRUE(DicomText::isValidUtf8("plain \xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80"));
    // Each of these byte strings breaks a UTF-8 rule, and each must be rejected.
    for (const char* bad : {"\xFC", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"})
        EXPECT_FALSE(DicomText::isValidUtf8(bad)) << bad;
}

TEST(DicomHeaderFill, LineMatchersAgreeWithThePatterns)
{
    // Reference: the header patterns as regular expressions (greedy, Perl-like),
    // on short random lines made of the tokens that matter.
    const std::vector<QString> keys = {"PatientName", "PatientSex", "flUsedPatientWeight", "Patient"};
    const QString alt = "PatientName|PatientSex|flUsedPatientWeight|Patient";
    // Reference for text and integer lines: the key, then braces around digits, a quoted run or
    // nothing. Capture 2 is the key, and capture 3 is the value with its quotes kept.
    const QRegExp textRef(".*<Param(String|Long)\\.\"(" + alt + ")\">\\s*\\{\\s*(\\d+|\".+\"|)\\s*\\}.*",
                          Qt::CaseSensitive, QRegExp::RegExp2);
    // Reference for double lines: whitespace after the brace and around the precision number, then
    // the value as capture 2, then whitespace before the closing brace.
    const QRegExp doubleRef(".*<ParamDouble\\.\"(" + alt + ")\">\\s*\\{\\s+<Precision>\\s+\\d+\\s+(\\S+)\\s+\\}.*",
                            Qt::CaseSensitive, QRegExp::RegExp2);
    // Lines of one to three parameter-like segments, each with random kind,
    // key, spacing, value form and closing, plus stray tokens.
    const char* kinds[] = {"<ParamString.\"", "<ParamLong.\"", "<ParamDouble.\"", "<ParamLong\"", "<Param.\""};
    // Near-miss kinds and keys test that the matchers accept no line the patterns reject: a kind
    // without the dot, a kind with no type, a key one letter short, and a key that is a prefix of
    // others.
    const char* names[] = {"PatientName", "PatientSex", "Patient", "flUsedPatientWeight", "Other", "PatientNam"};
    const char* gaps[] = {"", " ", "  ", "\t", " \t "};
    const char* values[] = {"12", "7", "\"Doe^Jane\"", "\"a\" } \"b\"", "\"\"", "\"x", "",
                            "<Precision> 16  72.5", "<Precision> 16 -3", "<Precision>16 1", "<Precision> x 1",
                            "a b", "\"}\"", "{"};
    const char* closers[] = {"}", "}", "} tail", "", "x}", " }\""};
    // Hand-picked lines come first: an empty value, two parameters on one line, a value followed
    // by a stray quote and brace, and double lines missing the spaces the pattern needs.
    std::vector<QString> lines = {
        "<ParamString.\"PatientName\">  { \"Doe^Jane\"  }",
        "<ParamLong.\"PatientSex\">  { 2  }",
        "<ParamLong.\"PatientSex\">  { }",
        "<ParamString.\"PatientName\">  { \"\"  }",
        "<ParamString.\"PatientName\">{\"a\"} <ParamLong.\"PatientSex\">{ 1 }",
        "<ParamString.\"PatientName\">  { \"a\" } x \"b\" }",
        "<ParamDouble.\"flUsedPatientWeight\">  { <Precision> 16  72.5  }",
        "<ParamDouble.\"flUsedPatientWeight\">  {<Precision> 16  72.5  }",
        "<ParamDouble.\"flUsedPatientWeight\">  { <Precision> 16  72.5}",
    };
    unsigned seed = 12345;
    // A fixed seed makes the 4000 random lines the same on every run, so a failure can be
    // repeated. next(n) returns a value below n.
    auto next = [&seed](unsigned n) { seed = seed * 1103515245u + 12345u; return ((seed >> 16) & 0x7fff) % n; };
    auto pick = [&next](const char* const* list, size_t n) { return QString(list[next(unsigned(n))]); };
// PICK passes each array together with its element count.
#define PICK(a) pick(a, sizeof(a) / sizeof(a[0]))
    for (int i = 0; i < 4000; ++i) {
        // About one line in three starts with a stray value token before the segments.
        QString line = next(3) == 0 ? PICK(values) : QString();
        const unsigned segments = 1 + next(3);
        for (unsigned k = 0; k < segments; ++k)
            line += PICK(kinds) + PICK(names) + (next(8) ? "\">" : "\"") + PICK(gaps) + (next(10) ? "{" : "")
                    + PICK(gaps) + PICK(values) + PICK(gaps) + PICK(closers) + PICK(gaps);
        lines.push_back(line);
    }
#undef PICK
    int textMatches = 0, doubleMatches = 0;
    for (const QString& line : lines) {
        QString key, value;
        const bool text = DicomHeaderFill::matchTextParam(line, keys, key, value);
        const bool textExpected = textRef.indexIn(line) >= 0;
        // ASSERT stops at the first line where acceptance differs and prints that line, instead of
        // flooding the log.
        ASSERT_EQ(text, textExpected) << line.toStdString();
        if (text) {
            EXPECT_EQ(key, textRef.cap(2)) << line.toStdString();
            EXPECT_EQ(value, textRef.cap(3)) << line.toStdString();
            ++textMatches;
        }
        const bool dbl = DicomHeaderFill::matchDoubleParam(line, keys, key, value);
        const bool dblExpected = doubleRef.indexIn(line) >= 0;
        ASSERT_EQ(dbl, dblExpected) << line.toStdString();
        if (dbl) {
            EXPECT_EQ(key, doubleRef.cap(1)) << line.toStdString();
            EXPECT_EQ(value, doubleRef.cap(2)) << line.toStdString();
            ++doubleMatches;
        }
    }
    // the random lines must exercise both matchers
    EXPECT_GT(textMatches, 50);
    EXPECT_GT(doubleMatches, 5);
}

TEST(DicomHeaderFill, LongCraftedLinesStayFast)
{
    // Lines of 200 000 characters full of quotes and braces that never close: a backtracking
    // pattern needs minutes for one of them. No timing assertion; the test
    // only has to finish.
    std::string header;
    for (int l = 0; l < 3; ++l) {
        // The opening quote and the scattered quotes and braces never lead to a closing brace, so
        // no text parameter matches and the name keeps its default.
        std::string line = "<ParamString.\"PatientName\">  { \"";
        for (int i = 0; i < 200000; ++i) line += (i % 7 == 0) ? '"' : (i % 11 == 0 ? '{' : 'a');
        // Each long line ends with a height parameter, but no fourth line after any of them holds
        // a number, so the height must be reported missing.
        header += line + " <ParamDouble.\"flPatientHeight\"> x\n";
    }
    // The number line follows directly after the last parameter line, three lines too early, and
    // lies past the end for the earlier ones.
    header += std::string(300, ' ') + "1800.0" + std::string(300, ' ') + "\n";
    Fixture fx(header);
    DcmInfo info;
    DicomHeaderFill::Output out;
    std::string err;
    fx.run(info, 2, out, &err);
    EXPECT_EQ(tag(info, 0x0010, 0x0010), "Doe^John");
    EXPECT_NE(err.find("patientHeight not found or invalid"), std::string::npos);
}
