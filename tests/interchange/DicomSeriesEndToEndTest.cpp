// A measurement's header values through the DICOM series export, read back
// with pydicom and checked with dciodvfy.

#include "interchange/DicomHeaderFill.h"
#include "interchange/DicomIO.h"
#include "interchange/DicomText.h"
#include "reference/TestTools.h"

#include "DicomReadback.h"
#include "core/DataHelper.h"
#include "core/MallocProxy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string kPatientName = "M\xC3\xBCller^J\xC3\xBCrgen";      // Müller^Jürgen
const std::string kProtocolName = "Leber \xC3\x98 dynamisch \xE2\x82\xAC"; // Leber Ø dynamisch €

std::string textParam(const std::string& key, const std::string& value)
{
    // textParam("PatientID", "ID-7") gives <ParamString."PatientID">  { "ID-7"  } followed by a
    // newline.
    return "<ParamString.\"" + key + "\">  { \"" + value + "\"  }\n";
}

// The header record of a 2-slice measurement with 8 x 8 images, filled the
// way the reader fills it: header text and protocol of a raw file.
DcmInfo measurementHeader(const std::string& dir)
{
    // flPatientHeight spreads over several lines with a blank line inside, unlike the other
    // entries; its 1720.0 is expected back as "1.72".
    const std::string header = std::string("<XProtocol> dummy line\n")
        + textParam("PatientID", "ID-7")
        + "<ParamLong.\"PatientSex\">  { 1  }\n"
        + textParam("PatientBirthDay", "19800101")
        + textParam("PatientName", kPatientName)
        + textParam("PatientPosition", "HFS")
        + textParam("SequenceString", "*fl3d1r")
        + textParam("ProtocolName", kProtocolName)
        + "<ParamDouble.\"flUsedPatientWeight\">  { <Precision> 16  68.5  }\n"
        + "<ParamDouble.\"flPatientHeight\">  \n{\n<Precision> 16\n\n  1720.0  \n}\n"
        + textParam("tMRAcquisitionType", "3D")
        + textParam("tSequenceVariant", "SK\\SP")
        + textParam("tScanningSequence", "GR")
        + textParam("FrameOfReference", "1.3.12.2.1107.5.2.30.25654.1.20140519102530687.0.0.0")
        + textParam("ManufacturersModelName", "Synthetic")
        + "<ParamDouble.\"flMagneticFieldStrength\">  { <Precision> 16  2.89362  }\n";
    const std::string path = dir + "/meas.dat";
    {
        std::ofstream f(path, std::ios::binary);
        // The header is followed by "DATA", so protoOffset 0 and dataOffset header.size() bracket
        // the header text exactly.
        f << header << "DATA";
    }
    // A readout FOV of 240 over base resolution 8 matches the expected pixel spacing of 30.000000.
    QMap<QString, QString> asc;
    asc["tProtocolName"] = "\"liver\"";
    asc["sSliceArray.asSlice[0].sNormal.dTra"] = "1";
    asc["sSliceArray.asSlice[0].dReadoutFOV"] = "240";
    asc["sSliceArray.asSlice[0].dPhaseFOV"] = "240";
    asc["sSliceArray.asSlice[0].dThickness"] = "16";
    asc["sSliceArray.asSlice[0].sPosition.dSag"] = "1.5";
    asc["sSliceArray.asSlice[0].sPosition.dCor"] = "-2";
    asc["sSliceArray.asSlice[0].sPosition.dTra"] = "30";
    asc["sKSpace.lBaseResolution"] = "8";
    asc["sKSpace.lPhaseEncodingLines"] = "8";
    asc["adFlipAngleDegree[0]"] = "12";
    asc["alTR[0]"] = "4800";
    asc["alTE[0]"] = "2130";

    DicomHeaderFill::Input in;
    in.rawFile = QString::fromStdString(path);
    in.protoOffset = 0;
    in.dataOffset = header.size();
    in.ascMap = &asc;
    // dimCol 16 is twice the base resolution of 8, and the rows expect 8 x 8 images.
    in.dimCol = 16;
    in.dimSlc = 2;
    in.dimParMeas = 2;
    in.dimParProt = 2;
    DcmInfo info;
    DicomHeaderFill::Output out;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Everything the fill prints is captured and thrown away, and out is not read afterwards.
    DicomHeaderFill::fill(info, DicomHeaderFill::MODE_SLC, in, out);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    return info;
}

