// Names that are not valid UTF-8 (Latin-1 bytes, as on shares and older
// systems), from the command line, the settings file and a job file: a whole
// run reads and writes exactly the files so named, and two runs into two such
// directories stay apart.

#include "PrepareTestUtil.h"
#include "TestFiles.h"
#include "TrelkRGatingTestUtil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using trelktest::ProgramResult;
using trelktest::ScratchDir;
using trelktest::dicomFiles;

// "ü" and "ä" in Latin-1: bytes that no UTF-8 sequence starts with alone.
std::string const kUe = "\xfc";
std::string const kAe = "\xe4";

std::string const kRawSettings = "[System]\nAutoMaxThreads=false\nMaxThreads=2\n[Reconstruction]\nRecoAlgo=0\n"
                                 "[Preprocessing]\nNoiseDecorrelationMode=2\nCompressionQuality=0\nSpokesPerFrame1=50\n";

// The synthetic raw file with the breathing curve, renamed to name in work.
std::string rawFile(ScratchDir const& work, std::string const& name)
{
    std::string const written = gatingtest::writeRaw(work, gatingtest::breathingSample);
    std::string const raw = work.path() + "/" + name;
    if (written.empty() || ::rename(written.c_str(), raw.c_str()) != 0)
        ADD_FAILURE() << "cannot write the raw file " << raw;
    return raw;
}

// A simulated array of `slices` slices at `input` with its custom angles
// file `angles`, and the settings of an array-file run and of a job-file run
// of it (array.ini and job.ini in work); false when the array cannot be
// written.
bool simulatedArrayRun(ScratchDir const& work, int slices, std::string const& input, std::string const& angles,
                       std::string& arrayIni, std::string& jobIni)
{
    int const read = 32, spokes = 64, channels = 4;
    std::vector<std::complex<float>> kspace;
    std::vector<float> spokeAngles;
    if (!preparetest::writeSimulatedArray(read, spokes, channels, slices, input, angles, kspace, spokeAngles))
        return false;
    arrayIni = work.write("array.ini", preparetest::simulatedArraySettings(1, angles, 13));
    jobIni = work.write("job.ini", preparetest::simulatedArraySettings(2, angles, 13));
    return true;
}

// A fake storescu first on PATH for the object's life: it writes its
// arguments, each ended by a NUL, into the file `record`.
class FakeStorescu {
public:
    FakeStorescu(ScratchDir const& bin, std::string const& record)
    {
        char const* p = std::getenv("PATH");
        m_path = p ? p : "";
        std::string const script =
            bin.write("storescu", "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" + record + "'\n");
        ::chmod(script.c_str(), 0755);
        ::setenv("PATH", (bin.path() + ":" + m_path).c_str(), 1);
    }
    ~FakeStorescu() { ::setenv("PATH", m_path.c_str(), 1); }

private:
    std::string m_path;
};

}  // namespace

