// The job file and the angles file: exact bytes, bit-exact round trips, name
// resolution, empty and malformed job lines, corrupt angles files.

#include "app/TrelkConfig.h"
#include "app/TrelkR.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using trelktest::ScratchDir;

// Turns a test path into the QString the driver takes, decoding it with Qt's file-name encoding;
// the expected lists below are built with the same function, so they compare equal to what the
// driver resolves.
QString q(std::string const& s)
{
    return QFile::decodeName(s.c_str());
}

// True whenever stat succeeds, so a directory counts as well; the writer tests use it to check
// that a refused write left no file behind.
bool exists(std::string const& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A driver for job input (nothing to probe), its output captured.
class TrelkRJobFileTest : public ::testing::Test {
protected:
    // Configures a driver whose source is a job file, so the empty raw path is accepted. It runs
    // with one thread, and whatever configure prints is swallowed into out and err before any test
    // starts.
    TrelkRJobFileTest()
    {
        cfg.Input.SourceType = TrelkConfig::TRELK_SRC_JOB;
        cfg.System.AutoMaxThreads = false;
        cfg.System.MaxThreads = 1;
        capture();
        driver.reset(new TrelkR());
        driver->configure(&cfg, "", nullptr);
        release();
    }

    // Each helper below brackets exactly one driver call between capture and release. That way out
    // and err hold only that call's output, which lets the tests compare err whole.
    void capture()
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
    }
    void release()
    {
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
    }

    // Both failure and lineAtFault may be null; they are passed on unchanged to the driver.
    bool loadJob(std::string const& path, QString* failure = nullptr, bool* lineAtFault = nullptr)
    {
        capture();
        bool const ok = driver->loadJob(q(path), failure, lineAtFault);
        release();
        return ok;
    }
    // A successful load fills job().spokesPerFrame and job().frameAngles and replaces
    // cfg.Preprocessing.angles, as the round-trip test checks.
    bool loadAngles(std::string const& path)
    {
        capture();
        bool const ok = driver->loadMultiTangles(q(path));
        release();
        return ok;
    }
    // frames[i] must point at spokes[i] floats; the writer tests show that mismatched sizes,
    // negative counts, or a null frame with a nonzero count are refused.
    bool saveAngles(std::vector<int> const& spokes, std::vector<float*> const& frames, std::string const& path,
                    QString* failure = nullptr)
    {
        capture();
        bool const ok = driver->saveAngles(spokes, frames, q(path), failure);
        release();
        return ok;
    }
    // lists must hold five lists in job-field order: input, angles, profile, normalization,
    // output. The lines from 641 to 648 fill them in that order.
    bool exportJob(std::string const& path, std::vector<QStringList> const& lists, QString* failure = nullptr)
    {
        capture();
        bool const ok = driver->exportJob(q(path), lists[0], lists[1], lists[2], lists[3], lists[4], failure);
        release();
        return ok;
    }

    TrelkR::jobParams const& job() const { return driver->getJobParams(); }

    // Members are destroyed in reverse order, so the driver goes before cfg; this matters because
    // configure was given &cfg.
    ScratchDir dir;
    TrelkConfig cfg;
    std::unique_ptr<TrelkR> driver;
    std::string out, err;
};

TEST_F(TrelkRJobFileTest, AnglesFileHasTheExactBytes)
{
    // Frames of 3 and 2 spokes; every float widened to double and written with
    // 15 significant digits (values worked out independently of the writer).
    float a[3] = {0.1f, 1e-5f, 2.5f};
    // As a float, -3.14159265358979 rounds to the value that widens to -3.14159274101257, as the
    // expected text shows.
    float b[2] = {0.0f, -3.14159265358979f};
    float c[1] = {1e20f};
    std::string const path = dir.path() + "/MID7.multiTangles.txt";
    ASSERT_TRUE(saveAngles({3, 2}, {a, b}, path)) << err;
    // The layout is the frame count, then the spoke counts, then one line of angles per frame.
    // Every number is followed by a blank and every line ends in CR LF.
    EXPECT_EQ("2\r\n3 2 \r\n0.100000001490116 9.99999974737875e-06 2.5 \r\n0 -3.14159274101257 \r\n",
              trelktest::readFile(path));
    EXPECT_EQ("Saved angles to " + path + "\n", out);

    // A frame without spokes is an empty line.
    ASSERT_TRUE(saveAngles({0, 1}, {nullptr, c}, path)) << err;
    // The frame with zero spokes may be null; its line is an empty CR LF, while the frame count
    // stays 2.
    EXPECT_EQ("2\r\n0 1 \r\n\r\n1.00000002004088e+20 \r\n", trelktest::readFile(path));
}

