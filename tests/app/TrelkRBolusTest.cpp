// Bolus detection step: what each mode reads, the segment settings of a
// detected ramp, and the whole step on a synthetic raw file.

#include "TrelkRGatingTestUtil.h"

#include <QFile>

#include <vector>

using namespace gatingtest;


TEST(TrelkRBolus, ModeTable)
{
    struct Case {
        int mode, images;
        bool centre;
        int image;
        bool all;
        int combine;
        bool energy;
    } cases[] = {
        {0, 7, true, 0, false, 0, false},   {1, 7, true, 0, false, 0, false},   {2, 7, false, 0, false, 0, false},
        {3, 7, false, 2, false, 0, false},  {4, 7, false, 4, false, 0, false},  {5, 7, false, 6, false, 0, false},
        {6, 7, true, 0, false, 1, false},   {8, 7, false, 2, false, 1, false},  {10, 7, false, 6, false, 1, false},
        {11, 7, true, 0, false, 0, true},   {14, 7, false, 4, false, 0, true},  {16, 7, true, 0, false, 1, true},
        {20, 7, false, 6, false, 1, true},  {21, 7, true, 0, true, 0, true},    {23, 7, false, 2, true, 0, true},
        {26, 7, true, 0, false, 2, false},  {30, 7, false, 6, false, 2, false}, {31, 7, true, 0, false, 0, false},
        {-1, 7, true, 0, false, 0, false},  {3, 1, false, 0, false, 0, false},  {5, 1, false, 0, false, 0, false},
    };
    for (const Case& c : cases) {
        const TrelkR::BolusPlan p = TrelkR::bolusPlan(c.mode, c.images);
        EXPECT_EQ(p.centrePartition, c.centre) << c.mode;
        if (!c.centre) {
            EXPECT_EQ(p.image, c.image) << c.mode;
        }
        EXPECT_EQ(p.allColumns, c.all) << c.mode;
        EXPECT_EQ(p.combine, c.combine) << c.mode;
        EXPECT_EQ(p.energy, c.energy) << c.mode;
    }
}

// 1000 lines in 200 s (5 per second), ramp 120 ... 180: the venous segment
// starts at 120 + round(243.5) = 364; "autoBolus.txt" holds "120 180 24 36".
// A single-segment setting is brought to three segments; a scan shorter than
// the venous start falls back to t2; after undersampling by 2 the starts
// count undersampled spokes; without spokes per frame nothing changes.
TEST(TrelkRBolus, SegmentsOfADetectedRamp)
{
    struct Case {
        std::vector<int> perFrame, first;
        int m, undersampling;
        std::vector<int> expectPerFrame, expectFirst;
        std::vector<std::string> messages;
    } cases[] = {
        {{21, 34, 34}, {0, 100, 300}, 1000, 1, {21, 34, 34}, {0, 120, 364}, {"==> 364"}},
        {{21}, {0}, 1000, 1, {21, 21, 21}, {0, 120, 364}, {"Error: need to adjust number of subintervals"}},
        {{21, 13}, {0}, 1000, 1, {21, 13, 13}, {0, 120, 364},
         {"Error: mismatch in length", "Error: need to adjust number of subintervals"}},
        {{21, 34, 34}, {0, 100, 300}, 300, 1, {21, 34, 34}, {0, 120, 180}, {"Warning: short scan"}},
        {{21, 34, 34}, {0, 100, 300}, 1000, 2, {21, 34, 34}, {0, 60, 182}, {}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.setUp("");
        f.cfg.Preprocessing.vSpokesPerTimeStamp = c.perFrame;
        f.cfg.Preprocessing.vFirstSpokeInSubinterval = c.first;
        f.cfg.Preprocessing.RetrospectiveUndersampling = c.undersampling;
        // The spoke rate is the case's: m lines in 200 s.
        f.capture();
        EXPECT_TRUE(f.driver->applyBolusSegments(120, 180, c.m, 200.0f * c.m / 1000.0f));
        f.release();
        EXPECT_EQ(f.cfg.Preprocessing.vSpokesPerTimeStamp, c.expectPerFrame);
        EXPECT_EQ(f.cfg.Preprocessing.vFirstSpokeInSubinterval, c.expectFirst) << f.out;
        for (const std::string& msg : c.messages) EXPECT_NE(f.out.find(msg), std::string::npos) << f.out;
        if (c.m == 1000) {
            EXPECT_EQ(trelktest::readFile(f.dir.path() + "/autoBolus.txt"), "120 180 24 36");
        }
    }
    Fixture f;
    f.setUp("");
    f.cfg.Preprocessing.vSpokesPerTimeStamp.clear();
    f.cfg.Preprocessing.vFirstSpokeInSubinterval = {0};
    f.capture();
    EXPECT_FALSE(f.driver->applyBolusSegments(120, 180, 1000, 200.0f));
    f.release();
    EXPECT_EQ(f.cfg.Preprocessing.vFirstSpokeInSubinterval, std::vector<int>{0});
    EXPECT_FALSE(QFile::exists(QString::fromStdString(f.dir.path() + "/autoBolus.txt")));
}

// The step on the raw file: spoke energies of the combined channels fit the
// ramp 100 ... 160 exactly; the self-gating curves (5-second mean filter)
// find it within the filter's reach, also in the first image partition after
// the FFT along the partitions (mode 2; the ramp lies in the centre
// partition of the k-space only). 300 spokes in 60 s are too short for the
// venous offset, so the third segment starts at t2.
TEST(TrelkRBolus, RawFileRampFound)
{
    struct Case {
        int mode;
        int tolerance;
    } cases[] = {{16, 0}, {11, 0}, {21, 0}, {6, 15}, {0, 15}, {26, 15}, {2, 15}};
    for (const Case& c : cases) {
        Fixture f;
        f.setUp("", bolusSample);
        f.cfg.Preprocessing.AutoBolusMode = c.mode;
        f.cfg.Preprocessing.vSpokesPerTimeStamp = {20};
        f.cfg.Preprocessing.vFirstSpokeInSubinterval = {0};
        if (c.mode == 6) {
            // No spoke angles yet: the golden-angle kind of the raw file is taken.
            f.cfg.Preprocessing.angles.reset();
            f.cfg.Preprocessing.RadialTrajectory = TrelkConfig::TRELK_TRAJ_AUTO;
        }
        f.capture();
        f.driver->doAutoBolusDetectionSGS();
        f.release();
        const std::vector<int>& first = f.cfg.Preprocessing.vFirstSpokeInSubinterval;
        ASSERT_EQ(first.size(), 3u) << c.mode << f.out << f.err;
        EXPECT_NEAR(first[1], 100, c.tolerance) << c.mode;
        EXPECT_NEAR(first[2], 160, c.tolerance) << c.mode;
        EXPECT_NE(f.out.find("Warning: short scan"), std::string::npos);
        EXPECT_TRUE(f.cfg.Preprocessing.angles);
        if (c.mode == 6) {
            EXPECT_EQ(f.cfg.Preprocessing.RadialTrajectory, TrelkConfig::TRELK_TRAJ_GOLDEN);
        }
        EXPECT_NEAR(f.driver->bolusArrivalSec(), first[1] * kScanTime / kSpokes, 1e-4);
        EXPECT_TRUE(QFile::exists(QString::fromStdString(f.dir.path() + "/MID42.bestSGS-AutoBolus.data")));
        const std::string text = trelktest::readFile(f.dir.path() + "/autoBolus.txt");
        EXPECT_EQ(text.substr(0, text.find(' ')), std::to_string(first[1]));
    }
}
