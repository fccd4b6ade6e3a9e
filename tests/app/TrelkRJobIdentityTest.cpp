// A run of a prepared job file (Input.SourceType 2) writes the DICOM files of
// the measurement the job was prepared from: patient, study, geometry, frame
// times, descriptions and the three-phase bolus series equal those of the
// whole run. Without the measurement record beside the job file, or with one
// that does not read, the run is refused before any work; runs of an array
// file, which has no measurement header, say that their files carry
// placeholder values.

#include "PrepareTestUtil.h"
#include "TestFiles.h"
#include "TrelkRGatingTestUtil.h"
#include "interchange/DicomReadback.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using trelktest::lastLine;
using trelktest::namesEndingIn;
using trelktest::occurrences;
using trelktest::ProgramResult;
using trelktest::ScratchDir;

int const kRunLimitSeconds = 300;

ProgramResult runTrelk(ScratchDir const& work, std::vector<std::string> const& args)
{
    return trelktest::finishProgram(trelktest::startProgram(trelktest::trelkBinary(), args, work), work,
                                    kRunLimitSeconds);
}

std::vector<std::string> dicomNames(std::string const& dir)
{
    return trelktest::namesEndingIn(dir, ".dcm");
}

std::vector<long> words(std::string const& text)
{
    std::vector<long> w;
    std::istringstream in(text);
    long v;
    while (in >> v)
        w.push_back(v);
    return w;
}

// Every element of every DICOM file of `second` equals the element of the
// file of the same name in `first`, and no file holds an element the other
// lacks; only the UIDs each run makes and the instance creation date and time
// differ. Both runs reconstruct the same files, but each plans its FFTs by
// timing, which may round differently: the pixel words may then differ by
// one grey level and the window scale in its last digits.
void expectSameDicomFiles(std::string const& first, std::string const& second)
{
    std::set<std::string> const ownUids = {"0002,0003", "0008,0018", "0020,000d", "0020,000e", "0020,0052"};
    std::set<std::string> const creation = {"0008,0012", "0008,0013"};
    std::vector<std::string> const all = dicomNames(first);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all, dicomNames(second));
    // The files of both, compared below.
    std::vector<std::string> names, paths;
    for (std::string const& n : all) {
        if (!readback::exists(second + "/" + n))
            continue;
        names.push_back(n);
        paths.push_back(first + "/" + n);
        paths.push_back(second + "/" + n);
    }
    std::map<std::string, readback::File> files = readback::read(paths);
    ASSERT_EQ(files.size(), paths.size());
    for (std::string const& n : names) {
        SCOPED_TRACE(n);
        readback::File const& a = files[first + "/" + n];
        readback::File const& b = files[second + "/" + n];
        std::set<std::string> tags;
        for (auto const& e : a.elements)
            tags.insert(e.first);
        for (auto const& e : b.elements)
            tags.insert(e.first);
        for (std::string const& tag : tags) {
            if (creation.count(tag))
                continue;
            ASSERT_TRUE(a.has(tag) && b.has(tag)) << tag << " only in one file";
            EXPECT_EQ(a.vr(tag), b.vr(tag)) << tag;
            if (ownUids.count(tag)) {
                EXPECT_NE(a.value(tag), b.value(tag)) << tag << " not made anew";
            } else if (tag == "7fe0,0010") {
                std::vector<long> const wa = words(a.value(tag)), wb = words(b.value(tag));
                ASSERT_EQ(wa.size(), wb.size());
                for (size_t i = 0; i < wa.size(); ++i)
                    ASSERT_LE(std::labs(wa[i] - wb[i]), 1) << "pixel " << i;
            } else if (tag == "0068,6390") {
                double const sa = std::atof(a.value(tag).c_str()), sb = std::atof(b.value(tag).c_str());
                EXPECT_NEAR(sa, sb, 1e-4 * std::fabs(sa) + 2e-6) << a.value(tag) << " " << b.value(tag);
            } else {
                EXPECT_EQ(a.value(tag), b.value(tag)) << tag;
            }
        }
        EXPECT_EQ(a.decodedName, b.decodedName);
    }
}

// A measurement of patient DOE^JANE with a contrast ramp: the bolus detection
// cuts three segments (2, 1 and 2 frames of 50 spokes), so a whole run writes
// 5 frame series and the three-phase series; the study time comes with the
// frame of reference. The run reads partitions 1 and 2 of the 3 measured; or,
// with interpolatedSlices, the protocol asks for 4 images of a slab of 4
// partitions, 3 of them measured, and the run interpolates the slices
// (Input.Interpolate3d 3).
struct BolusMeasurement {
    ScratchDir work;
    std::string raw, rawIni, jobIni, tmp, dcm;

