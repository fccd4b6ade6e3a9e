// Steps of the preparation stage on their own: frame cutting, file names,
// first-spoke re-scaling, retrospective undersampling, sizes of the
// calibration arrays.

#include "PrepareTestUtil.h"
#include "TestFiles.h"

#include "app/TrelkEnvironment.h"
#include "core/DataHelper.h"
#include "nufft/RadialGridding2D.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace preparetest;
using trelktest::ScratchDir;

namespace {

// One row of the frame-cutting table: for each segment, its first spoke in `first` and its spokes
// per frame in `perFrame`, then the total spokes, the sliding flag and window, and the expected
// first spoke of each frame and index of each segment's first frame.
struct FrameCase {
    char const* what;
    std::vector<int> first, perFrame;
    long spokes;
    bool sliding;
    int window;
    std::vector<int> expectedFirstSpokes;  // empty: refused
    std::vector<int> expectedSegmentFirstFrame;
};

TEST(TrelkRPrepareFrames, CuttingTable)
{
    // Builds `count` values from `from` in steps of `step`, e.g. range(0, 5, 16) gives 0, 5, ...,
    // 75.
    auto range = [](int from, int step, int count) {
        std::vector<int> v;
        for (int i = 0; i < count; ++i)
            v.push_back(from + i * step);
        return v;
    };
    // Expected starts for segments at 0, 30, 60 with 10, 5, 20 spokes per frame over 100 spokes:
    // 0..29 gives 0, 10, 20; 30..59 gives six frames 30..55; 60..99 gives 60 and 80 (a third would
    // end at 100 + 20). Hence segment first frames 0, 3, 9.
    std::vector<int> three = range(0, 10, 3);
    for (int s : range(30, 5, 6))
        three.push_back(s);
    three.push_back(60);
    three.push_back(80);
    // Worked rows: 100 spokes in frames of 21 give starts 0, 21, 42, 63 and the last 16 spokes are
    // dropped; a window of 5 steps until the frame no longer fits, so the last start is 75 because
    // 75 + 21 = 96 but 80 + 21 = 101; a segment of 10 spokes cannot hold 21, so both segments
    // report first frame 0; a segment starting at spoke 100 is empty and its first frame index
    // equals the frame count, 2.
    std::vector<FrameCase> const cases = {
        {"whole frames only", {0}, {21}, 100, false, -1, {0, 21, 42, 63}, {0}},
        {"sliding window of 5", {0}, {21}, 100, true, 5, range(0, 5, 16), {0}},
        {"window wider than a frame steps by the frame", {0}, {21}, 100, true, 50, {0, 21, 42, 63}, {0}},
        {"exactly one frame", {0}, {100}, 100, false, -1, {0}, {0}},
        {"short segment gives none, the next is cut", {0, 10}, {21, 5}, 40, false, -1, range(10, 5, 6), {0, 0}},
        {"three segments cut independently", {0, 30, 60}, {10, 5, 20}, 100, false, -1, three, {0, 3, 9}},
        {"last segment empty", {0, 100}, {50, 10}, 100, false, -1, {0, 50}, {0, 2}},
        {"no segment", {}, {}, 100, false, -1, {}, {}},
        {"spokes per frame 0", {0}, {0}, 100, false, -1, {}, {}},
        {"spokes per frame negative", {0}, {-1}, 100, false, -1, {}, {}},
        {"segment starts after the spokes", {0, 101}, {10, 10}, 100, false, -1, {}, {}},
        {"segment starts before spoke 0", {-5}, {10}, 100, false, -1, {}, {}},
        {"segments not ascending", {0, 60, 30}, {10, 10, 10}, 100, false, -1, {}, {}},
        {"fewer spokes-per-frame entries than segments", {0, 50}, {10}, 100, false, -1, {}, {}},
        {"no frame fits", {0}, {101}, 100, false, -1, {}, {}},
        {"sliding window without a step", {0}, {21}, 100, true, -1, {}, {}},
        {"sliding window of 0", {0}, {21}, 100, true, 0, {}, {}},
        {"no spokes at all", {0}, {21}, 0, false, -1, {}, {}},
    };
    // Every case must either be refused with a non-empty message or match both expected tables
    // exactly.
    for (FrameCase const& c : cases) {
        SCOPED_TRACE(c.what);
        TrelkR::FrameTable t;
        QString error;
        ::testing::internal::CaptureStdout();
        bool const ok = TrelkR::cutFrames(c.first, c.perFrame, c.spokes, c.sliding, c.window, t, error);
        ::testing::internal::GetCapturedStdout();
        if (c.expectedFirstSpokes.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        ASSERT_TRUE(ok) << error.toStdString();
        EXPECT_EQ(c.expectedFirstSpokes, t.firstSpoke);
        EXPECT_EQ(c.expectedSegmentFirstFrame, t.segmentFirstFrame);
        // The per-frame spoke counts run parallel to the start list, and no frame may reach past
        // the last spoke.
        ASSERT_EQ(t.firstSpoke.size(), t.spokes.size());
        for (size_t f = 0; f < t.spokes.size(); ++f)
            EXPECT_LE(t.firstSpoke[f] + t.spokes[f], c.spokes) << f;
    }
}

TEST(TrelkRPrepareFrames, SegmentLineIsPrinted)
{
    TrelkR::FrameTable t;
    QString error;
    ::testing::internal::CaptureStdout();
    TrelkR::cutFrames({0}, {21}, 100, false, -1, t, error);
    // 100 spokes at 21 per frame give 4 whole frames, and the line reports that count.
    EXPECT_EQ("Segment 0 (21 sp/frame), 4 frames\n", ::testing::internal::GetCapturedStdout());
}

TEST(TrelkRPrepareNames, JobAndSliceFiles)
{
    struct Case {
        char const* input;
        char const* job;
    };
    // Job names come from the `MID` part of `meas_MID…_` names or a `#M…#` tag. Otherwise the base
    // name is used, with only the last extension removed (archive.tar.gz gives archive.tar).
    // meas_MID12.dat, which has no second underscore, and upper-case MEAS are not matched.
    for (Case const& c : std::vector<Case>{
             {"/scans/meas_MID00042_FID12345_abc.dat", "MID00042.multiT.job.txt"},
             {"/scans/run.dat", "run.multiT.job.txt"},
             {"/scans/#M=17#.dat", "MID17.multiT.job.txt"},
             {"/scans/x#M5#y.dat", "MID5.multiT.job.txt"},
             {"/scans/archive.tar.gz", "archive.tar.multiT.job.txt"},
             {"/scans/meas_MID12.dat", "meas_MID12.multiT.job.txt"},
             {"/scans/MEAS_MID12_x.dat", "MEAS_MID12_x.multiT.job.txt"},
             {"/scans/noext", "noext.multiT.job.txt"},
         })
        EXPECT_EQ(c.job, TrelkR::jobFileName(QString::fromLatin1(c.input)).toStdString()) << c.input;

    QString const job = QString::fromLatin1("/data/tmp/MID123.multiT.job.txt");
    QString const data = QString::fromLatin1(".multiT.data");
    EXPECT_EQ("/data/tmp/MID123.multiTangles.txt", TrelkR::anglesFileName(job).toStdString());
    // The slice number takes two digits while the fourth argument is below 100 (40 and 99 give
    // slc07) and three digits at 100.
    EXPECT_EQ("/data/tmp/MID123.slc07.multiT.data", TrelkR::sliceFileName(job, data, 7, 40).toStdString());
    EXPECT_EQ("/data/tmp/MID123.slc07.multiT.data", TrelkR::sliceFileName(job, data, 7, 99).toStdString());
    EXPECT_EQ("/data/tmp/MID123.slc007.multiT.data", TrelkR::sliceFileName(job, data, 7, 100).toStdString());
    EXPECT_EQ("/data/tmp/MID123.slc99.profiles.data",
              TrelkR::sliceFileName(job, QString::fromLatin1(".profiles.data"), 99, 100 - 1).toStdString());
    // The job ending is matched without regard to case, so an upper-case .MULTIT.JOB.TXT is
    // replaced as well.
    EXPECT_EQ("/t/R.slc00.gridding.data",
              TrelkR::sliceFileName(QString::fromLatin1("/t/R.MULTIT.JOB.TXT"), QString::fromLatin1(".gridding.data"), 0, 1)
                  .toStdString());

    // Only the ending of the file name changes: texts of the names in the
    // directory part, or earlier in the file name, stay as they are.
    struct Derived {
        char const* job;
        char const* angles;
        char const* reco;  // slice 3 of 10
    };
    // Each row puts the ending text in a directory name or repeats it in the file name; only the
    // final occurrence at the end of the path may be replaced.
    for (Derived const& c : std::vector<Derived>{
             {"/d/w.multiT.job.txt/M.multiT.job.txt", "/d/w.multiT.job.txt/M.multiTangles.txt",
              "/d/w.multiT.job.txt/M.slc03.reco.data"},
             {"/d/W.JOB.TXT/M.multiT.job.txt", "/d/W.JOB.TXT/M.multiTangles.txt", "/d/W.JOB.TXT/M.slc03.reco.data"},
             {"rel/a b.MULTIT.DATA/M.multiT.job.txt", "rel/a b.MULTIT.DATA/M.multiTangles.txt",
              "rel/a b.MULTIT.DATA/M.slc03.reco.data"},
             {"/d/x.multiT.job.txt.multiT.job.txt", "/d/x.multiT.job.txt.multiTangles.txt",
              "/d/x.multiT.job.txt.slc03.reco.data"},
             {"M.multiT.job.txt", "M.multiTangles.txt", "M.slc03.reco.data"},
         }) {
        QString const j = QString::fromLatin1(c.job);
        EXPECT_EQ(c.angles, TrelkR::anglesFileName(j).toStdString()) << c.job;
        EXPECT_EQ(c.reco, TrelkR::sliceFileName(j, QString::fromLatin1(".reco.data"), 3, 10).toStdString()) << c.job;
    }
    // The directory x.job.txt keeps its text; only the trailing multiT.job.txt of the file name
    // becomes bestSGS.data.
    EXPECT_EQ("/d/x.job.txt/M.bestSGS.data",
              TrelkR::besideJobFile(QString::fromLatin1("/d/x.job.txt/M.multiT.job.txt"),
                                    QString::fromLatin1("multiT.job.txt"), QString::fromLatin1("bestSGS.data"))
                  .toStdString());
    // An empty job path gives an empty result rather than a bare replacement ending.
    EXPECT_TRUE(TrelkR::besideJobFile(QString(), QString::fromLatin1("multiT.job.txt"),
                                      QString::fromLatin1("bestSGS.data")).isEmpty());
}

// Spokes of given energies (per spoke over all samples, channels and
// partitions), re-scaled with the stage's arguments.
struct RescaleCase {
    char const* what;
    std::vector<float> energies;
    int nFirst, nRef;
    std::vector<float> expectedScale;  // per spoke
};

TEST(TrelkRPrepareSpokes, FirstSpokeRescaling)
{
    // Per-spoke energies of 1 with the listed leading values; `ones` builds the expected per-spoke
    // scales the same way.
    auto spokes = [](int n, std::vector<float> head) {
        std::vector<float> e(static_cast<size_t>(n), 1.0f);
        for (size_t i = 0; i < head.size(); ++i)
            e[i] = head[i];
        return e;
    };
    auto ones = [](int n, std::vector<float> head) {
        std::vector<float> s(static_cast<size_t>(n), 1.0f);
        for (size_t i = 0; i < head.size(); ++i)
            s[i] = head[i];
        return s;
    };
    std::vector<RescaleCase> const cases = {
        {"4x energy halves, 1.5x stays", spokes(40, {4.0f, 1.5f, 1.0f, 1.77f, 1.8f}), 5, 25,
         ones(40, {0.5f, 1.0f, 1.0f, 1.0f, std::sqrt(1.0f / 1.8f)})},
        {"20 spokes: reference 5 to 19", spokes(20, {9.0f}), 5, 15, ones(20, {1.0f / 3.0f})},
        {"6 spokes: one reference spoke", spokes(6, {16.0f}), 5, 1, ones(6, {0.25f})},
        {"zero-energy spoke stays", spokes(10, {0.0f, 4.0f}), 5, 5, ones(10, {1.0f, 0.5f})},
        {"4 spokes: no reference, nothing changes", spokes(4, {9.0f, 9.0f}), 5, -1, ones(4, {})},
        {"5 spokes: no reference", spokes(5, {9.0f}), 5, 0, ones(5, {})},
        {"reference clamped to the spokes present", spokes(7, {4.0f}), 5, 25, ones(7, {0.5f})},
    };
    // Samples per spoke, channels and partitions; each spoke's energy is summed over all three.
    long const L0 = 4, C = 2, P = 2;
    for (RescaleCase const& c : cases) {
        SCOPED_TRACE(c.what);
        long const L1 = static_cast<long>(c.energies.size());
        // Layout is sample fastest, then spoke, channel, partition, matching the Data dimensions
        // created below.
        std::vector<std::complex<float>> v(static_cast<size_t>(L0 * L1 * C * P));
        // Each spoke's energy spread evenly over its L0 * C * P samples.
        for (long p = 0; p < P; ++p)
            for (long ch = 0; ch < C; ++ch)
                for (long l = 0; l < L1; ++l)
                    for (long x = 0; x < L0; ++x)
                        v[static_cast<size_t>(x + L0 * (l + L1 * (ch + C * p)))] = std::polar(
                            std::sqrt(c.energies[static_cast<size_t>(l)] / (L0 * C * P)), 0.3f * x + ch);
        std::vector<std::complex<float>> const before = v;
        // The check reads `v` afterwards, so the rescaling must act in place on this buffer.
        Data d(v.data());
        d.create(Data::DIM_X, L0, Data::DIM_Y, L1, Data::DIM_CHA, C, Data::DIM_PAR, P);
        ::testing::internal::CaptureStdout();
        TrelkR::rescaleFirstSpokes(d, c.nFirst, c.nRef, 0.75f);
        ::testing::internal::GetCapturedStdout();
        for (size_t i = 0; i < v.size(); ++i) {
            // Recovers the spoke index from the flat index, because the expected scale is per
            // spoke.
            long const l = (static_cast<long>(i) / L0) % L1;
            std::complex<float> const want = before[i] * c.expectedScale[static_cast<size_t>(l)];
            ASSERT_NEAR(want.real(), v[i].real(), 1e-5f) << "spoke " << l;
            ASSERT_NEAR(want.imag(), v[i].imag(), 1e-5f) << "spoke " << l;
        }
    }
}

// The machine's environment, but with no memory figures.
class NoMemoryFigures : public TrelkEnvironment {
public:
    double usableMemoryKB() const override { return 0.0; }
};

// A driver configured on a small array file, for the steps that read settings.
class TrelkRPrepareDriver : public ::testing::Test {
protected:
    // Writes an 8 x 16 x 2 x 1 array of ones and an ini file. Unless `extra` brings its own
    // [Input] section, SourceType=1 is put in front of it. Construction and configure output are
    // captured so they do not clutter the test log.
    void configure(std::string const& extra, boost::shared_ptr<TrelkEnvironment> env = boost::shared_ptr<TrelkEnvironment>())
    {
        std::vector<std::complex<float>> v(8 * 16 * 2 * 1, std::complex<float>(1.0f, 0.0f));
        input = dir.path() + "/small.data";
        ASSERT_TRUE(writeArray(input, v, 8, 16, 2, 1));
        std::string const ini =
            dir.write("run.ini", "[System]\nAutoMaxThreads=false\nMaxThreads=2\n" +
                                     (extra.find("[Input]") == std::string::npos ? "[Input]\nSourceType=1\n" + extra : extra));
        cfg.parseConfigFile(ini.c_str());
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        driver.reset(new TrelkR(env));
        driver->configure(&cfg, input.c_str(), nullptr);
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
    }

    // The stage would release the imported array; these tests do not run it.
    void TearDown() override
    {
        // The driver is only created once configure got past the array write.
        if (driver)
            MallocProxy::free_memory_default(driver->getRawData().m_data);
    }

    ScratchDir dir;
    std::string input;
    TrelkConfig cfg;
    boost::shared_ptr<TrelkR> driver;
};

TEST_F(TrelkRPrepareDriver, RetrospectiveUndersamplingKeepsEveryFthSpokeAndAngle)
{
    // Factor 4 with trajectory 1 and 1001 spokes: only floor(1001 / 4) = 250 spokes are kept (0,
    // 4, ..., 996), so spoke 1000 is dropped although it is a multiple of 4.
    configure("[Preprocessing]\nRetrospectiveUndersampling=4\nRadialTrajectory=1\n");
    long const L0 = 3, L1 = 1001, C = 2, P = 2;
    Data d;
    ASSERT_GT(DataHelper::allocate(d, L0, L1, C, P), 0);
    for (long i = 0; i < L0 * L1 * C * P; ++i) {
        // The real part carries the spoke index and the imaginary part carries sample, channel and
        // partition, so a kept value that moved to the wrong place is caught.
        long const x = i % L0, l = (i / L0) % L1, c = (i / (L0 * L1)) % C, p = i / (L0 * L1 * C);
        d.m_data[i] = std::complex<float>(static_cast<float>(l), static_cast<float>(x + 10 * c + 100 * p));
    }
    // Allocated through MallocProxy because the config takes ownership and releases it with
    // FREEfunction.
    float* angles = static_cast<float*>(MallocProxy::allocate_memory_default(sizeof(float) * L1));
    for (long l = 0; l < L1; ++l)
        angles[l] = 0.001f * l;
    cfg.Preprocessing.angles.reset(angles, FREEfunction);
    // A copy of the segment setting, which the undersampling must leave untouched.
    std::vector<int> const segments = cfg.Preprocessing.vSpokesPerTimeStamp;

    ::testing::internal::CaptureStdout();
    driver->applyRetrospectiveUndersampling(d);
    std::string const out = ::testing::internal::GetCapturedStdout();
    // The message must open the output (position 0), not merely appear in it.
    EXPECT_EQ(0u, out.find("Applying retrospective undersampling factor of 4\n")) << out;
    ASSERT_EQ(250, d.getLen(Data::DIM_Y));
    EXPECT_EQ(C, d.getLen(Data::DIM_CHA));
    EXPECT_EQ(P, d.getLen(Data::DIM_PAR));
    for (long i = 0; i < L0 * 250 * C * P; ++i) {
        long const x = i % L0, l = (i / L0) % 250, c = (i / (L0 * 250)) % C, p = i / (L0 * 250 * C);
        ASSERT_EQ(std::complex<float>(static_cast<float>(4 * l), static_cast<float>(x + 10 * c + 100 * p)), d.m_data[i]);
    }
    for (long l = 0; l < 250; ++l)
        ASSERT_EQ(0.001f * (4 * l), cfg.Preprocessing.angles.get()[l]);
    // The kept angles become an explicit list, so the trajectory switches to custom.
    EXPECT_EQ(TrelkConfig::TRELK_TRAJ_CUSTOM, cfg.Preprocessing.RadialTrajectory);
    EXPECT_EQ(segments, cfg.Preprocessing.vSpokesPerTimeStamp);
    MallocProxy::free_memory_default(d.m_data);
}

// Without memory figures the memory bound allows no thread: the maps are
// still made, on one thread; a reference block of 0 pixels becomes 2.
TEST_F(TrelkRPrepareDriver, SensitivitiesRunOnAtLeastOneThread)
{
    // SensitivityResolution=0 is out of range, so it is clamped to a block of 2 with a warning on
    // stderr naming the setting.
    configure("[Preprocessing]\nSensitivityResolution=0\n", boost::shared_ptr<TrelkEnvironment>(new NoMemoryFigures()));
    long const N = 16, C = 3, P = 2;
    Data images;
    ASSERT_GT(DataHelper::allocate(images, N, N, C, P), 0);
    for (long i = 0; i < N * N * C * P; ++i) {
        // Magnitude and phase vary smoothly across pixels and differ per channel, so the maps have
        // something to estimate.
        long const x = i % N, y = (i / N) % N, c = (i / (N * N)) % C;
        images.m_data[i] = std::polar(1.0f + 0.1f * c + 0.01f * x, 0.2f * c + 0.01f * y);
    }
    Data sens;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    driver->filterSensitivitiesSilent(&images, &sens);
    std::string const out = ::testing::internal::GetCapturedStdout();
    std::string const err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, out.find("Adaptive coil sensitivities (1 threads")) << out;
    EXPECT_NE(std::string::npos, out.find("Reference resolution: 2\n")) << out;
    EXPECT_NE(std::string::npos, err.find("SensitivityResolution")) << err;
    ASSERT_TRUE(sens.m_data);
    // Unit-norm channel vectors at every pixel of both partitions.
    for (long p = 0; p < P; ++p)
        for (long i = 0; i < N * N; ++i) {
            // The channel norm of each pixel must be 1 within 1e-4.
            double norm = 0.0;
            for (long c = 0; c < C; ++c)
                norm += std::norm(sens.m_data[i + N * N * (c + C * p)]);
            ASSERT_NEAR(1.0, norm, 1e-4) << p << "," << i;
        }
    MallocProxy::free_memory_default(images.m_data);
    MallocProxy::free_memory_default(sens.m_data);
}

TEST_F(TrelkRPrepareDriver, JobInputPreparesNothing)
{
    // SourceType=2 takes a ready job as input, so prepare succeeds without setting a job path or
    // creating the temporary directory.
    configure("[Input]\nSourceType=2\n");
    std::string const tmp = dir.path() + "/tmp";
    driver->prepare(tmp.c_str());
    EXPECT_EQ(TrelkR::RUN_OK, driver->exitStatus());
    EXPECT_TRUE(driver->getJobParams().jobFilePath.isEmpty());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(tmp)));
}

