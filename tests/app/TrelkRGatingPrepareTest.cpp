// Gating and bolus detection inside the preparation stage, on the synthetic
// raw file with a breathing (or contrast) curve in its centre partition.

#include "PrepareTestUtil.h"
#include "TrelkRGatingTestUtil.h"

#include <QFile>

#include <string>
#include <vector>

using namespace gatingtest;

namespace {

struct PrepareCase {
    trelktest::ScratchDir dir;
    preparetest::PrepareRun r;
    std::string tmp;

    void prepare(std::string const& preprocessing,
                 std::function<std::complex<float>(int, int, int, int, int)> sample = breathingSample)
    {
        const std::string raw = writeRaw(dir, sample);
        ASSERT_FALSE(raw.empty());
        const std::string ini = dir.write(
            "run.ini", "[System]\nAutoMaxThreads=false\nMaxThreads=2\n[Preprocessing]\nNoiseDecorrelationMode=2\n"
                       "CompressionQuality=0\nSpokesPerFrame1=50\n" + preprocessing);
        tmp = dir.path() + "/tmp";
        preparetest::runPrepare(r, ini, raw, tmp);
    }
    bool exists(std::string const& name) const { return QFile::exists(QString::fromStdString(tmp + "/" + name)); }
};

}  // namespace

// Mode 1: the spokes are reordered before the frames are cut; the angles
// become custom; the job is written.
TEST(TrelkRGatingPrepare, ReorderingBeforeTheFrames)
{
    PrepareCase run;
    run.prepare("SelfGating=1\n");
    ASSERT_EQ(TrelkR::RUN_OK, run.r.driver->exitStatus()) << run.r.err;
    EXPECT_NE(run.r.out.find("Gating Mode: 1"), std::string::npos);
    EXPECT_EQ(run.r.cfg.Preprocessing.RadialTrajectory, TrelkConfig::TRELK_TRAJ_CUSTOM);
    EXPECT_TRUE(run.exists("MID00042.bestSGS.data"));
    EXPECT_TRUE(run.exists("MID00042.multiT.job.txt"));
    EXPECT_EQ(run.r.driver->getJobParams().spokesPerFrame, std::vector<int>(6, 50));
}

// Mode 6 with tolerance 0.5: every frame of 50 keeps 25 spokes; the frame
// files hold 25 spokes per frame.
TEST(TrelkRGatingPrepare, DynamicGatingLowersEveryFrame)
{
    PrepareCase run;
    run.prepare("SelfGating=6\nGatingTolerance=0.5\n");
    ASSERT_EQ(TrelkR::RUN_OK, run.r.driver->exitStatus()) << run.r.err;
    EXPECT_EQ(run.r.driver->getJobParams().spokesPerFrame, std::vector<int>(6, 25));
    EXPECT_NE(run.r.out.find("Reduced t=5 to 25 spokes"), std::string::npos);
    const preparetest::ArrayFile frames = preparetest::readArray(run.tmp + "/MID00042.slc00.multiT.data");
    ASSERT_TRUE(frames.ok);
    EXPECT_EQ(frames.len[1], 25);
    EXPECT_EQ(frames.len[3], 6);
    EXPECT_TRUE(run.exists("MID00042.gating.data"));
}

// Overlapping frames (sliding-window step 25 below the 50 spokes of a
// frame) and undersampling refuse dynamic gating with a warning; the job is
// still written with whole frames.
TEST(TrelkRGatingPrepare, DynamicGatingRefusedForOverlapAndUndersampling)
{
    struct Case {
        std::string settings, message;
    } cases[] = {{"SlidingWindow=true\nSlidingWindowSize=25\n", "frames overlap"},
                 {"RetrospectiveUndersampling=2\n", "cannot follow retrospective undersampling"}};
    for (const Case& c : cases) {
        PrepareCase run;
        run.prepare("SelfGating=6\nGatingTolerance=0.5\n" + c.settings);
        ASSERT_EQ(TrelkR::RUN_OK, run.r.driver->exitStatus()) << run.r.err;
        EXPECT_NE(run.r.err.find(c.message), std::string::npos) << run.r.err;
        for (int n : run.r.driver->getJobParams().spokesPerFrame) EXPECT_GT(n, 25) << c.settings;
        EXPECT_TRUE(run.exists("MID00042.multiT.job.txt"));
    }
}

// Bolus detection before the k-space is read: three segments from the ramp
// 100 ... 160 (the venous start falls back to 160 in this short scan), the
// arrival time, "autoBolus.txt".
TEST(TrelkRGatingPrepare, BolusDetectionCutsThreeSegments)
{
    PrepareCase run;
    run.prepare("AutoBolusDetection=true\nAutoBolusMode=16\n", bolusSample);
    ASSERT_EQ(TrelkR::RUN_OK, run.r.driver->exitStatus()) << run.r.err;
    EXPECT_EQ(run.r.cfg.Preprocessing.vFirstSpokeInSubinterval, (std::vector<int>{0, 100, 160}));
    EXPECT_EQ(run.r.cfg.Preprocessing.vSpokesPerTimeStamp, (std::vector<int>{50, 50, 50}));
    EXPECT_NEAR(run.r.driver->bolusArrivalSec(), 20.0f, 1e-4);
    EXPECT_EQ(trelktest::readFile(run.tmp + "/autoBolus.txt"), "100 160 20 32");
}
