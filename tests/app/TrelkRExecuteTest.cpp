// Pieces of the execution stage on their own: the thread split, the
// reconstruction parameter lists and description texts (golden strings), the
// Fourier interpolation along the slices and the frames of the three-phase
// series.

#include "TestFiles.h"
#include "app/TrelkConfig.h"
#include "app/TrelkEnvironment.h"
#include "app/TrelkR.h"
#include "core/Data.h"
#include "core/DataHelper.h"
#include "core/MallocProxy.h"
#include "interchange/MeasReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace {

// The parameter list compares equal to brace lists of string key and value pairs, so both the
// order of entries and repeated keys such as costitem count.
typedef RecoAlgorithm::ParameterList Params;

// A driver for job-file input with the given settings.
struct Driver {
    // The tests edit cfg after get() and expect later calls to see the edits, so the driver must
    // keep reading this object rather than a copy taken in configure.
    TrelkConfig cfg;
    TrelkR* driver = nullptr;
    // Threads are fixed at four instead of detected automatically, so the results do not depend on
    // the machine's core count.
    Driver()
    {
        cfg.Input.SourceType = TrelkConfig::TRELK_SRC_JOB;
        cfg.System.AutoMaxThreads = false;
        cfg.System.MaxThreads = 4;
    }
    // Creates and configures the driver once, on the first call, and swallows what configure
    // prints. Settings made before that first call take part in configuration.
    TrelkR& get()
    {
        if (!driver) {
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            driver = new TrelkR();
            driver->configure(&cfg, "job.txt", nullptr);
            testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
        }
        return *driver;
    }
    ~Driver() { delete driver; }
};

// Builds the expected weight schedule: n values falling linearly from w0 to last * w0, each
// rounded to float, printed with nine decimals and joined by ';'. For example, n = 3, w0 = 0.5,
// last = 0.5 gives 0.5, 0.5 - 0.25 * 0.5 = 0.375, and 0.25. Callers use it only with n > 1.
std::string schedule(int n, double w0, double last)
{
    std::string s;
    for (int m = 0; m < n; ++m) {
        // Rounding to float before printing reproduces float artefacts, such as 0.2 printing as
        // 0.200000003.
        float const w = static_cast<float>(w0 - ((1.0 - last) * m / (n - 1)) * w0);
        char text[32];
        std::snprintf(text, sizeof(text), "%.9f", static_cast<double>(w));
        // The separator goes only between values, so there is no leading or trailing ';'.
        s += (m ? ";" : "") + std::string(text);
    }
    return s;
}

TEST(ExecuteThreads, SplitAndBlocks)
{
    struct Row {
        // jobs, maxThreads and units are the inputs. threads and inner are the expected job-thread
        // count and the base size of each inner team.
        int jobs, maxThreads, units, threads, inner;  // units: frames or channels a team splits
        std::vector<int> teams;  // inner team of each job thread
    };
    Row const rows[] = {
        {1, 8, 4, 1, 4, {4}},               // one job: the units share the threads
        {1, 8, 6, 1, 6, {6}},
        {1, 8, 20, 1, 8, {8}},
        {1, 2, 4, 1, 2, {2}},
        {5, 2, 4, 2, 1, {1, 1}},            // at least as many jobs as threads: one thread inside each
        {8, 8, 4, 8, 1, {1, 1, 1, 1, 1, 1, 1, 1}},
        {5, 8, 4, 5, 2, {2, 2, 2, 1, 1}},   // spare threads: the first job threads take one more
        {2, 8, 12, 2, 4, {4, 4}},
        {2, 3, 8, 2, 2, {2, 1}},
        {2, 8, 3, 2, 3, {3, 3}},            // never more than the units
        {2, 8, 6, 2, 4, {4, 4}},
        {3, 8, 10, 3, 3, {3, 3, 2}},
        {3, 0, 4, 1, 1, {1}},               // no thread count: one
    };
    // Each row checks the number of job threads, the base inner team, and the team each job thread
    // actually gets. For example, 5 jobs on 8 threads gives 5 job threads, and the 3 spare threads
    // go one each to the first three.
    for (Row const& r : rows) {
        TrelkR::JobThreads const s = TrelkR::jobThreadSplit(r.jobs, r.maxThreads, r.units);
        SCOPED_TRACE(testing::Message() << r.jobs << " jobs, " << r.maxThreads << " threads, " << r.units
                                        << " units");
        EXPECT_EQ(s.threads, r.threads);
        EXPECT_EQ(s.inner, r.inner);
        std::vector<int> teams;
        for (int t = 0; t < s.threads; ++t)
            teams.push_back(s.innerTeam(t));
        EXPECT_EQ(teams, r.teams);
    }
    // Five jobs on two threads: 0..2 and 3..4; on five threads one each.
    int first = 0, end = 0;
    // Jobs are split into contiguous blocks [first, end), and earlier threads take the remainder:
    // 5 jobs over 2 threads gives 3 then 2.
    TrelkR::jobBlock(5, 2, 0, &first, &end);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(end, 3);
    TrelkR::jobBlock(5, 2, 1, &first, &end);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(end, 5);
    for (int t = 0; t < 5; ++t) {
        TrelkR::jobBlock(5, 5, t, &first, &end);
        EXPECT_EQ(first, t);
        EXPECT_EQ(end, t + 1);
    }
}

