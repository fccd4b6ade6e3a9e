// The data-fidelity terms on the multi-frame radial model (density
// compensation off, as the iterative reconstructions run it).
#include "reconstruction/DataFidMultiPar.h"
#include "reconstruction/DataFidelityCost_OMP.h"
#include "reconstruction/SplitBregmanTrelk.h"

#include "core/ThreadingHelper.h"
#include "nufft/GriddingTestUtil.h"
#include "nufft/SignalModelRadial2DMultiT_LUT.h"
#include "reference/InnerProduct.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <utility>
#include <vector>

namespace {

typedef std::complex<float> cf;
using Model = SignalModelRadial2DMultiT_LUT;

struct ThreadsUsedGuard {
    int saved = ThreadingHelper::getThreadsUsed();
    explicit ThreadsUsedGuard(int n) { ThreadingHelper::setThreadsUsed(n); }
    ~ThreadsUsedGuard() { ThreadingHelper::setThreadsUsed(saved); }
};

// Class-wide tables for golden-angle frames, one model instance with random
// coil maps, a random image series and k-space whose rows beyond each
// frame's spokes are zero (as the frames are stored).
struct RadialProblem {
    GriddingSettingsGuard guard;
    static constexpr int N0 = 16;
    const int maxThreads;
    const int C;
    const std::vector<int> spokes;
    const int T;
    std::vector<std::vector<float>> angles;
    int N = 0, L1 = 6;
    std::unique_ptr<OwnedData> x, y, maps, g;
    std::unique_ptr<Model> model;

    // modelThreads: buffer sets per model instance (class-wide); one frame
    // per entry of frameSpokes.
    explicit RadialProblem(int modelThreads = 4, int channels = 4, std::vector<int> frameSpokes = {5, 4, 6})
        : maxThreads(modelThreads), C(channels), spokes(std::move(frameSpokes)), T((int)spokes.size())
    {
        RadialGridding2D::setOSFactors(1.5f, 1.0f);
        RadialGridding2D::setShiftCorrection(0.0f, 0.0f);
        RadialGridding2D::m_dcfMode = 0;
        std::vector<float*> ptrs;
        int first = 0;
        for (int n : spokes) {
            angles.push_back(goldenAngles(n, first));
            first += n;
        }
        for (auto& a : angles)
            ptrs.push_back(a.data());
        testing::internal::CaptureStdout();
        Model::init(N0, C, spokes, ptrs, maxThreads, 0);
        model.reset(new Model());
        model->init();
        testing::internal::GetCapturedStdout();
        N = Model::m_imgResolution;
        x.reset(new OwnedData(N, N, 1, T));
        g.reset(new OwnedData(N, N, 1, T));
        y.reset(new OwnedData(N0, L1, C, T));
        maps.reset(new OwnedData(N, N, C, 1));
        x->randomise(1);
        y->randomise(2);
        maps->randomise(3);
        for (int c = 0; c < C; ++c)
            for (int p = 0; p < T; ++p)
                for (int i = spokes[p] * N0; i < N0 * L1; ++i)
                    y->d.data(c, p)[i] = 0.0f;
        model->setCoilProfiles(&maps->d);
        model->m_useDcf = false;
    }
    ~RadialProblem()
    {
        model.reset();
        Model::cleanup();
    }
    size_t imageSize() const { return (size_t)N * N * T; }

    // k-space of channel c for image img, through the model directly.
    void forward(Data& img, OwnedData& out, int c)
    {
        Data k = out.d;
        k.setCha(c);
        Data prof = maps->d;
        prof.setCha(c);
        model->transformForward(img, k, &prof);
    }

    std::unique_ptr<CostItem> term(bool parallel, std::vector<float> w)
    {
        std::unique_ptr<CostItem> t;
        if (parallel)
            t.reset(new DataFidelityCost_OMP(w, true, -1));
        else
            t.reset(new DataFidMultiPar(w));
        testing::internal::CaptureStdout();
        t->init(&y->d, model.get());
        testing::internal::GetCapturedStdout();
        return t;
    }
};

} // namespace

