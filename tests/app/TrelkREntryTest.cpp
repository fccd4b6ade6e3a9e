// The program as a user runs it: argument counts, settings file errors, the
// accession number, and the exit statuses 0 / 1 (refused) / 2 (did not deliver).

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using trelktest::ProgramResult;
using trelktest::ScratchDir;

const char kUsage[] =
    "Trelk Reconstruction Tool $Rev: 336 $\n"
    "Syntax: ./TrelkR meas.dat configfile.ini dcmDir tmpdir accessionNumber\n"
    "(accessionNumber is optional and will overwrite any settings in configfile.ini)\n";

bool exists(std::string const& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Names and sizes of a directory's entries, sorted; empty when it is absent.
std::vector<std::string> listing(std::string const& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string const name = e->d_name;
            struct stat st;
            if (name != "." && name != ".." && ::lstat((dir + "/" + name).c_str(), &st) == 0)
                names.push_back(name + " " + std::to_string(st.st_size));
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Holds a directory the way a running TrelkR does: an exclusive flock on the
// lock file ".trelk.lock" in it, which records the holder's process id.
class LockHolder {
public:
    explicit LockHolder(std::string const& dir)
        : m_fd(::open((dir + "/.trelk.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        std::string const pid = std::to_string(::getpid()) + "\n";
        bool const held = m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0 && ::ftruncate(m_fd, 0) == 0 &&
                          ::write(m_fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
        if (!held)
            ADD_FAILURE() << "cannot lock " << dir;
    }
    ~LockHolder() { release(); }
    void release()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

class TrelkREntryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(exists(trelktest::trelkBinary())) << trelktest::trelkBinary();
        ini = dir.write("run.ini", "[PostProcessing]\nAccessionNumber=FROMINI\n");
        missingInput = dir.path() + "/meas_MID00042_missing.dat";
        dcmDir = dir.path() + "/dicom";
        tmpDir = dir.path() + "/tmp";
    }

    ProgramResult run(std::vector<std::string> const& args)
    {
        return trelktest::runProgram(trelktest::trelkBinary(), args, dir);
    }

    ScratchDir dir;
    std::string ini;
    std::string missingInput;
    std::string dcmDir;
    std::string tmpDir;
};

TEST_F(TrelkREntryTest, TooFewArgumentsPrintTheUsageAndRefuse)
{
    std::vector<std::vector<std::string> > const cases = {
        {},
        {"a"},
        {"a", "b", "c"},
        {missingInput, ini, dcmDir},
    };
    for (std::vector<std::string> const& args : cases) {
        ProgramResult const r = run(args);
        EXPECT_EQ(1, r.status) << args.size() << " arguments";
        EXPECT_EQ("Starting...\n", r.out) << args.size() << " arguments";
        EXPECT_EQ(kUsage, r.err) << args.size() << " arguments";
    }
    EXPECT_FALSE(exists(dcmDir));
}

TEST_F(TrelkREntryTest, MissingInputRunsTheStagesAndEndsWithStatus2)
{
    ProgramResult const r = run({missingInput, ini, dcmDir, tmpDir});
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_EQ(0u, r.out.find("Starting...\n")) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("TrelkR: Failed to load input file " + missingInput + "\n")) << r.err;
    std::string const last = trelktest::lastLine(r.err);
    EXPECT_EQ(0u, last.find("ERROR: ")) << r.err;
    EXPECT_NE(std::string::npos, last.find(missingInput)) << last;
    // Nothing else on standard error is an error line.
    EXPECT_EQ(r.err.find("ERROR: "), r.err.rfind("ERROR: ")) << r.err;
}

TEST_F(TrelkREntryTest, UnreadableSettingsFileIsRefusedBeforeAnyWork)
{
    struct Case {
        char const* what;
        char const* text;  // null: no file
        char const* line;  // expected ", line N" part, or "" when the file cannot be opened
        char const* reason;
    };
    std::vector<Case> const cases = {
        {"missing file", nullptr, "", "cannot open file"},
        {"malformed line", "[System]\nMaxThreads=2\nthis line has no equals sign\n", ", line 3", "'='"},
        {"duplicate key", "[System]\nMaxThreads=2\nMaxThreads=4\n", ", line 3", "duplicate key"},
        {"duplicate section", "[System]\nMaxThreads=2\n[Input]\n[System]\nReadoutShift=0\n", ", line 4",
         "duplicate section"},
        {"duplicate key, CR LF", "[System]\r\nMaxThreads=2\r\nMaxThreads=4\r\n", ", line 3", "duplicate key"},
        // More segments than a measurement holds: refused before anything is
        // sized by the count.
        {"huge segment count", "[Preprocessing]\nNSegments=2000000000\n", "", "Preprocessing.NSegments 2000000000"},
        {"large segment count", "[Preprocessing]\nNSegments=20000000\n", "", "Preprocessing.NSegments 20000000"},
        // A value that does not convert would have run with the default.
        {"boolean that does not convert", "[Pacs1]\nAET=OWN\nisEnabled=True\nAEC=C\nhost=h\nport=104\n", "",
         "Pacs1.isEnabled \"True\" is not 0, 1, true or false"},
        {"comment after a value", "[Reconstruction]\nRecoAlgo=1 ; iterative\n", "",
         "Reconstruction.RecoAlgo \"1 ; iterative\" is not a decimal number in 0 .. 4 (0 NUFFT, 1 CG, 2 SB, 3 KWIC, "
         "4 QEV); a comment stands on a line of its own"},
    };
    for (Case const& c : cases) {
        std::string const path = c.text ? dir.write("bad.ini", c.text) : dir.path() + "/absent.ini";
        ProgramResult const r = run({missingInput, path, dcmDir, tmpDir});
        EXPECT_EQ(1, r.status) << c.what;
        EXPECT_EQ("Starting...\n", r.out) << c.what;
        std::string const expectedStart = "ERROR: configuration file " + path + c.line + ": ";
        EXPECT_EQ(0u, r.err.find(expectedStart)) << c.what << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.reason)) << c.what << ": " << r.err;
        // One line, and the driver never started (it would report the input).
        EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << c.what << ": " << r.err;
        EXPECT_FALSE(exists(dcmDir)) << c.what;
        EXPECT_FALSE(exists(tmpDir)) << c.what;
    }
}

// A key or section the program does not know is named in one warning line
// with the known name it comes closest to, and the run goes on exactly as
// with the line left out (here to the missing input, status 2): the name is
// not read.
TEST_F(TrelkREntryTest, UnknownSettingsAreNamedAndTheRunGoesOn)
{
    struct Case {
        char const* known;    // settings the program reads
        char const* unknown;  // a line added after them
        char const* warning;  // after "Warning: configuration file <path>: "
    };
    std::vector<Case> const cases = {
        {"[Pacs1]\nAET=OWN\nAEC=PACS\nhost=pacs\nport=104\n", "IsEnabled=true\n",
         "unknown key Pacs1.IsEnabled is ignored; did you mean Pacs1.isEnabled?"},
        {"[System]\nAutoMaxThreads=false\n", "[PACS1]\nAET=OWN\nisEnabled=true\nhost=pacs\nport=104\n",
         "unknown section [PACS1] is ignored with its keys; did you mean [Pacs1]?"},
        {"[System]\nAutoMaxThreads=false\n", "MaxThread=1\n",
         "unknown key System.MaxThread is ignored; did you mean System.MaxThreads?"},
    };
    for (Case const& c : cases) {
        std::string const withoutPath = dir.write("known.ini", c.known);
        std::string const withPath = dir.write("unknown.ini", std::string(c.known) + c.unknown);
        ProgramResult const without = run({missingInput, withoutPath, dcmDir, tmpDir});
        ProgramResult const with = run({missingInput, withPath, dcmDir, tmpDir});
        EXPECT_EQ(2, without.status) << c.known << without.err;
        EXPECT_EQ(without.status, with.status) << c.unknown << with.err;
        EXPECT_EQ(without.out, with.out) << c.unknown;
        EXPECT_EQ("Warning: configuration file " + withPath + ": " + c.warning + "\n" + without.err, with.err)
            << c.unknown;
    }
}

// Counts and factors are read into the range a run can use: a value outside
// is refused with one line while the settings are read (nothing started,
// status 1); values at the edges are taken, and the run goes on to the
// missing input (status 2).
TEST_F(TrelkREntryTest, SettingsOutsideTheirRangeAreRefusedBeforeAnyWork)
{
    struct Case {
        char const* ini;
        char const* refusal;  // the reason after the file name, or null when accepted
    };
    std::vector<Case> const cases = {
        // Values that overflowed, exhausted memory or ran the whole preparation.
        {"[Reconstruction]\nRecoAlgo=2\n[SBTrelk]\nSBOuterIterations=-2147483648\n",
         "SBTrelk.SBOuterIterations -2147483648 is outside 0 .. 100000"},
        {"[System]\nGriddingOversampling=2147483647\n", "System.GriddingOversampling 2147483647 is outside 1 .. 4"},
        {"[System]\nGriddingOversampling=1e30\n", "System.GriddingOversampling 1e30 is outside 1 .. 4"},
        {"[CgTrelk]\nIterations=1e8\n", "CgTrelk.Iterations 1e8 is outside 0 .. 100000"},
        {"[Reconstruction]\nRecoAlgo=-1\n",
         "Reconstruction.RecoAlgo -1 is outside 0 .. 4 (0 NUFFT, 1 CG, 2 SB, 3 KWIC, 4 QEV)"},
        {"[Reconstruction]\nRecoAlgo=5\n", "Reconstruction.RecoAlgo 5 is outside 0 .. 4"},
        // Just outside, and numbers beyond the float range.
        {"[CgTrelk]\nIterations=-1\n", "CgTrelk.Iterations -1 is outside 0 .. 100000"},
        {"[CgTrelk]\nIterations=100001\n", "CgTrelk.Iterations 100001 is outside"},
        {"[CgTrelk]\nIterations=1e39\n", "CgTrelk.Iterations 1e39 is outside"},
        {"[SBTrelk]\nSBInnerIterations=100001\n", "SBTrelk.SBInnerIterations 100001 is outside"},
        {"[SBTrelk]\nSBCgIterations=-3\n", "SBTrelk.SBCgIterations -3 is outside"},
        {"[SBTrelk]\nSBOuterIterations=1000\nSBInnerIterations=101\n",
         "SBTrelk.SBOuterIterations 1000 x SBTrelk.SBInnerIterations 101 gives 101000 Bregman steps, more than 100000"},
        {"[QEVTrelk]\nIterations=-5\n", "QEVTrelk.Iterations -5 is outside"},
        {"[System]\nGriddingOversampling=0.99\n", "System.GriddingOversampling 0.99 is outside 1 .. 4"},
        {"[System]\nGriddingOversampling=1e39\n", "System.GriddingOversampling 1e39 is outside"},
        {"[System]\nReconOversampling=0.4\n", "System.ReconOversampling 0.4 is outside 0.5 .. 4"},
        {"[System]\nReconOversampling=4.5\n", "System.ReconOversampling 4.5 is outside"},
        {"[System]\nReadoutOversampling=0.5\n", "System.ReadoutOversampling 0.5 is outside 1 .. 8"},
        {"[System]\nReadoutOversampling=9\n", "System.ReadoutOversampling 9 is outside"},
        {"[Reconstruction]\nRecoAlgo=none\n", "Reconstruction.RecoAlgo \"none\" is not a decimal number in 0 .. 4"},
        // Accepted: the edges, truncation toward zero, unused and special values.
        {"[CgTrelk]\nIterations=100000\n", nullptr},
        {"[CgTrelk]\nIterations=0\n", nullptr},
        {"[CgTrelk]\nIterations=-0.5\n", nullptr},
        {"[SBTrelk]\nSBOuterIterations=1000\nSBInnerIterations=100\nSBCgIterations=0\n", nullptr},
        {"[SBTrelk]\nSBOuterIterations=0\n", nullptr},
        {"[System]\nGriddingOversampling=4\nReconOversampling=4\n", nullptr},
        {"[System]\nGriddingOversampling=1\nReconOversampling=0.5\n", nullptr},
        {"[System]\nReadoutOversampling=8\n", nullptr},
        {"[System]\nReadoutOversampling=-1\n", nullptr},
        {"[System]\nMaxThreads=2000000000\n", nullptr},
        {"[Reconstruction]\nRecoAlgo=4.9\n", nullptr},
        {"[Reconstruction]\nRecoAlgo=\n", nullptr},  // empty: the default
    };
    for (Case const& c : cases) {
        std::string const path = dir.write("range.ini", c.ini);
        ProgramResult const r = run({missingInput, path, dcmDir, tmpDir});
        bool const driverRan = r.err.find("Failed to load input file") != std::string::npos;
        if (c.refusal) {
            EXPECT_EQ(1, r.status) << c.ini << r.err;
            EXPECT_EQ("Starting...\n", r.out) << c.ini;
            EXPECT_EQ(0u, r.err.find("ERROR: configuration file " + path + ": " + c.refusal)) << c.ini << r.err;
            EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << c.ini << "one line expected: " << r.err;
            EXPECT_FALSE(driverRan) << c.ini;
        } else {
            EXPECT_EQ(2, r.status) << c.ini << r.err;
            EXPECT_TRUE(driverRan) << c.ini << r.err;
            EXPECT_EQ(std::string::npos, r.err.find("configuration file")) << c.ini << r.err;
        }
    }
}

// Only exactly five arguments replace the configured accession number. A bad
// value in use is refused before the driver exists; a good one lets the run
// go on to the missing input (status 2).
TEST_F(TrelkREntryTest, AccessionNumberInUseIsChecked)
{
    std::string const badIni = dir.write("badacc.ini", "[PostProcessing]\nAccessionNumber=12345678901234567\n");
    std::string const goodIni = dir.write("goodacc.ini", "[PostProcessing]\nAccessionNumber=1234567890123456\n");
    // A UTF-8 file with a byte-order mark; "\xC3\x9F" is one character.
    std::string const bomIni =
        dir.write("bom.ini", "\xEF\xBB\xBF[PostProcessing]\nAccessionNumber=123456789012345\xC3\x9F\n");
    struct Case {
        char const* what;
        std::vector<std::string> args;
        int status;
        char const* message;  // start of the refusal line, or null
    };
    std::vector<Case> const cases = {
        {"four arguments use the file's value", {missingInput, badIni, dcmDir, tmpDir}, 1,
         "ERROR: invalid accession number (PostProcessing.AccessionNumber): 17 characters, at most 16"},
        {"16 characters are fine", {missingInput, goodIni, dcmDir, tmpDir}, 2, nullptr},
        {"UTF-8 file with a byte-order mark", {missingInput, bomIni, dcmDir, tmpDir}, 2, nullptr},
        {"a fifth argument replaces the file's value", {missingInput, badIni, dcmDir, tmpDir, "ACC-1"}, 2, nullptr},
        {"an empty fifth argument replaces it too", {missingInput, badIni, dcmDir, tmpDir, ""}, 2, nullptr},
        {"six arguments ignore the fifth", {missingInput, badIni, dcmDir, tmpDir, "ACC-1", "extra"}, 1,
         "ERROR: invalid accession number (PostProcessing.AccessionNumber)"},
        {"six arguments keep a good file value", {missingInput, goodIni, dcmDir, tmpDir, "x\\y", "extra"}, 2,
         nullptr},
        {"backslash", {missingInput, goodIni, dcmDir, tmpDir, "AB\\CD"}, 1,
         "ERROR: invalid accession number (argument 5): backslash at position 3"},
        {"control character", {missingInput, goodIni, dcmDir, tmpDir, "AB\tCD"}, 1,
         "ERROR: invalid accession number (argument 5): control character at position 3"},
        {"too long", {missingInput, goodIni, dcmDir, tmpDir, "ABCDEFGHIJKLMNOPQ"}, 1,
         "ERROR: invalid accession number (argument 5): 17 characters"},
    };
    for (Case const& c : cases) {
        ProgramResult const r = run(c.args);
        EXPECT_EQ(c.status, r.status) << c.what << ": " << r.err;
        EXPECT_EQ(0u, r.out.find("Starting...\n")) << c.what;
        bool const driverRan = r.err.find("Failed to load input file") != std::string::npos;
        if (c.message) {
            EXPECT_EQ(0u, r.err.find(c.message)) << c.what << ": " << r.err;
            EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << c.what << ": one line expected: " << r.err;
            EXPECT_FALSE(driverRan) << c.what;
            EXPECT_EQ("Starting...\n", r.out) << c.what;
        } else {
            EXPECT_TRUE(driverRan) << c.what << ": " << r.err;
        }
    }
}

// The temporary and DICOM directories are made ready before any work: one
// that cannot be created or used refuses the run with one line, before the
// driver starts, and nothing is created. Job-file input does not use the
// temporary directory, so it is not checked.
TEST_F(TrelkREntryTest, DirectoriesAreCheckedBeforeAnyWork)
{
    std::string const file = dir.write("plain.txt", "not a directory\n");
    std::string const jobIni = dir.write("job.ini", "[Input]\nSourceType=2\n");
    struct Case {
        char const* what;
        std::string ini, dcm, tmp;
        int status;
        std::string message;  // start of standard error
    };
    std::vector<Case> const cases = {
        {"DICOM directory below a file", ini, file + "/dicom", tmpDir, 1,
         "ERROR: the DICOM directory " + file + "/dicom cannot be created: "},
        {"temporary directory below a file", ini, dcmDir, file + "/a/b", 1,
         "ERROR: the temporary directory " + file + "/a/b cannot be created: "},
        {"DICOM directory is a file", ini, file, tmpDir, 1, "ERROR: the DICOM directory " + file + " is not a directory"},
        {"temporary directory is a file", ini, dcmDir, file, 1,
         "ERROR: the temporary directory " + file + " is not a directory"},
        {"no DICOM directory", ini, "", tmpDir, 1, "ERROR: no DICOM directory given"},
        {"no temporary directory", ini, dcmDir, "", 1, "ERROR: no temporary directory given"},
        {"job-file input leaves the temporary directory alone", jobIni, dir.path() + "/dicom-job", file + "/tmp", 2,
         "Something went wrong during loading of job"},
    };
    for (Case const& c : cases) {
        ProgramResult const r = run({missingInput, c.ini, c.dcm, c.tmp});
        EXPECT_EQ(c.status, r.status) << c.what << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.what << ": " << r.err;
        if (c.status == 1) {
            EXPECT_EQ(0u, r.err.find(c.message)) << c.what << ": " << r.err;
            EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << c.what << ": one line expected: " << r.err;
            EXPECT_EQ("Starting...\n", r.out) << c.what;
            EXPECT_FALSE(exists(dcmDir)) << c.what;
            EXPECT_FALSE(exists(tmpDir)) << c.what;
        }
    }
}

// Without root rights an existing directory without write permission is
// refused at the start as well.
TEST_F(TrelkREntryTest, ReadOnlyDirectoryIsRefusedBeforeAnyWork)
{
    // As root the program runs as nobody, who may not write where root may.
    if (::geteuid() == 0)
        ::chmod(dir.path().c_str(), 0777);
    std::vector<std::string> launcher;
    std::string why;
    if (!trelktest::launcherWithoutRootRights(launcher, ini, dir, &why))
        GTEST_SKIP() << why;
    ASSERT_EQ(0, ::mkdir(dcmDir.c_str(), 0555));
    ProgramResult const r =
        trelktest::runProgram(launcher, trelktest::trelkBinary(), {missingInput, ini, dcmDir, tmpDir}, dir);
    ::chmod(dcmDir.c_str(), 0755);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("ERROR: the DICOM directory " + dcmDir + " is not writable: Permission denied\n", r.err);
    EXPECT_FALSE(exists(tmpDir));
}

// One run per directory: while another process holds the temporary or the
// DICOM directory (or the job file's directory with job-file input), a run
// is refused at once with one line naming the directory and the holder's
// process id, and touches nothing. Once the holder lets go, the same run
// goes ahead.
TEST_F(TrelkREntryTest, DirectoryHeldByAnotherRunIsRefused)
{
    std::string const jobIni = dir.write("job.ini", "[Input]\nSourceType=2\n");
    struct Case {
        char const* role;   // of the directory held
        bool oneDirectory;  // the same directory for temporary and DICOM files
        bool jobInput;
    };
    std::vector<Case> const cases = {
        {"temporary directory", false, false},
        {"DICOM directory", false, false},
        {"temporary directory", true, false},
        {"job file's directory", false, true},
    };
    int k = 0;
    for (Case const& c : cases) {
        std::string const base = dir.path() + "/case" + std::to_string(k++);
        std::string const tmp = base + "/tmp", jobs = base + "/jobs";
        std::string const dcm = c.oneDirectory ? tmp : base + "/dicom";
        std::string const role = c.role;
        std::string const held = role == "DICOM directory" ? dcm : role == "temporary directory" ? tmp : jobs;
        std::vector<std::string> const args = c.jobInput
                                                  ? std::vector<std::string>{jobs + "/MID1.multiT.job.txt", jobIni, dcm, tmp}
                                                  : std::vector<std::string>{missingInput, ini, dcm, tmp};
        std::string const what = role + (c.oneDirectory ? " (one directory for both)" : "");
        ::mkdir(base.c_str(), 0777);
        ::mkdir(held.c_str(), 0777);
        LockHolder holder(held);
        std::vector<std::string> const before = listing(base), beforeHeld = listing(held);

        ProgramResult const r = run(args);
        EXPECT_EQ(1, r.status) << what << ": " << r.err;
        EXPECT_EQ("ERROR: the " + role + " " + held + " is in use by another run (process " +
                      std::to_string(::getpid()) + ")\n",
                  r.err)
            << what;
        EXPECT_EQ("Starting...\n", r.out) << what;
        EXPECT_EQ(before, listing(base)) << what;
        EXPECT_EQ(beforeHeld, listing(held)) << what;

        holder.release();
        ProgramResult const again = run(args);
        EXPECT_EQ(2, again.status) << what << ": " << again.err;
        EXPECT_EQ(std::string::npos, again.err.find("in use")) << what << ": " << again.err;
    }
}

// Inputs that are not regular files are refused with one line instead of
// blocking on a pipe or reading a device: the settings file before any work
// (status 1), the input file (raw file, array file or job file) as a missing
// input is (status 2).
TEST_F(TrelkREntryTest, InputsThatAreNotRegularFilesAreRefused)
{
    std::string const fifo = dir.path() + "/pipe";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    std::string const settingsDir = dir.path() + "/settings.d";
    ::mkdir(settingsDir.c_str(), 0777);
    auto source = [this](int type) {
        return dir.write("source" + std::to_string(type) + ".ini", "[Input]\nSourceType=" + std::to_string(type) + "\n");
    };
    struct Case {
        char const* what;
        std::string input, settings;
        int status;
        std::string message;
    };
    std::vector<Case> const cases = {
        {"settings file is a directory", missingInput, settingsDir, 1,
         "ERROR: configuration file " + settingsDir + ": not a regular file\n"},
        {"raw file is a device", "/dev/null", source(0), 2,
         "TrelkR: Failed to load input file /dev/null: not a regular file\n"},
        {"settings file is a pipe", missingInput, fifo, 1, "ERROR: configuration file " + fifo + ": not a regular file\n"},
        {"raw file is a pipe", fifo, source(0), 2, "TrelkR: Failed to load input file " + fifo + ": not a regular file\n"},
        {"array file is a pipe", fifo, source(1), 2,
         "TrelkR: Failed to load input file " + fifo + ": not a regular file\n"},
        {"job file is a pipe", fifo, source(2), 2, "TrelkR::loadJob: cannot read the job file " + fifo + "\n"},
    };
    for (Case const& c : cases) {
        ProgramResult const r = run({c.input, c.settings, dcmDir, tmpDir});
        EXPECT_EQ(c.status, r.status) << c.what << ": " << r.err;
        if (c.status == 1)
            EXPECT_EQ(c.message, r.err) << c.what;
        else
            EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.what << ": " << r.err;
    }
}

}  // namespace