TEST(ExecuteRecoSetup, ConjugateGradientLists)
{
    // The default CG schedule is 32 values from 0.5 down to 0, since the last fraction is 0.
    std::string const defaults = "tv2:" + schedule(32, 0.5, 0.0);
    {
        Driver d;  // defaults: 32 iterations, weight 0.5, no second weight, CG_DESCENT
        d.cfg.Reconstruction.RecoAlgo = TrelkConfig::TRELK_RECO_CG;
        // The first argument selects the data term (1 gives dataFid, 2 and 3 give dataFid2). The
        // second scales the regularisation weights.
        Params const one = d.get().recoParameters(1, 1.0f);
        Params const want = {{"costitem", "dataFid:1.0"},
                             {"costitem", defaults},
                             {"optiConfig.maxIters", "32"},
                             {"optimizer", "cgdescent"}};
        EXPECT_EQ(one, want);
        // Spot checks on both ends of the default schedule: it starts at the full weight and ends
        // at zero.
        EXPECT_EQ(one[1].second.substr(0, 16), "tv2:0.500000000;");
        EXPECT_EQ(one[1].second.substr(one[1].second.size() - 12), ";0.000000000");
        Params const two = d.get().recoParameters(2, 1.0f);
        EXPECT_EQ(two[0].second, "dataFid2:1.0");
    }
    {
        Driver d;
        d.cfg.Reconstruction.RecoAlgo = TrelkConfig::TRELK_RECO_CG;
        // Compat mode adds a compatTrelk entry right after the data term and gives 10 maximum
        // iterations here, where the default is 32.
        d.cfg.CgTrelk.Compat = true;
        d.cfg.CgTrelk.RegularizationWeight2 = 0.1f;
        d.cfg.CgTrelk.Decrement = -1.0f;
        // An optimizer code outside the known ones falls back to lbfgs and prints a warning.
        d.cfg.CgTrelk.Optimizer = 7;
        // Configure runs first, so its output stays out of the stderr capture that follows.
        d.get();
        testing::internal::CaptureStderr();
        // The scale 2.0 doubles the weights: 0.5 becomes 1.000000000, and 0.1f becomes 0.2 printed
        // as 0.200000003. In this case each schedule is a single value.
        Params const p = d.get().recoParameters(3, 2.0f);
        std::string const err = testing::internal::GetCapturedStderr();
        Params const want = {{"costitem", "dataFid2:1.0"},
                             {"compatTrelk", "true"},
                             {"costitem", "tv2:1.000000000"},
                             {"costitem", "ttv2:0.200000003"},
                             {"optiConfig.maxIters", "10"},
                             {"optimizer", "lbfgs"}};
        EXPECT_EQ(p, want);
        EXPECT_NE(err.find("TrelkR::generateReco(): Warning: Undefined optimizer -- falling back to L-BFGS."),
                  std::string::npos);
    }
    // Schedules: one iteration, no iterations, a weight that shows its rounding.
    EXPECT_EQ(TrelkR::weightSchedule(0.1f, 1, 0.0f, 1.0f), "0.100000001");
    EXPECT_EQ(TrelkR::weightSchedule(0.5f, 0, 0.0f, 1.0f), "");
    EXPECT_EQ(TrelkR::weightSchedule(0.5f, 3, 1.0f, 1.0f), "0.500000000;0.500000000;0.500000000");
    EXPECT_EQ(TrelkR::weightSchedule(0.5f, 3, 0.5f, 1.0f), "0.500000000;0.375000000;0.250000000");
}

