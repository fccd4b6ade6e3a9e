/*
 * Tests the data-fidelity terms, the sequential DataFidMultiPar and DataFidelityCost_OMP at half
 * and full scale, against a small dense signal model whose double-precision forward transform
 * serves as the reference. Each test builds a Problem (random image, k-space and coil maps handed
 * to a DenseSignalModel) and gets its terms from makeTerm, which initialises them with their
 * console output captured. The checks cover values and gradients against the reference and finite
 * differences, bit-identical results for any thread budget, team sizing, nested OpenMP job
 * regions, concurrent jobs on std::thread, frame-weight padding, channel cursors and missing or
 * short coil maps. ThreadsUsedGuard restores the process-wide thread budget each test changes.
 */
#include "reconstruction/CostFunction.h"
#include "reconstruction/DataFidMultiPar.h"
#include "reconstruction/DataFidelityCost_OMP.h"
#include "reconstruction/TemporalTV2Cost.h"
#include "reconstruction/TemporalTVCostv3.h"

#include "core/ThreadingHelper.h"
#include "nufft/GriddingTestUtil.h"
#include "reference/DenseSignalModel.h"
#include "reference/FiniteDifference.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::complex<double> cd;
typedef std::complex<float> cf;

// Restores the process-wide thread count on scope exit.
struct ThreadsUsedGuard {
    // The default member initialiser runs before the constructor body, so this holds the budget
    // from before setThreadsUsed(n), which is the value the destructor puts back.
    int saved = ThreadingHelper::getThreadsUsed();
    explicit ThreadsUsedGuard(int n) { ThreadingHelper::setThreadsUsed(n); }
    ~ThreadsUsedGuard() { ThreadingHelper::setThreadsUsed(saved); }
};

// A small problem: image nx x ny x T, k-space L0 x L1 x C x T, random coil
// maps, random image and k-space, a dense model over them.
struct Problem {
    // Image of nx x ny per frame, k-space of L0 x L1 samples per frame, T frames and C channels; x
    // and g share the image shape, while maps holds one frame of C channels.
    int nx, ny, L0, L1, T, C;
    OwnedData x, y, maps, g;
    DenseSignalModel model;
    Problem(int nx_, int ny_, int L0_, int L1_, int T_, int C_, unsigned seed)
        : nx(nx_), ny(ny_), L0(L0_), L1(L1_), T(T_), C(C_), x(nx_, ny_, 1, T_), y(L0_, L1_, C_, T_),
          maps(nx_, ny_, C_, 1), g(nx_, ny_, 1, T_), model(nx_, ny_, L0_, L1_, T_, seed)
    {
        // Offsets from the one seed give x, y and maps distinct random contents, and each of them
        // differs from the model's own seed.
        x.randomise(seed + 1);
        y.randomise(seed + 2);
        maps.randomise(seed + 3);
        model.setCoilProfiles(&maps.d);
    }
    // The cast comes before the products, so the element count is computed in size_t rather than
    // int.
    size_t imageSize() const { return (size_t)nx * ny * T; }

    // factor * sum_c sum_p w_p ||A_c x_p - y_c,p||^2 in double.
    double reference(const std::vector<cd>& img, const std::vector<float>& w, double factor, int channel = -1) const
    {
        // Sums the weighted squared residual per frame and channel in double; w needs one entry
        // per frame, because callers expand a single weight before passing it. Example: factor
        // 0.5, w = {1, 2} and frame residuals 3 and 1 give 0.5 * (1*3 + 2*1) = 2.5. A channel of 0
        // or more restricts the sum to that channel, which gives the per-channel values the terms
        // return.
        const int64_t M = (int64_t)L0 * L1;
        double f = 0.0;
        for (int c = 0; c < C; ++c) {
            if (channel >= 0 && c != channel)
                continue;
            // The maps hold one frame, so frame 0 of channel c is that channel's map; the result
            // stores the frames one after another, M samples each, hence the index p * M + m.
            const std::vector<cd> k = model.forwardDouble(img, maps.d.data(c, 0));
            for (int p = 0; p < T; ++p) {
                double s = 0.0;
                for (int64_t m = 0; m < M; ++m)
                    s += std::norm(k[p * M + m] - cd(y.d.data(c, p)[m]));
                f += w[p] * s;
            }
        }
        return factor * f;
    }
    // The reference and the finite differences work on a double copy of x.
    std::vector<cd> image() const { return std::vector<cd>(x.d.m_data, x.d.m_data + imageSize()); }
};

