// Driver set-up through its environment seam: NUMA message, opening the
// input, the dimension refresh, the automatic thread count and the memory
// estimate.

#include "app/TrelkConfig.h"
#include "app/TrelkEnvironment.h"
#include "app/TrelkR.h"
#include "TestFiles.h"
#include "core/Data.h"
#include "core/DataHelper.h"
#include "core/DataIO.h"
#include "core/MallocProxy.h"
#include "interchange/MeasReader.h"
#include "nufft/RadialGridding2D.h"

#include <gtest/gtest.h>

#include <QMap>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using trelktest::ScratchDir;

// A machine and a raw file made to order.
class FakeEnvironment : public TrelkEnvironment {
public:
    FakeEnvironment()
        : processors(8), memoryKB(0.0), numa(false), numaNodes(0), cartesian(false), policyCalls(0), opens(0)
    {
    }

    int processorCount() const override { return processors; }
    double usableMemoryKB() const override { return memoryKB; }
    bool numaAvailable() const override { return numa; }
    int numaConfiguredNodes() const override { return numaNodes; }
    void setNumaPreferredPolicy() const override { ++policyCalls; }
    boost::shared_ptr<MeasReader> openRawFile(QString const& path) const override
    {
        ++opens;
        openedPath = path;
        // A reader on a file that does not exist holds nothing; the protocol
        // dimensions are then set as a parsed file would have them.
        boost::shared_ptr<MeasReader> r(new MeasReader(QString::fromLatin1("/nonexistent/raw.dat"), false, false));
        r->dims.clear();
        for (std::map<READER_DIM, int>::const_iterator it = dims.begin(); it != dims.end(); ++it)
            r->dims[it->first] = it->second;
        r->isCartesian = cartesian;
        return r;
    }

    int processors;
    double memoryKB;
    bool numa;
    int numaNodes;
    std::map<READER_DIM, int> dims;
    bool cartesian;
    mutable int policyCalls;
    mutable int opens;
    mutable QString openedPath;
};

// A radial file: 256 readout samples, 2000 spokes per repetition, 3
// repetitions, 40 measured partitions (48 in the protocol, 36 images), 12 channels.
std::map<READER_DIM, int> radialFile()
{
    return {{DIM_COL, 256},      {DIM_LIN, 2000},      {DIM_REP, 3},       {DIM_PAR_MEAS, 40},
            {DIM_PAR_PROT, 48},  {DIM_SLC, 36},        {DIM_CHA_ALL, 12},  {DIM_CHA_USED, 12}};
}

class TrelkRSetupTest : public ::testing::Test {
protected:
    TrelkRSetupTest()
        : env(new FakeEnvironment())
    {
        env->dims = radialFile();
        input = dir.write("meas_MID00012_test.dat", "raw");
        // Settings as an empty INI file gives them, fixed thread count.
        cfg.Input.FirstPartition = -1;
        cfg.Preprocessing.vSpokesPerTimeStamp.assign(1, 21);
        cfg.Preprocessing.vFirstSpokeInSubinterval.assign(1, 0);
        cfg.System.AutoMaxThreads = false;
        cfg.System.MaxThreads = 4;
    }

    // Builds the driver and configures it; stdout and stderr are captured.
    void configure(TrelkR& driver)
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        driver.configure(&cfg, input.c_str(), nullptr);
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
    }

    boost::shared_ptr<TrelkR> makeDriver()
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        boost::shared_ptr<TrelkR> d(new TrelkR(env));
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        return d;
    }

    ScratchDir dir;
    boost::shared_ptr<FakeEnvironment> env;
    TrelkConfig cfg;
    std::string input;
    std::string out;
    std::string err;
};