// Every optimiser iteration drops the first value of a weight schedule, so a
// run reads no value past the one current after its last iteration: the
// schedule holds the values of the iterations that run and that one, taken
// from the full schedule of CgTrelk.Iterations values.
TEST(ExecuteRecoSetup, WeightScheduleStopsAtTheIterationsThatRun)
{
    struct Row {
        int iterations;
        // In compat mode, with 32 iterations each of the three runs gets 10. That uses 30 values,
        // plus the one current afterwards, for 31. The count never exceeds the full schedule's
        // length, hence 30 for 30.
        bool compat;   // three optimiser runs of iterations / 3 each
        int values;
    };
    Row const rows[] = {
        {32, false, 32}, {100000, false, 100000}, {32, true, 31}, {30, true, 30},
        {4, true, 4},    {2, true, 2},            {1, true, 1},   {0, false, 0},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(testing::Message() << r.iterations << " iterations, compat " << r.compat);
        Driver d;
        d.cfg.Reconstruction.RecoAlgo = TrelkConfig::TRELK_RECO_CG;
        d.cfg.CgTrelk.Iterations = r.iterations;
        d.cfg.CgTrelk.Compat = r.compat;
        d.cfg.CgTrelk.RegularizationWeight2 = 0.25f;
        d.cfg.CgTrelk.Decrement = 0.5f;
        Params const p = d.get().recoParameters(2, 1.0f);
        std::string const full = r.iterations > 1 ? schedule(r.iterations, 0.25, 0.5) : "";
        // Every weight here is below 1 and prints as 11 characters, so each value takes 12 with
        // its ';'. The final separator is dropped.
        std::string const want = r.values > 0 ? full.substr(0, r.values * 12 - 1) : "";
        // The ttv2 item sits one place later in compat mode because compatTrelk is inserted before
        // it.
        std::string const& item = p.at(r.compat ? 3 : 2).second;
        ASSERT_EQ(0u, item.find("ttv2:"));
        // A single iteration is spelled out because the schedule helper needs at least two values.
        if (r.iterations == 1)
            EXPECT_EQ(item, "ttv2:0.250000000");
        else
            EXPECT_TRUE(item == "ttv2:" + want) << item.size() << " characters, " << want.size() + 5 << " expected";
    }
}

TEST(ExecuteRecoSetup, SplitBregmanListAndUnknownAlgorithm)
{
    Driver d;
    d.cfg.Reconstruction.RecoAlgo = TrelkConfig::TRELK_RECO_SB;
    // The default split-Bregman list uses the quadratic data term here, since the first argument
    // is 2.
    Params const want = {{"costitem", "dataFid2:1.0"}, {"inner", "4"},   {"outer", "2"},        {"cg", "5"},
                         {"lambda2", "2"},             {"thresh2", "1"}, {"optimizer", "cgdescent"}};
    EXPECT_EQ(d.get().recoParameters(2, 1.0f), want);
    d.cfg.SBTrelk.SBRegularizationWeight = 0.05f;
    d.cfg.SBTrelk.SBRegularizationThreshold = 1234567.0f;
    Params const p = d.get().recoParameters(1, 1.0f);
    // Weight and threshold print with six significant digits and switch to exponent form for large
    // values, as 1234567 does.
    EXPECT_EQ(p[4].second, "0.05");
    EXPECT_EQ(p[5].second, "1.23457e+06");

    // Codes 5 and -1 are outside the known algorithms. generateReco returns null, leaves the
    // input, output and parameter lists empty, and prints the selection message.
    for (int algo : {5, -1}) {
        d.cfg.Reconstruction.RecoAlgo = algo;
        Data k, image, image2;
        std::vector<Data*> in, out;
        Params params;
        // Configuring first keeps configure's output out of the stderr capture.
        d.get();
        testing::internal::CaptureStderr();
        RecoAlgorithm* r =
            d.get().generateReco(&k, &image, &image2, in, out, params, boost::shared_ptr<SignalModel>(), 1.0f);
        std::string const err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, nullptr);
        EXPECT_TRUE(in.empty() && out.empty() && params.empty());
        EXPECT_NE(err.find("Please select either CG, SB, or the Gridding tab!"), std::string::npos);
    }
}

