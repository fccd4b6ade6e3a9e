// Which files a whole run writes and replaces: every intermediate and result
// file stays inside the temporary directory whatever its name holds, and a
// job-file run replaces a result only when its job has produced it.

#include "PrepareTestUtil.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using trelktest::ScratchDir;

namespace {

int const kRead = 32, kSpokes = 64, kCha = 4, kSlices = 2, kPerFrame = 13;

// Every entry below root as relative path -> size and hash of its contents
// ("<dir>" for a directory), leaving out the entries named in skip and
// everything below them.
std::map<std::string, std::string> snapshot(std::string const& root, std::vector<std::string> const& skip)
{
    std::map<std::string, std::string> entries;
    QString const base = QFile::decodeName(root.c_str()) + QLatin1Char('/');
    QDirIterator it(base, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString const path = it.next();
        std::string const rel = QFile::encodeName(path.mid(base.size())).toStdString();
        bool skipped = false;
        for (std::string const& s : skip)
            skipped = skipped || rel == s || rel.compare(0, s.size() + 1, s + "/") == 0;
        if (skipped)
            continue;
        if (it.fileInfo().isDir()) {
            entries[rel] = "<dir>";
        } else {
            std::string const bytes = trelktest::readFile(QFile::encodeName(path).toStdString());
            entries[rel] = std::to_string(bytes.size()) + " bytes, hash " +
                           std::to_string(std::hash<std::string>()(bytes));
        }
    }
    return entries;
}

// Whether another process has the pipe open, or waits in open() for its
// other end. That end is opened here and closed at once, so a program that
// waits in open() goes on (a writer then finds no reader): a test watching
// the pipe ends even where the program would otherwise wait for ever.
bool pipeInUse(std::string const& pipe)
{
    // Opening to write without waiting succeeds only when a reader is there.
    int const writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) {
        ::close(writer);
        return true;
    }
    int const reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    if (reader < 0)
        return false;
    // 0: no writer; a byte, or EAGAIN: a writer has the pipe open.
    char byte;
    ssize_t const n = ::read(reader, &byte, 1);
    ::close(reader);
    return n != 0;
}

// A whole run of the small simulated array (two slices, four frames of 13
// spokes) from the command line, direct reconstruction.
class TrelkRRunFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        input = work.path() + "/sim.data";
        std::string const anglesFile = work.path() + "/angles.txt";
        std::vector<std::complex<float>> kspace;
        std::vector<float> angles;
        ASSERT_TRUE(preparetest::writeSimulatedArray(kRead, kSpokes, kCha, kSlices, input, anglesFile, kspace, angles));
        arrayIni = work.write("array.ini", preparetest::simulatedArraySettings(1, anglesFile, kPerFrame));
        jobIni = work.write("job.ini", preparetest::simulatedArraySettings(2, anglesFile, kPerFrame));
        dcm = work.path() + "/dcm";
    }

    trelktest::ProgramResult run(std::string const& first, std::string const& ini, std::string const& tmp)
    {
        return trelktest::runProgram(trelktest::trelkBinary(), {first, ini, dcm, tmp}, work);
    }

    // A run with the pipe watched until the program ends; *opened is set
    // when the program had the pipe open or waited to open it.
    trelktest::ProgramResult runWatching(std::string const& first, std::string const& ini, std::string const& tmp,
                                         std::string const& pipe, bool* opened)
    {
        pid_t const pid = trelktest::startProgram(trelktest::trelkBinary(), {first, ini, dcm, tmp}, work);
        *opened = false;
        for (long waited = 0; pid > 0 && waited < 300000; waited += 5) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid)
                break;
            *opened = pipeInUse(pipe) || *opened;
            ::usleep(5000);
        }
        return trelktest::finishProgram(pid, work, 1);
    }

    static std::string sliceFile(std::string const& tmp, int z, char const* suffix)
    {
        char name[64];
        std::snprintf(name, sizeof name, "/sim.slc%02d.%s", z, suffix);
        return tmp + name;
    }

    ScratchDir work;
    std::string input, arrayIni, jobIni, dcm;
};