struct Series
{
    // Declared first, so the directory exists before the constructor body exports into it; the
    // exported files go when the Series is destroyed.
    readback::ScratchDir scratch{"e2e"};
    DicomIO::Dicom4DInfo info;
    DicomIO::ExportReport report;
    std::vector<std::string> paths;
    std::map<std::string, readback::File> files;

    // 2 slices x 3 frames of 8 x 8 images, exported slice by slice as the
    // execution stage does (one record, flat layout, window 0 .. max).
    explicit Series(const DcmInfo& header)
    {
        info.dcmInfo = header;
        DcmInfo& h = info.dcmInfo;
        // These tags are set after the header fill, and the first test's rows expect them back
        // unchanged, including the non-ASCII accession number.
        h.tags[DcmTagKey(0x0018, 0x1020)] = "TRELK UI $Rev: 375 $";
        h.tags[DcmTagKey(0x0008, 0x0050)] = "ACC\xC3\x9F" "1";   // accession number "ACCß1"
        h.tags[DcmTagKey(0x0008, 0x1030)] = "TRELK-NUFFT (21)";
        h.tags[DcmTagKey(0x0068, 0x6390)] = "0.500122";
        const double centres[3] = {1.25, 3.5, 12.3456};
        for (double tau : centres) {
            char desc[64];
            // "%06.2f" turns 1.25 into "001.25" and 12.3456 into "012.35", giving "TRELK-NUFFT
            // (21)_TT=001.25s" for the first frame.
            std::snprintf(desc, sizeof(desc), "%s_TT=%06.2fs", "TRELK-NUFFT (21)", tau);
            info.seriesDescriptions.push_back(desc);
        }
        // There is one time per frame, and checkSeriesStructure expects each one in all four time
        // tags of that frame's files.
        info.acquisitionTimes = {"102531.250000", "102533.500000", "102542.345000"};

        const float maximum = 2048.0f;
        for (int slice = 0; slice < 2; ++slice) {
            Data view;
            // 8 x 8 x 1 x 3 holds 192 values, and the real part (i % 64) * 32 + slice repeats in
            // every frame. The imaginary part is always zero, so magnitudes run from 0 to 2017 at
            // most, below the maximum of 2048.
            DataHelper::allocate(view, 8, 8, 1, 3);
            for (unsigned i = 0; i < 192; ++i) // frame t = i / 64
                view[i] = std::complex<float>(float(i % 64) * 32.0f + float(slice), float(i / 64) * 0.0f);
            ::testing::internal::CaptureStderr();
            // The same info and report are passed for both slices, and the checks expect the
            // series UIDs held in info to appear in the files of both slices.
            DicomIO::continueTimeSeries(&view, scratch.path.c_str(), info, slice, false, 0, maximum, &report);
            ::testing::internal::GetCapturedStderr();
            MallocProxy::free_memory_default(view.m_data);
        }
        for (int s = 0; s < 2; ++s)
            for (int t = 0; t < 3; ++t) {
                char name[32];
                // Frame comes first, then slice: t 2 and s 1 give reco.002.001.dcm. paths is
                // ordered slice by slice, so file (s, t) sits at index 3 * s + t.
                std::snprintf(name, sizeof(name), "/reco.%03d.%03d.dcm", t, s);
                paths.push_back(scratch.path + name);
            }
        // A single script run reads all six files.
        files = readback::read(paths);
    }
};

