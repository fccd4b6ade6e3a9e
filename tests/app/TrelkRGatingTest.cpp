// Respiratory gating of spokes: target positions, the reorder scatter and its
// refusals, and the self-gating path on a synthetic raw file.

#include "TrelkRGatingTestUtil.h"

#include "core/DataHelper.h"
#include "core/DataIO.h"

#include <QFile>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gatingtest;

namespace {

typedef std::complex<float> cf;

// A k-space of L0 x kSpokes x C x P whose samples name their spoke:
// real part = spoke, imaginary part = 1000 c + 100000 p + x.
struct KSpace {
    Data d;
    long L0, L1, C, P;
    KSpace(long l0, long l1, long c, long p) : L0(l0), L1(l1), C(c), P(p)
    {
        DataHelper::allocate(d, L0, L1, C, P);
        for (long pp = 0; pp < P; ++pp)
            for (long cc = 0; cc < C; ++cc)
                for (long y = 0; y < L1; ++y)
                    for (long x = 0; x < L0; ++x)
                        at(x, y, cc, pp) = cf(float(y), float(1000 * cc + 100000 * pp + x));
    }
    ~KSpace() { MallocProxy::free_memory_default(d.m_data); }
    cf& at(long x, long y, long c, long p) { return d.m_data[x + L0 * (y + L1 * (c + C * p))]; }
    std::vector<cf> copy() const { return std::vector<cf>(d.m_data, d.m_data + L0 * L1 * C * P); }
    // The spoke held at position y (checked identical over samples, channels
    // and partitions).
    int spokeAt(long y)
    {
        const float s = at(0, y, 0, 0).real();
        for (long p = 0; p < P; ++p)
            for (long c = 0; c < C; ++c)
                for (long x = 0; x < L0; ++x)
                    if (at(x, y, c, p) != cf(s, float(1000 * c + 100000 * p + x))) return -1;
        return static_cast<int>(s);
    }
};

}  // namespace

// Modes 1 ... 3: ranks, ties in acquisition order; mode 4 with f = 2 and
// codes {1, 0, -1, 0, 2}: positions {2, 0, 3, 1, 4}. Mode 4 with a frame
// size outside 1 ... n and non-reordering modes give no index.
TEST(TrelkRGating, TargetPositionsFromGatingValues)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    float g[] = {0.3f, -0.2f, 0.3f, 0.1f};
    for (int mode : {1, 2, 3}) EXPECT_EQ(TrelkR::gatingIndex(g, 4, mode, 21), (std::vector<float>{2, 0, 3, 1}));
    float v[] = {5, 1, 0, 1, 1};  // window of 2 at the 1's: codes {1, 0, -1, 0, 2}
    EXPECT_EQ(TrelkR::gatingIndex(v, 5, 4, 2), (std::vector<float>{2, 0, 3, 1, 4}));
    EXPECT_EQ(TrelkR::gatingIndex(v, 5, 4, 1), (std::vector<float>{0, 1, 2, 3, 4}));  // f = 1 takes all
    EXPECT_TRUE(TrelkR::gatingIndex(v, 5, 4, 0).empty());
    EXPECT_TRUE(TrelkR::gatingIndex(v, 5, 4, 6).empty());
    EXPECT_TRUE(TrelkR::gatingIndex(v, 5, 6, 2).empty());
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
}

// Values on one line or one per line read alike; at most `expected` values.
TEST(TrelkRGating, GatingFileReadsWhiteSpaceSeparatedNumbers)
{
    trelktest::ScratchDir dir;
    const std::string a = dir.write("a.txt", "0.5 -1 2e1\t3\n");
    const std::string b = dir.write("b.txt", "0.5\n-1\n2e1\n3\n4\n");
    std::vector<float> va, vb;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(TrelkR::readGatingFile(QString::fromStdString(a), 4, va));
    EXPECT_TRUE(TrelkR::readGatingFile(QString::fromStdString(b), 4, vb));
    EXPECT_FALSE(TrelkR::readGatingFile(QString::fromStdString(dir.path() + "/none.txt"), 4, vb));
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(va, (std::vector<float>{0.5f, -1.0f, 20.0f, 3.0f}));
    EXPECT_NE(err.find("Failed to open file"), std::string::npos);
}