// A raw file, a custom gating file and the run's directories, all named with
// Latin-1 bytes: the run gates with that file, writes its intermediates, job
// file and DICOM series into exactly the named directories, nothing anywhere
// else, and hands storescu the files under those very names.
TEST(TrelkRNameBytes, RawFileRunDeliversIntoTheNamedDirectories)
{
    ScratchDir work;
    std::string const rawName = "meas_MID00042_M" + kUe + "ller.dat";
    std::string const raw = rawFile(work, rawName);
    std::string gating;
    for (int i = 0; i < gatingtest::kSpokes; ++i)
        gating += std::to_string(gatingtest::kSpokes - i) + "\n";
    std::string const gatingName = "gating_M" + kUe + "ller.txt";
    std::string const gatingFile = work.write(gatingName, gating);
    std::string const ini =
        work.write("run.ini", kRawSettings + "SelfGating=3\nCustomGatingFile=" + gatingFile +
                                  "\n[Pacs1]\nisEnabled=true\nAET=A\nAEC=B\nhost=pacs\nport=104\n");
    std::string const out = work.path() + "/out_M" + kUe + "ller";
    std::string const dcm = out + "/dcm", tmp = out + "/tmp";

    ScratchDir bin;
    std::string const record = bin.path() + "/arguments";
    ProgramResult r;
    {
        FakeStorescu const storescu(bin, record);
        r = trelktest::runProgram(trelktest::trelkBinary(), {raw, ini, dcm, tmp}, work);
    }
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Read 300 samples from file!")) << r.out;
    std::vector<std::string> expected = {gatingName, rawName, "out_M" + kUe + "ller", "run.ini"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, trelktest::entryNames(work.path()));
    EXPECT_EQ((std::vector<std::string>{"dcm", "tmp"}), trelktest::entryNames(out));
    std::vector<std::string> const series = dicomFiles(dcm);
    EXPECT_FALSE(series.empty());
    std::string sent;
    for (std::string const& name : series)
        sent += dcm + "/" + name + '\0';
    std::string const arguments = trelktest::readFile(record);
    EXPECT_EQ(sent, arguments.substr(std::min(arguments.size(), arguments.find(dcm + "/"))));
    std::vector<std::string> const intermediates = trelktest::entryNames(tmp);
    EXPECT_NE(intermediates.end(), std::find(intermediates.begin(), intermediates.end(), "MID00042.multiT.job.txt"));
    EXPECT_NE(intermediates.end(), std::find(intermediates.begin(), intermediates.end(), "MID00042.slc00.reco.data"));
}

// Two runs at once into two directories whose names differ only in a byte
// that is not UTF-8: each run's series lands in its own directory, whole, and
// the two series are not the same files.
TEST(TrelkRNameBytes, TwoRunsIntoTwoSuchDirectoriesStayApart)
{
    ScratchDir work;
    std::string const raw = rawFile(work, "meas_MID00042_cc.dat");
    std::string const ini = work.write("run.ini", kRawSettings);
    std::string const dirs[2] = {work.path() + "/cc_" + kUe, work.path() + "/cc_" + kAe};
    pid_t pids[2];
    for (int k = 0; k < 2; ++k)
        pids[k] = trelktest::startProgram(trelktest::trelkBinary(), {raw, ini, dirs[k] + "/dcm", dirs[k] + "/tmp"},
                                          work);
    for (int k = 0; k < 2; ++k) {
        ASSERT_GT(pids[k], 0);
        ProgramResult const r = trelktest::finishProgram(pids[k], work, 300);
        EXPECT_EQ(0, r.status) << r.err;
    }
    EXPECT_EQ((std::vector<std::string>{"cc_" + kAe, "cc_" + kUe, "meas_MID00042_cc.dat", "run.ini"}),
              trelktest::entryNames(work.path()));
    std::vector<std::string> const series = dicomFiles(dirs[0] + "/dcm");
    ASSERT_FALSE(series.empty());
    EXPECT_EQ(series, dicomFiles(dirs[1] + "/dcm"));
    // Each run has its own study: the same name holds other bytes.
    EXPECT_NE(trelktest::readFile(dirs[0] + "/dcm/" + series[0]), trelktest::readFile(dirs[1] + "/dcm/" + series[0]));
}