TEST_F(TrelkRJobFileTest, AnglesRoundTripIsBitExact)
{
    // A fixed seed keeps the 40 values (5 + 0 + 13 + 1 + 21) the same in every run.
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> uniform(-7.0f, 7.0f);
    std::vector<int> const spokes = {5, 0, 13, 1, 21};
    std::vector<float> values;
    for (int count : spokes)
        for (int k = 0; k < count; ++k)
            values.push_back(uniform(rng));
    // Values at the edges of the float range and of its precision.
    values[1] = 1.17549435e-38f;   // smallest normal
    values[2] = 1.4e-45f;          // smallest subnormal
    values[3] = 3.40282347e38f;    // largest
    values[4] = -0.0f;
    values[6] = 0.1f;
    values[7] = 6.28318548f;
    // The frame pointers index into one buffer. The empty frame 1 shares offset 5 with frame 2, so
    // indices 6 and 7 fall in frame 2.
    std::vector<float*> frames;
    size_t offset = 0;
    for (int count : spokes) {
        frames.push_back(values.data() + offset);
        offset += static_cast<size_t>(count);
    }
    std::string const path = dir.path() + "/angles.txt";
    ASSERT_TRUE(saveAngles(spokes, frames, path)) << err;
    ASSERT_TRUE(loadAngles(path)) << err;

    ASSERT_EQ(spokes, job().spokesPerFrame);
    ASSERT_EQ(spokes.size(), job().frameAngles.size());
    float const* array = cfg.Preprocessing.angles.get();
    ASSERT_NE(nullptr, array);
    // memcmp checks the bits, so the sign of -0.0 and the subnormal must survive the decimal text.
    EXPECT_EQ(0, std::memcmp(array, values.data(), values.size() * sizeof(float)));
    // The frames lie one after the other in the settings' array.
    offset = 0;
    for (size_t f = 0; f < spokes.size(); ++f) {
        // The expected pointer comes from summing the spoke counts. The empty frame 1 is expected
        // at array + 5, the same address as frame 2.
        EXPECT_EQ(array + offset, job().frameAngles[f]) << "frame " << f;
        offset += static_cast<size_t>(spokes[f]);
    }
}

TEST_F(TrelkRJobFileTest, AnglesFileWithNoFrameGivesEmptyFrameTable)
{
    // A frame count of 0 loads successfully here. The job tests refuse the same file with "holds
    // no frame", so that check belongs to loadJob.
    ASSERT_TRUE(loadAngles(dir.write("zero.txt", "0\r\n"))) << err;
    EXPECT_TRUE(job().spokesPerFrame.empty());
    EXPECT_TRUE(job().frameAngles.empty());
}