TEST_F(TrelkRSetupTest, NumaSupportIsReportedAndThePreferredPolicySet)
{
    env->numa = true;
    env->numaNodes = 4;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    { TrelkR driver(env); }
    EXPECT_EQ("Using NUMA support with 4 nodes\n", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(1, env->policyCalls);

    env->numa = false;
    env->policyCalls = 0;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    { TrelkR driver(env); }
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ("Warning: NUMA is not supported on this machine\n", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(0, env->policyCalls);
}

TEST_F(TrelkRSetupTest, FreshDriverHasDefinedState)
{
    boost::shared_ptr<TrelkR> d = makeDriver();
    EXPECT_EQ(-1, d->sourceInUse());
    EXPECT_EQ(0, d->getMeasParams().interpolationMode);
    EXPECT_TRUE(d->getMeasParams().channels.empty());
    EXPECT_FALSE(d->getRawReader());
    EXPECT_EQ(TrelkR::RUN_OK, d->exitStatus());
    EXPECT_TRUE(d->failureSummary().isEmpty());
}

TEST_F(TrelkRSetupTest, RawFileInputResolvesDimensionsAndChannels)
{
    boost::shared_ptr<float> oldAngles(static_cast<float*>(MallocProxy::allocate_memory_default(16)), FREEfunction);
    cfg.Preprocessing.angles = oldAngles;
    boost::shared_ptr<TrelkR> d = makeDriver();
    configure(*d);
    EXPECT_EQ(1, env->opens);
    EXPECT_EQ(QString::fromLatin1(input.c_str()), env->openedPath);
    EXPECT_EQ(TrelkConfig::TRELK_SRC_MEASDAT, d->sourceInUse());
    ASSERT_TRUE(d->getRawReader());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), d->getMeasParams().channels);
    EXPECT_FALSE(cfg.Preprocessing.angles) << "the spoke-angle array is emptied";
    EXPECT_EQ(0, cfg.Input.FirstPartition);
    EXPECT_EQ(39, cfg.Input.LastPartition);
    EXPECT_EQ(3, cfg.Input.NRepetitions);
    EXPECT_EQ(6000, cfg.Input.MaxSpokes);
    EXPECT_EQ(4, cfg.System.MaxThreads);
    EXPECT_EQ(TrelkR::RUN_OK, d->exitStatus()) << err;
}

TEST_F(TrelkRSetupTest, DimensionRefresh)
{
    struct Case {
        char const* what;
        int interp, first, last, reps, maxSpokes, spokesPerFrame;
        // expected
        int mode, eFirst, eLast, eReps, eMaxSpokes, eSpokesPerFrame;
        bool warning;
        bool ok;
    };
    std::vector<Case> const cases = {
        {"all from the file", 0, -1, -1, -1, -1, -1, 0, 0, 39, 3, 6000, 2000, false, true},
        {"last partition clamped", 0, 2, 500, -1, -1, 21, 0, 2, 39, 3, 6000, 21, false, true},
        {"post interpolation reads every partition", 3, 4, 10, -1, -1, 21, 0, 0, 39, 3, 6000, 21, false, true},
        {"protocol partitions", 1, -1, -1, -1, -1, 21, 1, 0, 47, 3, 6000, 21, false, true},
        {"images per slab", 2, -1, 100, -1, -1, 21, 2, 0, 35, 3, 6000, 21, false, true},
        {"repetitions given", 0, -1, -1, 2, -1, 21, 0, 0, 39, 2, 4000, 21, false, true},
        {"spoke limit given", 0, -1, -1, -1, 1234, 21, 0, 0, 39, 3, 1234, 21, false, true},
        {"invalid mode keeps measured partitions", 7, -1, -1, -1, -1, 21, 0, 0, 39, 3, 6000, 21, true, true},
        {"first partition at the last", 0, 39, -1, -1, -1, 21, 0, 39, 39, 3, 6000, 21, false, true},
        {"first partition beyond the file", 0, 40, -1, -1, -1, 21, 0, 40, 39, 3, 6000, 21, false, false},
        {"first partition beyond the images", 2, 36, -1, -1, -1, 21, 2, 36, 35, 3, 6000, 21, false, false},
    };
    for (Case const& c : cases) {
        cfg.Input.Interpolate3d = c.interp;
        cfg.Input.FirstPartition = c.first;
        cfg.Input.LastPartition = c.last;
        cfg.Input.NRepetitions = c.reps;
        cfg.Input.MaxSpokes = c.maxSpokes;
        cfg.Preprocessing.vSpokesPerTimeStamp.assign(1, c.spokesPerFrame);
        boost::shared_ptr<TrelkR> d = makeDriver();
        configure(*d);
        EXPECT_EQ(c.mode, d->getMeasParams().interpolationMode) << c.what;
        EXPECT_EQ(c.eFirst, cfg.Input.FirstPartition) << c.what;
        EXPECT_EQ(c.eLast, cfg.Input.LastPartition) << c.what;
        EXPECT_EQ(c.eReps, cfg.Input.NRepetitions) << c.what;
        EXPECT_EQ(c.eMaxSpokes, cfg.Input.MaxSpokes) << c.what;
        EXPECT_EQ(c.eSpokesPerFrame, cfg.Preprocessing.vSpokesPerTimeStamp[0]) << c.what;
        EXPECT_EQ(c.warning,
                  err.find("TrelkR::refreshDims(): Warning: invalid interpolation mode!\n") != std::string::npos)
            << c.what << ": " << err;
        EXPECT_EQ(c.ok ? TrelkR::RUN_OK : TrelkR::RUN_FAILED, d->exitStatus()) << c.what << ": " << err;
        if (c.ok) {
            ASSERT_TRUE(d->getRawReader()) << c.what;
            // A second refresh, as the preparation stage runs it, changes nothing.
            ::testing::internal::CaptureStderr();
            EXPECT_TRUE(d->refreshDims()) << c.what;
            ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(c.eFirst, cfg.Input.FirstPartition) << c.what;
            EXPECT_EQ(c.eLast, cfg.Input.LastPartition) << c.what;
            EXPECT_EQ(c.eMaxSpokes, cfg.Input.MaxSpokes) << c.what;
            EXPECT_EQ(c.eSpokesPerFrame, cfg.Preprocessing.vSpokesPerTimeStamp[0]) << c.what;
        } else {
            // The key and the count are named, and no later step reads the file.
            EXPECT_NE(std::string::npos, err.find("Input.FirstPartition " + std::to_string(c.eFirst))) << err;
            EXPECT_NE(std::string::npos,
                      err.find("(" + std::to_string(c.eLast + 1) + " partitions)")) << err;
            EXPECT_FALSE(d->getRawReader()) << c.what;
            EXPECT_NE(-1, d->failureSummary().indexOf(QString::fromLatin1("Input.FirstPartition"))) << c.what;
        }
    }
}

