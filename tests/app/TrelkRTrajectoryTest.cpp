// Spoke angles of a run: the ordering per trajectory type, its restart with
// every repetition of a raw measurement, and custom angles files.

#include "app/TrelkConfig.h"
#include "app/TrelkEnvironment.h"
#include "app/TrelkR.h"
#include "TestFiles.h"
#include "core/DataHelper.h"
#include "core/DataIO.h"
#include "core/MallocProxy.h"
#include "interchange/MeasReader.h"
#include "nufft/RadialTrajectory.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using trelktest::ScratchDir;

// A raw file of 800 spokes per repetition and 2 repetitions, without reading one.
class RawFileEnvironment : public TrelkEnvironment {
public:
    bool unreadable = false;  // a file the reader cannot parse: every dimension 0
    int processorCount() const override { return 2; }
    double usableMemoryKB() const override { return 0.0; }
    bool numaAvailable() const override { return false; }
    // Never opens the path. It builds a reader on a nonexistent path and fills only the listed
    // dimensions after clearing the map, so an unreadable file keeps an empty map.
    boost::shared_ptr<MeasReader> openRawFile(QString const&) const override
    {
        boost::shared_ptr<MeasReader> r(new MeasReader(QString::fromLatin1("/nonexistent/raw.dat"), false, false));
        r->dims.clear();
        if (unreadable)
            return r;
        std::map<READER_DIM, int> const dims = {{DIM_COL, 64},     {DIM_LIN, 800},     {DIM_REP, 2},
                                                {DIM_PAR_MEAS, 1}, {DIM_CHA_ALL, 2},   {DIM_CHA_USED, 2}};
        for (auto const& d : dims)
            r->dims[d.first] = d.second;
        // Marks the data as non-Cartesian, as a radial acquisition is.
        r->isCartesian = false;
        return r;
    }
};

class TrelkRTrajectoryTest : public ::testing::Test {
protected:
    // Pins the run to one thread and one subinterval of 21 spokes starting at spoke 0.
    TrelkRTrajectoryTest()
    {
        cfg.System.AutoMaxThreads = false;
        cfg.System.MaxThreads = 1;
        cfg.Preprocessing.vSpokesPerTimeStamp.assign(1, 21);
        cfg.Preprocessing.vFirstSpokeInSubinterval.assign(1, 0);
    }

    // Input.SourceType 0 (the fake raw file) or 1 (a small .data file).
    void configure(int source)
    {
        // The input defaults to a raw file named meas.dat. The data-file source replaces it with
        // an exported 8 by 4 array, whose buffer is freed through MallocProxy once it is written.
        cfg.Input.SourceType = source;
        std::string input = dir.write("meas.dat", "raw");
        if (source == TrelkConfig::TRELK_SRC_DATAFILE) {
            Data d;
            DataHelper::allocate(d, 8, 4, 1, 1);
            input = dir.path() + "/kspace.data";
            ASSERT_TRUE(DataIO::exportData(&d, input.c_str(), false));
            MallocProxy::free_memory_default(d.data(0, 0));
        }
        // The driver is built and configured inside run(), so its console output is captured. If
        // the exit status is not RUN_OK, the assertion prints the captured err.
        run([&] {
            driver.reset(new TrelkR(boost::shared_ptr<TrelkEnvironment>(new RawFileEnvironment())));
            driver->configure(&cfg, input.c_str(), nullptr);
            return true;
        });
        ASSERT_EQ(TrelkR::RUN_OK, driver->exitStatus()) << err;
    }

    // Captures stdout and stderr around one call. out and err keep only the last call's text, so
    // every check reads them right after the call it concerns.
    template <typename F>
    bool run(F f)
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        bool const ok = f();
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        return ok;
    }

    // Asks the driver for the angles of n spokes, with output captured.
    bool compute(int n)
    {
        return run([&] { return driver->computeTrajectory(n); });
    }

    // Copies the first n angles from the configuration, or returns an empty vector when no array
    // exists. n must not exceed the number of angles computed.
    std::vector<float> angles(int n) const
    {
        float const* a = cfg.Preprocessing.angles.get();
        return a ? std::vector<float>(a, a + n) : std::vector<float>();
    }

    // Reference ordering straight from RadialTrajectory::computeAngles. cout is pointed at a
    // discarded stream during the call and restored afterwards, so the comparison sees only the
    // driver's output.
    static std::vector<float> ordering(int n, RADIAL_TRAJECTORY_2D type)
    {
        std::vector<float> a(static_cast<size_t>(n));
        std::ostringstream discard;
        std::streambuf* old = std::cout.rdbuf(discard.rdbuf());
        RadialTrajectory::computeAngles(a.data(), n, type);
        std::cout.rdbuf(old);
        return a;
    }

    // Frees the raw data buffer the driver holds. This runs only where configure() made a driver,
    // which NoInputToComputeForFails never does.
    ~TrelkRTrajectoryTest() override
    {
        if (driver)
            MallocProxy::free_memory_default(driver->getRawData().data(0, 0));
    }

    ScratchDir dir;
    TrelkConfig cfg;
    std::unique_ptr<TrelkR> driver;
    std::string out, err;
};