TEST_F(TrelkRJobFileTest, CorruptAnglesFilesAreRefusedAndChangeNothing)
{
    float a[2] = {0.5f, 1.5f};
    std::string const good = dir.path() + "/good.txt";
    ASSERT_TRUE(saveAngles({2}, {a}, good));
    ASSERT_TRUE(loadAngles(good));
    // This keeps the shared_ptr itself. The check at 626 compares stored pointers, so even
    // reloading identical values would count as a change.
    boost::shared_ptr<float> const before = cfg.Preprocessing.angles;

    struct Case {
        char const* text;
        char const* why;
    };
    Case const cases[] = {
        {"", "empty file"},
        {"abc", "frame count not a number"},
        {"-1\r\n", "negative frame count"},
        {"1.5\r\n1 \r\n0.1 \r\n", "frame count not an integer"},
        {"99999999999999\r\n", "frame count beyond the numbers present"},
        {"2\r\n3 \r\n", "fewer spoke counts than frames"},
        {"1\r\n-3 \r\n0.1 0.2 0.3 \r\n", "negative spoke count"},
        {"1\r\n2147483648 \r\n0.1 \r\n", "spoke count beyond int"},
        {"2\r\n2147483647 2147483647 \r\n0.1 \r\n", "counts far beyond the angles present"},
        {"1\r\n3 \r\n0.1 0.2 \r\n", "short file"},
        {"1\r\n2 \r\n0.1 0.2 0.3 \r\n", "an angle left over"},
        {"1\r\n2 \r\n0.1 x \r\n", "an angle that is not a number"},
        {"1\r\n2 \r\n0.1 nan \r\n", "an angle that is not finite"},
        {"1\r\n2 \r\n0.1 inf \r\n", "an infinite angle"},
    };
    for (Case const& c : cases) {
        // Every case overwrites the same bad.txt, so each load reads only that case's text.
        std::string const path = dir.write("bad.txt", c.text);
        EXPECT_FALSE(loadAngles(path)) << c.why;
        EXPECT_NE(std::string::npos, err.find(path)) << c.why << ": " << err;
        // Each refusal prints exactly one line to stderr, and that line names the file.
        EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << c.why << ": " << err;
        EXPECT_EQ(before, cfg.Preprocessing.angles) << c.why;
        EXPECT_EQ(std::vector<int>({2}), job().spokesPerFrame) << c.why;
    }
    EXPECT_FALSE(loadAngles(dir.path() + "/missing.txt"));
    EXPECT_FALSE(loadAngles(dir.path()));  // a directory
}

TEST_F(TrelkRJobFileTest, JobFileRoundTripInADirectoryWithBlanks)
{
    ScratchDir base;
    std::string const tmp = base.path() + "/tmp dir, with blanks";
    // mkdir must create the directory afresh. Its name holds blanks and a comma, yet only the bare
    // file names are written to the job file.
    ASSERT_EQ(0, ::mkdir(tmp.c_str(), 0700));
    float a[2] = {0.25f, 0.75f};
    ASSERT_TRUE(saveAngles({2}, {a}, tmp + "/MID7.multiTangles.txt"));

    std::vector<QStringList> lists(5);
    for (int slice = 0; slice < 2; ++slice) {
        // The slice number is zero-padded to two digits, so slice 0 gives ".../MID7.slc00.".
        QString const stem = q(tmp) + QString::fromLatin1("/MID7.slc%1.").arg(slice, 2, 10, QLatin1Char('0'));
        lists[0] << stem + "multiT.data";
        lists[1] << q(tmp) + "/MID7.multiTangles.txt";
        lists[2] << stem + "profiles.data";
        // An empty name is written as an empty field; the expected text shows it as ",," between
        // profile and reco.
        lists[3] << (slice == 0 ? QString() : stem + "normalization.data");  // absent for slice 0
        lists[4] << stem + "reco.data";
    }
    lists[4][1] = QString::fromLatin1("/elsewhere/r.data");  // not in the job's directory: kept whole
    std::string const jobPath = tmp + "/MID7.multiT.job.txt";
    ASSERT_TRUE(exportJob(jobPath, lists)) << err;
    // Files in the job file's directory are written as bare names.
    EXPECT_EQ("MID7.slc00.multiT.data,MID7.multiTangles.txt,MID7.slc00.profiles.data,,MID7.slc00.reco.data\r\n"
              "MID7.slc01.multiT.data,MID7.multiTangles.txt,MID7.slc01.profiles.data,"
              "MID7.slc01.normalization.data,/elsewhere/r.data\r\n",
              trelktest::readFile(jobPath));

    // Loading resolves each bare name against the job file's directory, so the lists come back
    // equal to the full paths exported. Loading also reads the named angles file, which gives {2}
    // and the exact float 0.75.
    ASSERT_TRUE(loadJob(jobPath)) << err;
    EXPECT_EQ(lists[0], job().inputFiles);
    EXPECT_EQ(lists[2], job().profileFiles);
    EXPECT_EQ(lists[3], job().normalizationFiles);
    EXPECT_EQ(lists[4], job().outputFiles);
    EXPECT_EQ(std::vector<int>({2}), job().spokesPerFrame);
    EXPECT_EQ(0.75f, cfg.Preprocessing.angles.get()[1]);

    // A name in the job's directory that begins with white space keeps the
    // directory in front, so that the reader's trimming leaves it whole.
    ASSERT_TRUE(saveAngles({2}, {a}, base.path() + "/angles.txt"));
    QString const b = q(base.path()) + "/";
    // The first and third names begin with a tab and a blank. The others are plain, so only those
    // two are written with their directory.
    std::vector<QStringList> const padded = {{b + "\tin.data"}, {b + "angles.txt"}, {b + " p.data"}, {""},
                                             {b + "r.data"}};
    std::string const paddedJob = base.path() + "/padded.job.txt";
    ASSERT_TRUE(exportJob(paddedJob, padded)) << err;
    EXPECT_EQ(base.path() + "/\tin.data,angles.txt," + base.path() + "/ p.data,,r.data\r\n",
              trelktest::readFile(paddedJob));
    ASSERT_TRUE(loadJob(paddedJob)) << err;
    EXPECT_EQ(padded[0], job().inputFiles);
    EXPECT_EQ(padded[2], job().profileFiles);
    EXPECT_EQ(padded[4], job().outputFiles);
}