TEST_F(TrelkRSetupTest, InputThatCannotBeUsedEndsWithAFailure)
{
    struct Case {
        char const* what;
        int sourceType;
        bool inputExists;
        bool cartesian;
        bool emptyProtocol;
        int sourceInUse;
        char const* message;
        int opens;
    };
    std::vector<Case> const cases = {
        {"missing input", 0, false, false, false, -1, "TrelkR: Failed to load input file ", 0},
        {"missing array file", 1, false, false, false, -1, "TrelkR: Failed to load input file ", 0},
        {"Cartesian raw file", 0, true, true, false, 0, "TRELKR:: Cartesian meas.dat files currently not supported.\n",
         1},
        {"unparsable raw file", 0, true, false, true, 0, "could not be read", 1},
        {"unknown source type", 5, true, false, false, -1, "Input.SourceType 5", 0},
        {"unreadable array file", 1, true, false, false, 1, "", 0},
    };
    for (Case const& c : cases) {
        cfg.Input.SourceType = c.sourceType;
        env->cartesian = c.cartesian;
        env->dims = c.emptyProtocol ? std::map<READER_DIM, int>() : radialFile();
        env->opens = 0;
        std::string const saved = input;
        if (!c.inputExists)
            input = dir.path() + "/absent.dat";
        boost::shared_ptr<TrelkR> d = makeDriver();
        configure(*d);
        input = saved;
        EXPECT_EQ(c.sourceInUse, d->sourceInUse()) << c.what;
        EXPECT_EQ(c.opens, env->opens) << c.what;
        EXPECT_NE(std::string::npos, err.find(c.message)) << c.what << ": " << err;
        EXPECT_EQ(TrelkR::RUN_FAILED, d->exitStatus()) << c.what;
        EXPECT_FALSE(d->failureSummary().isEmpty()) << c.what;
        EXPECT_FALSE(d->getRawReader()) << c.what << ": no later step may read this file";
        EXPECT_GE(cfg.System.MaxThreads, 1) << c.what;
    }
}

