// The program as a user runs it: argument counts, settings file errors, the
// accession number, and the exit statuses 0 / 1 (refused) / 2 (did not deliver).

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

// The last line of a text, without its line end.
std::string lastLine(std::string const& text)
{
    std::string t = text;
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    size_t const nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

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
    std::string const last = lastLine(r.err);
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
        {"[Reconstruction]\nRecoAlgo=none\n", nullptr},  // no number: the default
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

}  // namespace