TEST_F(TrelkRTrajectoryTest, GoldenAngleForArrayFileInput)
{
    configure(TrelkConfig::TRELK_SRC_DATAFILE);
    cfg.Preprocessing.RadialTrajectory = TrelkConfig::TRELK_TRAJ_GOLDEN;
    ASSERT_TRUE(compute(1234)) << err;
    // find returning 0, not just any position, checks that this line opens the output.
    EXPECT_EQ(0u, out.find("Computing trajectory (1)...\n"));
    // Closed form: k times pi (sqrt(5) - 1) / 2, wrapped into [0, 2 pi].
    std::vector<float> const a = angles(1234);
    // k = 1 gives about 1.94161 rad. k = 4 gives 7.76644, which fmod wraps to 1.48326. The 2e-6
    // tolerance covers float rounding of the stored angles.
    double const golden = M_PI * (std::sqrt(5.0) - 1.0) / 2.0;
    for (int k = 0; k < 1234; ++k)
        ASSERT_NEAR(std::fmod(k * golden, 2.0 * M_PI), a[static_cast<size_t>(k)], 2e-6) << "spoke " << k;
}

TEST_F(TrelkRTrajectoryTest, OrderingPerTypeRestartsWithEveryRepetition)
{
    configure(TrelkConfig::TRELK_SRC_MEASDAT);
    struct Case {
        int type;
        RADIAL_TRAJECTORY_2D ordering;
        int repetitions;
        int n;         // spokes read
        int expected;  // angles made
    };
    // Each case compares expected angles against the 800-spoke ordering. The 100-spoke case still
    // makes 800 x 2 = 1600 angles. The 2000-spoke case goes beyond 1600 and starts the ordering a
    // third time at spoke 1600. With 0 repetitions, exactly n angles are made, and n = 0 must
    // still leave a non-null array.
    Case const cases[] = {
        {TrelkConfig::TRELK_TRAJ_INTERLEAVED8, RT2D_INTERLEAVED8_ALT, 2, 1600, 1600},
        {TrelkConfig::TRELK_TRAJ_INTERLEAVED16, RT2D_INTERLEAVED16_BITREV, 2, 1600, 1600},
        {TrelkConfig::TRELK_TRAJ_GOLDEN, RT2D_GOLDEN, 2, 1600, 1600},
        {TrelkConfig::TRELK_TRAJ_INTERLEAVED8, RT2D_INTERLEAVED8_ALT, 2, 100, 1600},   // fewer read
        {TrelkConfig::TRELK_TRAJ_GOLDEN, RT2D_GOLDEN, 2, 2000, 2000},                 // MaxSpokes beyond L x R
        {TrelkConfig::TRELK_TRAJ_INTERLEAVED16, RT2D_INTERLEAVED16_BITREV, 0, 50, 50}, // no repetitions
        {TrelkConfig::TRELK_TRAJ_GOLDEN, RT2D_GOLDEN, 0, 0, 0},
    };
    for (Case const& c : cases) {
        cfg.Preprocessing.RadialTrajectory = c.type;
        // The fake raw file reports 2 repetitions whatever this is set to. Only this setting
        // changes between cases.
        cfg.Input.NRepetitions = c.repetitions;
        ASSERT_TRUE(compute(c.n)) << err;
        // The angle array must exist for every case, including n = 0.
        ASSERT_TRUE(cfg.Preprocessing.angles) << "type " << c.type;
        std::vector<float> const one = ordering(800, c.ordering);
        std::vector<float> const a = angles(c.expected);
        // s % 800 restarts the reference with each repetition. Spoke 801 must equal spoke 1, and
        // spoke 1600 must equal spoke 0.
        for (int s = 0; s < c.expected; ++s)
            ASSERT_EQ(one[static_cast<size_t>(s % 800)], a[static_cast<size_t>(s)])
                << "type " << c.type << ", spoke " << s << " of " << c.expected;
    }
}