// What every exported series must hold whatever its header: transfer
// syntax, one study, one series per frame shared by the slices, numbers,
// names, descriptions, times, pixel words, valid UTF-8 everywhere.
void checkSeriesStructure(const Series& s)
{
    EXPECT_EQ(s.report.filesFailed, 0);
    // filesWritten must list the same paths in the same order.
    ASSERT_EQ(s.report.filesWritten, s.paths); // frames of slice 0, then of slice 1
    ASSERT_EQ(s.files.size(), 6u);
    std::set<std::string> sops, series;
    for (int sl = 0; sl < 2; ++sl) {
        for (int t = 0; t < 3; ++t) {
            const readback::File& f = s.files.at(s.paths[size_t(3 * sl + t)]);
            EXPECT_EQ(f.transferSyntax, "1.2.840.10008.1.2.1");
            EXPECT_EQ(f.value("0020,000d"), s.info.studyUID);
            EXPECT_EQ(f.value("0020,0052"), s.info.frameOfRefUID);
            EXPECT_EQ(f.value("0020,000e"), s.info.seriesUIDs[size_t(t)]);
            EXPECT_EQ(f.value("0020,0011"), std::to_string(t + 1));
            // "00" plus one digit gives the three-digit form only while t + 1 stays below 10,
            // which holds for three frames.
            EXPECT_EQ(f.value("0020,0012"), "00" + std::to_string(t + 1));
            EXPECT_EQ(f.value("0020,0013"), "00" + std::to_string(sl + 1));
            EXPECT_EQ(f.value("0020,1041"), "00" + std::to_string(sl + 1));
            EXPECT_EQ(f.value("0008,103e"), s.info.seriesDescriptions[size_t(t)]);
            for (const char* tm : {"0008,0013", "0008,0031", "0008,0032", "0008,0033"})
                EXPECT_EQ(f.value(tm), s.info.acquisitionTimes[size_t(t)]) << tm;
            EXPECT_EQ(f.value("0008,0005"), "ISO_IR 192");
            EXPECT_EQ(f.vr("0008,0005"), "CS");
            EXPECT_EQ(f.value("0028,0010"), "8");
            EXPECT_EQ(f.value("0028,0011"), "8");
            EXPECT_EQ(f.vr("7fe0,0010"), "OW");
            series.insert(f.value("0020,000e"));
            sops.insert(f.value("0008,0018"));
            // window 0 .. 2048: word = trunc(magnitude * 4095 / 2048), clamped
            std::string pixels;
            for (int i = 0; i < 64; ++i) {
                const float v = (float(i) * 32.0f + float(sl)) / 2048.0f * 4095.0f;
                // For i 1 on slice 0, 32 / 2048 * 4095 = 63.98 truncates to 63. For i 63 on slice
                // 1, 2017 / 2048 * 4095 = 4033.01 gives 4033; no word here reaches the 4095 clamp.
                const unsigned w = v < 4095.0f ? (v > 0.0f ? unsigned(v) : 0u) : 4095u;
                pixels += (i ? " " : "") + std::to_string(w);
            }
            EXPECT_EQ(f.value("7fe0,0010"), pixels);
            // Values the script could not decode show up as "<INVALID-UTF8>".
            for (const auto& e : f.elements)
                EXPECT_NE(e.second.value, "<INVALID-UTF8>") << e.first;
        }
    }
    // Three frames give three series shared by both slices, while each of the six files has its
    // own SOP instance UID.
    EXPECT_EQ(series.size(), 3u);
    EXPECT_EQ(sops.size(), 6u);
    EXPECT_NE(s.info.studyUID, s.info.frameOfRefUID);
}

struct Row
{
    // The expected VR and value of one tag, checked in every file.
    const char* tag;
    const char* vr;
    std::string value;
};

void checkRows(const Series& s, const std::vector<Row>& rows)
{
    // Every file is checked against every row, so a row holds only when all six files agree.
    for (const auto& kv : s.files)
        for (const Row& r : rows) {
            EXPECT_EQ(kv.second.vr(r.tag), r.vr) << r.tag;
            EXPECT_EQ(kv.second.value(r.tag), r.value) << r.tag;
        }
}

// Error lines of dciodvfy that are not in the known list.
std::vector<std::string> unknownValidatorErrors(const std::vector<std::string>& paths,
                                                const std::set<std::string>& known)
{
    std::vector<std::string> unknown;
    for (const std::string& path : paths) {
        // Standard error is merged in, so messages on either stream are scanned.
        const std::string out = readback::run("/usr/bin/dciodvfy " + readback::shellQuote(path) + " 2>&1");
        size_t pos = 0;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(pos, end - pos);
            pos = end + 1;
            // Only lines starting with "Error" count, so warnings are ignored. Lines must match a
            // known entry whole, so any change in wording reports the line as unknown.
            if (line.compare(0, 5, "Error") == 0 && !known.count(line))
                unknown.push_back(path + ": " + line);
        }
    }
    return unknown;
}