TEST_F(TrelkRSetupTest, JobInputChecksNoFile)
{
    cfg.Input.SourceType = TrelkConfig::TRELK_SRC_JOB;
    input = dir.path() + "/absent.dat";
    boost::shared_ptr<TrelkR> d = makeDriver();
    configure(*d);
    EXPECT_EQ(TrelkConfig::TRELK_SRC_JOB, d->sourceInUse());
    EXPECT_EQ(0, env->opens);
    EXPECT_EQ("", err);
    EXPECT_EQ(TrelkR::RUN_OK, d->exitStatus());
}

TEST_F(TrelkRSetupTest, ArrayFileInputIsImported)
{
    Data written;
    ASSERT_GT(DataHelper::allocate(written, 8, 5, 3, 2), 0);
    for (unsigned int i = 0; i < 8 * 5 * 3 * 2; ++i)
        written[i] = std::complex<float>(static_cast<float>(i), -1.0f);
    std::string const path = dir.path() + "/input.data";
    ASSERT_TRUE(DataIO::exportData(&written, path.c_str(), false));
    MallocProxy::free_memory_default(written.data(0, 0));

    cfg.Input.SourceType = TrelkConfig::TRELK_SRC_DATAFILE;
    input = path;
    boost::shared_ptr<TrelkR> d = makeDriver();
    configure(*d);
    EXPECT_EQ(TrelkConfig::TRELK_SRC_DATAFILE, d->sourceInUse());
    EXPECT_EQ(TrelkR::RUN_OK, d->exitStatus()) << err;
    Data const& raw = d->getRawData();
    EXPECT_EQ(8, raw.getLen(Data::DIM_X));
    EXPECT_EQ(5, raw.getLen(Data::DIM_Y));
    EXPECT_EQ(3, raw.getLen(Data::DIM_CHA));
    EXPECT_EQ(2, raw.getLen(Data::DIM_PAR));
    ASSERT_NE(nullptr, raw.data(0, 0));
    EXPECT_EQ(std::complex<float>(239.0f, -1.0f), raw.data(0, 0)[239]);
    MallocProxy::free_memory_default(raw.data(0, 0));
}

// Estimated memory in samples, worked out by hand for a small run: N = 4
// readout samples, C = 2 channels, M = 12 spokes, 3 spokes per frame (F = 4),
// T = 2 threads, oversampling 1 (I = 4). Then S = 48, T F I^2 = 128 and
//   Z = N^2 T + 196 S + O + T F I^2 + 2 T C I^2 + T C S   (9888 + O)
//       + N^2 g^2 T                                       (32)
//       + S T + 8 T F I^2 + T I^2                         (1152)
//     = 11072 + O,
// with O = k T F I^2 (k = 37 L-BFGS, 7 CG_DESCENT, 3 NLCG, else 0), for split
// Bregman O = 3 T F I^2 + (C + 1) T S + k T F I^2 = 672 + 128 k (no NLCG
// term), and O = 0 for algorithm 4.
TEST_F(TrelkRSetupTest, MemoryEstimateClosedForm)
{
    env->dims = {{DIM_COL, 4}, {DIM_LIN, 12}, {DIM_REP, 1}, {DIM_PAR_MEAS, 1}, {DIM_CHA_ALL, 2}, {DIM_CHA_USED, 2}};
    boost::shared_ptr<TrelkR> d = makeDriver();
    configure(*d);
    ASSERT_EQ(12, cfg.Input.MaxSpokes);
    struct Case {
        int algorithm;
        int optimizer;
        int64_t samples;
    };
    std::vector<Case> const cases = {
        {0, 0, 11072 + 37 * 128}, {0, 1, 11072 + 7 * 128}, {0, 2, 11072 + 3 * 128}, {0, 3, 11072},
        {1, 0, 11072 + 37 * 128}, {1, 1, 11072 + 7 * 128}, {1, 2, 11072 + 3 * 128},
        {2, 0, 11072 + 672 + 37 * 128}, {2, 1, 11072 + 672 + 7 * 128}, {2, 2, 11072 + 672},
        {3, 0, 11072 + 37 * 128}, {4, 0, 11072}, {4, 1, 11072},
    };
    for (Case const& c : cases) {
        float const gib = d->estimateRequiredMem(3, 2, static_cast<TrelkConfig::TRELK_OPTIMIZER>(c.optimizer),
                                                 static_cast<TrelkConfig::TRELK_RECOALGO>(c.algorithm));
        EXPECT_FLOAT_EQ(static_cast<float>(c.samples * 8.0 / 1073741824.0), gib)
            << "algorithm " << c.algorithm << " optimizer " << c.optimizer;
    }

    // Oversampling: gridding 2 and reconstruction 1.5 give I = 6 and grids of
    // N^2 g^2 T = 128 samples: Z = 23464 (L-BFGS, algorithm 1).
    cfg.System.GriddingOversampling = 2.0f;
    cfg.System.ReconOversampling = 1.5f;
    EXPECT_FLOAT_EQ(static_cast<float>(23464 * 8.0 / 1073741824.0),
                    d->estimateRequiredMem(3, 2, TrelkConfig::TRELK_OPT_LBFGS, TrelkConfig::TRELK_RECO_CG));
    EXPECT_FLOAT_EQ(2.0f, RadialGridding2D::getGridOSFactor());
    EXPECT_FLOAT_EQ(1.5f, RadialGridding2D::getReconOSFactor());

    // No spokes per frame: no estimate, one warning.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0.0f, d->estimateRequiredMem(0, 2, TrelkConfig::TRELK_OPT_LBFGS, TrelkConfig::TRELK_RECO_SB));
    EXPECT_EQ(0.0f, d->estimateRequiredMem(-3, 2, TrelkConfig::TRELK_OPT_LBFGS, TrelkConfig::TRELK_RECO_SB));
    std::string const warn = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, warn.find("TrelkR::estimateRequiredMem(): Warning")) << warn;

    cfg.System.GriddingOversampling = 1.0f;
    cfg.System.ReconOversampling = 1.0f;
}

