// The preparation stage end to end on synthetic raw measurement files: prep
// shots with a known gradient delay, imaging spokes simulated with the exact
// non-uniform DFT (same phantom and coils as the array-file test).

#include "PrepareSimulation.h"
#include "PrepareTestUtil.h"
#include "TestFiles.h"

#include "nufft/RadialTrajectory.h"
#include "reference/RawFileWriter.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cmath>
#include <string>

using namespace preparetest;
using trelktest::ScratchDir;

namespace {

int const kRead = 32, kSpokes = 64, kCha = 4, kPerFrame = 16;
double const kShiftRead = 0.7, kShiftPhase = -0.4;

// Band-limited positive readout profile, exact at any real position t, so
// that shifted prep shots are exact Fourier shifts of each other.
double profile(double t, int N)
{
    double const sigma = 3.0;
    int const K = static_cast<int>(4 * sigma);
    double sum = 0.0;
    for (int n = -K; n <= K; ++n) {
        std::complex<double> const c = std::exp(-(n / sigma) * (n / sigma)) *
                                       (1.0 + 0.4 * std::exp(std::complex<double>(0, -2 * M_PI * n * 7.0 / N)));
        sum += (c * std::exp(std::complex<double>(0, 2 * M_PI * n * t / N))).real();
    }
    return sum;
}

// Prep shot j: groups of four, spokes 0 and 2 opposed along READ, 1 and 3
// along PHASE; the echo of the first spoke of a pair lies d samples after
// the readout's midpoint (N - 1) / 2.
std::complex<float> prepShot(int j, int c, int i)
{
    int const k = j % 4;
    double const d = k % 2 == 0 ? kShiftRead : kShiftPhase, m = (kRead - 1) / 2.0;
    double const t = k < 2 ? i - m - d : m + d - i;
    return std::complex<float>(std::polar((1.0 + 0.5 * c) * profile(t, kRead), 0.3 * c));
}

class TrelkRPrepareRawFileTest : public ::testing::Test {
protected:
    ScratchDir dir;
};

TEST_F(TrelkRPrepareRawFileTest, BothLayoutsWithPrepShotsAndGradientDelay)
{
    preparesim::Geometry g;
    g.nRead = kRead;
    g.channels = kCha;
    g.slices = 1;
    g.shiftX = static_cast<float>(kShiftRead);
    g.shiftY = static_cast<float>(kShiftPhase);
    // The file announces golden-angle ordering; the stage detects it.
    g.angles.resize(kSpokes);
    RadialTrajectory::computeAngles(g.angles.data(), kSpokes, RT2D_GOLDEN);
    std::vector<std::complex<float>> const k = preparesim::simulate(g);

    for (rawfile::Layout layout : {rawfile::Layout::VD, rawfile::Layout::VB17}) {
        bool const vd = layout == rawfile::Layout::VD;
        SCOPED_TRACE(vd ? "VD" : "VB17");
        rawfile::Acquisition acq;
        acq.layout = layout;
        acq.cols = kRead;
        acq.channels = kCha;
        acq.spokes = kSpokes;
        acq.partitions = 1;
        acq.prepShots = 8;
        acq.sample = [&](int rep, int, int line, int cha, int x) {
            if (rep < 0)
                return prepShot(line, cha, x);
            return k[static_cast<size_t>(x + kRead * (line + kSpokes * cha))];
        };
        std::string const path = dir.path() + (vd ? "/meas_MID00042_FID1_vd.dat" : "/meas_MID00043_FID2_vb.dat");
        ASSERT_TRUE(rawfile::writeFile(path, rawfile::makeFile(acq)));
        std::string const ini = dir.write(
            "raw.ini", "[System]\nAutoMaxThreads=false\nMaxThreads=2\n[Preprocessing]\nAutoCalibration=true\n"
                       "NoiseDecorrelationMode=2\nCompressionQuality=0\nSpokesPerFrame1=" +
                           std::to_string(kPerFrame) + "\n");
        std::string const tmp = dir.path() + (vd ? "/vd" : "/vb");
        PrepareRun r;
        runPrepare(r, ini, path, tmp);
        ASSERT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << r.err;

        EXPECT_NEAR(kShiftRead, r.cfg.System.GradientShiftX, 0.05);
        EXPECT_NEAR(kShiftPhase, r.cfg.System.GradientShiftY, 0.05);
        EXPECT_EQ(TrelkConfig::TRELK_TRAJ_GOLDEN, r.cfg.Preprocessing.RadialTrajectory);
        EXPECT_NE(std::string::npos, r.out.find("#radial views:   64\n")) << r.out;

        std::string const mid = tmp + (vd ? "/MID00042" : "/MID00043");
        EXPECT_TRUE(QFile::exists(QString::fromStdString(mid + ".multiT.job.txt")));
        EXPECT_TRUE(QFile::exists(QString::fromStdString(mid + ".multiTangles.txt")));
        // Frame f holds the raw spokes 16 f ... 16 f + 15.
        ArrayFile const fr = readArray(mid + ".slc00.multiT.data");
        ASSERT_TRUE(fr.ok);
        EXPECT_EQ(kRead, fr.len[0]);
        EXPECT_EQ(kPerFrame, fr.len[1]);
        EXPECT_EQ(kCha, fr.len[2]);
        ASSERT_EQ(4, fr.len[3]);
        double worstSample = 0.0;
        for (long f = 0; f < 4; ++f)
            for (long c = 0; c < kCha; ++c)
                for (long s = 0; s < kPerFrame; ++s)
                    for (long j = 0; j < kRead; ++j)
                        worstSample = std::max<double>(
                            worstSample,
                            std::abs(fr.at(j, s, c, f) - k[static_cast<size_t>(j + kRead * (f * kPerFrame + s + kSpokes * c))]));
        EXPECT_LT(worstSample, 1e-5);

        // Frame centre times from the protocol: 64 spokes in 60 s.
        TrelkR::jobParams const& jp = r.driver->getJobParams();
        ASSERT_EQ(4u, jp.frameTimes.size());
        EXPECT_NEAR(8.0 * 60.0 / 64.0, jp.frameTimes[0], 1e-4);

        // Maps along the true coils inside the object.
        ArrayFile const pr = readArray(mid + ".slc00.profiles.data");
        ASSERT_TRUE(pr.ok);
        ASSERT_EQ(kRead, pr.len[0]);
        double worst = 1.0;
        for (int y = 0; y < kRead; ++y)
            for (int x = 0; x < kRead; ++x) {
                if (!preparesim::insideObject(kRead, x, y, 0.8))
                    continue;
                std::complex<double> corr = 0.0;
                double mn = 0.0, tn = 0.0;
                for (int c = 0; c < kCha; ++c) {
                    std::complex<double> const m(pr.at(x, y, c, 0));
                    std::complex<double> const t = preparesim::coil(c, kCha, kRead, x, y);
                    corr += std::conj(m) * t;
                    mn += std::norm(m);
                    tn += std::norm(t);
                }
                worst = std::min(worst, std::abs(corr) / std::sqrt(mn * tn));
            }
        EXPECT_GT(worst, 0.98);
    }
}

// Input.MaxSpokes below the file's spokes reads that many, and the spokes
// per frame are clamped to them; a protocol without an ordering falls back
// to the golden angle.
TEST_F(TrelkRPrepareRawFileTest, SpokeLimitAndClampedFrames)
{
    rawfile::Acquisition acq;
    acq.cols = 16;
    acq.channels = 2;
    acq.spokes = 40;
    acq.partitions = 2;
    acq.trajectoryCode = "";  // no ordering in the protocol
    std::string const path = dir.path() + "/run.dat";
    ASSERT_TRUE(rawfile::writeFile(path, rawfile::makeFile(acq)));
    std::string const ini = dir.write("raw.ini", "[System]\nAutoMaxThreads=false\nMaxThreads=2\n[Input]\nMaxSpokes=30\n"
                                                 "[Preprocessing]\nNoiseDecorrelationMode=2\nCompressionQuality=0\n"
                                                 "SpokesPerFrame1=35\n");
    PrepareRun r;
    runPrepare(r, ini, path, dir.path() + "/tmp");
    ASSERT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << r.err;
    EXPECT_EQ(std::vector<int>{30}, r.cfg.Preprocessing.vSpokesPerTimeStamp);
    EXPECT_NE(std::string::npos, r.err.find("TrelkR::prepare(): Auto-detecting radial trajectory failed! Falling back "
                                            "to golden angle.\n"))
        << r.err;
    EXPECT_EQ(TrelkConfig::TRELK_TRAJ_GOLDEN, r.cfg.Preprocessing.RadialTrajectory);
    ArrayFile const fr = readArray(dir.path() + "/tmp/run.slc01.multiT.data");
    ASSERT_TRUE(fr.ok);
    EXPECT_EQ(30, fr.len[1]);
    EXPECT_EQ(1, fr.len[3]);
}

// A raw file the reader cannot use leaves no channels: one error line, no
// job, and the failure is recorded.
TEST_F(TrelkRPrepareRawFileTest, UnreadableRawFileEndsTheStage)
{
    std::string const path = dir.write("meas_MID7_x.dat", "not a raw file\n");
    std::string const tmp = dir.path() + "/tmp";
    std::string const ini = dir.write("raw.ini", "[System]\nAutoMaxThreads=false\nMaxThreads=2\n");
    PrepareRun r;
    runPrepare(r, ini, path, tmp);
    EXPECT_EQ(TrelkR::RUN_FAILED, r.driver->exitStatus());
    EXPECT_NE(std::string::npos, r.err.find("TrelkR::prepare: no channels to read")) << r.err;
    EXPECT_FALSE(QFile::exists(QString::fromStdString(tmp + "/MID7.multiT.job.txt")));
}

}  // namespace