// Only a regular file is read as a gating file: a directory or a pipe is
// refused without reading (a pipe would otherwise wait for a writer; here
// it holds the values and has a writer, so a read would not block).
TEST(TrelkRGating, GatingFileMustBeARegularFile)
{
    trelktest::ScratchDir dir;
    const std::string pipe = dir.path() + "/pipe";
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
    const int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(8, ::write(fd, "1 2 3 4\n", 8));
    for (const std::string& path : {dir.path(), pipe}) {
        std::vector<float> values;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const bool read = TrelkR::readGatingFile(QString::fromStdString(path), 4, values);
        ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(read) << path;
        EXPECT_NE(err.find("not a regular file"), std::string::npos) << path << ": " << err;
        EXPECT_TRUE(values.empty()) << path;
    }
    ::close(fd);
}

// The scatter moves spoke i to index[i] in every channel and partition and
// the angles with it; the inverse permutation restores k-space and angles.
// Anything but a permutation is refused and moves nothing.
TEST(TrelkRGating, ReorderRoundTripRestoresKSpaceAndAngles)
{
    Fixture f;
    f.setUp("");
    const long L1 = kSpokes;
    KSpace k(4, L1, 2, 3);
    const std::vector<cf> original = k.copy();
    const std::vector<float> angles(f.cfg.Preprocessing.angles.get(), f.cfg.Preprocessing.angles.get() + L1);

    std::vector<float> index(L1);
    std::iota(index.begin(), index.end(), 0.0f);
    std::shuffle(index.begin(), index.end(), std::mt19937(5));
    ASSERT_TRUE(f.driver->reorderByIdx(k.d, index.data(), true));
    EXPECT_EQ(f.cfg.Preprocessing.RadialTrajectory, TrelkConfig::TRELK_TRAJ_CUSTOM);
    for (long i = 0; i < L1; ++i) {
        const long to = static_cast<long>(index[i]);
        EXPECT_EQ(k.spokeAt(to), i);
        EXPECT_EQ(f.cfg.Preprocessing.angles.get()[to], angles[i]);
    }
    std::vector<float> inverse(L1);
    for (long i = 0; i < L1; ++i) inverse[static_cast<long>(index[i])] = static_cast<float>(i);
    ASSERT_TRUE(f.driver->reorderByIdx(k.d, inverse.data(), true));
    EXPECT_EQ(k.copy(), original);
    EXPECT_EQ(std::vector<float>(f.cfg.Preprocessing.angles.get(), f.cfg.Preprocessing.angles.get() + L1), angles);

    const float nan = std::nanf("");
    struct Bad {
        long at;
        float value;
    } bad[] = {{3, 0.0f}, {7, -1.0f}, {9, float(L1)}, {11, nan}, {12, 2.5f}};  // 2.5 truncates onto 2
    for (const Bad& b : bad) {
        std::vector<float> idx = inverse;
        std::iota(idx.begin(), idx.end(), 0.0f);
        idx[b.at] = b.value;
        f.capture();
        EXPECT_FALSE(f.driver->reorderByIdx(k.d, idx.data(), false)) << b.at;
        f.release();
        EXPECT_NE(f.err.find("not a permutation"), std::string::npos);
        EXPECT_EQ(k.copy(), original);
    }
}

// Values outside 0 ... 10 reorder nothing (an INI typo); modes 0 and 5 ... 10
// leave the spokes alone here; a custom gating file whose count is not the
// spoke count is refused; an input other than the raw file is refused.
TEST(TrelkRGating, RefusedSettingsLeaveSpokesInAcquisitionOrder)
{
    Fixture f;
    f.setUp("");
    KSpace k(4, kSpokes, 2, 1);
    const std::vector<cf> original = k.copy();
    const std::string shortFile = f.dir.write("short.txt", "1 2 3\n");
    struct Case {
        int mode;
        std::string file;
        std::string message;
    } cases[] = {{11, "", "is not a gating mode"},
                 {-2, "", "is not a gating mode"},
                 {0, "", ""},
                 {6, "", ""},
                 {3, shortFile, "holds 3 values for 300 spokes"},
                 {3, f.dir.path() + "/missing.txt", "Failed to open file"}};
    for (const Case& c : cases) {
        f.cfg.Preprocessing.SelfGating = c.mode;
        f.cfg.Preprocessing.CustomGatingFile = QString::fromStdString(c.file);
        f.capture();
        f.driver->applyGating(k.d);
        f.release();
        EXPECT_EQ(k.copy(), original) << c.mode;
        if (!c.message.empty()) {
            EXPECT_NE(f.err.find(c.message), std::string::npos) << f.err;
        }
        EXPECT_EQ(f.cfg.Preprocessing.RadialTrajectory, TrelkConfig::TRELK_TRAJ_AUTO) << c.mode;
    }
}