TEST(DataFidelityRadial, NoiseFreeDataGivesZeroValueAndGradient)
{
    RadialProblem pr;
    for (int c = 0; c < pr.C; ++c)
        pr.forward(pr.x->d, *pr.y, c);
    ThreadsUsedGuard threads(4);
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "DataFidelityCost_OMP" : "DataFidMultiPar");
        std::unique_ptr<CostItem> t = pr.term(parallel, {1.0f, 0.5f, 2.0f});
        for (float v : t->evaluateFG(&pr.x->d, &pr.g->d))
            EXPECT_EQ(v, 0.0f);
        for (size_t i = 0; i < pr.imageSize(); ++i)
            ASSERT_EQ(pr.g->d.m_data[i], cf(0.0f, 0.0f)) << "element " << i;
    }
}

// At x = 0 the gradient is -sum_c A_c^H y_c, so <x', -g(0)> must equal
// sum_c <A_c x', y_c> computed with the forward transform. And since F is
// quadratic, (F(x + d) - F(x - d)) / 2 = Re <g(x), d> exactly.
TEST(DataFidelityRadial, GradientIsTheAdjointOfTheForwardModel)
{
    RadialProblem pr;
    ThreadsUsedGuard threads(4);
    const size_t n = pr.imageSize();
    OwnedData zero(pr.N, pr.N, 1, pr.T), xp(pr.N, pr.N, 1, pr.T);
    OwnedData k(RadialProblem::N0, pr.L1, pr.C, pr.T);
    xp.randomise(9);
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "DataFidelityCost_OMP" : "DataFidMultiPar");
        std::unique_ptr<CostItem> t = pr.term(parallel, {1.0f});
        t->evaluateG(&zero.d, &pr.g->d);
        std::complex<double> lhs = 0.0;
        for (int c = 0; c < pr.C; ++c) {
            pr.forward(xp.d, k, c);
            for (int p = 0; p < pr.T; ++p)
                lhs += innerProduct(k.d.data(c, p), pr.y->d.data(c, p), (size_t)RadialProblem::N0 * pr.L1);
        }
        const std::complex<double> rhs = -innerProduct(xp.d.m_data, pr.g->d.m_data, n);
        EXPECT_LT(adjointMismatch(lhs, rhs), 1e-5) << lhs << " vs " << rhs;

        t->evaluateFG(&pr.x->d, &pr.g->d);
        OwnedData plus(pr.N, pr.N, 1, pr.T), minus(pr.N, pr.N, 1, pr.T);
        for (size_t i = 0; i < n; ++i) {
            plus.d.m_data[i] = pr.x->d.m_data[i] + 0.1f * xp.d.m_data[i];
            minus.d.m_data[i] = pr.x->d.m_data[i] - 0.1f * xp.d.m_data[i];
        }
        double fp = 0.0, fm = 0.0;
        for (float v : t->evaluateF(&plus.d))
            fp += v;
        for (float v : t->evaluateF(&minus.d))
            fm += v;
        double pred = 0.0;
        for (size_t i = 0; i < n; ++i)
            pred += 0.1 * (std::conj(std::complex<double>(pr.g->d.m_data[i])) * std::complex<double>(xp.d.m_data[i])).real();
        EXPECT_NEAR((fp - fm) / 2.0, pred, 1e-3 * std::abs(pred)) << "F+ " << fp << " F- " << fm;
    }
}

namespace {

// Both terms on budgets of 1 and then each of `threads`: the same values and
// gradient bit for bit. teamCap > 0: DataFidelityCost_OMP's team is
// min(budget, teamCap).
void expectSameForAnyThreadCount(RadialProblem& pr, const std::vector<float>& w, const std::vector<int>& threads,
                                 int teamCap)
{
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "DataFidelityCost_OMP" : "DataFidMultiPar");
        std::vector<float> ref;
        std::vector<cf> gRef;
        for (int n : threads) {
            ThreadsUsedGuard guard(n);
            std::unique_ptr<CostItem> t = pr.term(parallel, w);
            if (parallel && teamCap > 0) {
                EXPECT_EQ(static_cast<DataFidelityCost_OMP*>(t.get())->numThreads(), std::min(n, teamCap));
            }
            const std::vector<float> v = t->evaluateFG(&pr.x->d, &pr.g->d);
            const std::vector<cf> g(pr.g->d.m_data, pr.g->d.m_data + pr.imageSize());
            ASSERT_EQ(v.size(), (size_t)pr.C);
            if (ref.empty()) {
                ref = v;
                gRef = g;
            } else {
                EXPECT_EQ(v, ref) << n << " threads";
                EXPECT_TRUE(g == gRef) << n << " threads";
            }
        }
    }
}

} // namespace