// A present file the reader cannot parse and a path that does not exist both leave no raw file
// open. computeTrajectory must fail, say so on stderr and leave the angles unset.
TEST_F(TrelkRTrajectoryTest, NoInputToComputeForFails)
{
    cfg.Preprocessing.RadialTrajectory = TrelkConfig::TRELK_TRAJ_GOLDEN;
    boost::shared_ptr<RawFileEnvironment> env(new RawFileEnvironment());
    env->unreadable = true;  // the reader is dropped
    std::string const input = dir.write("meas.dat", "raw");
    char const* const inputs[] = {input.c_str(), "/nonexistent/meas.dat"};
    for (char const* path : inputs) {
        std::unique_ptr<TrelkR> d;
        run([&] {
            d.reset(new TrelkR(env));
            d->configure(&cfg, path, nullptr);
            return true;
        });
        EXPECT_FALSE(run([&] { return d->computeTrajectory(10); })) << path;
        EXPECT_NE(std::string::npos, err.find("no raw file open")) << err;
        EXPECT_FALSE(cfg.Preprocessing.angles);
    }
}

// Custom angles are whitespace-separated numbers, where spaces, tabs and CRLF all separate. Values
// past n are ignored: the n + 5 case reports 6 read. Too few fail after printing the count. A
// non-number fails before any count line.
TEST_F(TrelkRTrajectoryTest, CustomAnglesFiles)
{
    configure(TrelkConfig::TRELK_SRC_MEASDAT);
    cfg.Preprocessing.RadialTrajectory = TrelkConfig::TRELK_TRAJ_CUSTOM;
    int const n = 6;
    struct Case {
        char const* text;
        bool ok;
        char const* countLine;   // expected standard output after the first line; null: none
        char const* error;       // part of the error line
    };
    Case const cases[] = {
        {"0.5 1 1.5\n2 2.5 3\n", true, "6 angles read (expected: 6).\n", nullptr},
        {"0.5\t1 1.5 2 2.5 3 9 9 9 9 9\r\n", true, "6 angles read (expected: 6).\n", nullptr},  // n + 5
        {"0.5 1 1.5 2 2.5\n", false, "5 angles read (expected: 6).\n", "holds 5 angles, 6 spokes"},   // n - 1
        {"0.5 1 1.5 2 2.5\n\n   \n", false, "5 angles read (expected: 6).\n", "holds 5 angles, 6 spokes"},
        {"", false, "0 angles read (expected: 6).\n", "holds 0 angles"},
        {"0.5 1 x 2 2.5 3\n", false, nullptr, "not a finite number: \"x\""},
    };
    for (Case const& c : cases) {
        std::string const path = dir.write("custom angles.txt", c.text);
        cfg.Preprocessing.CustomAnglesFile = QFile::decodeName(path.c_str());
        EXPECT_EQ(c.ok, compute(n)) << c.text;
        std::string const first = "Computing trajectory (4)...\n";
        EXPECT_EQ(first + (c.countLine ? c.countLine : ""), out) << c.text;
        if (c.ok) {
            // Both accepted files hold 0.5 to 3 in steps of 0.5 as their first six values.
            EXPECT_EQ(std::vector<float>({0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f}), angles(n));
            EXPECT_EQ("", err);
        } else {
            EXPECT_FALSE(cfg.Preprocessing.angles);
            EXPECT_NE(std::string::npos, err.find(c.error)) << err;
            EXPECT_NE(std::string::npos, err.find(path)) << err;
        }
    }

    // An empty CustomAnglesFile fails without any count line. A missing file fails with its name
    // in the error.
    cfg.Preprocessing.CustomAnglesFile.clear();
    EXPECT_FALSE(compute(n));
    // No count line means the reader was never reached.
    EXPECT_EQ("Computing trajectory (4)...\n", out);  // no count line
    cfg.Preprocessing.CustomAnglesFile = QFile::decodeName((dir.path() + "/missing.txt").c_str());
    EXPECT_FALSE(compute(n));
    EXPECT_NE(std::string::npos, err.find("missing.txt")) << err;
}

}  // namespace