// Temporary directories whose names hold the texts the file names are made
// of: the run writes every file into that directory under the usual names
// and leaves everything beside it as it was, a file of the user's in the
// sibling directory the names would otherwise point into included.
TEST_F(TrelkRRunFilesTest, EveryFileStaysInTheTemporaryDirectory)
{
    struct Case {
        char const* tmp;
        char const* userFile;  // beside the temporary directory
    };
    Case const cases[] = {
        {"w.multiT.data", "w.reco.data/sim.slc00.reco.data"},
        {"W.MULTIT.DATA", "W.reco.data/sim.slc01.reco.data"},
        {"w.job.txt", "wangles.txt/sim.multiTangles.txt"},
        {"m.job.txt", "mmeasurement.txt/sim.multiTmeasurement.txt"},
        {"a b.multiT.job.txt", "a b.slc00.multiT.data/sim.slc00.multiT.data"},
        {"c d.MultiT.Job.Txt", "c d.slc01.reco.data/sim.slc01.reco.data"},
    };
    // The run's own files and the lock file that keeps a second run out.
    std::vector<std::string> expected = {".trelk.lock", "sim.multiT.job.txt", "sim.multiTangles.txt",
                                         "sim.multiTmeasurement.txt"};
    for (int z = 0; z < kSlices; ++z)
        for (char const* s : {"multiT.data", "gridding.data", "profiles.data", "normalization.data", "reco.data"})
            expected.push_back(sliceFile("", z, s).substr(1));
    std::sort(expected.begin(), expected.end());
    for (Case const& c : cases) {
        SCOPED_TRACE(c.tmp);
        std::string const user = work.path() + "/" + c.userFile;
        ASSERT_EQ(0, ::mkdir(user.substr(0, user.rfind('/')).c_str(), 0700));
        work.write(c.userFile, "a file of the user's\n");
        std::vector<std::string> const skip = {c.tmp, "dcm"};
        std::map<std::string, std::string> const before = snapshot(work.path(), skip);

        std::string const tmp = work.path() + "/" + c.tmp;
        trelktest::ProgramResult const r = run(input, arrayIni, tmp);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(before, snapshot(work.path(), skip));
        std::vector<std::string> names;
        for (auto const& e : snapshot(tmp, {}))
            names.push_back(e.first);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(expected, names);
        EXPECT_EQ(preparetest::preparedJobText("sim", kSlices), trelktest::readFile(tmp + "/sim.multiT.job.txt"));
    }
}

// A job-file run over the files a prepared run left: a job that fails keeps
// the earlier file at its result name, a job that finishes replaces its
// result, and a job file naming itself as a result is refused untouched.
TEST_F(TrelkRRunFilesTest, JobFileRunReplacesOnlyFinishedResults)
{
    std::string const tmp = work.path() + "/tmp";
    trelktest::ProgramResult const prepared = run(input, arrayIni, tmp);
    ASSERT_EQ(0, prepared.status) << prepared.err;
    std::string const jobFile = tmp + "/sim.multiT.job.txt";
    std::string const jobText = trelktest::readFile(jobFile);
    std::string const result1 = trelktest::readFile(sliceFile(tmp, 1, "reco.data"));
    ASSERT_TRUE(preparetest::readArray(sliceFile(tmp, 1, "reco.data")).ok);

    // Slice 0's input is gone (one that is there but not the prepared one
    // refuses the whole run); both results hold an earlier file.
    std::string const earlier = "an earlier result\n";
    ASSERT_EQ(0, std::remove(sliceFile(tmp, 0, "multiT.data").c_str()));
    work.write("tmp/sim.slc00.reco.data", earlier);
    work.write("tmp/sim.slc01.reco.data", earlier);
    trelktest::ProgramResult const failed = run(jobFile, jobIni, tmp);
    EXPECT_EQ(2, failed.status) << failed.err;
    EXPECT_EQ(earlier, trelktest::readFile(sliceFile(tmp, 0, "reco.data")));
    EXPECT_TRUE(result1 == trelktest::readFile(sliceFile(tmp, 1, "reco.data"))) << "slice 1 has no new result";
    EXPECT_EQ(jobText, trelktest::readFile(jobFile));

    // Slice 1 writes its result over the job file itself.
    std::string selfText = jobText;
    selfText.replace(selfText.find("sim.slc01.reco.data"), std::string("sim.slc01.reco.data").size(), "self.job.txt");
    std::string const self = work.write("tmp/self.job.txt", selfText);
    work.write("tmp/sim.slc01.reco.data", earlier);
    trelktest::ProgramResult const refused = run(self, jobIni, tmp);
    EXPECT_EQ(2, refused.status) << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("names itself as a result file")) << refused.err;
    EXPECT_EQ(selfText, trelktest::readFile(self));
    EXPECT_EQ(earlier, trelktest::readFile(sliceFile(tmp, 1, "reco.data")));
}

