// A run of a prepared job file (Input.SourceType 2) writes the DICOM files of
// the measurement the job was prepared from: patient, study, geometry, frame
// times, descriptions and the three-phase bolus series equal those of the
// whole run. Without the measurement record beside the job file, or with one
// that does not read, the run is refused before any work; runs of an array
// file, which has no measurement header, say that their files carry
// placeholder values.

#include "PhantomJob.h"
#include "PrepareTestUtil.h"
#include "TestFiles.h"
#include "TrelkRGatingTestUtil.h"
#include "core/DataHelper.h"
#include "interchange/DicomReadback.h"
#include "reference/TestTools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <utility>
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
// (Input.Interpolate3d 3). A variant changes the patient, the samples, the
// frame of reference (and with it the date) and the settings of the whole
// run and of the job-file run.
struct Variant {
    bool interpolatedSlices = false;
    std::string rawSettings;   // Preprocessing lines of the whole run
    std::string jobSettings;   // and of the job-file run
    std::string rawSystem;     // System lines of the whole run
    bool bolus = true;         // the bolus detection runs
    bool dated = true;         // the raw file has a frame of reference (date and time)
    std::string patient = "DOE^JANE";
    float scale = 1.0f;        // of every sample
    int spokesPerFrame = 50;
};

struct BolusMeasurement {
    ScratchDir work;
    std::string raw, rawIni, jobIni, tmp, dcm;

    explicit BolusMeasurement(Variant const& v = Variant())
    {
        float const scale = v.scale;
        auto sample = [scale](int rep, int par, int line, int cha, int col) {
            return scale * gatingtest::bolusSample(rep, par, line, cha, col);
        };
        raw = gatingtest::writeRaw(work, sample, gatingtest::kSpokes, [&](rawfile::Acquisition& a) {
            a.extraHeaderLines = {
                rawfile::paramString("PatientName", "\"" + v.patient + "\""),
                rawfile::paramString("PatientID", "\"PAT-0042\""), rawfile::paramLong("PatientSex", "1"),
                rawfile::paramString("PatientBirthDay", "\"19800101\""),
                rawfile::paramString("PatientPosition", "\"HFS\""),
                rawfile::paramString("ProtocolName", "\"dyn liver\""),
                rawfile::paramDouble("flUsedPatientWeight", "68.5", 16)};
            if (v.dated)
                a.extraHeaderLines.push_back(rawfile::paramString(
                    "FrameOfReference", "\"1.3.12.2.1107.5.2.30.25654.1.20140519102530687.0.0.0\""));
            if (v.interpolatedSlices) {
                a.parOversampled = 4;
                a.partitionsProt = 4;
                a.imagesPerSlab = 4;
            }
        });
        std::string const input = v.interpolatedSlices ? "Interpolate3d=3\n" : "FirstPartition=1\n";
        std::string const settings = "[Reconstruction]\nRecoAlgo=0\n[Preprocessing]\nNoiseDecorrelationMode=2\n"
                                     "CompressionQuality=0\nSpokesPerFrame1=" +
                                     std::to_string(v.spokesPerFrame) + "\n" +
                                     std::string(v.bolus ? "AutoBolusDetection=true\nAutoBolusMode=16\n" : "");
        // "@" in the variant's settings stands for the work directory.
        auto here = [this](std::string text) {
            for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1))
                text.replace(at, 1, work.path());
            return text;
        };
        std::string const system = "[System]\nAutoMaxThreads=false\nMaxThreads=2\n";
        rawIni = work.write("raw.ini", "[Input]\n" + input + system + v.rawSystem + settings + here(v.rawSettings));
        jobIni = work.write("job.ini", "[Input]\nSourceType=2\n" + input + system + settings + here(v.jobSettings));
        tmp = work.path() + "/tmp";
        dcm = work.path() + "/dicom";
    }
    std::string jobFile() const { return tmp + "/MID00042.multiT.job.txt"; }
    std::string recordFile() const { return tmp + "/MID00042.multiTmeasurement.txt"; }
};

// The program run with the environment settings given (NAME=value) before
// its arguments.
ProgramResult runTrelkWith(ScratchDir const& work, std::vector<std::string> const& environment,
                           std::vector<std::string> const& args)
{
    std::vector<std::string> words = environment;
    words.push_back(trelktest::trelkBinary());
    words.insert(words.end(), args.begin(), args.end());
    return trelktest::finishProgram(trelktest::startProgram("/usr/bin/env", words, work), work, kRunLimitSeconds);
}

}  // namespace