// OMP_HALF passes true as the second constructor argument and OMP_FULL passes false; the tests
// expect OMP_HALF to equal DataFidMultiPar and OMP_FULL to be exactly twice it.
enum TermKind { MULTIPAR, OMP_HALF, OMP_FULL };
const char* termName(TermKind k) { return k == MULTIPAR ? "DataFidMultiPar" : k == OMP_HALF ? "OMP half" : "OMP"; }

// Both streams are captured and dropped, so init's messages do not clutter test output; -1 leaves
// the team size uncapped, as TeamSizeFollowsBudgetChannelsAndLimit shows.
std::unique_ptr<CostItem> makeTerm(TermKind k, std::vector<float> w, Problem& pr)
{
    std::unique_ptr<CostItem> t;
    if (k == MULTIPAR)
        t.reset(new DataFidMultiPar(w));
    else
        t.reset(new DataFidelityCost_OMP(w, k == OMP_HALF, -1));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    t->init(&pr.y.d, &pr.model);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return t;
}

// Euclidean norm of a complex float vector, accumulated in double; it scales the gradient
// tolerance below.
double norm2(const cf* v, size_t n)
{
    double s = 0.0;
    for (size_t i = 0; i < n; ++i)
        s += std::norm(cd(v[i]));
    return std::sqrt(s);
}

} // namespace

// Per-channel values against the double reference and the gradient against
// central differences of it, for every term, several shapes (T = 2 among
// them) and frame weights of every kind (one weight, exact 1.0, 0, others).
TEST(DataFidelity, ValuesAndGradientMatchDenseReference)
{
    // The shapes include T = 1 with C = 1, T = 2, and a channel count above the thread budget of
    // 3.
    struct Shape {
        int nx, ny, L0, L1, T, C;
    } shapes[] = {{3, 2, 4, 2, 2, 2}, {2, 2, 3, 3, 3, 3}, {4, 3, 5, 2, 1, 1}, {3, 3, 4, 3, 4, 5}};
    ThreadsUsedGuard threads(3);
    for (const Shape& s : shapes)
        for (TermKind k : {MULTIPAR, OMP_HALF, OMP_FULL})
            for (int wi = 0; wi < 2; ++wi) {
                SCOPED_TRACE(testing::Message() << termName(k) << " " << s.nx << "x" << s.ny << " k " << s.L0
                                                << "x" << s.L1 << " T " << s.T << " C " << s.C << " weights " << wi);
                // The seed depends on the shape, e.g. {3, 2, 4, 2, 2, 2} gives 40 + 14 + 2 = 56.
                Problem pr(s.nx, s.ny, s.L0, s.L1, s.T, s.C, 40 + s.T * 7 + s.C);
                std::vector<float> w;
                // A single weight is expected to apply to every frame, so the reference uses wf,
                // which repeats it T times; FrameWeightPaddingAndMessages shows that two or more
                // weights, when there are fewer than frames, pad with 0 instead.
                if (wi == 0)
                    w = {0.5f};
                else
                    for (int p = 0; p < s.T; ++p)
                        w.push_back(p % 4 == 0 ? 1.0f : p % 4 == 1 ? 2.5f : p % 4 == 2 ? 0.0f : 0.75f);
                const std::vector<float> wf = wi == 0 ? std::vector<float>(s.T, 0.5f) : w;
                std::unique_ptr<CostItem> term = makeTerm(k, w, pr);
                const double factor = k == OMP_FULL ? 1.0 : 0.5;

                const std::vector<float> v = term->evaluateFG(&pr.x.d, &pr.g.d);
                ASSERT_EQ(v.size(), (size_t)s.C);
                // Frame weights must be folded into the values, because the per-channel weights
                // reported to the caller stay 1.
                EXPECT_EQ(term->getWeights(), std::vector<float>(s.C, 1.0f));
                const std::vector<cd> x0 = pr.image();
                for (int c = 0; c < s.C; ++c) {
                    const double ref = pr.reference(x0, wf, factor, c);
                    // The absolute 1e-6 keeps the check meaningful when a channel's reference is
                    // near zero.
                    EXPECT_NEAR(v[c], ref, 1e-5 * std::abs(ref) + 1e-6) << "channel " << c;
                }

                auto F = [&](const std::vector<cd>& img) { return pr.reference(img, wf, factor); };
                // A fixed seed gives the same three directions on every run.
                std::mt19937 rng(3);
                std::normal_distribution<double> nd;
                const double gNorm = norm2(pr.g.d.m_data, pr.imageSize());
                for (int dir = 0; dir < 3; ++dir) {
                    std::vector<cd> d(pr.imageSize());
                    for (cd& z : d)
                        z = cd(nd(rng), nd(rng));
                    double dn = 0.0;
                    for (const cd& z : d)
                        dn += std::norm(z);
                    const double fd = FiniteDifference::directional(F, x0, d, 1e-4);
                    const double pred = FiniteDifference::predicted(pr.g.d.m_data, d);
                    // The bound ||g|| * ||d|| is the largest size the predicted directional term
                    // can reach, so the 1e-3 factor acts as a relative tolerance.
                    EXPECT_LE(std::abs(pred - fd), 1e-3 * gNorm * std::sqrt(dn))
                        << "gradient " << pred << ", finite difference " << fd;
                }
            }
}

