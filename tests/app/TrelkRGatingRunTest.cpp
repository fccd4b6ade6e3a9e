// Gating in whole runs from the command line, on the synthetic raw file with
// a breathing curve in its centre partition: a custom gating file that cannot
// be read refuses the run before any work, and the study and series
// descriptions name gating only when the spokes were gated.

#include "TestFiles.h"
#include "TrelkRGatingTestUtil.h"
#include "core/DataHelper.h"
#include "interchange/DicomReadback.h"
#include "reference/TestTools.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <complex>
#include <map>
#include <string>
#include <vector>

using namespace gatingtest;
using trelktest::ProgramResult;
using trelktest::ScratchDir;

namespace {

// Direct reconstruction of 50-spoke frames; the Preprocessing lines given
// are added to the section.
std::string runSettings(std::string const& preprocessing)
{
    return "[System]\nAutoMaxThreads=false\nMaxThreads=2\n[Reconstruction]\nRecoAlgo=0\n[Preprocessing]\n"
           "NoiseDecorrelationMode=2\nCompressionQuality=0\nSpokesPerFrame1=50\n" +
           preprocessing;
}

// One run in its own directories below work: "<name>/tmp" and "<name>/dicom".
struct ProgramRun {
    std::string tmp, dcm;
    ProgramResult result;
};

ProgramRun runProgram(ScratchDir const& work, std::string const& name, std::string const& raw,
               std::string const& preprocessing, std::vector<std::string> const& launcher = {})
{
    ProgramRun r;
    std::string const base = work.path() + "/" + name;
    r.tmp = base + "/tmp";
    r.dcm = base + "/dicom";
    // Open to every user, for runs without root rights.
    for (std::string const& d : {base, r.tmp, r.dcm}) {
        ::mkdir(d.c_str(), 0777);
        ::chmod(d.c_str(), 0777);
    }
    std::string const ini = work.write(name + "/run.ini", runSettings(preprocessing));
    // A run that opened a pipe for reading would wait for ever.
    std::vector<std::string> words = {"/usr/bin/timeout", "120"};
    words.insert(words.end(), launcher.begin(), launcher.end());
    r.result = trelktest::runProgram(words, trelktest::trelkBinary(), {raw, ini, r.dcm, r.tmp}, work);
    return r;
}

// Names in a directory, hidden ones included, but for the run's lock file.
QStringList writtenNames(std::string const& dir)
{
    QStringList names = QDir(QString::fromStdString(dir)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                                     QDir::NoDotAndDotDot);
    names.removeAll(QString::fromLatin1(".trelk.lock"));
    return names;
}

}  // namespace