// The whole run, then a run of its job file into another DICOM directory:
// every element of every file is the same but for the UIDs and the instance
// creation time, the three-phase series and its arrival time included, also
// where the slices are interpolated to the protocol's images. What the
// preparation decided comes from the job's record, not from the job run's
// settings: the frame step and undersampling that place the arterial frame,
// the readout crop and the gridding shifts,
// the gating named in the descriptions (as done, not as set), the accession
// number the whole run was given, and the date of a measurement without one
// (the job-file run on another day: 26 hours of time zone apart).
TEST(TrelkRJobIdentity, JobFileRunWritesTheWholeRunsDicomFiles)
{
    if (!readback::pydicomAvailable())
        TRELK_MISSING_TOOL("python3-pydicom is not installed");
    struct Case {
        char const* what;
        Variant variant;
        std::vector<std::string> wholeArgs;  // beyond the four
        std::vector<std::string> wholeEnv, jobEnv;
        std::vector<std::pair<std::string, std::string>> values;  // of reco.001.001.dcm
        char const* jobWarning;  // once in the job-file run's errors
    };
    std::string const warned = "Warning: the settings' PostProcessing.AccessionNumber \"ACC-0815\" does not replace "
                               "the one the job was prepared with (\"ACC-4711\"); the fifth argument replaces it\n";
    std::vector<Case> cases;
    cases.push_back({"measured slices", Variant(), {}, {}, {}, {}, nullptr});
    Variant v;
    v.interpolatedSlices = true;
    cases.push_back({"slices interpolated", v, {}, {}, {}, {}, nullptr});
    v = Variant();
    v.rawSettings = "SlidingWindow=true\nSlidingWindowSize=20\n";
    cases.push_back({"frame step of 20 spokes", v, {}, {}, {}, {}, nullptr});
    v = Variant();
    v.rawSettings = "RetrospectiveUndersampling=2\n";
    v.spokesPerFrame = 20;
    cases.push_back({"undersampled", v, {}, {}, {}, {}, nullptr});
    v = Variant();
    v.rawSystem = "GradientShiftX=0.4\nGradientShiftY=-0.2\nReadoutShift=0.3\n";
    cases.push_back({"gridding shifts", v, {}, {}, {}, {}, nullptr});
    v = Variant();
    v.rawSettings = "ReducedFOV=1\n";
    cases.push_back({"readout cropped", v, {}, {}, {}, {}, nullptr});
    v = Variant();
    v.bolus = false;
    v.rawSettings = "SelfGating=3\nGatingTolerance=0.5\nCustomGatingFile=@/GATING\n";
    cases.push_back({"gated by a gating file", v, {}, {}, {}, {{"0008,1030", "gTRELK-NUFFT G3(0.50) (50)"}}, nullptr});
    v.rawSettings = "SelfGating=3\nCustomGatingFile=@/SHORT\n";
    v.jobSettings = v.rawSettings;
    cases.push_back({"gating switched off", v, {}, {}, {}, {{"0008,1030", "TRELK-NUFFT (50)"}}, nullptr});
    v = Variant();
    cases.push_back({"accession number", v, {"ACC-4711"}, {}, {}, {{"0008,0050", "ACC-4711"}}, nullptr});
    v.jobSettings = "[PostProcessing]\nAccessionNumber=ACC-0815\n";
    cases.push_back({"accession number of the job's settings", v, {"ACC-4711"}, {}, {},
                     {{"0008,0050", "ACC-4711"}}, warned.c_str()});
    v = Variant();
    v.dated = false;
    cases.push_back({"no date", v, {}, {"TZ=WEST+12"}, {"TZ=EAST-14"}, {}, nullptr});

    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        BolusMeasurement m(c.variant);
        ASSERT_FALSE(m.raw.empty());
        std::string reversed, shortFile = "3 1 2\n";
        for (int i = 0; i < gatingtest::kSpokes; ++i)
            reversed += std::to_string(gatingtest::kSpokes - i) + "\n";
        m.work.write("GATING", reversed);
        m.work.write("SHORT", shortFile);
        std::vector<std::string> args = {m.raw, m.rawIni, m.dcm, m.tmp};
        args.insert(args.end(), c.wholeArgs.begin(), c.wholeArgs.end());
        ProgramResult const whole = runTrelkWith(m.work, c.wholeEnv, args);
        ASSERT_EQ(whole.status, 0) << whole.err;
        EXPECT_EQ(occurrences(whole.err, "no measurement header"), 0u) << whole.err;

        std::string const again = m.work.path() + "/dicom-job";
        ProgramResult const job =
            runTrelkWith(m.work, c.jobEnv, {m.jobFile(), m.jobIni, again, m.work.path() + "/unused"});
        ASSERT_EQ(job.status, 0) << job.err;
        EXPECT_EQ(occurrences(job.err, "no measurement header"), 0u) << job.err;
        EXPECT_EQ(occurrences(job.err, "Warning: the settings' PostProcessing.AccessionNumber"),
                  c.jobWarning ? 1u : 0u) << job.err;
        if (c.jobWarning) {
            EXPECT_EQ(occurrences(job.err, c.jobWarning), 1u) << job.err;
        }

        // The measurement's own values are there to be compared.
        readback::File const f = readback::readOne(m.dcm + "/reco.001.001.dcm");
        EXPECT_EQ(f.value("0010,0010"), "DOE^JANE");
        EXPECT_EQ(f.value("0010,0020"), "PAT-0042");
        EXPECT_EQ(f.value("0028,0030"), "9.375000\\9.375000");
        if (c.variant.bolus) {
            EXPECT_EQ(f.value("0020,4000"), "AT = 20.0 sec");
            EXPECT_TRUE(readback::exists(m.dcm + "/autoBolus-reco.002.001.dcm"));
        }
        if (c.variant.dated && c.variant.rawSettings.empty()) {
            EXPECT_EQ(f.value("0008,0032"), "102545.000000");
        } else if (!c.variant.dated) {
            EXPECT_EQ(f.value("0008,0020").size(), 8u) << f.value("0008,0020");
        }
        for (auto const& kv : c.values)
            EXPECT_EQ(f.value(kv.first), kv.second) << kv.first;
        EXPECT_EQ(readback::exists(m.dcm + "/reco.000.002.dcm"), c.variant.interpolatedSlices);
        EXPECT_EQ(readback::exists(m.dcm + "/reco.000.003.dcm"), c.variant.interpolatedSlices);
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
    // The times of the 5 frames, the last one left out.
    std::string fewer = record;
    size_t const timesEnd = fewer.find("\r\n", times);
    ASSERT_EQ(fewer.compare(times, 13, "frameTimes 5 "), 0) << fewer.substr(times, 40);
    fewer.replace(times, timesEnd - times,
                  "frameTimes 4" + fewer.substr(times + 12, fewer.rfind(' ', timesEnd) - times - 12));

    // A value the preparation never writes: a gradient shift that is no
    // number would grid every image black.
    std::string noShift = record;
    size_t const shiftAt = noShift.find("\r\ngradientShiftX ");
    ASSERT_NE(shiftAt, std::string::npos);
    noShift.replace(shiftAt + 17, noShift.find("\r\n", shiftAt + 2) - shiftAt - 17, "nan");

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
        {"the version before", true, "TrelkR measurement record 1\r\n" + record.substr(record.find('\n') + 1),
         "is of another version"},
        {"a value damaged", true, damaged, "is corrupt: line "},
        {"a shift that is no number", true, noShift, "is corrupt: line "},
        {"times of another number of frames", true, fewer, "holds 4 frame times for the 5 frames"},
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

// The record names the files of its job by size and SHA-256: another
// patient's record of the same protocol (same frame count, names and sizes)
// beside the job file, a record without an entry of a slice input, or a
// coil-sensitivity file changed in one bit, and the run is refused
// before any work, with one line naming the record and the file and a last
// line naming both; nothing is written. The job file moved with its files
// into another directory, or cut down to one of its lines, still runs.
TEST(TrelkRJobIdentity, RecordOfAnotherMeasurementIsRefused)
{
    BolusMeasurement a;
    Variant other;
    other.patient = "ROE^RICHARD";
    other.scale = 2.0f;
    BolusMeasurement b(other);
    ASSERT_FALSE(a.raw.empty());
    ASSERT_FALSE(b.raw.empty());
    for (BolusMeasurement const* m : {&a, &b}) {
        ProgramResult const whole = runTrelk(m->work, {m->raw, m->rawIni, m->dcm, m->tmp});
        ASSERT_EQ(whole.status, 0) << whole.err;
    }
    std::string const own = trelktest::readFile(a.recordFile());
    std::string const ownProfiles = trelktest::readFile(a.tmp + "/MID00042.slc01.profiles.data");
    std::string changedProfiles = ownProfiles;
    changedProfiles.back() = static_cast<char>(changedProfiles.back() ^ 1);
    std::string const input1 = a.tmp + "/MID00042.slc01.multiT.data";
    size_t const entry = own.find(" MID00042.slc01.multiT.data\r\n");
    ASSERT_NE(entry, std::string::npos);
    size_t const entryStart = own.rfind("\r\nfile ", entry) + 2;
    std::string const withoutEntry = own.substr(0, entryStart) + own.substr(own.find('\n', entry) + 1);
    struct Case {
        char const* what;
        std::string record;
        std::string profiles;  // of slice 1
        std::string file;      // named as not the prepared one
        char const* why;
    } const cases[] = {
        {"another patient's record", trelktest::readFile(b.recordFile()), ownProfiles,
         a.tmp + "/MID00042.slc00.multiT.data", " differs from the file it was prepared with"},
        {"a slice input without an entry", withoutEntry, ownProfiles, input1,
         " is not among the files it was prepared with"},
        {"coil sensitivities changed", own, changedProfiles, a.tmp + "/MID00042.slc01.profiles.data",
         " differs from the file it was prepared with"},
    };
    int k = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        a.work.write("tmp/MID00042.multiTmeasurement.txt", c.record);
        a.work.write("tmp/MID00042.slc01.profiles.data", c.profiles);
        std::string const dcm = a.work.path() + "/refused" + std::to_string(k++);
        ProgramResult const r = runTrelk(a.work, {a.jobFile(), a.jobIni, dcm, a.work.path() + "/unused"});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(occurrences(r.err, "TrelkR::run: the measurement file " + a.recordFile() +
                                         " does not belong to the job file " + a.jobFile() + ": " + c.file + c.why +
                                         "; nothing is reconstructed\n"),
                  1u)
            << r.err;
        EXPECT_EQ(lastLine(r.err), "ERROR: measurement file does not belong to the job file: " + c.file + c.why +
                                       ": " + a.recordFile())
            << r.err;
        EXPECT_EQ(r.out.find("launching job execution"), std::string::npos) << r.out;
        EXPECT_TRUE(namesEndingIn(a.tmp, ".reco.data").size() == 2u);  // the whole run's
        EXPECT_TRUE(dicomNames(dcm).empty());
    }
    a.work.write("tmp/MID00042.multiTmeasurement.txt", own);
    a.work.write("tmp/MID00042.slc01.profiles.data", ownProfiles);

    // Moved with its files: the same images as the whole run's.
    std::string const moved = a.work.path() + "/moved";
    ASSERT_EQ(std::rename(a.tmp.c_str(), moved.c_str()), 0);
    std::string const jobFile = moved + "/MID00042.multiT.job.txt";
    std::string const again = a.work.path() + "/dicom-moved";
    ProgramResult const r = runTrelk(a.work, {jobFile, a.jobIni, again, a.work.path() + "/unused"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (testtools::usable(readback::pydicomAvailable(), "python3-pydicom is not installed"))
        expectSameDicomFiles(a.dcm, again);

    // Cut down to its second line: slice 1 alone.
    std::string const lines = trelktest::readFile(jobFile);
    std::string const second = lines.substr(lines.find('\n') + 1);
    ASSERT_NE(second.find("slc01"), std::string::npos);
    a.work.write("moved/MID00042.multiT.job.txt", second);
    std::string const cut = a.work.path() + "/dicom-cut";
    ProgramResult const one = runTrelk(a.work, {jobFile, a.jobIni, cut, a.work.path() + "/unused"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(dicomNames(cut).size(), dicomNames(a.dcm).size() / 2);
}

// The spoke angles and, while PostProcessing.Normalization is on, the
// normalisation images are files of the preparation like the slices' input:
// an angles file replaced by another valid one (one angle changed in its
// last digit) would grid every frame along other spokes, and a changed
// normalisation image would scale the images otherwise; the run is refused
// before any work, naming the file, and nothing is written. With the
// normalisation off its images are not read, and a changed one changes
// nothing.
TEST(TrelkRJobIdentity, ReplacedAnglesOrNormalizationImageIsRefused)
{
    BolusMeasurement m;
    ASSERT_FALSE(m.raw.empty());
    ProgramResult const whole = runTrelk(m.work, {m.raw, m.rawIni, m.dcm, m.tmp});
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::vector<std::string> const angleFiles = namesEndingIn(m.tmp, "angles.txt");
    ASSERT_EQ(angleFiles.size(), 1u);
    std::string const angles = m.tmp + "/" + angleFiles[0];
    std::string const norm = m.tmp + "/MID00042.slc01.normalization.data";
    std::string const ownAngles = trelktest::readFile(angles);
    std::string const ownNorm = trelktest::readFile(norm);
    ASSERT_FALSE(ownNorm.empty());
    std::string otherAngles = ownAngles;
    size_t const digit = otherAngles.find_last_of("0123456789");
    ASSERT_NE(digit, std::string::npos);
    otherAngles[digit] = static_cast<char>('0' + (otherAngles[digit] - '0' + 1) % 10);
    std::string otherNorm = ownNorm;
    otherNorm.back() = static_cast<char>(otherNorm.back() ^ 1);
    std::string const normalized = m.work.write("job-norm.ini", trelktest::readFile(m.jobIni) +
                                                                    "[PostProcessing]\nNormalization=true\n");
    struct Case {
        char const* what;
        std::string angles, norm, ini;
        std::string refused;  // the file named; empty: the run goes
    } const cases[] = {
        {"angles file replaced", otherAngles, ownNorm, m.jobIni, angles},
        {"normalisation image changed, normalisation on", ownAngles, otherNorm, normalized, norm},
        {"normalisation image changed, normalisation off", ownAngles, otherNorm, m.jobIni, ""},
    };
    int k = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(angles, std::ios::binary | std::ios::trunc) << c.angles;
        std::ofstream(norm, std::ios::binary | std::ios::trunc) << c.norm;
        for (std::string const& n : namesEndingIn(m.tmp, ".reco.data"))
            ASSERT_EQ(std::remove((m.tmp + "/" + n).c_str()), 0);
        std::string const dcm = m.work.path() + "/job-dicom" + std::to_string(k++);
        ProgramResult const r = runTrelk(m.work, {m.jobFile(), c.ini, dcm, m.work.path() + "/unused"});
        if (c.refused.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(dicomNames(dcm).size(), dicomNames(m.dcm).size());
            continue;
        }
        std::string const why = c.refused + " differs from the file it was prepared with";
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(occurrences(r.err, "TrelkR::run: the measurement file " + m.recordFile() +
                                         " does not belong to the job file " + m.jobFile() + ": " + why +
                                         "; nothing is reconstructed\n"),
                  1u)
            << r.err;
        EXPECT_EQ(lastLine(r.err), "ERROR: measurement file does not belong to the job file: " + why + ": " +
                                       m.recordFile())
            << r.err;
        EXPECT_TRUE(namesEndingIn(m.tmp, ".reco.data").empty());
        EXPECT_TRUE(dicomNames(dcm).empty());
    }
}

// The preparation pre-weights the k-space for the CG reconstruction in
// compatibility mode, and for no other: a job-file run whose settings ask
// for another reconstruction than the k-space was weighted for is refused
// before any work, with one line naming the job file and a last line naming
// it too; nothing is written. A run that asks for what the k-space was
// weighted for runs.
TEST(TrelkRJobIdentity, JobRunOfKSpaceWeightedForAnotherReconstructionIsRefused)
{
    BolusMeasurement plain, weighted;
    ASSERT_FALSE(plain.raw.empty());
    ASSERT_FALSE(weighted.raw.empty());
    // The settings file `from` with the CG reconstruction in compatibility mode.
    auto compatibility = [](BolusMeasurement& m, std::string const& name, std::string const& from) {
        std::string text = trelktest::readFile(from);
        size_t const at = text.find("RecoAlgo=0\n");
        EXPECT_NE(at, std::string::npos) << text;
        if (at != std::string::npos)
            text.replace(at, 11, "RecoAlgo=1\n");
        return m.work.write(name, text + "[CgTrelk]\nCompat=true\nIterations=3\n");
    };
    ProgramResult const direct = runTrelk(plain.work, {plain.raw, plain.rawIni, plain.dcm, plain.tmp});
    ASSERT_EQ(direct.status, 0) << direct.err;
    std::string const weightedIni = compatibility(weighted, "raw-cg.ini", weighted.rawIni);
    ProgramResult const cg = runTrelk(weighted.work, {weighted.raw, weightedIni, weighted.dcm, weighted.tmp});
    ASSERT_EQ(cg.status, 0) << cg.err;

    struct Case {
        char const* what;
        BolusMeasurement* m;
        std::string jobIni;
        char const* refusal;  // null: the run goes
    } const cases[] = {
        {"k-space not weighted, compatibility asked for", &plain,
         compatibility(plain, "job-cg.ini", plain.jobIni), "is not pre-weighted for the CG reconstruction in "
                                                           "compatibility mode (Reconstruction.RecoAlgo 1 with "
                                                           "CgTrelk.Compat), which the run's settings ask for"},
        {"k-space weighted, the direct reconstruction asked for", &weighted, weighted.jobIni,
         "is pre-weighted for the CG reconstruction in compatibility mode (Reconstruction.RecoAlgo 1 with "
         "CgTrelk.Compat), which the run's settings do not ask for"},
        {"k-space weighted, compatibility asked for", &weighted,
         compatibility(weighted, "job-cg.ini", weighted.jobIni), nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const dcm = c.m->work.path() + "/job-dicom";
        ProgramResult const r =
            runTrelk(c.m->work, {c.m->jobFile(), c.jobIni, dcm, c.m->work.path() + "/unused"});
        if (!c.refusal) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(dicomNames(dcm).size(), dicomNames(c.m->dcm).size());
            continue;
        }
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(occurrences(r.err, "TrelkR::run: the k-space of the job file " + c.m->jobFile() + " " +
                                         c.refusal + "; nothing is reconstructed\n"),
                  1u)
            << r.err;
        EXPECT_EQ(lastLine(r.err).rfind("ERROR: k-space of the job file ", 0), 0u) << r.err;
        EXPECT_NE(lastLine(r.err).find(c.m->jobFile()), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("launching job execution"), std::string::npos) << r.out;
        EXPECT_TRUE(dicomNames(dcm).empty());
    }
}

// The preparation made the coil maps for the image size its settings give
// (64 x 64 here: 64 readout samples, System.ReconOversampling 1): a job-file
// run whose System.ReconOversampling gives another size (0.75: 48 x 48) is
// refused before any work, with one line naming the maps, both sizes and
// the job file, and a last line with the cause; nothing is written. An
// oversampling that rounds to the same size runs.
TEST(TrelkRJobIdentity, JobRunOfCoilMapsForAnotherImageSizeIsRefused)
{
    BolusMeasurement m;
    ASSERT_FALSE(m.raw.empty());
    ProgramResult const whole = runTrelk(m.work, {m.raw, m.rawIni, m.dcm, m.tmp});
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::string const maps = m.tmp + "/MID00042.slc00.profiles.data";
    ASSERT_TRUE(readback::exists(maps));
    struct Case {
        char const* oversampling;
        char const* refusal;  // null: the run goes
    } const cases[] = {
        {"0.75", "coil maps of 64 x 64 do not fit the images of 48 x 48 that the settings give "
                 "(System.ReconOversampling 0.75)"},
        {"0.999", nullptr},
    };
    int k = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.oversampling);
        std::string ini = trelktest::readFile(m.jobIni);
        size_t const at = ini.find("MaxThreads=2\n");
        ASSERT_NE(at, std::string::npos) << ini;
        ini.insert(at, std::string("ReconOversampling=") + c.oversampling + "\n");
        std::string const jobIni = m.work.write("job-os" + std::to_string(k) + ".ini", ini);
        std::string const dcm = m.work.path() + "/job-dicom" + std::to_string(k++);
        for (std::string const& n : namesEndingIn(m.tmp, ".reco.data"))
            ASSERT_EQ(std::remove((m.tmp + "/" + n).c_str()), 0);
        ProgramResult const r = runTrelk(m.work, {m.jobFile(), jobIni, dcm, m.work.path() + "/unused"});
        if (!c.refusal) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(dicomNames(dcm).size(), dicomNames(m.dcm).size());
            continue;
        }
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(occurrences(r.err, std::string("TrelkR::run: the ") + c.refusal + " for the job file " +
                                         m.jobFile() + ": " + maps + "; nothing is reconstructed\n"),
                  1u)
            << r.err;
        EXPECT_EQ(lastLine(r.err), std::string("ERROR: ") + c.refusal + ": " + maps) << r.err;
        // Refused before the gridding tables and the first slice.
        EXPECT_EQ(occurrences(r.err, "not reconstructed"), 0u) << r.err;
        EXPECT_EQ(r.out.find("scaling factor"), std::string::npos) << r.out;
        EXPECT_TRUE(namesEndingIn(m.tmp, ".reco.data").empty());
        EXPECT_TRUE(dicomNames(dcm).empty());
    }
}