TEST(DataFidelity, NoiseFreeDataGivesZeroValueAndGradient)
{
    ThreadsUsedGuard threads(4);
    for (TermKind k : {MULTIPAR, OMP_HALF, OMP_FULL}) {
        SCOPED_TRACE(termName(k));
        Problem pr(3, 3, 4, 3, 3, 4, 11);
        // Replacing y with the model's own forward transform of x makes every residual zero; the
        // copies yc and prof only move their channel cursor, while the transform writes into
        // pr.y's storage.
        for (int c = 0; c < pr.C; ++c) {
            Data yc = pr.y.d;
            yc.setCha(c);
            Data prof = pr.maps.d;
            prof.setCha(c);
            pr.model.transformForward(pr.x.d, yc, &prof);
        }
        std::unique_ptr<CostItem> term = makeTerm(k, {1.0f, 0.5f, 2.0f}, pr);
        // Prefilling g with a nonzero value makes the test fail if a term leaves the gradient
        // unwritten instead of zeroing it.
        for (size_t i = 0; i < pr.imageSize(); ++i)
            pr.g.d.m_data[i] = cf(1.0f, -1.0f);
        for (float v : term->evaluateFG(&pr.x.d, &pr.g.d))
            EXPECT_EQ(v, 0.0f);
        for (size_t i = 0; i < pr.imageSize(); ++i)
            ASSERT_EQ(pr.g.d.m_data[i], cf(0.0f, 0.0f));
    }
}

TEST(DataFidelity, ParallelTermWithoutHalfIsTwiceTheSequentialOne)
{
    ThreadsUsedGuard threads(2);
    Problem pr(3, 2, 3, 2, 3, 3, 5);
    OwnedData g2(3, 2, 1, 3), gHalf(3, 2, 1, 3);
    std::unique_ptr<CostItem> seq = makeTerm(MULTIPAR, {0.5f, 1.0f, 3.0f}, pr);
    std::unique_ptr<CostItem> full = makeTerm(OMP_FULL, {0.5f, 1.0f, 3.0f}, pr);
    std::unique_ptr<CostItem> half = makeTerm(OMP_HALF, {0.5f, 1.0f, 3.0f}, pr);
    const std::vector<float> a = seq->evaluateFG(&pr.x.d, &pr.g.d);
    const std::vector<float> b = full->evaluateFG(&pr.x.d, &g2.d);
    const std::vector<float> h = half->evaluateFG(&pr.x.d, &gHalf.d);
    for (size_t c = 0; c < a.size(); ++c) {
        // Doubling a float is exact, so equality holds only if the full term computes the same
        // sums as the half term and scales them by two.
        EXPECT_EQ(b[c], 2.0f * a[c]);
        EXPECT_EQ(h[c], a[c]);
    }
    for (size_t i = 0; i < pr.imageSize(); ++i) {
        ASSERT_EQ(g2.d.m_data[i], 2.0f * pr.g.d.m_data[i]);
        ASSERT_EQ(gHalf.d.m_data[i], pr.g.d.m_data[i]);
    }
}