TEST_F(TrelkRJobFileTest, JobLinesResolveAndKeepTheirListsAligned)
{
    float a[1] = {0.5f};
    ASSERT_TRUE(saveAngles({1}, {a}, dir.path() + "/MID7.multiTangles.txt"));
    std::string const d = dir.path() + "/";
    // Lines with LF and CR LF ends, blank lines, stray characters, and white
    // space around lines and fields (taken off; a blank inside a name stays).
    std::string const text =
        "MID7.slc00.multiT.data,MID7.multiTangles.txt,p.data,n.data,sub/r.data\r\n"
        "\r\n"
        "x\n"
        "a,,,,b\n"
        " ; \r\n"
        "in1,,p1,,\n"
        "/abs/in2,MID7.multiTangles.txt,,/abs/n2,o2\n"
        " \t \r\n"
        "\tin3, MID7.multiTangles.txt ,p 3.data,\t, r0.data \r\n"
        "  /abs/in 4\t,,,,/abs/r 4  ";
    // The job file is named like the angles file's MID7 run and lies in dir, which every bare
    // field is resolved against.
    std::string const jobPath = dir.write("MID7.multiT.job.txt", text);
    ASSERT_TRUE(loadJob(jobPath)) << err;

    // The lists have six entries, one per five-field line. Blank lines, "x" and " ; " add none.
    // Names such as "/abs/in 4" are kept as written.
    EXPECT_EQ(QStringList({q(d + "MID7.slc00.multiT.data"), q(d + "a"), q(d + "in1"), "/abs/in2", q(d + "in3"),
                           "/abs/in 4"}),
              job().inputFiles);
    // An empty field still takes its place as an empty string, so index i of every list refers to
    // the same job.
    EXPECT_EQ(QStringList({q(d + "p.data"), "", q(d + "p1"), "", q(d + "p 3.data"), ""}), job().profileFiles);
    EXPECT_EQ(QStringList({q(d + "n.data"), "", "", "/abs/n2", "", ""}), job().normalizationFiles);
    // A bare output name gets the job directory, while "sub/r.data", which has a directory part,
    // is kept as written.
    EXPECT_EQ(QStringList({"sub/r.data", q(d + "b"), "", q(d + "o2"), q(d + "r0.data"), "/abs/r 4"}),
              job().outputFiles);
    // Every job names the same angles file, white space or not.
    EXPECT_EQ(std::string::npos, err.find("names the angles file")) << err;

    EXPECT_EQ("", out);
    // The line "in1,,p1,," has no output. It is still kept as a job, with an empty output entry,
    // and draws this warning on stderr.
    EXPECT_NE(std::string::npos,
              err.find("Warning: Incomplete job file: No output file specified for input " + d + "in1\n"))
        << err;
    EXPECT_EQ(std::vector<int>({1}), job().spokesPerFrame);
}