// A clinical size whose sample count is far beyond 2^31: N = 512, C = 32,
// M = 10000, 21 spokes per frame (F = 476), T = 8, split Bregman with L-BFGS:
// T F I^2 = 998244352, O = 41281454080, X = 44730253312,
// Z = X + 2097152 + 40960000 + 7985954816 + 2097152 = 52761362432.
TEST_F(TrelkRSetupTest, MemoryEstimateBeyond32Bits)
{
    env->dims = {{DIM_COL, 512}, {DIM_LIN, 10000}, {DIM_REP, 1}, {DIM_PAR_MEAS, 1},
                 {DIM_CHA_ALL, 32}, {DIM_CHA_USED, 32}};
    boost::shared_ptr<TrelkR> d = makeDriver();
    configure(*d);
    float const gib = d->estimateRequiredMem(21, 8, TrelkConfig::TRELK_OPT_LBFGS, TrelkConfig::TRELK_RECO_SB);
    EXPECT_FLOAT_EQ(static_cast<float>(52761362432.0 * 8.0 / 1073741824.0), gib);

    // Dimensions no file can have still give a finite, huge estimate.
    env->dims = {{DIM_COL, 2000000000}, {DIM_LIN, 8000}, {DIM_REP, 1}, {DIM_PAR_MEAS, 1},
                 {DIM_CHA_ALL, 2000000000}, {DIM_CHA_USED, 1}};
    cfg.Input.MaxSpokes = -1;
    boost::shared_ptr<TrelkR> d2 = makeDriver();
    configure(*d2);
    float const huge = d2->estimateRequiredMem(1, 64, TrelkConfig::TRELK_OPT_LBFGS, TrelkConfig::TRELK_RECO_SB);
    EXPECT_TRUE(std::isfinite(huge));
    EXPECT_GT(huge, 1e9f);
}

// Reference for the automatic count: the closed form above for the run of
// radialFile() with 21 spokes per frame (M = 6000, F = 285, N = I = 256,
// C = 12), split Bregman and CG_DESCENT, in GiB.
double referenceEstimate(int64_t threads)
{
    int64_t const N = 256, I = 256, C = 12, M = 6000, F = M / 21, S = M * N, T = threads;
    int64_t const fi = T * F * I * I;
    int64_t const O = 3 * fi + (C + 1) * T * S + 7 * fi;
    int64_t const Z = N * N * T + 196 * S + O + fi + 2 * T * C * I * I + T * C * S + N * N * T + S * T + 8 * fi +
                      T * I * I;
    return static_cast<double>(Z) * 8.0 / 1073741824.0;
}