    explicit BolusMeasurement(bool interpolatedSlices = false)
    {
        raw = gatingtest::writeRaw(work, gatingtest::bolusSample, gatingtest::kSpokes, [&](rawfile::Acquisition& a) {
            a.extraHeaderLines = {
                rawfile::paramString("PatientName", "\"DOE^JANE\""),
                rawfile::paramString("PatientID", "\"PAT-0042\""), rawfile::paramLong("PatientSex", "1"),
                rawfile::paramString("PatientBirthDay", "\"19800101\""),
                rawfile::paramString("PatientPosition", "\"HFS\""),
                rawfile::paramString("ProtocolName", "\"dyn liver\""),
                rawfile::paramDouble("flUsedPatientWeight", "68.5", 16),
                rawfile::paramString("FrameOfReference",
                                     "\"1.3.12.2.1107.5.2.30.25654.1.20140519102530687.0.0.0\"")};
            if (interpolatedSlices) {
                a.parOversampled = 4;
                a.partitionsProt = 4;
                a.imagesPerSlab = 4;
            }
        });
        std::string const input = interpolatedSlices ? "Interpolate3d=3\n" : "FirstPartition=1\n";
        std::string const settings = "[System]\nAutoMaxThreads=false\nMaxThreads=2\n[Reconstruction]\nRecoAlgo=0\n"
                                     "[Preprocessing]\nNoiseDecorrelationMode=2\nCompressionQuality=0\n"
                                     "SpokesPerFrame1=50\nAutoBolusDetection=true\nAutoBolusMode=16\n";
        rawIni = work.write("raw.ini", "[Input]\n" + input + settings);
        jobIni = work.write("job.ini", "[Input]\nSourceType=2\n" + input + settings);
        tmp = work.path() + "/tmp";
        dcm = work.path() + "/dicom";
    }
    std::string jobFile() const { return tmp + "/MID00042.multiT.job.txt"; }
    std::string recordFile() const { return tmp + "/MID00042.multiTmeasurement.txt"; }
};

}  // namespace

// The whole run, then a run of its job file into another DICOM directory:
// every element of every file is the same but for the UIDs and the instance
// creation time, the three-phase series and its arrival time included, also
// where the slices are interpolated to the protocol's images.
TEST(TrelkRJobIdentity, JobFileRunWritesTheWholeRunsDicomFiles)
{
    if (!readback::pydicomAvailable())
        GTEST_SKIP() << "python3-pydicom is not installed";
    for (bool const interpolated : {false, true}) {
        SCOPED_TRACE(interpolated ? "slices interpolated" : "measured slices");
        BolusMeasurement m(interpolated);
        ASSERT_FALSE(m.raw.empty());
        ProgramResult const whole = runTrelk(m.work, {m.raw, m.rawIni, m.dcm, m.tmp});
        ASSERT_EQ(whole.status, 0) << whole.err;
        EXPECT_EQ(occurrences(whole.err, "no measurement header"), 0u) << whole.err;

        std::string const again = m.work.path() + "/dicom-job";
        ProgramResult const job = runTrelk(m.work, {m.jobFile(), m.jobIni, again, m.work.path() + "/unused"});
        ASSERT_EQ(job.status, 0) << job.err;
        EXPECT_EQ(occurrences(job.err, "no measurement header"), 0u) << job.err;

        // The measurement's own values are there to be compared.
        readback::File const f = readback::readOne(m.dcm + "/reco.001.001.dcm");
        EXPECT_EQ(f.value("0010,0010"), "DOE^JANE");
        EXPECT_EQ(f.value("0010,0020"), "PAT-0042");
        EXPECT_EQ(f.value("0028,0030"), "9.375000\\9.375000");
        EXPECT_EQ(f.value("0020,4000"), "AT = 20.0 sec");
        EXPECT_EQ(f.value("0008,0032"), "102545.000000");
        EXPECT_TRUE(readback::exists(m.dcm + "/autoBolus-reco.002.001.dcm"));
        EXPECT_EQ(readback::exists(m.dcm + "/reco.000.002.dcm"), interpolated);
        EXPECT_EQ(readback::exists(m.dcm + "/reco.000.003.dcm"), interpolated);
        expectSameDicomFiles(m.dcm, again);
    }
}