// An array file and its custom angles file (a name in the settings file) in
// a directory named with Latin-1 bytes, prepared into another such
// directory: the job file lists the slice files by their bytes, and a
// job-file run from there finds every file and delivers.
TEST(TrelkRNameBytes, ArrayAndJobFileRunsFindTheirFilesByTheirBytes)
{
    int const slices = 2;
    ScratchDir work;
    std::string const in = work.path() + "/in_" + kAe;
    ASSERT_EQ(0, ::mkdir(in.c_str(), 0700));
    std::string const stem = "sim_" + kUe;
    std::string const input = in + "/" + stem + ".data", angles = in + "/angles_" + kUe + ".txt";
    std::string arrayIni, jobIni;
    ASSERT_TRUE(simulatedArrayRun(work, slices, input, angles, arrayIni, jobIni));
    std::string const tmp = work.path() + "/tmp_" + kUe;

    ProgramResult const prepared =
        trelktest::runProgram(trelktest::trelkBinary(), {input, arrayIni, work.path() + "/d_" + kUe, tmp}, work);
    ASSERT_EQ(0, prepared.status) << prepared.err;
    std::string const jobFile = tmp + "/" + stem + ".multiT.job.txt";
    EXPECT_EQ(preparetest::preparedJobText(stem, slices), trelktest::readFile(jobFile));
    EXPECT_FALSE(dicomFiles(work.path() + "/d_" + kUe).empty());

    std::string const again = work.path() + "/d2_" + kAe;
    ProgramResult const fromJob =
        trelktest::runProgram(trelktest::trelkBinary(), {jobFile, jobIni, again, work.path() + "/unused"}, work);
    ASSERT_EQ(0, fromJob.status) << fromJob.err;
    EXPECT_EQ(dicomFiles(work.path() + "/d_" + kUe), dicomFiles(again));
    std::vector<std::string> expected = {"array.ini", "d2_" + kAe, "d_" + kUe, "in_" + kAe, "job.ini", "tmp_" + kUe};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, trelktest::entryNames(work.path()));
}

// Slices lost in a job-file run whose files are named with Latin-1 bytes:
// one whose k-space is gone, one whose result cannot be written (a
// directory stands at its name). Each slice's ERROR line, and the run's last
// line, which names the file of the first lost slice, show the names' bytes
// as the file system has them.
TEST(TrelkRNameBytes, LostSlicesAreNamedByTheirBytes)
{
    ScratchDir work;
    std::string const stem = "sim_" + kUe;
    std::string const input = work.path() + "/" + stem + ".data";
    std::string arrayIni, jobIni;
    ASSERT_TRUE(simulatedArrayRun(work, 3, input, work.path() + "/angles.txt", arrayIni, jobIni));
    std::string const tmp = work.path() + "/tmp_" + kAe;
    ProgramResult const prepared =
        trelktest::runProgram(trelktest::trelkBinary(), {input, arrayIni, work.path() + "/d", tmp}, work);
    ASSERT_EQ(0, prepared.status) << prepared.err;

    std::string const slice0 = tmp + "/" + stem + ".slc00.multiT.data";
    std::string const slice1 = tmp + "/" + stem + ".slc01.multiT.data";
    std::string const result1 = tmp + "/" + stem + ".slc01.reco.data";
    ASSERT_EQ(0, std::remove(slice0.c_str()));
    ASSERT_EQ(0, std::remove(result1.c_str()));
    ASSERT_EQ(0, ::mkdir(result1.c_str(), 0700));
    std::string const jobFile = tmp + "/" + stem + ".multiT.job.txt";
    pid_t const pid = trelktest::startProgram(trelktest::trelkBinary(),
                                              {jobFile, jobIni, work.path() + "/d2", work.path() + "/unused"}, work);
    ASSERT_GT(pid, 0);
    ProgramResult const r = trelktest::finishProgram(pid, work, 300);
    EXPECT_EQ(2, r.status) << r.err;
    std::string const gone = slice0 + " does not exist";
    std::string const why = result1 + " could not be written: is a directory";
    std::string const lines[] = {
        "ERROR: slice 0 (" + slice0 + ") was not reconstructed; it has no DICOM images: " + gone + "\n",
        "ERROR: slice 1 (" + slice1 + ") was not reconstructed; it has no DICOM images: " + why + "\n",
    };
    for (std::string const& line : lines)
        EXPECT_NE(std::string::npos, r.err.find(line)) << line << "\nin:\n" << r.err;
    std::string const last = "\nERROR: 2 of 3 slices not reconstructed; slice 0: " + gone + "\n";
    ASSERT_GE(r.err.size(), last.size());
    EXPECT_EQ(last, r.err.substr(r.err.size() - last.size())) << r.err;
    // Nor anywhere else a name whose bytes were read as UTF-8 (U+FFFD, EF BF BD).
    EXPECT_EQ(std::string::npos, r.err.find("\xEF\xBF\xBD")) << r.err;
}