// The count is chosen by the figure the memory refusals use (the
// environment's usable memory), keeping 10 % of it free: the largest of
// 2, 4, ... that fits, 1 when 2 does not, and 1 as well when not even one
// fits (the execution stage then decides by what the jobs need). The
// estimate line prints the chosen count's estimate and the figure itself.
TEST_F(TrelkRSetupTest, AutomaticThreadCount)
{
    double const plenty = 1e12;  // kB
    // kB between the estimates of a and b threads, with the 10 % reserve.
    auto const between = [](int a, int b) {
        return (referenceEstimate(a) + referenceEstimate(b)) / 2.0 / 0.9 * 1048576.0;
    };
    double const forFour = between(4, 6);
    double const forOne = between(1, 2);
    double const forNone = referenceEstimate(1) / 2.0 * 1048576.0;
    // kB at which the estimate of n threads is exactly 90 % of the figure;
    // a figure 0.01 % above or below it lets n threads run or not.
    auto const edge = [](int n) { return referenceEstimate(n) / 0.9 * 1048576.0; };
    double const above = 1.0 + 1e-4, below = 1.0 - 1e-4;
    struct Case {
        char const* what;
        int sourceType;
        int processors;
        double memoryKB;
        int spokesPerFrame;
        int threads;
        bool estimatePrinted;
        char const* warning;
    };
    std::vector<Case> const cases = {
        {"24 processors stay 24", 0, 24, plenty, 21, 24, true, nullptr},
        {"16 processors give 8", 0, 16, plenty, 21, 8, true, nullptr},
        {"odd half ends one above", 0, 14, plenty, 21, 8, true, nullptr},
        {"4 processors: two", 0, 4, plenty, 21, 2, true, nullptr},
        {"one processor", 0, 1, plenty, 21, 2, true, nullptr},
        {"no memory figure", 0, 24, 0.0, 21, 2, true, nullptr},
        {"memory bound", 0, 24, forFour, 21, 4, true, nullptr},
        {"two do not fit, one does", 0, 24, forOne, 21, 1, true, nullptr},
        {"4 processors, two do not fit", 0, 4, forOne, 21, 1, true, nullptr},
        {"not even one fits", 0, 24, forNone, 21, 1, true, nullptr},
        {"six just fit beside the reserve", 0, 24, edge(6) * above, 21, 6, true, nullptr},
        {"six reach into the reserve", 0, 24, edge(6) * below, 21, 4, true, nullptr},
        {"two just fit beside the reserve", 0, 24, edge(2) * above, 21, 2, true, nullptr},
        {"two reach into the reserve", 0, 24, edge(2) * below, 21, 1, true, nullptr},
        {"no spokes per frame", 0, 24, plenty, 0, 2, false, "no spokes per frame"},
        {"array file: half the processors", 1, 8, plenty, 21, 4, false, "only supported for meas.dat input"},
        {"array file, one processor: one thread", 1, 1, plenty, 21, 1, false, "using 1 thread"},
        {"job input, one processor: one thread", 2, 1, plenty, 21, 1, false, "using 1 thread"},
        {"job input, 32 processors", 2, 32, plenty, 21, 32, false, "only supported for meas.dat input"},
    };
    std::string const arrayFile = dir.path() + "/input.data";
    {
        Data a;
        ASSERT_GT(DataHelper::allocate(a, 2, 2, 1, 1), 0);
        ASSERT_TRUE(DataIO::exportData(&a, arrayFile.c_str(), false));
        MallocProxy::free_memory_default(a.data(0, 0));
    }
    std::string const rawFile = input;
    for (Case const& c : cases) {
        cfg.Input.SourceType = c.sourceType;
        cfg.Input.MaxSpokes = -1;
        cfg.Input.NRepetitions = -1;
        cfg.Preprocessing.vSpokesPerTimeStamp.assign(1, c.spokesPerFrame);
        cfg.CgTrelk.Optimizer = TrelkConfig::TRELK_OPT_CGDESCENT;
        cfg.Reconstruction.RecoAlgo = TrelkConfig::TRELK_RECO_NUFFT;
        cfg.System.AutoMaxThreads = true;
        cfg.System.MaxThreads = 8;
        env->processors = c.processors;
        env->memoryKB = c.memoryKB;
        input = c.sourceType == 1 ? arrayFile : rawFile;
        boost::shared_ptr<TrelkR> d = makeDriver();
        configure(*d);
        EXPECT_EQ(c.threads, cfg.System.MaxThreads) << c.what << "\n" << out << err;
        bool const printed = out.find("Estimated total memory requirement: ") != std::string::npos;
        EXPECT_EQ(c.estimatePrinted, printed) << c.what;
        if (printed) {
            std::string const head = "Estimated total memory requirement: ";
            char* rest = nullptr;
            double const gib = std::strtod(out.c_str() + out.find(head) + head.size(), &rest);
            double const want = c.memoryKB > 0.0 ? referenceEstimate(c.threads) : 0.0;
            EXPECT_NEAR(want, gib, 1e-5 * want) << c.what << ": " << out;
            std::ostringstream tail;
            tail << " GB (available: " << c.memoryKB * std::ldexp(1.0, -20) << " GB)\n==> Limited to " << c.threads
                 << " threads.\n";
            EXPECT_EQ(0u, std::string(rest).find(tail.str())) << c.what << ": " << out;
        }
        if (c.warning) {
            EXPECT_NE(std::string::npos, err.find(c.warning)) << c.what << ": " << err;
        }
        if (c.sourceType == 1)
            MallocProxy::free_memory_default(d->getRawData().data(0, 0));
    }
    input = rawFile;
}