TEST(ExecuteRecoSetup, DescriptionTexts)
{
    struct Row {
        int algo, gating;
        float tolerance;
        char const* study;
        char const* series;
    };
    // Codes 0 to 4 are NUFFT, CG, SB, KWIC and QEV. Self-gating adds the g prefix to both texts,
    // but the G<mode>(tolerance) part only to the study text. The single spokes-per-timestamp
    // value 21 appears in parentheses.
    Row const rows[] = {
        {0, 0, 1.0f, "TRELK-NUFFT (21)", "TRELK-NUFFT (21)"},
        {0, 4, 1.0f, "gTRELK-NUFFT G4(1.00) (21)", "gTRELK-NUFFT (21)"},
        {1, 0, 1.0f, "TRELK-CG (21) 32x0.50_0.00x0.00", "TRELK-CG (21) 32x0.50_0.00x0.00"},
        {2, 0, 1.0f, "TRELK-SB (21) 2x4_2.00x1.00", "TRELK-SB (21) 2x4_2.00x1.00"},
        {3, 0, 1.0f, "TRELK-KWIC (13x0)", "TRELK-KWIC (13x0)"},
        {4, 0, 1.0f, "TRELK-QEV (21) 30it 0.000010tolA 0.000070thresh 200.000tscale 0.007000wscale ",
         "TRELK-QEV (21): 30it 0.000010tolA 0.000070thresh 200.000tscale 0.007000wscale "},
        // An INI tolerance too long for the gating text is cut at 15 characters.
        {0, 123456, 1e20f, "gTRELK-NUFFT G123456(1000000(21)", "gTRELK-NUFFT (21)"},
    };
    for (Row const& r : rows) {
        Driver d;
        d.cfg.Reconstruction.RecoAlgo = r.algo;
        d.cfg.Preprocessing.SelfGating = r.gating;
        d.cfg.Preprocessing.GatingTolerance = r.tolerance;
        d.cfg.Preprocessing.vSpokesPerTimeStamp = {21};
        std::string study, series;
        ASSERT_TRUE(d.get().descriptionTexts(&study, &series)) << r.algo;
        EXPECT_EQ(study, r.study);
        EXPECT_EQ(series, r.series);
    }
    Driver d;
    // An unknown algorithm code returns false and leaves both output strings as they were.
    d.cfg.Reconstruction.RecoAlgo = 9;
    std::string study = "kept", series = "kept";
    EXPECT_FALSE(d.get().descriptionTexts(&study, &series));
    EXPECT_EQ(study, "kept");
}