// Gating mode 3 with a custom gating file that is missing, a directory, a
// pipe (no writer: opening it for reading would block) or unreadable (as a
// user without root rights): the run is refused before any work with a line
// naming the file, ends with 2 and writes nothing into its directories.
TEST(TrelkRGatingRun, UnreadableCustomGatingFileRefusesTheRun)
{
    ScratchDir work;
    ASSERT_EQ(0, ::chmod(work.path().c_str(), 0777));
    std::string const raw = writeRaw(work, breathingSample);
    ASSERT_FALSE(raw.empty());
    std::string const directory = work.path() + "/gating-directory";
    ASSERT_EQ(0, ::mkdir(directory.c_str(), 0777));
    std::string const pipe = work.path() + "/gating-pipe";
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0666));
    std::string values;
    for (int i = 0; i < kSpokes; ++i)
        values += std::to_string(i % 7) + "\n";
    std::string const unreadable = work.write("gating-unreadable.txt", values);
    ASSERT_EQ(0, ::chmod(unreadable.c_str(), 0));

    struct Case {
        char const* what;
        std::string file;
        char const* problem;
    } const cases[] = {{"missing", work.path() + "/no-such-gating.txt", "does not exist"},
                       {"directory", directory, "is not a regular file"},
                       {"pipe", pipe, "is not a regular file"},
                       {"unreadable", unreadable, "cannot be read"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> launcher;
        if (std::string(c.what) == "unreadable") {
            std::string why;
            if (!trelktest::launcherWithoutRootRights(launcher, raw, work, &why)) {
                std::cout << "[ SKIPPED  ] unreadable gating file: " << why << std::endl;
                continue;
            }
        }
        ProgramRun const r = runProgram(work, c.what, raw, "SelfGating=3\nCustomGatingFile=" + c.file + "\n", launcher);
        EXPECT_EQ(2, r.result.status) << r.result.err;
        std::string const line =
            "TrelkR::prepare: the custom gating file " + c.file + " (Preprocessing.CustomGatingFile) " + c.problem;
        EXPECT_NE(std::string::npos, r.result.err.find(line)) << r.result.err;
        std::string const error = "ERROR: custom gating file " + std::string(c.problem) + ": " + c.file + "\n";
        ASSERT_GE(r.result.err.size(), error.size());
        EXPECT_EQ(error, r.result.err.substr(r.result.err.size() - error.size())) << r.result.err;
        // Before any work: nothing read from the raw file, nothing written.
        EXPECT_EQ(std::string::npos, r.result.out.find("Computing trajectory")) << r.result.out;
        EXPECT_TRUE(writtenNames(r.tmp).isEmpty()) << writtenNames(r.tmp).join(QString::fromLatin1(" ")).toStdString();
        EXPECT_TRUE(writtenNames(r.dcm).isEmpty()) << writtenNames(r.dcm).join(QString::fromLatin1(" ")).toStdString();
    }
}

// The file is checked only where it is read: another gating mode does not
// refuse a run over a file it does not use.
TEST(TrelkRGatingRun, GatingFileCheckedOnlyForModeThree)
{
    Fixture f;
    f.setUp("");
    f.cfg.Preprocessing.CustomGatingFile = QString::fromStdString(f.dir.path() + "/no-such-gating.txt");
    for (int mode : {0, 1, 4, 6}) {
        f.cfg.Preprocessing.SelfGating = mode;
        EXPECT_TRUE(f.driver->gatingFileReadable()) << mode;
    }
    f.cfg.Preprocessing.SelfGating = 3;
    f.capture();
    EXPECT_FALSE(f.driver->gatingFileReadable());
    f.release();
    EXPECT_EQ(TrelkR::RUN_FAILED, f.driver->exitStatus());
}

// A custom gating file that passes the check before any work but is gone
// when the gating step reads it (moved, deleted meanwhile) fails the
// preparation as the check does: one line naming it, the failure first among
// those recorded, no job file.
TEST(TrelkRGatingRun, GatingFileGoneAtTheGatingStepFailsThePreparation)
{
    Fixture f;
    f.setUp("[Preprocessing]\nNoiseDecorrelationMode=2\nCompressionQuality=0\nSpokesPerFrame1=50\n");
    std::string values;
    for (int i = 0; i < kSpokes; ++i)
        values += std::to_string(kSpokes - i) + "\n";
    std::string const file = f.dir.write("gating.txt", values);
    f.cfg.Preprocessing.SelfGating = 3;
    f.cfg.Preprocessing.CustomGatingFile = QString::fromStdString(file);
    ASSERT_TRUE(f.driver->gatingFileReadable());
    ASSERT_EQ(0, ::unlink(file.c_str()));

    std::vector<std::complex<float>> samples(static_cast<size_t>(64) * kSpokes * kChannels);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::complex<float>(static_cast<float>(i % 64) - 31.5f, static_cast<float>(i % 7));
    Data kspace;
    DataHelper::allocate(kspace, 64, kSpokes, kChannels, 1);
    std::copy(samples.begin(), samples.end(), kspace.m_data);
    std::string const jobFile = f.dir.path() + "/MID42.multiT.job.txt";
    f.capture();
    bool const prepared = f.driver->createMultiT(kspace, QString::fromStdString(jobFile), nullptr);
    f.release();
    EXPECT_FALSE(prepared);
    EXPECT_NE(std::string::npos, f.err.find("TrelkR::applyGating: the custom gating file " + file +
                                            " (Preprocessing.CustomGatingFile) does not exist; no job file"))
        << f.err;
    EXPECT_EQ(TrelkR::RUN_FAILED, f.driver->exitStatus());
    EXPECT_EQ("custom gating file does not exist: " + file, f.driver->failureSummary().toStdString());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(jobFile)));
    MallocProxy::free_memory_default(kspace.m_data);
}