// A job-file run guards the job file's directory, which it locks in place of
// the temporary directory: a pipe at a result name (no reader) fails that
// job at once and stays, the other job delivers, and the partial file that a
// killed run left under the other result's name is gone.
TEST_F(TrelkRRunFilesTest, JobFileRunRefusesAPipeAtAResultName)
{
    std::string const tmp = work.path() + "/tmp";
    trelktest::ProgramResult const prepared = run(input, arrayIni, tmp);
    ASSERT_EQ(0, prepared.status) << prepared.err;
    std::string const pipe = sliceFile(tmp, 0, "reco.data");
    ASSERT_EQ(0, std::remove(pipe.c_str()));
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
    std::string const stale = work.write("tmp/.sim.slc01.reco.data.Ab3dEf.part", "a partial result\n");

    pid_t const pid = trelktest::startProgram(trelktest::trelkBinary(), {tmp + "/sim.multiT.job.txt", jobIni, dcm, tmp},
                                              work);
    trelktest::ProgramResult const r = trelktest::finishProgram(pid, work, 300);
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("could not open file " + pipe + " for writing: is a pipe")) << r.err;
    struct stat st;
    EXPECT_TRUE(::lstat(pipe.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    EXPECT_TRUE(preparetest::readArray(sliceFile(tmp, 1, "reco.data")).ok);
    EXPECT_NE(0, ::access(stale.c_str(), F_OK));
}

// A job-file run whose slice 0 names a pipe where it reads or writes: its
// input in the job file's directory and in another one, its coil
// sensitivities, its normalization image, and its result outside the job
// file's directory (where the run holds no lock). The pipe is never opened
// (watched while the run goes on) and stays; slice 0 is lost with its ERROR
// line and the reason, slice 1 delivers, and the run ends with 2.
TEST_F(TrelkRRunFilesTest, JobFileRunNeverOpensAPipeItNames)
{
    std::string const tmp = work.path() + "/tmp";
    trelktest::ProgramResult const prepared = run(input, arrayIni, tmp);
    ASSERT_EQ(0, prepared.status) << prepared.err;
    std::string const jobFile = tmp + "/sim.multiT.job.txt";
    std::string const jobText = trelktest::readFile(jobFile);
    std::string const other = work.path() + "/other";
    ASSERT_EQ(0, ::mkdir(other.c_str(), 0700));
    std::string const normIni =
        work.write("norm.ini", trelktest::readFile(jobIni) + "[PostProcessing]\nNormalization=true\n");

    struct Case {
        char const* field;  // slice 0's field in the job file, replaced by the pipe's path unless it is in tmp
        std::string pipe;
        std::string ini;
        std::string reason;  // the line naming the pipe
        char const* last;    // the last line begins so; null: slice 0 is lost
    };
    std::string const in = sliceFile(tmp, 0, "multiT.data");
    std::string const notRegular = ": is not a regular file\n";
    // A line naming a file outside the prepared ones is refused before any
    // work; a pipe at a prepared coil-map or normalisation name refuses the
    // run as that file missing does.
    char const* const notHeld = "ERROR: line 1 of the job file (";
    char const* const unusable = "ERROR: a file the job needs cannot be used: ";
    std::string const maps = sliceFile(tmp, 0, "profiles.data"), norm = sliceFile(tmp, 0, "normalization.data");
    Case const cases[] = {
        {"sim.slc00.multiT.data", in, jobIni, "importData error: could not open file " + in + notRegular, nullptr},
        {"sim.slc00.multiT.data", other + "/in.data", jobIni, "is not among the lines the job was prepared with",
         notHeld},
        {"sim.slc00.profiles.data", other + "/profiles.data", jobIni,
         "is not among the lines the job was prepared with", notHeld},
        {"sim.slc00.profiles.data", maps, jobIni, maps + " is not a regular file; nothing is reconstructed\n",
         unusable},
        {"sim.slc00.normalization.data", other + "/norm.data", normIni,
         "is not among the lines the job was prepared with", notHeld},
        {"sim.slc00.normalization.data", norm, normIni, norm + " is not a regular file; nothing is reconstructed\n",
         unusable},
        {"sim.slc00.reco.data", other + "/reco.data", jobIni, "is not among the lines the job was prepared with",
         notHeld},
        {"sim.slc00.reco.data", sliceFile(tmp, 0, "reco.data"), jobIni,
         "DataIO::exportData: could not open file " + sliceFile(tmp, 0, "reco.data") + " for writing: is a pipe\n",
         nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.pipe);
        std::string text = jobText;
        bool const prepared = c.pipe.compare(0, tmp.size() + 1, tmp + "/") == 0;
        std::string const kept = prepared ? trelktest::readFile(c.pipe) : std::string();
        if (prepared)
            std::remove(c.pipe.c_str());
        else
            text.replace(text.find(c.field), std::string(c.field).size(), c.pipe);
        work.write("tmp/sim.multiT.job.txt", text);
        ASSERT_EQ(0, ::mkfifo(c.pipe.c_str(), 0600));
        std::remove(sliceFile(tmp, 1, "reco.data").c_str());

        bool opened = false;
        trelktest::ProgramResult const r = runWatching(jobFile, c.ini, tmp, c.pipe, &opened);
        EXPECT_FALSE(opened) << "the pipe was opened";
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.reason)) << r.err;
        // The last line (a result that could not be written is named there).
        std::string const last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
        if (c.last) {
            EXPECT_EQ(0u, last.rfind(c.last, 0)) << r.err;
            EXPECT_EQ(std::string::npos, r.out.find("launching job execution")) << r.out;
        } else {
            EXPECT_NE(std::string::npos, r.err.find("\nERROR: slice 0 (")) << r.err;
            EXPECT_EQ(std::string::npos, r.err.find("ERROR: slice 1")) << r.err;
            EXPECT_EQ(0u, last.rfind("ERROR: 1 of 2 slices not reconstructed", 0)) << r.err;
            EXPECT_TRUE(preparetest::readArray(sliceFile(tmp, 1, "reco.data")).ok);
        }
        struct stat st;
        EXPECT_TRUE(::lstat(c.pipe.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));

        ASSERT_EQ(0, std::remove(c.pipe.c_str()));
        if (!kept.empty())
            work.write(c.pipe.substr(work.path().size() + 1), kept);
    }
}

}  // namespace