TEST_F(TrelkRSetupTest, ThreadSettingBelowOneIsAutomatic)
{
    struct Case {
        int maxThreads;
        bool autoThreads;
        int expected;
    };
    env->processors = 12;  // automatic count: 6
    env->memoryKB = 1e12;
    for (Case const& c : {Case{6, false, 6}, Case{1, false, 1}, Case{0, false, 6}, Case{-1, false, 6},
                          Case{-7, false, 6}, Case{3, true, 6}}) {
        cfg.System.MaxThreads = c.maxThreads;
        cfg.System.AutoMaxThreads = c.autoThreads;
        boost::shared_ptr<TrelkR> d = makeDriver();
        configure(*d);
        EXPECT_EQ(c.expected, cfg.System.MaxThreads) << c.maxThreads << " " << c.autoThreads;
    }
}

TEST_F(TrelkRSetupTest, GriddingParametersReachTheClassWideState)
{
    cfg.System.GradientShiftX = 0.25f;
    cfg.System.GradientShiftY = -0.5f;
    cfg.System.GriddingOversampling = 1.5f;
    cfg.System.ReconOversampling = 2.0f;  // above the gridding factor: lowered
    cfg.System.ReadoutShift = 0.0f;
    boost::shared_ptr<TrelkR> d = makeDriver();
    configure(*d);
    ::testing::internal::CaptureStderr();
    d->update_gridding_parameters();
    std::string const e = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(0.25f, RadialGridding2D::m_shiftX);
    EXPECT_EQ(-0.5f, RadialGridding2D::m_shiftY);
    EXPECT_EQ(1.5f, RadialGridding2D::getGridOSFactor());
    EXPECT_EQ(1.5f, RadialGridding2D::getReconOSFactor());
    EXPECT_EQ(0.0f, RadialGridding2D::m_readoutShift);
    EXPECT_NE(std::string::npos, e.find("reconOS must be smaller or equal to gridOS!")) << e;

    cfg.System.GradientShiftX = 0.0f;
    cfg.System.GradientShiftY = 0.0f;
    cfg.System.GriddingOversampling = 1.0f;
    cfg.System.ReconOversampling = 1.0f;
    cfg.System.ReadoutShift = 0.5f;
    d->update_gridding_parameters();
}

TEST_F(TrelkRSetupTest, FailureSummaryNamesTheFirstFailure)
{
    boost::shared_ptr<TrelkR> d = makeDriver();
    d->reportFailure(QString::fromLatin1("input file not found: x"));
    EXPECT_EQ(TrelkR::RUN_FAILED, d->exitStatus());
    EXPECT_EQ(QString::fromLatin1("input file not found: x"), d->failureSummary());
    d->reportFailure(QString::fromLatin1("no job"));
    d->reportFailure(QString::fromLatin1("no DICOM"));
    EXPECT_EQ(QString::fromLatin1("input file not found: x (and 2 further failures)"), d->failureSummary());
}

}  // namespace