// Every error the validator reports for a series with a complete header, each
// caused by an element written as the header layout prescribes or by a Type 2
// element that no header source fills.
const std::set<std::string> kKnownErrors = {
    "Error - Missing attribute Type 2 Required Element=<ReferringPhysicianName> Module=<GeneralStudy>",
    "Error - Missing attribute Type 2C Conditional Element=<Laterality> Module=<GeneralSeries>",
    "Error - Attribute present when condition unsatisfied (which may not be present otherwise) Type 1C "
    "Conditional Element=<PlanarConfiguration> Module=<ImagePixelDescriptionMacro>",
    "Error - Missing attribute Type 2 Required Element=<ScanOptions> Module=<MRImage>",
    "Error - Missing attribute Type 2 Required Element=<EchoTrainLength> Module=<MRImage>",
};

} // namespace

TEST(DicomSeriesEndToEnd, ReadBackWithPydicom)
{
    if (!readback::pydicomAvailable()) TRELK_MISSING_TOOL("python3-pydicom is not installed");
    readback::ScratchDir raw("e2eraw");
    Series s(measurementHeader(raw.path));
    checkSeriesStructure(s);
    // The rows expect PatientSex 1 as "F", alTR 4800 as "4.8" and alTE 2130 as "2.13". Pixel
    // spacing 30.000000 equals the readout FOV of 240 over 8.
    checkRows(s, {
        {"0010,0010", "PN", kPatientName}, {"0018,1030", "LO", kProtocolName},
        {"0010,0020", "LO", "ID-7"}, {"0010,0040", "CS", "F"}, {"0010,0030", "DA", "19800101"},
        {"0010,1030", "DS", "68.5"}, {"0010,1020", "DS", "1.72"}, {"0018,5100", "CS", "HFS"},
        {"0018,0024", "SH", "*fl3d1r"}, {"0018,0023", "CS", "3D"}, {"0018,0021", "CS", "SK\\SP"},
        {"0018,0020", "CS", "GR"}, {"0008,1090", "LO", "Synthetic"}, {"0018,0087", "DS", "2.89362"},
        {"0008,0020", "DA", "20140519"}, {"0008,0022", "DA", "20140519"}, {"0008,0030", "TM", "102530"},
        {"0018,1314", "DS", "12"}, {"0018,0080", "DS", "4.8"}, {"0018,0081", "DS", "2.13"},
        {"0018,0050", "DS", "8.000000"}, {"0028,0030", "DS", "30.000000\\30.000000"},
        {"0018,1020", "LO", "TRELK UI $Rev: 375 $"}, {"0008,0050", "SH", "ACC\xC3\x9F" "1"},
        {"0068,6390", "FD", "0.500122"}, {"0051,100e", "LO", "Tra"},
        {"0020,0037", "DS", "-0.0000000\\-1.0000000\\-0.0000000\\1.0000000\\0.0000000\\0.0000000"},
    });
    for (int sl = 0; sl < 2; ++sl)
        for (int t = 0; t < 3; ++t) {
            const readback::File& f = s.files.at(s.paths[size_t(3 * sl + t)]);
            // pydicom decodes the name under the declared character set
            EXPECT_EQ(f.decodedName, kPatientName);
            // Closed-form position: centre (1.5, -2, 30) less 4 pixels of 30 mm
            // along row (0, -1, 0) and column (1, 0, 0), less (1 - 0.5) * 8 mm
            // along the normal, plus slice * 8 mm.
            char pos[128];
            // Slice 0 expects "-118.5000000\118.0000000\26.0000000", and slice 1 differs only in
            // z, at 34.0000000.
            std::snprintf(pos, sizeof(pos), "%.7f\\%.7f\\%.7f", 1.5 - 120.0, -2.0 + 120.0, 30.0 - 4.0 + 8.0 * sl);
            EXPECT_EQ(f.value("0020,0032"), pos);
        }
}