TEST(DataFidelity, ResultsAreIdenticalForAnyThreadCount)
{
    Problem pr(4, 3, 5, 3, 3, 7, 21);
    for (TermKind k : {MULTIPAR, OMP_FULL}) {
        SCOPED_TRACE(termName(k));
        std::vector<float> ref;
        std::vector<cf> gRef;
        // The counts include 7, equal to the channel count, and 8, which exceeds it; n = 1
        // supplies the reference.
        for (int n : {1, 2, 3, 4, 7, 8}) {
            ThreadsUsedGuard threads(n);
            std::unique_ptr<CostItem> term = makeTerm(k, {1.0f, 0.3f, 2.0f}, pr);
            const std::vector<float> v = term->evaluateFG(&pr.x.d, &pr.g.d);
            const std::vector<cf> g(pr.g.d.m_data, pr.g.d.m_data + pr.imageSize());
            if (n == 1) {
                ref = v;
                gRef = g;
                continue;
            }
            EXPECT_EQ(v, ref) << n << " threads";
            EXPECT_TRUE(g == gRef) << n << " threads";
        }
    }
}

TEST(DataFidelity, TeamSizeFollowsBudgetChannelsAndLimit)
{
    struct Case {
        int budget, channels, limit, expect;
    } cases[] = {{4, 3, -1, 3}, {4, 10, -1, 4}, {4, 10, 2, 2}, {1, 10, -1, 1}, {8, 10, 0, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "budget " << c.budget << " channels " << c.channels << " limit " << c.limit);
        ThreadsUsedGuard threads(c.budget);
        Problem pr(2, 2, 2, 2, 2, c.channels, 1);
        DataFidelityCost_OMP term({1.0f}, true, c.limit);
        testing::internal::CaptureStdout();
        term.init(&pr.y.d, &pr.model);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Using " + std::to_string(c.expect) + " threads for DataFidelityCost_OMP.\n");
        EXPECT_EQ(term.numThreads(), c.expect);
        term.evaluateFG(&pr.x.d, &pr.g.d);
        // No model call may run on a thread number outside the team.
        EXPECT_LT(pr.model.maxThreadNum.load(), c.expect);
        // One evaluateFG is expected to make exactly two model calls per channel.
        EXPECT_EQ(pr.model.calls.load(), 2 * c.channels);
    }
}

// Inside a parallel job region the process-wide count is the number of job
// threads. A job's terms open no team of their own unless nested regions are
// enabled there; then each job thread's team is its own thread count (the
// execution stage hands the threads no job takes to the jobs). Values and
// gradients are those of one job alone either way.
TEST(DataFidelity, JobThreadsUseTheTeamTheirRegionAllows)
{
    struct Case {
        int levels, inner, expect;
    } cases[] = {{1, 3, 1}, {4, 1, 1}, {4, 3, 3}, {4, 8, 6}};
    ThreadsUsedGuard threads(4);
    const int savedLevels = omp_get_max_active_levels();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "nesting levels " << c.levels << ", inner threads " << c.inner);
        omp_set_max_active_levels(c.levels);
        const int jobs = 4;
        // Each job owns its Problem, so the model's call and thread counters belong to that job
        // alone.
        std::vector<std::unique_ptr<Problem>> pr;
        for (int j = 0; j < jobs; ++j)
            pr.emplace_back(new Problem(3, 2, 3, 2, 2, 6, 30 + j));
        std::vector<int> numThreads(jobs, -1);
        std::vector<std::vector<float>> inside(jobs), insideSeq(jobs);
        std::vector<std::unique_ptr<OwnedData>> g2;
        for (int j = 0; j < jobs; ++j)
            g2.emplace_back(new OwnedData(3, 2, 1, 2));
        testing::internal::CaptureStdout();