TEST_F(TrelkRJobFileTest, JobsThatCannotRunAreRefused)
{
    float a[1] = {0.5f};
    ASSERT_TRUE(saveAngles({1}, {a}, dir.path() + "/angles.txt"));
    // short.txt declares one frame of 2 spokes but holds only one angle, which produces the "2
    // spokes, the file 1 angles" cause below.
    dir.write("zero.txt", "0\r\n");
    dir.write("short.txt", "1\r\n2\r\n0.5\r\n");
    std::string const d = dir.path() + "/";
    struct Case {
        char const* text;   // null: no file
        char const* message;
        std::string cause;  // for the run's last line
        bool lineAtFault = false;
    };
    // A line that is not a job: the first one is named, shown with its
    // control characters and a byte-order mark escaped.
    struct Line {
        char const* what;
        char const* text;
        int number;
        char const* shown;
    } const lines[] = {
        {"a trailing comma", "in0,angles.txt,p0,n0,o0,\r\n", 1, "in0,angles.txt,p0,n0,o0,"},
        {"a field removed", "in0,angles.txt,p0,o0\r\n", 1, "in0,angles.txt,p0,o0"},
        {"a semicolon for a comma", "in0;angles.txt,p0,n0,o0\r\n", 1, "in0;angles.txt,p0,n0,o0"},
        {"a tab for a comma", "in0,angles.txt,p0,n0\to0\r\n", 1, "in0,angles.txt,p0,n0\\x09o0"},
        {"two lines joined by a lone CR", "in0,angles.txt,p0,n0,o0\rin1,angles.txt,p1,n1,o1\r\n", 1,
         "in0,angles.txt,p0,n0,o0\\x0Din1,angles.txt,p1,n1,o1"},
        {"a line of one field", "in0,angles.txt,p0,n0,o0\r\nin1.data\r\n", 2, "in1.data"},
        {"a comment line", "# by hand\r\nin0,angles.txt,p0,n0,o0\r\n", 1, "# by hand"},
        {"the first of two", "in0,angles.txt,p0,n0,o0\r\n\r\na,b\r\nc;d\r\n", 3, "a,b"},
        {"three fields only", "a,b,c\r\n", 1, "a,b,c"},
        {"a byte-order mark and a DEL", "\xEF\xBB\xBFin0,angles.txt\x7F\r\n", 1,
         "\\xEF\\xBB\\xBFin0,angles.txt\\x7F"},
    };
    std::vector<Case> cases = {
        {nullptr, "cannot read the job file", "the job file " + d + "job.txt does not exist"},
        {"", "holds no job", "the job file holds no job"},
        {"\r\nx\r\n \t\r\n;\n", "holds no job", "the job file holds no job"},
        {"in,,p,n,o\r\n", "-- no angles??", "the job file names no angles file"},
        {"in,missing.txt,p,n,o\r\n", "cannot read the angles file",
         "the angles file " + d + "missing.txt does not exist"},
        {"in,zero.txt,p,n,o\r\n", "holds no frame", "the angles file " + d + "zero.txt holds no frame"},
        {"in,short.txt,p,n,o\r\n", "corrupt angles file",
         "corrupt angles file " + d + "short.txt: the frames hold 2 spokes, the file 1 angles"},
        // a result written twice, or over a file that a job reads
        {"in0,angles.txt,p0,n0,o\r\nin1,angles.txt,p1,n1,o\r\n", "for more than one job",
         "the job file names the result file " + d + "o for more than one job"},
        {"in0,angles.txt,p0,n0,o0\r\nin1,angles.txt,p1,n1,in0\r\n", "also as a file to read",
         "the job file names the result file " + d + "in0 also as a file to read"},
        {"in0,angles.txt,p0,n0,p0\r\n", "also as a file to read",
         "the job file names the result file " + d + "p0 also as a file to read"},
        {"in0,angles.txt,p0,n0,angles.txt\r\n", "also as a file to read",
         "the job file names the result file " + d + "angles.txt also as a file to read"},
        {"in0,angles.txt,p0,n0,job.txt\r\n", "names itself as a result file",
         "the job file names itself as a result file"},
    };
    // Each malformed line becomes a case whose cause quotes the escaped line and whose lineAtFault
    // is true.
    for (Line const& l : lines)
        cases.push_back({l.text, l.what,
                         "line " + std::to_string(l.number) + " of the job file (\"" + l.shown +
                             "\") is not a job of five comma-separated fields",
                         true});
    // A job read before must not survive a failed read.
    std::string const good = dir.write("good.job.txt", "in,angles.txt,p,n,o\r\n");
    for (Case const& c : cases) {
        SCOPED_TRACE(c.message);
        // Loading the good job before every case lets the checks at 806 and 807 show that a failed
        // read empties the lists.
        ASSERT_TRUE(loadJob(good));
        std::string const path = dir.path() + "/job.txt";
        ::unlink(path.c_str());
        if (c.text)
            dir.write("job.txt", c.text);
        QString failure;
        // The flag starts at the opposite of the expected value, so the comparison at 795 proves
        // that loadJob wrote it.
        bool lineAtFault = !c.lineAtFault;
        EXPECT_FALSE(loadJob(path, &failure, &lineAtFault));
        EXPECT_EQ(c.cause, failure.toStdString());
        EXPECT_EQ(c.lineAtFault, lineAtFault);
        if (c.lineAtFault) {
            // The reader's line names the job file; standard output keeps
            // the invalid-line report.
            EXPECT_NE(std::string::npos, err.find("TrelkR::loadJob: " + c.cause.substr(0, c.cause.find(" (")) + " " +
                                                  path + c.cause.substr(c.cause.find(" ("))))
                << err;
            EXPECT_NE(std::string::npos, out.find("batch reco: Invalid line: ")) << out;
        } else {
            EXPECT_NE(std::string::npos, err.find(c.message)) << err;
        }
        EXPECT_TRUE(job().inputFiles.isEmpty());
        EXPECT_TRUE(job().outputFiles.isEmpty());
    }
    EXPECT_FALSE(loadJob(""));
}

