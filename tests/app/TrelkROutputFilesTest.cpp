// What a whole run from the command line does to the names it writes: a link
// planted at a name is replaced and its target left alone, a name the run
// cannot write keeps what stands there (a pipe is never opened), DICOM files
// that do not fit on the file system fail the run instead of passing as
// written, a DICOM directory shared by a group serves each of its users, and
// no partial file outlives a run, whether it is stopped by a signal or killed
// outright.

#include "TestFiles.h"
#include "TrelkRGatingTestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using trelktest::endsWith;
using trelktest::lastLine;
using trelktest::ProgramResult;
using trelktest::ScratchDir;

// A raw file with a contrast ramp (bolus detection cuts three segments: 5
// frames of 50 spokes, 3 slices), reconstructed directly: the run writes
// every kind of file (array files, angles file, job file, results, bolus
// diagnostics, 5 frame series and the three-phase series) in a second or so.
struct CommandLineRun {
    ScratchDir work;
    std::string raw, ini, tmp, dcm;

    CommandLineRun()
    {
        raw = gatingtest::writeRaw(work, gatingtest::bolusSample);
        ini = work.write("run.ini", "[System]\nAutoMaxThreads=false\nMaxThreads=2\n[Reconstruction]\nRecoAlgo=0\n"
                                    "[Preprocessing]\nNoiseDecorrelationMode=2\nCompressionQuality=0\n"
                                    "SpokesPerFrame1=50\nAutoBolusDetection=true\nAutoBolusMode=16\n");
        tmp = work.path() + "/tmp";
        dcm = work.path() + "/dicom";
        ::mkdir(tmp.c_str(), 0777);
        ::mkdir(dcm.c_str(), 0777);
    }

    // The program started in the background; ignoredSignals as with nohup.
    pid_t start(std::vector<int> const& ignoredSignals = {}) const
    {
        return trelktest::startProgram(trelktest::trelkBinary(), {raw, ini, dcm, tmp}, work, ignoredSignals);
    }

    // The program, started through `launcher` (e.g. setpriv) when given.
    ProgramResult run(std::vector<std::string> const& launcher = {}) const
    {
        return trelktest::runProgram(launcher, trelktest::trelkBinary(), {raw, ini, dcm, tmp}, work);
    }
};

bool isRegular(std::string const& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The names in dir that end with ".part".
std::vector<std::string> partialFiles(std::string const& dir)
{
    return trelktest::namesEndingIn(dir, ".part");
}

// Waits until dir holds an entry for which `found` holds; false (a test
// failure) when none came within a minute.
template <typename Found>
bool waitForEntry(std::string const& dir, Found found)
{
    for (int waited = 0; waited < 60000; ++waited) {
        for (std::string const& name : trelktest::entryNames(dir))
            if (found(name))
                return true;
        ::usleep(1000);
    }
    ADD_FAILURE() << "nothing appeared in " << dir;
    return false;
}

// Long enough for a run of the sanitizer build; a run that hangs is killed
// after it instead of hanging the suite.
int const kRunLimitSeconds = 300;

// A DICOM file written to its end: "DICM" after the preamble, and the pixel
// data element (7FE0,0010) OW, the last one written, whose length reaches
// exactly to the end of the file.
bool completeDicom(std::string const& path)
{
    std::string const bytes = trelktest::readFile(path);
    static char const kPixelTag[] = {'\xe0', '\x7f', '\x10', '\x00', 'O', 'W', '\0', '\0'};
    size_t const at = bytes.rfind(std::string(kPixelTag, sizeof(kPixelTag)));
    if (bytes.size() < 132 || bytes.compare(128, 4, "DICM") != 0 || at == std::string::npos || at + 12 > bytes.size())
        return false;
    uint32_t length = 0;
    for (int b = 3; b >= 0; --b)
        length = (length << 8) | static_cast<unsigned char>(bytes[at + 8 + static_cast<size_t>(b)]);
    return at + 12 + length == bytes.size();
}

}  // namespace