TEST(DicomSeriesEndToEnd, DciodvfyFindsOnlyTheKnownErrors)
{
    if (!readback::toolAvailable("/usr/bin/dciodvfy")) TRELK_MISSING_TOOL("dicom3tools (dciodvfy) is not installed");
    readback::ScratchDir raw("e2eraw");
    Series s(measurementHeader(raw.path));
    ASSERT_EQ(s.report.filesWritten.size(), 6u);
    const std::vector<std::string> unknown = unknownValidatorErrors(s.paths, kKnownErrors);
    // A failure prints only the first unknown line.
    EXPECT_TRUE(unknown.empty()) << unknown.front();
}

#if __has_include("reference/RawFileWriter.h")
#include "interchange/MeasReader.h"
#include "reference/RawFileWriter.h"

namespace {

// A synthetic raw file (multi-measurement layout, 8 x 8 matrix, 2 images per
// slab) whose measurement header carries the patient and sequence values,
// non-ASCII names included; the reader fills its header record on opening.
DcmInfo headerFromRawFile(const std::string& dir, rawfile::Layout layout, MeasReader::INTERP_MODE mode)
{
    // Two measured partitions against four in the protocol let ReaderThicknessByInterpolationMode
    // divide the same 6 mm slab two ways.
    rawfile::Acquisition acq;
    acq.layout = layout;
    acq.cols = 16;      // base resolution 8
    acq.spokes = 8;     // phase-encoding lines 8
    acq.channels = 2;
    acq.partitions = 2; // 2 measured partitions and 2 images per slab, slab 6 mm
    acq.partitionsProt = 4;
    acq.modelName = "Synthetic";
    acq.extraHeaderLines = {
        rawfile::paramString("PatientID", "\"ID-7\""),
        rawfile::paramLong("PatientSex", "1"),
        rawfile::paramString("PatientBirthDay", "\"19800101\""),
        rawfile::paramString("PatientName", "\"" + kPatientName + "\""),
        rawfile::paramString("PatientPosition", "\"HFS\""),
        rawfile::paramString("SequenceString", "\"*fl3d1r\""),
        rawfile::paramString("ProtocolName", "\"" + kProtocolName + "\""),
        rawfile::paramDouble("flUsedPatientWeight", "68.5", 16),
        "      <ParamDouble.\"flPatientHeight\">  ", "      {", "        <Precision> 16", "      ",
        "        1720.0  ", "      }",
        rawfile::paramString("tMRAcquisitionType", "\"3D\""),
        rawfile::paramString("tSequenceVariant", "\"SK\\SP\""),
        rawfile::paramString("tScanningSequence", "\"GR\""),
        rawfile::paramString("FrameOfReference", "\"1.3.12.2.1107.5.2.30.25654.1.20140519102530687.0.0.0\""),
        rawfile::paramDouble("flMagneticFieldStrength", "2.89362", 16),
    };
    const std::string path = dir + "/meas.dat";
    // EXPECT rather than ASSERT, so a failed write still goes on to the reader.
    EXPECT_TRUE(rawfile::writeFile(path, rawfile::makeFile(acq)));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    MeasReader reader(QString::fromStdString(path), false, false);
    DcmInfo info = reader.dcmInfo;
    // INTERP_SLC keeps the record filled when the file is opened. Other modes refill a fresh
    // record, so nothing from the slice-mode fill remains.
    if (mode != MeasReader::INTERP_SLC) {
        info = DcmInfo();
        reader.fillDicomHeader(info, mode);
    }
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // only the parameters this header leaves out are reported missing
    EXPECT_NE(err.find("Warning: failed to parse keywords: \ntStudyDescription\nContrastBolusAgent\n"
                       "ContrastBolusVolume\nDeviceSerialNumber\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(reader.patientPosition, "HFS");
    // A readout FOV of 300 over 16 / 2 samples gives the 37.5 mm pixel spacing expected below.
    EXPECT_EQ(reader.fovReadout, 300.0f);
    EXPECT_EQ(reader.slabThickness, 6.0f);
    return info;
}

} // namespace

TEST(DicomSeriesEndToEnd, FromSyntheticRawFileThroughTheReader)
{
    if (!readback::pydicomAvailable()) TRELK_MISSING_TOOL("python3-pydicom is not installed");
    // Both layouts must produce the same header values, each in its own scratch directory.
    for (rawfile::Layout layout : {rawfile::Layout::VD, rawfile::Layout::VB17}) {
        readback::ScratchDir raw("e2ereader");
        Series s(headerFromRawFile(raw.path, layout, MeasReader::INTERP_SLC));
        checkSeriesStructure(s);
        checkRows(s, {
            {"0010,0010", "PN", kPatientName}, {"0018,1030", "LO", kProtocolName},
            {"0010,0020", "LO", "ID-7"}, {"0010,0040", "CS", "F"}, {"0010,0030", "DA", "19800101"},
            {"0010,1030", "DS", "68.5"}, {"0010,1020", "DS", "1.72"}, {"0018,5100", "CS", "HFS"},
            {"0018,0024", "SH", "*fl3d1r"}, {"0018,0023", "CS", "3D"}, {"0018,0021", "CS", "SK\\SP"},
            {"0018,0020", "CS", "GR"}, {"0008,1090", "LO", "Synthetic"}, {"0018,0087", "DS", "2.89362"},
            {"0008,0020", "DA", "20140519"}, {"0008,0021", "DA", "20140519"}, {"0008,0022", "DA", "20140519"},
            {"0008,0023", "DA", "20140519"}, {"0008,0030", "TM", "102530"},
            {"0018,1314", "DS", "12"}, {"0018,0080", "DS", "4.8"}, {"0018,0081", "DS", "2.13"},
            // slab 6 mm over 2 images; 300 mm over 16 / 2 samples
            {"0018,0050", "DS", "3.000000"}, {"0028,0030", "DS", "37.500000\\37.500000"},
            // first-scan quaternion (0, 0, 0, 1): rotation diag(-1, -1, 1);
            // transversal: row = -r1 = (-0, 1, -0), column = r0 = (-1, 0, 0)
            {"0020,0037", "DS", "-0.0000000\\1.0000000\\-0.0000000\\-1.0000000\\0.0000000\\0.0000000"},
            {"0051,100e", "LO", "Tra"},
        });
        for (int sl = 0; sl < 2; ++sl)
            for (int t = 0; t < 3; ++t) {
                const readback::File& f = s.files.at(s.paths[size_t(3 * sl + t)]);
                EXPECT_EQ(f.decodedName, kPatientName);
                // centre (1.5, 0, 0) less 4 pixels of 37.5 mm along the row and
                // column, less (1 - 0.5) * 3 mm along (0, 0, 1), plus slice * 3 mm
                char pos[128];
                // Slice 0 expects "151.5000000\-150.0000000\-1.5000000", and slice 1 ends in
                // 1.5000000.
                std::snprintf(pos, sizeof(pos), "%.7f\\%.7f\\%.7f", 1.5 + 150.0, -150.0, -1.5 + 3.0 * sl);
                EXPECT_EQ(f.value("0020,0032"), pos);
            }
        // The validator check runs only when testtools::usable returns true; otherwise the pydicom
        // checks stand alone.
        if (testtools::usable(readback::toolAvailable("/usr/bin/dciodvfy"),
                              "dicom3tools (dciodvfy) is not installed")) {
            const std::vector<std::string> unknown = unknownValidatorErrors(s.paths, kKnownErrors);
            EXPECT_TRUE(unknown.empty()) << unknown.front();
        }
    }
}

TEST(DicomSeriesEndToEnd, ReaderThicknessByInterpolationMode)
{
    struct Case { MeasReader::INTERP_MODE mode; const char* thickness; };
    // 6 mm slab: 2 measured partitions, 4 in the protocol, 2 images
    const Case cases[] = {{MeasReader::INTERP_PAR_MEAS, "3.000000"}, {MeasReader::INTERP_PAR, "1.500000"}};
    for (const Case& c : cases) {
        readback::ScratchDir raw("e2emode");
        DcmInfo info = headerFromRawFile(raw.path, rawfile::Layout::VD, c.mode);
        // Reads the header record directly, with no export.
        EXPECT_EQ(info.tags[DcmTagKey(0x0018, 0x0050)], c.thickness);
        EXPECT_EQ(info.tags[DcmTagKey(0x0010, 0x0010)], kPatientName);
    }
}
#endif