TEST_F(TrelkRJobFileTest, WritersRefuseWhatCannotBeWrittenAndLeaveNoFile)
{
    std::vector<QStringList> lists(5, QStringList({"a"}));
    std::string const jobPath = dir.path() + "/j.multiT.job.txt";

    // A comma inside a name would split the field when read back, so the export is refused and the
    // message mentions the comma.
    lists[0][0] = QString::fromLatin1("MID7,x.slc00.multiT.data");
    EXPECT_FALSE(exportJob(jobPath, lists));
    EXPECT_NE(std::string::npos, err.find("comma")) << err;
    lists[0][0] = QString::fromLatin1("line\nbreak");
    EXPECT_FALSE(exportJob(jobPath, lists));
    // Names with leading or trailing white space are refused here, and the message names the white
    // space.
    for (char const* padded : {"a.data ", " /abs/a.data", "/abs/a.data\t"}) {
        lists[0][0] = QString::fromLatin1(padded);
        EXPECT_FALSE(exportJob(jobPath, lists)) << padded;
        EXPECT_NE(std::string::npos, err.find("white space")) << err;
    }
    lists[0][0] = QString::fromLatin1("a");
    // List 3 now holds two entries against one in each of the others, so the list lengths differ.
    lists[3] << "b";
    EXPECT_FALSE(exportJob(jobPath, lists));
    EXPECT_NE(std::string::npos, err.find("differ in length")) << err;
    // Five empty lists make a job file with no job, and this too is refused.
    EXPECT_FALSE(exportJob(jobPath, std::vector<QStringList>(5)));
    // None of the refused exports above left a job file behind.
    EXPECT_FALSE(exists(jobPath));

    lists.assign(5, QStringList({"a"}));
    EXPECT_FALSE(exportJob(dir.path() + "/no/such/dir/j.job.txt", lists));
    EXPECT_NE(std::string::npos, err.find("cannot write the job file")) << err;

    float a[1] = {0.5f};
    std::string const bad = dir.path() + "/no/such/dir/angles.txt";
    EXPECT_FALSE(saveAngles({1}, {a}, bad));
    // The whole stderr output is this single line, carrying the system's reason from the failed
    // open.
    EXPECT_EQ("Error saving angles to " + bad + ": No such file or directory -- aborting.\n", err);
    // The frames given do not match the spoke counts: here, two counts but only one frame pointer.
    EXPECT_FALSE(saveAngles({1, 1}, {a}, dir.path() + "/angles.txt"));
    EXPECT_FALSE(saveAngles({-1}, {a}, dir.path() + "/angles.txt"));
    EXPECT_FALSE(saveAngles({1}, {nullptr}, dir.path() + "/angles.txt"));
    EXPECT_FALSE(saveAngles({1}, {a}, ""));
    // None of the refused angle writes created angles.txt.
    EXPECT_FALSE(exists(dir.path() + "/angles.txt"));
}