TEST(DataFidelityRadial, ResultsAreIdenticalForAnyThreadCount)
{
    RadialProblem pr;
    expectSameForAnyThreadCount(pr, {1.0f, 0.25f, 3.0f}, {1, 2, 3, 4}, 0);
}

TEST(DataFidelityRadial, TeamsNeverOutnumberTheModelsBufferSets)
{
    // A class-wide model made for fewer threads than the budget: every
    // thread beyond its sets would share set 0 (or find none), so the terms,
    // and split Bregman through them, must keep to the model's sets and give
    // the single-thread result on every run.
    for (int sets : {1, 2}) {
        SCOPED_TRACE(std::to_string(sets) + " buffer sets");
        RadialProblem pr(sets);
        ASSERT_EQ(pr.model->bufferSets(), sets);
        for (bool parallel : {false, true}) {
            SCOPED_TRACE(parallel ? "DataFidelityCost_OMP" : "DataFidMultiPar");
            std::vector<float> ref;
            std::vector<cf> gRef;
            {
                ThreadsUsedGuard one(1);
                std::unique_ptr<CostItem> t = pr.term(parallel, {1.0f, 0.25f, 3.0f});
                ref = t->evaluateFG(&pr.x->d, &pr.g->d);
                gRef.assign(pr.g->d.m_data, pr.g->d.m_data + pr.imageSize());
            }
            ThreadsUsedGuard four(4);
            std::unique_ptr<CostItem> t = pr.term(parallel, {1.0f, 0.25f, 3.0f});
            if (parallel) {
                EXPECT_LE(static_cast<DataFidelityCost_OMP*>(t.get())->numThreads(), sets);
            }
            for (int rep = 0; rep < 4; ++rep) {
                testing::internal::CaptureStderr();
                EXPECT_EQ(t->evaluateFG(&pr.x->d, &pr.g->d), ref) << "run " << rep;
                EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
                EXPECT_TRUE(std::equal(gRef.begin(), gRef.end(), pr.g->d.m_data)) << "run " << rep;
            }
        }

        // Split Bregman: budget 4 against budget 1, bit for bit.
        boost::shared_ptr<SignalModel> shared(pr.model.get(), [](SignalModel*) {});
        const std::vector<std::pair<std::string, std::string> > params = {
            {"lambda2", "0.2"}, {"inner", "2"}, {"outer", "2"}, {"cg", "3"}};
        std::vector<std::vector<cf> > images;
        for (int budget : {1, 4, 4}) {
            ThreadsUsedGuard guard(budget);
            OwnedData img(pr.N, pr.N, 1, pr.T);
            SplitBregmanTrelk sb(shared);
            testing::internal::CaptureStdout();
            sb.init({&pr.y->d}, {&img.d}, params);
            EXPECT_TRUE(sb.runReco());
            testing::internal::GetCapturedStdout();
            images.emplace_back(img.d.m_data, img.d.m_data + pr.imageSize());
        }
        EXPECT_TRUE(images[1] == images[0]);
        EXPECT_TRUE(images[2] == images[0]);
    }
}

// After coil compression a slice may have fewer channels than threads. The
// terms split the frames, so the team is min(budget, frames, buffer sets),
// also for a job thread with a nested team; the channel count caps only
// models without frame-by-frame transforms. Results stay bit-identical.
TEST(DataFidelityRadial, FrameTeamsOutnumberTheChannels)
{
    RadialProblem pr(8, 2, {5, 4, 6, 3, 5, 4, 6});
    ASSERT_TRUE(pr.model->transformsFrames());
    expectSameForAnyThreadCount(pr, {1.0f, 0.25f, 3.0f, 1.0f, 0.5f, 2.0f, 1.0f}, {1, 2, 3, 8}, 7);

    // A job thread with a nested team of 6: frames allow 6, channels 2.
    ThreadsUsedGuard guard(2);
    const int savedLevels = omp_get_max_active_levels();
    omp_set_max_active_levels(2);
    int budget[2][2] = {{0, 0}, {0, 0}};
#pragma omp parallel num_threads(2)
    {
        omp_set_num_threads(6);
        const int j = omp_get_thread_num();
        budget[j][0] = DataFidelityWorker::teamBudget(2, 7, pr.model.get());
        budget[j][1] = DataFidelityWorker::teamBudget(2, 7, nullptr);
    }
    omp_set_max_active_levels(savedLevels);
    for (int j = 0; j < 2; ++j) {
        EXPECT_EQ(budget[j][0], 6);
        EXPECT_EQ(budget[j][1], 2);
    }
}