// The matrix follows the readout times the reconstruction factor, rounded (512 x 0.8 = 409.6 gives
// 410, 32 x 0.8 = 25.6 gives 26). The grid factor plays no part, since 1.0 and 1.25 both give 410.
TEST(TrelkRPrepareSizes, ReconstructionMatrixRoundsAsTheModels)
{
    // The factors are global, so they are saved here and put back at the end.
    float const gridOS = RadialGridding2D::getGridOSFactor(), reconOS = RadialGridding2D::getReconOSFactor();
    struct Case {
        float grid, recon;
        long readout, size;
    };
    for (Case const& c : std::vector<Case>{{1.0f, 0.8f, 512, 410}, {1.25f, 0.8f, 512, 410}, {1.5f, 1.5f, 512, 768},
                                           {1.0f, 1.0f, 512, 512}, {1.0f, 0.8f, 32, 26}}) {
        ::testing::internal::CaptureStderr();
        RadialGridding2D::setOSFactors(c.grid, c.recon);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.size, TrelkR::reconMatrixSize(c.readout)) << c.readout << " x " << c.recon;
    }
    RadialGridding2D::setOSFactors(gridOS, reconOS);
}

TEST(TrelkRPrepareSizes, SensitivityBlockIsClampedIntoTwoToN)
{
    struct Case {
        float resolution;
        int N, block;
        bool clamped;
    };
    float const nan = std::numeric_limits<float>::quiet_NaN();
    // Values up to 1 act as a fraction of N (0.5 of 32 gives 16; 1.0 gives 32), and larger ones as
    // pixel counts truncated (24.9 gives 24). Results are kept between 2 and N, with NaN going to
    // 2; only out-of-range inputs set the flag.
    for (Case const& c : std::vector<Case>{{0.5f, 32, 16, false},
                                           {1.0f, 32, 32, false},
                                           {24.0f, 64, 24, false},
                                           {24.9f, 64, 24, false},
                                           {0.0f, 32, 2, true},
                                           {0.01f, 32, 2, true},
                                           {-3.0f, 32, 2, true},
                                           {100.0f, 32, 32, true},
                                           {1e30f, 32, 32, true},
                                           {nan, 32, 2, true}}) {
        // Starts at the opposite of the expected flag, so a function that never writes it fails
        // the check.
        bool clamped = !c.clamped;
        EXPECT_EQ(c.block, TrelkR::sensitivityBlockSize(c.resolution, c.N, &clamped)) << c.resolution;
        EXPECT_EQ(c.clamped, clamped) << c.resolution;
    }
}

}  // namespace