// A job file whose measurement record is missing or does not read: the run
// is refused before any work with one line naming the record and the last
// line naming it too; no result and no DICOM file is written.
TEST(TrelkRJobIdentity, JobFileWithoutItsRecordIsRefused)
{
    BolusMeasurement m;
    ASSERT_FALSE(m.raw.empty());
    ProgramResult const whole = runTrelk(m.work, {m.raw, m.rawIni, m.dcm, m.tmp});
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::string const record = trelktest::readFile(m.recordFile());
    EXPECT_FALSE(record.empty());
    std::string const withoutEnd = record.substr(0, record.rfind("end\r\n"));
    std::string damaged = record;
    size_t const times = damaged.find("frameTimes ");
    if (times != std::string::npos)
        damaged.replace(times, 11, "frameTimes x");

    struct Case {
        char const* what;
        bool present;
        std::string text;
        std::string problem;
    } const cases[] = {
        {"missing", false, "", "does not exist"},
        {"empty", true, "", "is empty"},
        {"foreign text", true, trelktest::readFile(m.jobFile()), "is not a measurement record"},
        {"no closing line", true, withoutEnd, "is incomplete"},
        {"cut inside a line", true, record.substr(0, record.size() / 2), "is incomplete"},
        {"another version", true, "TrelkR measurement record 2\r\n" + record.substr(record.find('\n') + 1),
         "is of another version"},
        {"a value damaged", true, damaged, "is corrupt: line "},
    };
    int k = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(m.recordFile().c_str());
        if (c.present)
            m.work.write("tmp/MID00042.multiTmeasurement.txt", c.text);
        for (std::string const& n : namesEndingIn(m.tmp, ".reco.data"))
            ASSERT_EQ(std::remove((m.tmp + "/" + n).c_str()), 0);
        std::string const dcm = m.work.path() + "/refused" + std::to_string(k++);

        ProgramResult const r = runTrelk(m.work, {m.jobFile(), m.jobIni, dcm, m.work.path() + "/unused"});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(occurrences(r.err, "TrelkR::run: the measurement file " + m.recordFile() + " of the job file " +
                                         c.problem),
                  1u)
            << r.err;
        EXPECT_EQ(occurrences(r.err, m.recordFile()), 2u) << r.err;
        std::string const last = lastLine(r.err);
        EXPECT_EQ(last.rfind("ERROR: measurement file of the job file " + c.problem, 0), 0u) << r.err;
        EXPECT_TRUE(trelktest::endsWith(last, m.recordFile())) << r.err;
        EXPECT_EQ(r.out.find("launching job execution"), std::string::npos) << r.out;
        EXPECT_TRUE(namesEndingIn(m.tmp, ".reco.data").empty());
        EXPECT_TRUE(dicomNames(dcm).empty());
    }
}

// An array file has no measurement header: its run says once that its DICOM
// files carry placeholder values, and so does the run of its job file, whose
// files equal the whole run's (frame times in spokes included).
TEST(TrelkRJobIdentity, ArrayFileRunsSayTheirValuesArePlaceholders)
{
    int const read = 32, spokes = 64, channels = 4, slices = 2;
    ScratchDir work;
    std::string const input = work.path() + "/sim.data", angles = work.path() + "/angles.txt";
    std::vector<std::complex<float>> kspace;
    std::vector<float> spokeAngles;
    ASSERT_TRUE(preparetest::writeSimulatedArray(read, spokes, channels, slices, input, angles, kspace, spokeAngles));
    std::string const arrayIni = work.write("array.ini", preparetest::simulatedArraySettings(1, angles, 13));
    std::string const jobIni = work.write("job.ini", preparetest::simulatedArraySettings(2, angles, 13));
    std::string const warning = "Warning: no measurement header (the input was an array file): the DICOM files carry "
                                "placeholder patient and geometry values\n";
    std::string const tmp = work.path() + "/tmp", dcm = work.path() + "/dicom";

    ProgramResult const whole = runTrelk(work, {input, arrayIni, dcm, tmp});
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(occurrences(whole.err, warning), 1u) << whole.err;
    EXPECT_EQ(occurrences(whole.err, "measurement header"), 1u) << whole.err;

    std::string const again = work.path() + "/dicom-job";
    ProgramResult const job = runTrelk(work, {tmp + "/sim.multiT.job.txt", jobIni, again, work.path() + "/unused"});
    ASSERT_EQ(job.status, 0) << job.err;
    EXPECT_EQ(occurrences(job.err, warning), 1u) << job.err;
    EXPECT_EQ(occurrences(job.err, "measurement header"), 1u) << job.err;
    if (!readback::pydicomAvailable())
        GTEST_SKIP() << "python3-pydicom is not installed";
    EXPECT_EQ(readback::readOne(dcm + "/reco.001.000.dcm").value("0008,103e"), "TRELK-NUFFT (13)_TT=019.50s");
    expectSameDicomFiles(dcm, again);
}