#pragma omp parallel for num_threads(jobs) schedule(static, 1)
        for (int j = 0; j < jobs; ++j) {
            omp_set_num_threads(c.inner);
            DataFidelityCost_OMP omp({1.0f}, true, -1);
            omp.init(&pr[j]->y.d, &pr[j]->model);
            numThreads[j] = omp.numThreads();
            DataFidMultiPar seq({1.0f});
            seq.init(&pr[j]->y.d, &pr[j]->model);
            inside[j] = omp.evaluateFG(&pr[j]->x.d, &pr[j]->g.d);
            insideSeq[j] = seq.evaluateFG(&pr[j]->x.d, &g2[j]->d);
        }
        testing::internal::GetCapturedStdout();
        omp_set_max_active_levels(savedLevels);
        for (int j = 0; j < jobs; ++j) {
            SCOPED_TRACE(j);
            EXPECT_EQ(numThreads[j], c.expect);
            // The number of concurrent model calls in a job never exceeds its team.
            EXPECT_LE(pr[j]->model.maxInFlight.load(), c.expect);
            EXPECT_LT(pr[j]->model.maxThreadNum.load(), c.expect);
            OwnedData gAlone(3, 2, 1, 2);
            // The lone term is built after the region, on the main thread with the budget of 4 and
            // nesting restored.
            std::unique_ptr<CostItem> alone = makeTerm(OMP_HALF, {1.0f}, *pr[j]);
            EXPECT_EQ(alone->evaluateFG(&pr[j]->x.d, &gAlone.d), inside[j]);
            EXPECT_EQ(insideSeq[j], inside[j]);
            // 6 * 2 is nx * ny * T = 3 * 2 * 2, the whole gradient.
            EXPECT_EQ(std::memcmp(gAlone.d.m_data, pr[j]->g.d.m_data, 6 * 2 * sizeof(cf)), 0);
            EXPECT_EQ(std::memcmp(gAlone.d.m_data, g2[j]->d.m_data, 6 * 2 * sizeof(cf)), 0);
        }
    }
}