// Links planted at names of every kind the run writes, each pointing at a
// file outside both directories: the run succeeds, every target keeps its
// text, and every name now holds the run's own file.
TEST(TrelkROutputFiles, PlantedLinksAreReplacedTheirTargetsUntouched)
{
    CommandLineRun r;
    std::string const outside = r.work.path() + "/outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0777), 0);
    enum Kind { ARRAY, TEXT, DICOM };
    struct Case {
        std::string dir;
        char const* name;
        Kind kind;
    } const cases[] = {
        {r.tmp, "MID00042.slc00.multiT.data", ARRAY},    {r.tmp, "MID00042.slc00.gridding.data", ARRAY},
        {r.tmp, "MID00042.slc01.profiles.data", ARRAY},  {r.tmp, "MID00042.multiTangles.txt", TEXT},
        {r.tmp, "MID00042.multiT.job.txt", TEXT},        {r.tmp, "MID00042.slc00.reco.data", ARRAY},
        {r.tmp, "MID00042.multiTmeasurement.txt", TEXT},
        {r.tmp, "MID00042.bestSGS-AutoBolus.data", ARRAY}, {r.tmp, "autoBolus.txt", TEXT},
        {r.dcm, "reco.000.000.dcm", DICOM},              {r.dcm, "reco.003.001.dcm", DICOM},
    };
    // Target of case i: outside/<i>.
    std::string const text = "the user's own file\n";
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        std::string const target = r.work.write("outside/" + std::to_string(i), text);
        ASSERT_EQ(::symlink(target.c_str(), (cases[i].dir + "/" + cases[i].name).c_str()), 0) << cases[i].name;
    }

    ProgramResult const run = r.run();
    ASSERT_EQ(run.status, 0) << run.err;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        Case const& c = cases[i];
        SCOPED_TRACE(c.name);
        // Compared as a truth value: a target overwritten by an array file
        // would fill the log.
        EXPECT_TRUE(trelktest::readFile(outside + "/" + std::to_string(i)) == text);
        std::string const path = c.dir + "/" + c.name;
        ASSERT_TRUE(isRegular(path));
        std::string const bytes = trelktest::readFile(path);
        if (c.kind == ARRAY) {
            EXPECT_EQ(bytes.compare(0, 12, "HEADERSTART\n"), 0);
        } else if (c.kind == DICOM) {
            EXPECT_TRUE(completeDicom(path));
        } else {
            EXPECT_FALSE(bytes.empty());
            EXPECT_NE(bytes, text);
        }
    }
}