// A measurement record that cannot be written (a directory at its name)
// fails the preparation as a job file that cannot be written does: the
// failure names the record, and no job file is left.
TEST(TrelkRJobIdentity, RecordThatCannotBeWrittenFailsThePreparation)
{
    gatingtest::Fixture f;
    f.setUp("[Preprocessing]\nNoiseDecorrelationMode=2\nCompressionQuality=0\nSpokesPerFrame1=50\n");
    std::string const jobFile = f.dir.path() + "/MID42.multiT.job.txt";
    std::string const record = f.dir.path() + "/MID42.multiTmeasurement.txt";
    ASSERT_EQ(::mkdir(record.c_str(), 0700), 0);
    Data kspace;
    ASSERT_NE(DataHelper::allocate(kspace, 64, gatingtest::kSpokes, gatingtest::kChannels, 1), 0);
    for (long i = 0; i < 64L * gatingtest::kSpokes * gatingtest::kChannels; ++i)
        kspace.m_data[i] = std::complex<float>(static_cast<float>(i % 64) - 31.5f, static_cast<float>(i % 7));
    QString failure;
    f.capture();
    bool const prepared = f.driver->createMultiT(kspace, QString::fromStdString(jobFile), nullptr, &failure);
    f.release();
    MallocProxy::free_memory_default(kspace.m_data);
    EXPECT_FALSE(prepared);
    EXPECT_NE(f.err.find("TrelkR::saveMultiT: cannot write the measurement file " + record), std::string::npos)
        << f.err;
    EXPECT_EQ(failure.toStdString().rfind(record + " could not be written: ", 0), 0u) << failure.toStdString();
    struct stat st;
    EXPECT_NE(::lstat(jobFile.c_str(), &st), 0);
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
        TRELK_MISSING_TOOL("python3-pydicom is not installed");
    EXPECT_EQ(readback::readOne(dcm + "/reco.001.000.dcm").value("0008,103e"), "TRELK-NUFFT (13)_TT=019.50s");
    expectSameDicomFiles(dcm, again);
}