// A name that no job field can hold: the writer's line names it, and the
// failure handed up for the run's summary names the job file and the same
// cause; nothing is written.
TEST_F(TrelkRJobFileTest, UnwritableNamesAreTheCauseHandedUp)
{
    std::string const jobPath = dir.path() + "/j.multiT.job.txt";
    struct Row {
        char const* name;
        // This is the index into the five lists, in the field order that exportJob takes.
        int list;  // the field it stands in
        char const* cause;
    } const rows[] = {
        {"MID7,x.slc00.multiT.data", 0, "\"MID7,x.slc00.multiT.data\" of job 0 holds a comma or a line end"},
        {"r\nx.data", 4, "\"r\nx.data\" of job 0 holds a comma or a line end"},
        {"/abs/p.data\t", 2, "\"/abs/p.data\t\" of job 0 begins or ends with white space"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<QStringList> lists(5, QStringList({"a"}));
        lists[static_cast<size_t>(row.list)][0] = QString::fromLatin1(row.name);
        QString failure;
        EXPECT_FALSE(exportJob(jobPath, lists, &failure));
        std::string const cause = std::string("the name ") + row.cause;
        // The writer's stderr line and the failure string share the same cause text. Only the line
        // adds "cannot be written as a job field" and "not written".
        EXPECT_EQ(err, "TrelkR::exportJob: " + cause + " and cannot be written as a job field; " + jobPath +
                           " not written\n");
        EXPECT_EQ(failure.toStdString(), jobPath + " could not be written: " + cause);
        EXPECT_FALSE(exists(jobPath));
    }
}

// A file system that refuses the bytes (/dev/full: no space): each writer's
// line names the system's reason, and so does the failure it hands up for
// the run's summary.
TEST_F(TrelkRJobFileTest, WritersNameTheSystemsReason)
{
    // /dev/full accepts an open for writing but fails every write with ENOSPC, so this test
    // exercises the failure on write rather than on open.
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full here";
    float a[1] = {0.5f};
    struct Row {
        char const* writer;
        std::function<bool(QString*)> write;
        std::string line;
    } const rows[] = {
        {"job file",
         [&](QString* failure) { return exportJob("/dev/full", std::vector<QStringList>(5, {"a"}), failure); },
         "TrelkR::exportJob: cannot write the job file /dev/full: No space left on device\n"},
        {"angles file", [&](QString* failure) { return saveAngles({1}, {a}, "/dev/full", failure); },
         "Error saving angles to /dev/full: No space left on device -- aborting.\n"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.writer);
        QString failure;
        EXPECT_FALSE(row.write(&failure));
        EXPECT_EQ(err, row.line);
        // Both writers hand up the same form of failure: the path, "could not be written:", then
        // the system's reason.
        EXPECT_EQ(failure.toStdString(), "/dev/full could not be written: No space left on device");
    }
}

TEST_F(TrelkRJobFileTest, DumpFloatsWritesOneLine)
{
    float const v[3] = {1.0f, 2.5f, -0.125f};
    std::string const path = dir.path() + "/dump.txt";
    EXPECT_TRUE(driver->dumpFloats(path.c_str(), v, 3));
    // Each value is printed in its shortest default form and followed by a blank, and a single
    // newline ends the file.
    EXPECT_EQ("1 2.5 -0.125 \n", trelktest::readFile(path));
    // The parent directory is missing, so the open fails and dumpFloats returns false.
    EXPECT_FALSE(driver->dumpFloats((dir.path() + "/no/dump.txt").c_str(), v, 3));
}

}  // namespace