// Mode 3 with a file: spokes sorted by the file's values (a reversed ramp
// reverses the spokes), the angles with them.
TEST(TrelkRGating, CustomGatingFileSortsTheSpokes)
{
    Fixture f;
    f.setUp("");
    KSpace k(2, kSpokes, 1, 2);
    std::string text;
    for (int i = 0; i < kSpokes; ++i) text += std::to_string(kSpokes - i) + (i % 7 == 6 ? "\n" : " ");
    f.cfg.Preprocessing.SelfGating = 3;
    f.cfg.Preprocessing.CustomGatingFile = QString::fromStdString(f.dir.write("gating.txt", text));
    const float firstAngle = f.cfg.Preprocessing.angles.get()[0];
    f.capture();
    f.driver->applyGating(k.d);
    f.release();
    for (int y = 0; y < kSpokes; ++y) EXPECT_EQ(k.spokeAt(y), kSpokes - 1 - y);
    EXPECT_EQ(f.cfg.Preprocessing.angles.get()[kSpokes - 1], firstAngle);
    EXPECT_NE(f.out.find("Read 300 samples from file!"), std::string::npos);
}

// Self-gating (mode 1) from the raw file's centre partition: the breathing
// channel is chosen among a noise and a dead channel, its inverted curve is
// freed of the term that follows the spoke angle and turned the right way
// up, and the spokes end up in order of their breathing position with their
// angles; "bestSGS.data" is written. Mode 4 puts the stable end-expiration
// spokes first. The same on a scan of 1024 spokes (205 s, well beyond the
// 50-second running mean) whose signal drifts by 3 over the scan: the running
// mean takes the drift out.
TEST(TrelkRGating, SelfGatingSortsSpokesByBreathingPosition)
{
    const int longScan = 1024;
    auto drifting = [longScan](int rep, int par, int line, int cha, int sample) {
        std::complex<float> v = breathingSample(rep, par, line, cha, sample);
        if (par == kPartitions / 2 && cha == 0) v += std::complex<float>(3.0f * line / longScan, 0.0f);
        return v;
    };
    struct Case {
        int mode, spokes;
        std::function<std::complex<float>(int, int, int, int, int)> sample;
    } cases[] = {{1, kSpokes, breathingSample}, {4, kSpokes, breathingSample}, {1, longScan, drifting},
                 {4, longScan, drifting}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", " << c.spokes << " spokes");
        const int mode = c.mode, n = c.spokes;
        Fixture f;
        f.setUp("[Preprocessing]\nSelfGating=" + std::to_string(mode) + "\nNSegments=1\nSpokesPerFrame=100\n", c.sample,
                n);
        f.cfg.Preprocessing.vSpokesPerTimeStamp = {100};
        f.cfg.Preprocessing.vFirstSpokeInSubinterval = {0};
        KSpace k(2, n, 1, 1);
        const std::vector<float> angles(f.cfg.Preprocessing.angles.get(), f.cfg.Preprocessing.angles.get() + n);
        f.capture();
        f.driver->applyGating(k.d);
        f.release();
        ASSERT_EQ(f.cfg.Preprocessing.RadialTrajectory, TrelkConfig::TRELK_TRAJ_CUSTOM) << f.out << f.err;
        EXPECT_NE(f.out.find("Best signal found in cha 0"), std::string::npos) << f.out;
        EXPECT_NE(f.out.find("==> flipping order."), std::string::npos) << f.out;
        std::vector<double> position(n), breathing(n);
        for (int y = 0; y < n; ++y) {
            const int s = k.spokeAt(y);
            ASSERT_GE(s, 0);
            EXPECT_EQ(f.cfg.Preprocessing.angles.get()[y], angles[s]);
            position[y] = y;
            breathing[y] = breath(s);
        }
        if (mode == 1) {
            EXPECT_GT(correlation(ranks(position), ranks(breathing)), 0.9);
        } else {
            int expiration = 0;
            for (int y = 0; y < 100; ++y) expiration += breathing[y] < 0.25;
            EXPECT_GT(expiration, 90);
        }
        Data bestSGS;
        EXPECT_TRUE(DataIO::importData(&bestSGS, (f.dir.path() + "/MID42.bestSGS.data").c_str(), false));
        EXPECT_EQ(bestSGS.getLen(Data::DIM_Y), n);
        MallocProxy::free_memory_default(bestSGS.m_data);
    }
}