// A job file cut down to its second line writes slice 1's images as slice 1
// (the whole run's names, instance numbers and positions of slice 1, from
// the same result), and its two lines swapped give the whole run's files:
// every line takes its slice from the record, not from its position.
TEST(TrelkRJobIdentity, JobFileLinesRunAtTheSlicesTheyWerePreparedFor)
{
    if (!readback::pydicomAvailable())
        TRELK_MISSING_TOOL("python3-pydicom is not installed");
    BolusMeasurement m;
    ASSERT_FALSE(m.raw.empty());
    ProgramResult const whole = runTrelk(m.work, {m.raw, m.rawIni, m.dcm, m.tmp});
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::string const result1 = m.tmp + "/MID00042.slc01.reco.data";
    std::vector<float> const pixels1 = trelktest::readMagnitudes(result1);
    ASSERT_FALSE(pixels1.empty());
    std::string const text = trelktest::readFile(m.jobFile());
    size_t const cut = text.find('\n') + 1;
    std::string const first = text.substr(0, cut), second = text.substr(cut);
    ASSERT_NE(second.find("slc01"), std::string::npos) << text;

    m.work.write("tmp/MID00042.multiT.job.txt", second + first);
    std::string const swapped = m.work.path() + "/dicom-swapped";
    ProgramResult const r = runTrelk(m.work, {m.jobFile(), m.jobIni, swapped, m.work.path() + "/unused"});
    ASSERT_EQ(r.status, 0) << r.err;
    expectSameDicomFiles(m.dcm, swapped);
    // The same lines naming their files by absolute paths, the second line
    // through "<dir>/./<name>", name the same files: the same images at the
    // same slices.
    std::string absolute;
    bool secondLine = false;
    for (char const c : second + first) {
        if (absolute.empty() || absolute.back() == '\n' || absolute.back() == ',')
            if (c != '\r' && c != '\n')
                absolute += m.work.path() + (secondLine ? "/tmp/./" : "/tmp/");
        absolute += c;
        secondLine = secondLine || c == '\n';
    }
    m.work.write("tmp/MID00042.multiT.job.txt", absolute);
    std::string const named = m.work.path() + "/dicom-absolute";
    ProgramResult const a = runTrelk(m.work, {m.jobFile(), m.jobIni, named, m.work.path() + "/unused"});
    ASSERT_EQ(a.status, 0) << a.err << absolute;
    expectSameDicomFiles(m.dcm, named);

    m.work.write("tmp/MID00042.multiT.job.txt", second);
    std::string const alone = m.work.path() + "/dicom-alone";
    ProgramResult const one = runTrelk(m.work, {m.jobFile(), m.jobIni, alone, m.work.path() + "/unused"});
    ASSERT_EQ(one.status, 0) << one.err;
    std::vector<std::string> slice1;
    for (std::string const& n : dicomNames(m.dcm))
        if (trelktest::endsWith(n, ".001.dcm"))
            slice1.push_back(n);
    ASSERT_FALSE(slice1.empty());
    EXPECT_EQ(dicomNames(alone), slice1);
    std::vector<std::string> paths;
    for (std::string const& n : slice1) {
        paths.push_back(m.dcm + "/" + n);
        paths.push_back(alone + "/" + n);
    }
    std::map<std::string, readback::File> files = readback::read(paths);
    ASSERT_EQ(files.size(), paths.size());
    for (std::string const& n : slice1) {
        SCOPED_TRACE(n);
        readback::File const& a = files[m.dcm + "/" + n];
        readback::File const& b = files[alone + "/" + n];
        // Instance Number, Image Position, Image Orientation, Slice Location.
        for (char const* tag : {"0020,0013", "0020,0032", "0020,0037", "0020,1041"}) {
            EXPECT_TRUE(a.has(tag)) << tag;
            EXPECT_EQ(a.value(tag), b.value(tag)) << tag;
        }
    }
    EXPECT_EQ(files[m.dcm + "/reco.000.001.dcm"].value("0020,0013"), "002");
    // The images of slice 1 are made from slice 1's k-space.
    std::vector<float> const again = trelktest::readMagnitudes(result1);
    ASSERT_EQ(again.size(), pixels1.size());
    for (size_t i = 0; i < again.size(); ++i)
        ASSERT_NEAR(again[i], pixels1[i], 1e-5f * (std::fabs(pixels1[i]) + 1e-3f)) << i;
}