// Names in the DICOM directory that the run cannot write: an empty directory
// and a read-only file of another user. Run as a user without root rights
// (as nobody when the tests run as root): the run ends with 2, an ERROR line
// names each slice that lost files, both names keep what stood there, and
// every other file of the series is written completely.
TEST(TrelkROutputFiles, DicomNamesTheRunCannotWriteStay)
{
    CommandLineRun r;
    if (::geteuid() == 0)
        for (std::string const& d : {r.work.path(), r.tmp, r.dcm})
            ::chmod(d.c_str(), 0777);
    std::vector<std::string> launcher;
    std::string why;
    if (!trelktest::launcherWithoutRootRights(launcher, r.raw, r.work, &why))
        GTEST_SKIP() << why;
    std::string const directory = r.dcm + "/reco.001.001.dcm";
    std::string const foreign = r.dcm + "/reco.002.000.dcm";
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
    r.work.write("dicom/reco.002.000.dcm", "someone else's image\n");
    ASSERT_EQ(::chmod(foreign.c_str(), 0444), 0);

    ProgramResult const run = r.run(launcher);
    EXPECT_EQ(run.status, 2) << run.err;
    struct stat st;
    EXPECT_TRUE(::lstat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_EQ(trelktest::readFile(foreign), "someone else's image\n");
    for (std::string const& named : {directory, foreign, std::string("ERROR: slice 1: 1 of 5 DICOM files"),
                                      std::string("ERROR: slice 0: 1 of 5 DICOM files")})
        EXPECT_NE(run.err.find(named), std::string::npos) << named << "\n" << run.err;
    int complete = 0;
    for (std::string const& name : trelktest::entryNames(r.dcm))
        if (endsWith(name, ".dcm") && isRegular(r.dcm + "/" + name) && r.dcm + "/" + name != foreign)
            complete += completeDicom(r.dcm + "/" + name) ? 1 : 0;
    EXPECT_EQ(complete, (5 + 3) * 3 - 2);
}

// A DICOM directory on a file system with room for a few small files: the
// run ends with 2, names the slices that lost files in ERROR lines, and
// leaves no file behind that is not complete (no empty or cut .dcm file, no
// temporary file); an earlier file at a name of the last slice, which no
// longer fits, keeps its bytes.
TEST(TrelkROutputFiles, FullDicomFileSystemFailsTheRun)
{
    CommandLineRun r;
    if (::mount("tmpfs", r.dcm.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } const unmount{r.dcm};
    std::string const earlier = r.work.write("dicom/reco.004.002.dcm", "an earlier image\n");

    ProgramResult const run = r.run();
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("ERROR: slice "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("DICOM files could not be written"), std::string::npos) << run.err;
    // The run's last line names a file the system refused and its reason.
    std::string const last = lastLine(run.err);
    EXPECT_EQ(last.rfind("ERROR: DICOM series not written completely: " + r.dcm + "/", 0), 0u) << run.err;
    EXPECT_TRUE(endsWith(last, ": No space left on device")) << run.err;
    EXPECT_EQ(trelktest::readFile(earlier), "an earlier image\n");
    int dicom = 0;
    for (std::string const& name : trelktest::entryNames(r.dcm)) {
        if (!endsWith(name, ".dcm") || r.dcm + "/" + name == earlier)
            continue;
        ++dicom;
        EXPECT_TRUE(completeDicom(r.dcm + "/" + name)) << name;
    }
    EXPECT_LT(dicom, (5 + 3) * 3);
    for (std::string const& name : trelktest::entryNames(r.dcm))
        EXPECT_FALSE(endsWith(name, ".part")) << name;
}

// A temporary directory on a full file system: the preparation ends the run
// with 2; the writer's line and the run's last line name the file and the
// system's reason, and no partial file is left.
TEST(TrelkROutputFiles, FullTemporaryFileSystemNamesTheReason)
{
    CommandLineRun r;
    if (::mount("tmpfs", r.tmp.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } const unmount{r.tmp};

    ProgramResult const run = r.run();
    EXPECT_EQ(run.status, 2) << run.err;
    // Which file meets the full file system first depends on the sizes; its
    // writer's line comes before the last line and names the same reason.
    std::string const last = lastLine(run.err);
    std::string const lead = "ERROR: preparation stage failed; no job file: ";
    std::string const tail = " could not be written: No space left on device";
    ASSERT_EQ(last.rfind(lead + r.tmp + "/", 0), 0u) << run.err;
    ASSERT_TRUE(endsWith(last, tail)) << run.err;
    std::string const path = last.substr(lead.size(), last.size() - lead.size() - tail.size());
    size_t const writer = run.err.find(path + ": No space left on device");
    EXPECT_LT(writer, run.err.size() - last.size() - 1) << run.err;
    EXPECT_TRUE(partialFiles(r.tmp).empty());
}

// Preparations that end without a job file for a cause that an earlier line
// found: a raw file whose name holds a comma (no job field can hold one),
// names that make the job file's or the measurement record's name longer
// than a file name may be, and a custom angles file with too few angles. The
// earlier line stays as it was; the run's last line carries the same cause
// after its summary, and the run ends with 2.
TEST(TrelkROutputFiles, LastErrorLineNamesTheCauseOfAFailedPreparation)
{
    std::string const settings = "[System]\nAutoMaxThreads=false\nMaxThreads=2\n[Reconstruction]\nRecoAlgo=0\n"
                                 "[Preprocessing]\nNoiseDecorrelationMode=2\nCompressionQuality=0\n"
                                 "SpokesPerFrame1=50\n";
    std::string const longName(241, 'a');  // 245 bytes with ".dat"; the job file's name gets 256
    // 244 bytes with ".dat": the job file's name gets 255, the measurement record's 262.
    std::string const longerRecord(240, 'a');
    struct Case {
        std::string input;          // the raw file's name
        std::string angles;         // a custom angles file's text; none when empty
        std::string earlier;        // the line that finds the cause (after the temporary directory's path)
        std::string last;           // the run's last line (after the temporary directory's path)
    } const cases[] = {
        {"scan,post.dat", "",
         "TrelkR::exportJob: the name \"scan,post.slc00.multiT.data\" of job 0 holds a comma or a line end and "
         "cannot be written as a job field; @/scan,post.multiT.job.txt not written\n",
         "ERROR: preparation stage failed; no job file: @/scan,post.multiT.job.txt could not be written: the "
         "name \"scan,post.slc00.multiT.data\" of job 0 holds a comma or a line end\n"},
        {longName + ".dat", "",
         "TrelkR::prepare: the earlier job file @/" + longName + ".multiT.job.txt cannot be removed: File name "
         "too long\n",
         "ERROR: earlier job file cannot be removed: @/" + longName + ".multiT.job.txt: File name too long\n"},
        {longerRecord + ".dat", "",
         "TrelkR::prepare: the earlier measurement file @/" + longerRecord +
             ".multiTmeasurement.txt cannot be removed: File name too long\n",
         "ERROR: earlier measurement file cannot be removed: @/" + longerRecord +
             ".multiTmeasurement.txt: File name too long\n"},
        {"run.dat", "0.1 0.2 0.3\n",
         "TrelkR::loadAngles: the custom angles file #/angles.txt holds 3 angles, " +
             std::to_string(gatingtest::kSpokes) + " spokes need one each\n",
         "ERROR: spoke angles could not be computed: the custom angles file #/angles.txt holds 3 angles, " +
             std::to_string(gatingtest::kSpokes) + " spokes need one each\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.input);
        CommandLineRun r;
        std::string const raw = r.work.path() + "/" + c.input;
        ASSERT_EQ(::rename(r.raw.c_str(), raw.c_str()), 0);
        r.raw = raw;
        std::string ini = settings;
        if (!c.angles.empty())
            ini += "RadialTrajectory=4\nCustomAnglesFile=" + r.work.write("angles.txt", c.angles) + "\n";
        r.ini = r.work.write("run.ini", ini);
        // @ stands for the temporary directory, # for the work directory.
        auto const paths = [&r](std::string text) {
            for (size_t at; (at = text.find_first_of("@#")) != std::string::npos;)
                text.replace(at, 1, text[at] == '@' ? r.tmp : r.work.path());
            return text;
        };

        ProgramResult const run = r.run();
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(paths(c.earlier)), std::string::npos) << run.err;
        EXPECT_TRUE(endsWith(run.err, "\n" + paths(c.last))) << run.err;
    }
}

// A DICOM directory shared by a group: setgid and group-writable, the runs
// under umask 002. Two users of the group (numeric ids without accounts),
// one after the other, each with its own temporary directory: both runs
// deliver every DICOM file, and the lock file the first left is
// group-writable like its images.
TEST(TrelkROutputFiles, UsersOfOneGroupShareADicomDirectory)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running the program as two users needs root";
    CommandLineRun r;
    gid_t const group = 61000;
    uid_t const users[] = {61001, 61002};
    ASSERT_EQ(::chmod(r.work.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(r.dcm.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(r.dcm.c_str(), 02775), 0);
    struct Umask {
        mode_t before;
        ~Umask() { ::umask(before); }
    } const restore{::umask(002)};
    for (uid_t const user : users) {
        SCOPED_TRACE("user " + std::to_string(user));
        std::string const tmp = r.work.path() + "/tmp" + std::to_string(user);
        ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
        ASSERT_EQ(::chown(tmp.c_str(), user, group), 0);
        std::vector<std::string> launcher;
        std::string why;
        if (!trelktest::launcherAs(std::to_string(user), std::to_string(group), launcher, r.raw, r.work, &why))
            GTEST_SKIP() << why;
        ProgramResult const run =
            trelktest::runProgram(launcher, trelktest::trelkBinary(), {r.raw, r.ini, r.dcm, tmp}, r.work);
        EXPECT_EQ(run.status, 0) << run.err;
        int complete = 0;
        for (std::string const& name : trelktest::entryNames(r.dcm))
            if (endsWith(name, ".dcm") && isRegular(r.dcm + "/" + name))
                complete += completeDicom(r.dcm + "/" + name) ? 1 : 0;
        EXPECT_EQ(complete, (5 + 3) * 3);
    }
    struct stat st;
    ASSERT_EQ(::lstat((r.dcm + "/.trelk.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(st.st_gid, group);
}

// A pipe at a name the run writes, an intermediate file (no reader: opening
// it would wait for ever with both directories locked) and a DICOM file (a
// reader waiting: the image would go into the pipe), or at a name whose
// earlier file the run removes first, a result, the job file and the
// measurement record beside it (only files and links are removed): the run
// ends with 2, an error line names the file,
// nothing reaches the reader and the pipe stays.
TEST(TrelkROutputFiles, PipesAtTheRunsNamesFailTheRun)
{
    struct Case {
        bool temporary;  // in the temporary directory, else in the DICOM directory
        char const* name;
        bool reader;
        char const* before;  // the error line naming the file: before and after the name
        char const* after;
        char const* errorLine;
        char const* summary;  // the run's last line: before and after the name
        char const* summaryAfter;
    } const cases[] = {
        {true, "MID00042.slc00.gridding.data", false, "DataIO::exportData: could not open file ",
         " for writing: is a pipe\n", "\nERROR: preparation stage failed; no job file",
         "\nERROR: preparation stage failed; no job file: ", " could not be written: is a pipe\n"},
        {false, "reco.000.000.dcm", true, "Error saving DICOM file: ", " cannot be written: is a pipe\n",
         "\nERROR: slice 0: 1 of 5 DICOM files could not be written\n",
         "\nERROR: DICOM series not written completely: ", " cannot be written: is a pipe\n"},
        {true, "MID00042.slc00.reco.data", false, "TrelkR::saveMultiT: the earlier result ",
         " cannot be removed: is a pipe; no job file\n", "\nERROR: preparation stage failed; no job file",
         "\nERROR: preparation stage failed; no job file: ", " cannot be removed: is a pipe\n"},
        {true, "MID00042.multiT.job.txt", false, "TrelkR::prepare: the earlier job file ",
         " cannot be removed: is a pipe\n", "\nERROR: earlier job file cannot be removed: ",
         "\nERROR: earlier job file cannot be removed: ", ": is a pipe\n"},
        {true, "MID00042.multiTmeasurement.txt", false, "TrelkR::prepare: the earlier measurement file ",
         " cannot be removed: is a pipe\n", "\nERROR: earlier measurement file cannot be removed: ",
         "\nERROR: earlier measurement file cannot be removed: ", ": is a pipe\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        CommandLineRun r;
        std::string const pipe = (c.temporary ? r.tmp : r.dcm) + "/" + c.name;
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        int const reader = c.reader ? ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        ASSERT_EQ(reader >= 0, c.reader);

        ProgramResult const run = trelktest::finishProgram(r.start(), r.work, kRunLimitSeconds);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(c.before + pipe + c.after), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.errorLine), std::string::npos) << run.err;
        EXPECT_TRUE(endsWith(run.err, c.summary + pipe + c.summaryAfter)) << run.err;
        struct stat st;
        EXPECT_TRUE(::lstat(pipe.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
        if (reader >= 0) {
            char byte;
            EXPECT_EQ(::read(reader, &byte, 1), 0) << "the pipe was written";
            ::close(reader);
        }
        EXPECT_TRUE(partialFiles(r.tmp).empty());
        EXPECT_TRUE(partialFiles(r.dcm).empty());
    }
}

// A program that holds a partial file when SIGINT, SIGTERM, SIGHUP or SIGQUIT
// comes: it removes the file, writes one line naming the signal and ends
// with 128 + the signal's number. A hang-up ignored at the start (nohup), or
// a quit (a script's background job), stays ignored: the program goes on
// until the SIGTERM sent after it. (Pending signals are delivered lowest
// number first, so a hang-up or quit that was not ignored would end it with
// 129 or 131.)
TEST(TrelkROutputFiles, SignalsRemoveThePartialFiles)
{
    struct Case {
        std::vector<int> ignored;
        std::vector<int> sent;
        int status;
    } const cases[] = {
        {{}, {SIGINT}, 128 + SIGINT},
        {{}, {SIGTERM}, 128 + SIGTERM},
        {{}, {SIGHUP}, 128 + SIGHUP},
        {{}, {SIGQUIT}, 128 + SIGQUIT},
        {{SIGHUP}, {SIGHUP, SIGTERM}, 128 + SIGTERM},
        {{SIGQUIT}, {SIGQUIT, SIGTERM}, 128 + SIGTERM},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE("first signal " + std::to_string(c.sent.front()) +
                     (c.ignored.empty() ? "" : ", signal " + std::to_string(c.ignored.front()) + " ignored"));
        ScratchDir work;
        std::string const dir = work.path() + "/dicom";
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        pid_t const pid = trelktest::startProgram(TRELK_PARTIAL_FILE_HOLDER, {dir + "/reco.000.000.dcm"}, work,
                                                  c.ignored);
        ASSERT_GT(pid, 0);
        bool const holding = waitForEntry(dir, [](std::string const& name) { return endsWith(name, ".part"); });
        for (int sig : c.sent)
            ::kill(pid, holding ? sig : SIGKILL);
        ProgramResult const run = trelktest::finishProgram(pid, work, kRunLimitSeconds);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(trelktest::entryNames(dir), std::vector<std::string>());
        // One line naming the signal, and nothing before it on the empty
        // log.
        EXPECT_EQ(trelktest::cancelLine(c.status - 128), run.err);
    }
}

// The whole program stopped by SIGTERM once it holds its directories ends
// with 143 and leaves no partial file; with the hang-up ignored at the start
// a SIGHUP changes nothing and the run delivers every image.
TEST(TrelkROutputFiles, SignalsStopTheRunWithoutPartialFiles)
{
    struct Case {
        std::vector<int> ignored;
        int sent;
        int status;
    } const cases[] = {{{}, SIGTERM, 128 + SIGTERM}, {{SIGHUP}, SIGHUP, 0}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.sent);
        CommandLineRun r;
        pid_t const pid = r.start(c.ignored);
        ASSERT_GT(pid, 0);
        // The lock file of the DICOM directory, locked last, comes after the
        // signal handling is in place and before the preparation starts.
        bool const locked = waitForEntry(r.dcm, [](std::string const& name) { return name == ".trelk.lock"; });
        ::kill(pid, locked ? c.sent : SIGKILL);
        ProgramResult const run = trelktest::finishProgram(pid, r.work, kRunLimitSeconds);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(partialFiles(r.tmp), std::vector<std::string>());
        EXPECT_EQ(partialFiles(r.dcm), std::vector<std::string>());
        if (c.status == 0) {
            int complete = 0;
            for (std::string const& name : trelktest::entryNames(r.dcm))
                complete += endsWith(name, ".dcm") && completeDicom(r.dcm + "/" + name) ? 1 : 0;
            EXPECT_EQ(complete, (5 + 3) * 3);
        }
    }
}

// Partial files that runs killed outright left in both directories: once it
// holds the locks, the run removes those of the names it writes and leaves
// every other hidden file: one of another measurement's name, one without
// the six random characters, a user's notes.
TEST(TrelkROutputFiles, PartialFilesOfKilledRunsAreRemoved)
{
    CommandLineRun r;
    std::vector<std::string> const stale = {"dicom/.reco.000.000.dcm.Ab3dEf.part", "dicom/.reco.004.002.dcm.x0Y1z2.part",
                                            "tmp/.MID00042.slc00.gridding.data.Q7w2Zx.part",
                                            "tmp/.MID00042.multiT.job.txt.000000.part"};
    std::vector<std::string> const kept = {"dicom/.reco.000.000.dcm.part", "dicom/.notes",
                                           "tmp/.MID00099.slc00.gridding.data.Q7w2Zx.part", "tmp/.notes"};
    for (std::string const& name : stale)
        r.work.write(name, std::string(131072, 'p'));
    for (std::string const& name : kept)
        r.work.write(name, "stays\n");

    ProgramResult const run = r.run();
    ASSERT_EQ(run.status, 0) << run.err;
    for (std::string const& name : stale)
        EXPECT_FALSE(::access((r.work.path() + "/" + name).c_str(), F_OK) == 0) << name;
    for (std::string const& name : kept)
        EXPECT_EQ(trelktest::readFile(r.work.path() + "/" + name), "stays\n") << name;
    std::vector<std::string> const left = {".MID00099.slc00.gridding.data.Q7w2Zx.part"};
    EXPECT_EQ(partialFiles(r.tmp), left);
    EXPECT_EQ(partialFiles(r.dcm), std::vector<std::string>{".reco.000.000.dcm.part"});
}