// Zero-filled interpolation along the slices of a band-limited signal
// reproduces the signal between the measured slices: with s measured slices
// placed centrally in N, output m samples the trigonometric polynomial at
// slice position (m - N/2) s / N + s/2, times sqrt(s / N).
TEST(ExecutePostInterpolation, MatchesTheBandLimitedSignal)
{
    struct Row {
        // N is the interpolated slice grid, P the measured slices (s below), and S the slices kept
        // from the centre of N.
        int N, P, S;
    };
    Row const rows[] = {{16, 8, 16}, {16, 8, 12}, {8, 8, 8}};
    for (Row const& r : rows) {
        SCOPED_TRACE(std::to_string(r.N) + " " + std::to_string(r.P) + " " + std::to_string(r.S));
        int const x = 3, y = 2, F = 2, s = r.P;
        // Frequencies |q| < s/2, a different mix per pixel and frame.
        auto signal = [&](int px, int f, double n) {
            std::complex<double> v = 0.0;
            // Only frequencies strictly inside ±s/2 are used, so s samples determine the signal
            // exactly and zero filling can reproduce it between slices.
            for (int q = -s / 2 + 1; q < s / 2; ++q) {
                double const a = std::cos(0.7 * q + 0.3 * px + f) + 0.1 * (q + 3);
                // The phase is measured from slice s/2, the centre of the measured slab.
                v += std::polar(a, 0.2 * q * px) * std::exp(std::complex<double>(0.0, 2.0 * M_PI * q * (n - s / 2.0) / s));
            }
            return v;
        };
        Data vol;
        ASSERT_GT(DataHelper::allocate(vol, x, y, F, s), 0);
        for (int p = 0; p < s; ++p)
            for (int f = 0; f < F; ++f)
                for (int i = 0; i < x * y; ++i)
                    vol.m_data[((p * F + f) * y) * x + i] = std::complex<float>(signal(i, f, p));
        testing::internal::CaptureStdout();
        ASSERT_TRUE(TrelkR::postInterpolate(vol, r.N, r.P, r.S, -1));
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(vol.getLen(Data::DIM_PAR), r.S);
        ASSERT_EQ(vol.getLen(Data::DIM_CHA), F);
        double worst = 0.0;
        for (int j = 0; j < r.S; ++j) {
            // The S kept slices are centred in N. For N = 16 and S = 12, output j is grid slice m
            // = j + 2.
            int const m = j + (r.N - r.S) / 2;
            // Maps the grid slice to a measured-slice position. For N = 16 and s = 8, slice m = 8
            // lands at n = 4, the centre, and neighbouring outputs are half a slice apart.
            double const n = (m - r.N / 2.0) * s / r.N + s / 2.0;
            for (int f = 0; f < F; ++f)
                for (int i = 0; i < x * y; ++i) {
                    // Zero filling from s to N scales the amplitude by sqrt(s/N), for example
                    // sqrt(8/16) ≈ 0.707.
                    std::complex<double> const want = std::sqrt(static_cast<double>(s) / r.N) * signal(i, f, n);
                    std::complex<double> const got = vol.m_data[((j * F + f) * y) * x + i];
                    worst = std::max(worst, std::abs(got - want));
                }
        }
        // The bound allows for float storage of the volume.
        EXPECT_LT(worst, 1e-4);
        MallocProxy::free_memory_default(vol.m_data);
    }
    // Sizes that do not fit leave the volume as it is.
    Data vol;
    ASSERT_GT(DataHelper::allocate(vol, 2, 2, 1, 8), 0);
    std::complex<float>* const before = vol.m_data;
    testing::internal::CaptureStderr();
    // The volume holds 8 slices, but P says 4 were measured, so the call is refused.
    EXPECT_FALSE(TrelkR::postInterpolate(vol, 6, 4, 6, -1));  // 8 slices from 1 in 6
    // Asking for more slices (9) than the grid holds (8) is refused too.
    EXPECT_FALSE(TrelkR::postInterpolate(vol, 8, 8, 9, -1));  // 9 images of 8
    testing::internal::GetCapturedStderr();
    // The same pointer and slice count show a refusal neither reallocates nor reshapes the volume.
    EXPECT_EQ(vol.m_data, before);
    EXPECT_EQ(vol.getLen(Data::DIM_PAR), 8);
    MallocProxy::free_memory_default(vol.m_data);
}