// Gating asked for but switched off with a warning (dynamic gating after
// retrospective undersampling or over overlapping frames, a custom gating
// file with too few values) gives the study and series descriptions of the
// same run without gating; gating that is done is named in them.
TEST(TrelkRGatingRun, DescriptionsNameGatingOnlyWhenDone)
{
    if (!readback::pydicomAvailable())
        TRELK_MISSING_TOOL("pydicom not installed");
    ScratchDir work;
    std::string const raw = writeRaw(work, breathingSample);
    ASSERT_FALSE(raw.empty());
    std::string const shortFile = work.write("short.txt", "3 1 2\n");
    std::string reversed;
    for (int i = 0; i < kSpokes; ++i)
        reversed += std::to_string(kSpokes - i) + "\n";
    std::string const fullFile = work.write("reversed.txt", reversed);

    struct Case {
        char const* name;
        std::string settings;  // with gating
        std::string ungated;   // the same run without gating; empty: gating is done
        char const* warning;   // that switches gating off
        char const* study;     // when gating is done
    } const cases[] = {
        {"undersampled", "SelfGating=5\nRetrospectiveUndersampling=2\n", "RetrospectiveUndersampling=2\n",
         "cannot follow retrospective undersampling", nullptr},
        {"overlap", "SelfGating=6\nGatingTolerance=0.5\nSlidingWindow=true\nSlidingWindowSize=25\n",
         "SlidingWindow=true\nSlidingWindowSize=25\n", "frames overlap", nullptr},
        {"short-file", "SelfGating=3\nCustomGatingFile=" + shortFile + "\n", "\n", "holds 3 values for 300 spokes",
         nullptr},
        {"dynamic", "SelfGating=6\nGatingTolerance=0.5\n", "", nullptr, "gTRELK-NUFFT G6(0.50) (50)"},
        {"custom-file", "SelfGating=3\nCustomGatingFile=" + fullFile + "\n", "", nullptr,
         "gTRELK-NUFFT G3(1.00) (50)"},
    };
    std::map<std::string, std::string> firstFile;  // run name -> its first DICOM file
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun const gated = runProgram(work, c.name, raw, c.settings);
        ASSERT_EQ(0, gated.result.status) << gated.result.err;
        if (c.warning) {
            EXPECT_NE(std::string::npos, gated.result.err.find(c.warning)) << gated.result.err;
            ProgramRun const plain = runProgram(work, std::string(c.name) + "-ungated", raw, c.ungated);
            ASSERT_EQ(0, plain.result.status) << plain.result.err;
            firstFile[std::string(c.name) + "-ungated"] = plain.dcm + "/reco.000.000.dcm";
        }
        firstFile[c.name] = gated.dcm + "/reco.000.000.dcm";
    }
    std::vector<std::string> paths;
    for (auto const& kv : firstFile)
        paths.push_back(kv.second);
    std::map<std::string, readback::File> files = readback::read(paths);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        readback::File const& f = files[firstFile[c.name]];
        std::string const study = f.value("0008,1030"), series = f.value("0008,103e");
        if (c.warning) {
            readback::File const& plain = files[firstFile[std::string(c.name) + "-ungated"]];
            EXPECT_EQ(0u, plain.value("0008,1030").rfind("TRELK-NUFFT (", 0)) << plain.value("0008,1030");
            EXPECT_EQ(plain.value("0008,1030"), study);
            EXPECT_EQ(plain.value("0008,103e"), series);
        } else {
            EXPECT_EQ(c.study, study);
            EXPECT_EQ(0u, series.rfind("gTRELK-NUFFT (50)_TT=", 0)) << series;
        }
    }
}