// What a job-file run is refused before any work (exit 2, one line naming
// the cause, a last line naming it too, no DICOM file, no result changed,
// the file a line names untouched): a line that is not a job of five
// fields (hand edits: a trailing comma, a field removed, a semicolon or a
// tab for a comma, two lines joined by a lone CR, a comment, a line of one
// field), a line the record does not hold (a line repeated with another
// result name, a result name that is the raw file or another file, an
// edited input name, a byte-order mark before the first name), a job file
// that lacks slices the interpolation after the reconstruction needs, and
// coil maps or, with normalisation on, a normalisation image the job names
// that are missing.
// The interpolated slab's job file reordered runs, with the whole run's files.
TEST(TrelkRJobIdentity, JobFileRunsThatCannotPlaceEveryImageAreRefused)
{
    BolusMeasurement m;
    Variant interpolated;
    interpolated.interpolatedSlices = true;
    BolusMeasurement slab(interpolated);
    ASSERT_FALSE(m.raw.empty());
    ASSERT_FALSE(slab.raw.empty());
    for (BolusMeasurement const* p : {&m, &slab}) {
        ProgramResult const whole = runTrelk(p->work, {p->raw, p->rawIni, p->dcm, p->tmp});
        ASSERT_EQ(whole.status, 0) << whole.err;
    }
    auto lines = [](BolusMeasurement const& p) {
        std::vector<std::string> l;
        std::istringstream in(trelktest::readFile(p.jobFile()));
        for (std::string line; std::getline(in, line);)
            l.push_back(line.substr(0, line.size() - 1));  // without CR
        return l;
    };
    std::vector<std::string> const job = lines(m), slabJob = lines(slab);
    ASSERT_EQ(job.size(), 2u);
    ASSERT_EQ(slabJob.size(), 3u);
    auto edited = [](std::string line, std::string const& from, std::string const& to) {
        size_t const at = line.find(from);
        EXPECT_NE(at, std::string::npos) << line;
        return at == std::string::npos ? line : line.replace(at, from.size(), to);
    };
    std::string const notes = m.work.write("notes.txt", "keep\n");
    std::string const normIni = m.work.write("job-norm.ini", trelktest::readFile(m.jobIni) +
                                                               "[PostProcessing]\nNormalization=true\n");
    std::string const maps1 = m.tmp + "/MID00042.slc01.profiles.data";
    std::string const norm0 = m.tmp + "/MID00042.slc00.normalization.data";
    // The refusal's line and the run's last line for a job-file line.
    auto lineRefused = [&m](char const* reader, int number, std::string const& line, std::string const& what,
                            char const* end) {
        return std::make_pair(std::string(reader) + "line " + std::to_string(number) + " of the job file " +
                                  m.jobFile() + " (\"" + line + "\") " + what + end,
                              "line " + std::to_string(number) + " of the job file (\"" + line + "\") " + what +
                                  ": " + m.jobFile());
    };
    auto notHeld = [&lineRefused](int number, std::string const& line) {
        return lineRefused("TrelkR::run: ", number, line, "is not among the lines the job was prepared with",
                           "; nothing is reconstructed");
    };
    auto notAJob = [&lineRefused](int number, std::string const& line) {
        return lineRefused("TrelkR::loadJob: ", number, line, "is not a job of five comma-separated fields", "");
    };
    auto runRefused = [](std::string const& line, std::string const& last) {
        return std::make_pair("TrelkR::run: " + line + "; nothing is reconstructed", last);
    };
    std::string const repeated = edited(job[0], "slc00.reco", "slc02.reco");
    std::string const intoRaw = edited(job[0], "MID00042.slc00.reco.data", m.raw);
    std::string const intoNotes = edited(job[1], "MID00042.slc01.reco.data", notes);
    std::string const otherInput = edited(job[0], "slc00.multiT", "slc01.multiT");
    std::string const threeFields = job[0].substr(0, job[0].rfind(','));
    std::string const semicolon = edited(job[0], ",", ";");
    std::string const tab = job[1].substr(0, job[1].rfind(',')) + "\t" + job[1].substr(job[1].rfind(',') + 1);
    std::string const tabShown = job[1].substr(0, job[1].rfind(',')) + "\\x09" + job[1].substr(job[1].rfind(',') + 1);
    std::string const slice0 = m.tmp + "/MID00042.slc00.reco.data";
    struct Case {
        char const* what;
        BolusMeasurement* p;
        std::vector<std::string> job;  // the job file's lines
        std::string removed;           // a file of the job taken away for the run
        std::string ini;
        std::string untouched;         // a file a line names
        std::pair<std::string, std::string> refusal;  // the refusal's line and the run's last line
    } const cases[] = {
        {"a trailing comma", &m, {job[0] + ",", job[1]}, "", m.jobIni, slice0, notAJob(1, job[0] + ",")},
        {"a field removed", &m, {threeFields, job[1]}, "", m.jobIni, slice0, notAJob(1, threeFields)},
        {"a semicolon for a comma", &m, {semicolon, job[1]}, "", m.jobIni, slice0, notAJob(1, semicolon)},
        {"a tab for a comma", &m, {job[0], tab}, "", m.jobIni, m.tmp + "/MID00042.slc01.reco.data",
         notAJob(2, tabShown)},
        {"two lines joined by a lone CR", &m, {job[0] + "\r" + job[1]}, "", m.jobIni, slice0,
         notAJob(1, job[0] + "\\x0D" + job[1])},
        {"a comment line", &m, {"# edited by hand", job[0], job[1]}, "", m.jobIni, slice0,
         notAJob(1, "# edited by hand")},
        {"a line of one field", &m, {job[0], job[1], "MID00042.slc02.multiT.data"}, "", m.jobIni, slice0,
         notAJob(3, "MID00042.slc02.multiT.data")},
        {"a byte-order mark", &m, {"\xEF\xBB\xBF" + job[0], job[1]}, "", m.jobIni, slice0,
         notHeld(1, "\\xEF\\xBB\\xBF" + job[0])},
        {"a line repeated with another result name", &m, {job[0], job[1], repeated}, "", m.jobIni,
         m.tmp + "/MID00042.slc02.reco.data", notHeld(3, repeated)},
        {"a result name that is the raw file", &m, {intoRaw, job[1]}, "", m.jobIni, m.raw, notHeld(1, intoRaw)},
        {"a result name that is another file", &m, {job[0], intoNotes}, "", m.jobIni, notes, notHeld(2, intoNotes)},
        {"an input name edited", &m, {otherInput, job[1]}, "", m.jobIni, slice0, notHeld(1, otherInput)},
        {"interpolated slices, a cut job file", &slab, {slabJob[1]}, "", slab.jobIni,
         slab.tmp + "/MID00042.slc01.reco.data",
         runRefused("the job file " + slab.jobFile() + " holds 1 of the 3 slices it was prepared with; the slices "
                    "are interpolated after the reconstruction (Input.Interpolate3d 3), which needs every slice",
                    "job file holds 1 of 3 slices; interpolated slices need every slice: " + slab.jobFile())},
        {"coil maps missing", &m, job, maps1, m.jobIni, maps1,
         runRefused("a file the job file " + m.jobFile() + " names cannot be used: " + maps1 + " does not exist",
                    "a file the job needs cannot be used: " + maps1 + " does not exist")},
        {"a normalisation image missing, normalisation on", &m, job, norm0, normIni, norm0,
         runRefused("a file the job file " + m.jobFile() + " names cannot be used: " + norm0 + " does not exist",
                    "a file the job needs cannot be used: " + norm0 + " does not exist")},
    };
    int k = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        BolusMeasurement& p = *c.p;
        std::string const jobText = trelktest::readFile(p.jobFile());
        std::string text;
        for (std::string const& l : c.job)
            text += l + "\r\n";
        p.work.write("tmp/MID00042.multiT.job.txt", text);
        std::string const kept = c.removed.empty() ? std::string() : trelktest::readFile(c.removed);
        if (!c.removed.empty()) {
            ASSERT_FALSE(kept.empty());
            ASSERT_EQ(std::remove(c.removed.c_str()), 0);
        }
        bool const existed = readback::exists(c.untouched);
        std::string const before = existed ? trelktest::readFile(c.untouched) : std::string();
        std::map<std::string, std::string> results;
        for (std::string const& n : namesEndingIn(p.tmp, ".reco.data"))
            results[n] = trelktest::readFile(p.tmp + "/" + n);
        std::string const dcm = p.work.path() + "/refused" + std::to_string(k++);

        ProgramResult const r = runTrelk(p.work, {p.jobFile(), c.ini, dcm, p.work.path() + "/unused"});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(occurrences(r.err, c.refusal.first + "\n"), 1u) << r.err;
        EXPECT_EQ(lastLine(r.err), "ERROR: " + c.refusal.second) << r.err;
        EXPECT_EQ(r.out.find("launching job execution"), std::string::npos) << r.out;
        EXPECT_TRUE(dicomNames(dcm).empty());
        EXPECT_EQ(readback::exists(c.untouched), existed);
        if (existed) {
            EXPECT_TRUE(trelktest::readFile(c.untouched) == before) << c.untouched << " changed";
        }
        std::map<std::string, std::string> after;
        for (std::string const& n : namesEndingIn(p.tmp, ".reco.data"))
            after[n] = trelktest::readFile(p.tmp + "/" + n);
        EXPECT_TRUE(after == results) << "a result file changed";
        p.work.write("tmp/MID00042.multiT.job.txt", jobText);
        if (!c.removed.empty())
            p.work.write(c.removed.substr(p.work.path().size() + 1), kept);
    }

    // Reordered, the interpolated slab is assembled in slice order.
    slab.work.write("tmp/MID00042.multiT.job.txt", slabJob[2] + "\r\n" + slabJob[0] + "\r\n" + slabJob[1] + "\r\n");
    std::string const reordered = slab.work.path() + "/dicom-reordered";
    ProgramResult const r = runTrelk(slab.work, {slab.jobFile(), slab.jobIni, reordered, slab.work.path() + "/unused"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (testtools::usable(readback::pydicomAvailable(), "python3-pydicom is not installed"))
        expectSameDicomFiles(slab.dcm, reordered);
}