// A lone job runs in a job region of one thread, which is not an active
// region: there the terms use the job's whole thread budget.
TEST(DataFidelity, LoneJobUsesItsThreadBudget)
{
    ThreadsUsedGuard threads(4);
    Problem pr(3, 2, 3, 2, 2, 6, 50);
    std::vector<float> values;
    int numThreads = 0;
    testing::internal::CaptureStdout();
#pragma omp parallel num_threads(1)
    {
        DataFidelityCost_OMP omp({1.0f}, true, -1);
        omp.init(&pr.y.d, &pr.model);
        numThreads = omp.numThreads();
        DataFidMultiPar seq({1.0f});
        seq.init(&pr.y.d, &pr.model);
        seq.evaluateFG(&pr.x.d, &pr.g.d);
        values = omp.evaluateFG(&pr.x.d, &pr.g.d);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(numThreads, 4);
    EXPECT_EQ(pr.model.maxThreadNum.load(), 3); // channels 0-3 of each round ran on threads 0-3
    // 24 calls are two per channel for each evaluateFG: 2 * 6 for the sequential term and 2 * 6
    // for the parallel one.
    EXPECT_EQ(pr.model.calls.load(), 4 * 6);
    std::unique_ptr<CostItem> alone = makeTerm(OMP_HALF, {1.0f}, pr);
    // evaluateF of a fresh term must give the same values as evaluateFG did inside the region.
    EXPECT_EQ(alone->evaluateF(&pr.x.d), values);
}

// Jobs on threads of their own (std::thread, so that a thread sanitizer sees
// them), each with its own model and cost function of data fidelity and both
// temporal terms: the same totals and gradients as one job alone.
TEST(DataFidelity, ConcurrentJobsAgreeWithALoneJob)
{
    // With a budget of one, the jobs differ only in running on separate threads, not in team
    // sizes.
    ThreadsUsedGuard threads(1);
    const int jobs = 4;
    std::vector<std::unique_ptr<Problem>> pr;
    for (int j = 0; j < jobs; ++j)
        pr.emplace_back(new Problem(3, 3, 4, 2, 3, 3, 60));
    auto run = [](Problem& p, float& total) {
        CostFunction cf(&p.x.d);
        cf.setVerbose(false);
        CostItem* terms[] = {new DataFidMultiPar({1.0f}), new TemporalTVCostv3({0.1f}), new TemporalTV2Cost({0.2f})};
        for (CostItem* t : terms) {
            // The data-fidelity term is initialised with the k-space, the two temporal terms with
            // the image; deleteAll frees all three, which were allocated with new.
            t->init(t == terms[0] ? &p.y.d : &p.x.d, &p.model);
            cf.addElement(t);
        }
        total = cf.evaluateFG(&p.x.d, &p.g.d);
        cf.deleteAll();
    };
    std::vector<float> totals(jobs);
    testing::internal::CaptureStdout();
    std::vector<std::thread> pool;
    for (int j = 1; j < jobs; ++j)
        pool.emplace_back(run, std::ref(*pr[j]), std::ref(totals[j]));
    for (std::thread& t : pool)
        t.join();
    // Job 0 runs only after the pool has joined, so it is the lone job the concurrent ones are
    // compared with.
    run(*pr[0], totals[0]);
    testing::internal::GetCapturedStdout();
    for (int j = 1; j < jobs; ++j) {
        EXPECT_EQ(totals[j], totals[0]);
        EXPECT_EQ(0, std::memcmp(pr[j]->g.d.m_data, pr[0]->g.d.m_data, pr[0]->imageSize() * sizeof(cf)));
    }
}

TEST(DataFidelity, FrameWeightPaddingAndMessages)
{
    ThreadsUsedGuard threads(2);
    // Four frames but two weights: init warns and frames 2 and 3 get weight 0.
    Problem pr(2, 2, 3, 2, 4, 2, 8);
    DataFidMultiPar term({1.0f, 2.0f});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    term.init(&pr.y.d, &pr.model);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning in DataFidMultiPar::init: not enough weights specified\n");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "DataFidMultiPar initialized, allocated 0 MB of memory.\n");
    const std::vector<float> v = term.evaluateF(&pr.x.d);
    for (int c = 0; c < pr.C; ++c) {
        const double ref = pr.reference(pr.image(), {1.0f, 2.0f, 0.0f, 0.0f}, 0.5, c);
        EXPECT_NEAR(v[c], ref, 1e-5 * ref);
    }
    // Frames of weight 0 get no gradient.
    term.evaluateFG(&pr.x.d, &pr.g.d);
    // Frames are stored one after another with nx * ny = 4 elements each, so the elements of
    // frames 2 and 3 start at index 8.
    for (size_t i = 2 * 4; i < pr.imageSize(); ++i)
        ASSERT_EQ(pr.g.d.m_data[i], cf(0.0f, 0.0f));
}

TEST(DataFidelity, CursorsOfKspaceAndMapsAreLeftAlone)
{
    ThreadsUsedGuard threads(3);
    Problem pr(2, 2, 2, 2, 2, 4, 9);
    // Cursors are moved off channel 0 first, so a term that resets or advances them would be
    // caught.
    pr.y.d.setCha(2);
    pr.maps.d.setCha(1);
    for (TermKind k : {MULTIPAR, OMP_FULL}) {
        std::unique_ptr<CostItem> term = makeTerm(k, {1.0f}, pr);
        term->evaluateFG(&pr.x.d, &pr.g.d);
        EXPECT_EQ(pr.y.d.m_cha, 2);
        EXPECT_EQ(pr.y.d.m_slice, pr.y.d.data(2, 0));
        EXPECT_EQ(pr.maps.d.m_cha, 1);
    }
}

TEST(DataFidelity, MapsWithTooFewChannelsOrNoMaps)
{
    ThreadsUsedGuard threads(2);
    Problem pr(2, 2, 2, 2, 2, 4, 10);
    // Three map channels against four k-space channels; every term must refuse before any model
    // call.
    OwnedData fewMaps(2, 2, 3, 1);
    pr.model.setCoilProfiles(&fewMaps.d);
    for (TermKind k : {MULTIPAR, OMP_FULL}) {
        SCOPED_TRACE(termName(k));
        // The parallel term builds its views in init, the sequential one at
        // every evaluation: the refusal is reported there.
        std::unique_ptr<CostItem> term;
        if (k == MULTIPAR)
            term.reset(new DataFidMultiPar({1.0f}));
        else
            term.reset(new DataFidelityCost_OMP({1.0f}, false, -1));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        term->init(&pr.y.d, &pr.model);
        const std::vector<float> v = term->evaluateFG(&pr.x.d, &pr.g.d);
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_NE(err.find("coil maps hold 3 channels"), std::string::npos) << err;
        ASSERT_EQ(v.size(), 4u);
        EXPECT_TRUE(std::isnan(v[0]));
        // The counter belongs to pr.model, so this stays 0 only if neither term calls the model.
        EXPECT_EQ(pr.model.calls.load(), 0);
    }

    // Without maps the parallel term warns and transforms unweighted.
    pr.model.setCoilProfiles(nullptr);
    DataFidelityCost_OMP term({1.0f}, true, -1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    term.init(&pr.y.d, &pr.model);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DataFidelityCost_OMP: Warning: no coil profiles defined?!\n");
    testing::internal::GetCapturedStdout();
    const std::vector<float> v = term.evaluateF(&pr.x.d);
    for (int c = 0; c < pr.C; ++c) {
        // Without maps every channel sees the same unweighted transform of the image; four samples
        // per frame because L0 * L1 = 2 * 2, and 0.5 because the term was built with half set.
        const std::vector<cd> k = pr.model.forwardDouble(pr.image(), nullptr);
        double ref = 0.0;
        for (int p = 0; p < pr.T; ++p)
            for (int m = 0; m < 4; ++m)
                ref += 0.5 * std::norm(k[p * 4 + m] - cd(pr.y.d.data(c, p)[m]));
        EXPECT_NEAR(v[c], ref, 1e-5 * ref);
    }
}

TEST(DataFidelity, InsideCostFunction)
{
    // The cost function sums the per-channel values; a refused evaluation (image of the
    // wrong size) is NaN, never a silent partial value.
    ThreadsUsedGuard threads(2);
    Problem pr(3, 2, 3, 2, 2, 2, 12);
    DataFidMultiPar* fid = new DataFidMultiPar({1.0f});
    testing::internal::CaptureStdout();
    fid->init(&pr.y.d, &pr.model);
    testing::internal::GetCapturedStdout();
    CostFunction cf(&pr.x.d);
    cf.setVerbose(false);
    cf.addElement(fid);
    const float total = cf.evaluateFG(&pr.x.d, &pr.g.d);
    // Two frames, both weighted 1, with the 0.5 scale of DataFidMultiPar.
    EXPECT_NEAR(total, pr.reference(pr.image(), {1.0f, 1.0f}, 0.5), 1e-5 * total);
    EXPECT_EQ(cf.getLastValues().size(), 3u);

    // A 2 x 2 image against the 3 x 2 shape the term was initialised for; the refusal must reach
    // the total as NaN and report the shape on stderr.
    OwnedData wrong(2, 2, 1, 2), gw(2, 2, 1, 2);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(std::isnan(cf.evaluateFG(&wrong.d, &gw.d)));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("image shape"), std::string::npos);
    // The cost function frees fid, which was allocated with new.
    cf.deleteAll();
}