// A raw file made to order: the protocol values the three-phase series reads.
class ProtocolEnvironment : public TrelkEnvironment {
public:
    // NUMA is reported unavailable, so the driver never takes a NUMA path in these tests.
    bool numaAvailable() const override { return false; }
    // Ignores the requested path and returns a reader whose dimensions and protocol map are set
    // here. 1000 lines over a scan time of 100 s gives the 10 spokes per second the rows assume.
    boost::shared_ptr<MeasReader> openRawFile(QString const&) const override
    {
        boost::shared_ptr<MeasReader> r(new MeasReader(QString::fromLatin1("/nonexistent/raw.dat"), false, false));
        r->dims.clear();
        r->dims[DIM_COL] = 64;
        r->dims[DIM_LIN] = 600;
        r->dims[DIM_LIN_ALL] = linAll;
        r->dims[DIM_CHA_USED] = 4;
        r->dims[DIM_CHA_ALL] = 4;
        r->dims[DIM_PAR_MEAS] = 1;
        r->dims[DIM_REP] = 1;
        r->isCartesian = false;
        // An empty scanTime leaves lScanTimeSec out of the protocol map entirely. The string "0"
        // still sets it.
        if (!scanTime.isEmpty())
            r->ascMap[QString::fromLatin1("lScanTimeSec")] = scanTime;
        return r;
    }
    // Public so a test can change them before the driver opens the raw file.
    int linAll = 1000;
    QString scanTime = QString::fromLatin1("100");
};

TEST(ExecuteThreePhase, PhaseFrames)
{
    trelktest::ScratchDir dir;
    // The raw file only has to exist on disk. Its contents are never what the reader reports,
    // since the environment supplies the protocol.
    std::string const raw = dir.write("meas.dat", "x");
    struct Row {
        char const* what;
        bool reader;
        char const* scanTime;
        std::vector<int> firstFrames;  // frame table; empty: from the segments
        int undersampling;
        int slidingWindow;
        int frames;
        bool made;
        int pre, arterial, venous;
    };
    // Segments at spokes 0, 210, 546, 21 spokes per frame: 10 and 16 frames;
    // 10 spokes per second, arterial delay 12.7 s.
    Row const rows[] = {
        {"segments", true, "100", {}, 1, 0, 60, true, 5, 16, 26},
        {"frame table", true, "100", {0, 10, 26}, 1, 0, 60, true, 5, 16, 26},
        {"undersampled", true, "100", {0, 10, 26}, 2, 0, 60, true, 5, 13, 26},
        {"sliding window", true, "100", {0, 28, 76}, 1, 7, 90, true, 14, 46, 76},
        {"no reader", false, "100", {}, 1, 0, 60, false, 0, 0, 0},
        {"no scan time", true, "0", {}, 1, 0, 60, false, 0, 0, 0},
        {"venous beyond", true, "100", {}, 1, 0, 26, false, 0, 0, 0},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.what);
        boost::shared_ptr<ProtocolEnvironment> env(new ProtocolEnvironment());
        env->scanTime = QString::fromLatin1(r.scanTime);
        TrelkConfig cfg;
        // The job source gives the driver no raw-file reader, which the no-reader row expects to
        // fail.
        cfg.Input.SourceType = r.reader ? TrelkConfig::TRELK_SRC_MEASDAT : TrelkConfig::TRELK_SRC_JOB;
        cfg.System.AutoMaxThreads = false;
        cfg.Preprocessing.vSpokesPerTimeStamp = {21, 21, 21};
        cfg.Preprocessing.vFirstSpokeInSubinterval = {0, 210, 546};
        cfg.Preprocessing.RetrospectiveUndersampling = r.undersampling;
        cfg.Preprocessing.SlidingWindow = r.slidingWindow > 0;
        cfg.Preprocessing.SlidingWindowSize = r.slidingWindow;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        TrelkR driver(env);
        driver.configure(&cfg, raw.c_str(), nullptr);
        // Set after configure. An empty table makes the driver derive segment frames from the
        // first spokes of the subintervals.
        driver.jobRecord().segmentFirstFrame = r.firstFrames;
        // Starting at -1 shows which phases a successful call filled in.
        TrelkR::PhaseFrames ph = {-1, -1, -1};
        bool const made = driver.threePhaseFrames(r.frames, &ph);
        testing::internal::GetCapturedStdout();
        std::string const err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(made, r.made) << err;
        if (made) {
            EXPECT_EQ(ph.pre, r.pre);
            EXPECT_EQ(ph.arterial, r.arterial);
            EXPECT_EQ(ph.venous, r.venous);
        } else {
            // Each refusal, whatever its cause, reports that no three-phase series is made.
            EXPECT_NE(err.find("no three-phase series"), std::string::npos);
        }
    }
}

}  // namespace
