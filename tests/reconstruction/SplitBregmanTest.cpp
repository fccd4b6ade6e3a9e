// Split Bregman on an identity model (closed-form minimisers), its frame
// weights, shrinkage and coupling term, and the robustness of a run.
#include "reconstruction/BregmanSplitTTVCost.h"
#include "reconstruction/SplitBregmanTrelk.h"
#include "reconstruction/OptiCallback.h"
#include "reconstruction/TrelkReco.h"

#include "RecoTestUtil.h"
#include "nufft/SignalModelTestUtil.h"
#include "reference/FiniteDifference.h"
#include "reference/OwnedArray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

typedef std::complex<float> cf;
typedef std::complex<double> cd;

// Each frame's expected weight is the smallest non-zero spoke count divided by that frame's count.
// For example, {0, 5, 10} gives 0, 5/5 = 1 and 5/10 = 0.5. An empty frame weighs 0. A table with
// no non-empty frame, or with no frame at all, yields an empty vector rather than a row of zeros.
TEST(SplitBregmanFrameWeights, InverseSpokeCountsAndEmptyFrames)
{
    struct Row {
        std::vector<int> spokes;
        std::vector<float> w;
    };
    for (const Row& r : {Row{{10, 20}, {1.0f, 0.5f}}, Row{{7, 7, 7}, {1.0f, 1.0f, 1.0f}},
                         Row{{0, 5, 10}, {0.0f, 1.0f, 0.5f}}, Row{{0, 0}, {}}, Row{{}, {}}})
        EXPECT_EQ(SplitBregmanTrelk::frameWeights(r.spokes), r.w);
}

TEST(SplitBregmanShrink, SoftThresholdOfTheMagnitude)
{
    struct Row {
        cf z;
        float t;
        cf want;
    };
    // The expected value is z scaled by max(|z| - t, 0) / |z|. For example, |3+4i| = 5 and t = 2.5
    // keep half, giving 1.5+2i. A threshold equal to or above the magnitude, or an infinite one,
    // gives 0. A zero input with t = 0 must come out as 0 rather than 0/0.
    const std::vector<Row> rows = {
        {cf(3, 4), 2.5f, cf(1.5f, 2.0f)}, {cf(3, 4), 5.0f, cf(0, 0)},   {cf(3, 4), 6.0f, cf(0, 0)},
        {cf(-1, 2), 0.0f, cf(-1, 2)},     {cf(0, 0), 0.0f, cf(0, 0)},   {cf(0, -2), 1.0f, cf(0, -1)},
        {cf(1, 1), INFINITY, cf(0, 0)},
    };
    // Each array holds one pixel per row, and only element 0 is checked. The one-pixel identity
    // model exists only so that the Split Bregman object can be constructed.
    OwnedArray a((long)rows.size(), 1, 1, 1), b((long)rows.size(), 1, 1, 1);
    boost::shared_ptr<SignalModel> model(new IdentityModel(1, 1));
    SplitBregmanTrelk sb(model);
    for (size_t i = 0; i < rows.size(); ++i) {
        // The input is refilled on every row because the in-place call below overwrote it on the
        // previous row.
        a.buf.assign(rows.size(), rows[i].z);
        sb.shrink2(b.view, a.view, rows[i].t);
        EXPECT_NEAR(std::abs(b.buf[0] - rows[i].want), 0.0, 1e-6) << i;
        // Running with output equal to input must give bit-identical results, so shrink2 has to
        // read each element before it writes it.
        sb.shrink2(a.view, a.view, rows[i].t); // in place
        EXPECT_EQ(a.buf[0], b.buf[0]) << i;
    }
}

// F = sum_t w_t 0.5 ||d_t - Dx_t - b_t||^2 in double.
double couplingValue(const std::vector<cd>& x, const std::vector<cf>& d, const std::vector<cf>& b,
                     const std::vector<float>& w, long S)
{
    // The loop runs over w.size() frames, so x, d and b must hold at least that many frames of S
    // pixels each.
    double F = 0.0;
    for (size_t t = 0; t < w.size(); ++t)
        for (long i = 0; i < S; ++i) {
            const size_t k = t * S + i;
            // Frame 0 has no previous frame, so its difference is taken as 0. Later frames use x_t
            // - x_{t-1} at the same pixel, S elements back.
            const cd dx = t == 0 ? cd(0.0) : x[k] - x[k - S];
            F += w[t] * 0.5 * std::norm(cd(d[k]) - dx - cd(b[k]));
        }
    return F;
}

TEST(BregmanSplitTTVCostTest, ValueAndGradientAgainstFiniteDifferences)
{
    // The test uses four 3 x 3 frames; frame t starts at element t*S.
    const long N = 3, S = N * N, T = 4;
    OwnedArray x(N, N, 1, T), d(N, N, 1, T), b(N, N, 1, T), g(N, N, 1, T);
    x.fillRandom(1);
    d.fillRandom(2);
    b.fillRandom(3);
    for (long i = 0; i < S; ++i)
        d.buf[i] = b.buf[i] = cf(0.0f, 0.0f); // frame 0 of d - b is zero, as the loop keeps it
    const std::vector<float> w{0.5f, 1.0f, 0.25f, 2.0f};
    // The weights are one per frame. Frame 0's weight still enters the value through the zeroed d
    // - b there, which leaves 0.5 ||0 - 0||^2 = 0 only because Dx_0 is also 0.
    BregmanSplitTTVCost term(w);
    term.init(&x.view, &d.view, &b.view);
    // The reference is evaluated in double from a widened copy of the float image.
    std::vector<cd> xd(x.buf.begin(), x.buf.end());
    const double F = couplingValue(xd, d.buf, b.buf, w, S);
    const std::vector<float> v = term.evaluateFG(&x.view, &g.view);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NEAR(v[0], F, 1e-5 * F);
    EXPECT_NEAR(term.evaluateF(&x.view)[0], F, 1e-5 * F);
    // Fixed seeds make the random directions, and hence any failure, repeatable.
    std::mt19937 rng(7);
    std::normal_distribution<double> n(0.0, 1.0);
    for (int trial = 0; trial < 3; ++trial) {
        std::vector<cd> dir(xd.size());
        for (cd& e : dir)
            e = cd(n(rng), n(rng));
        // The finite difference of the double reference, with step 1e-3, is compared with the
        // directional derivative that the term's float gradient predicts.
        const double fd = FiniteDifference::directional(
            [&](const std::vector<cd>& p) { return couplingValue(p, d.buf, b.buf, w, S); }, xd, dir, 1e-3);
        const double pred = FiniteDifference::predicted(g.buf.data(), dir);
        // The tolerance grows with the size of the finite difference, so large slopes are judged
        // relatively and small ones absolutely.
        EXPECT_NEAR(pred, fd, 1e-4 * (1.0 + std::abs(fd))) << trial;
    }
    // evaluateG writes the same gradient.
    OwnedArray g2(N, N, 1, T);
    // Random contents in g2 mean that any element evaluateG failed to write would break the
    // bitwise comparison below.
    g2.fillRandom(9);
    term.evaluateG(&x.view, &g2.view);
    EXPECT_EQ(0, std::memcmp(g.buf.data(), g2.buf.data(), sizeof(cf) * g.buf.size()));
    // A single weight serves every frame; the two-argument init only complains.
    BregmanSplitTTVCost one({1.5f});
    std::string err;
    // Only the three-argument init is accepted. The two-argument form and a null image each print
    // a warning, which is captured here.
    quietly([&] { one.init(&x.view, nullptr); }, nullptr, &err);
    EXPECT_EQ(err, "BregmanSplitTTVCost: Please use the init() with 3 parameters\n");
    quietly([&] { one.init(nullptr, &d.view, &b.view); }, nullptr, &err);
    EXPECT_EQ(err, "WARNING: BregmanSplitTTVCost must not be initialized with imgData==0\n");
    one.init(&x.view, &d.view, &b.view);
    // A one-element weight list is kept as given, and the value must equal the coupling with 1.5
    // applied to each of the T frames.
    EXPECT_EQ(one.getWeights(), std::vector<float>(1, 1.5f));
    EXPECT_NEAR(one.evaluateF(&x.view)[0], couplingValue(xd, d.buf, b.buf, std::vector<float>(T, 1.5f), S),
                1e-4);
}

// A k-space of C channels over the identity model: k_c = S_c rho (rho
// constant over frames when static), or k_c = rho without maps.
struct IdentityJob {
    // Each frame has N x N = 16 pixels, and there are two coil channels.
    static constexpr int N = 4, C = 2;
    int T;
    MultiFrameSetup table; // the run's frame table (spokes per frame)
    OwnedArray k, x, maps;
    boost::shared_ptr<IdentityModel> model;
    std::vector<cf> rho;
    // A positive kFrames lets the k-space and image hold a different number of frames than the
    // spoke table, which the robustness rows use.
    IdentityJob(const std::vector<int>& spokes, bool withMaps, bool dynamic, int kFrames = -1)
        : T(kFrames > 0 ? kFrames : (int)spokes.size()), table(8, 1.5f, 1.0f, spokes, 1, 1), k(N, N, C, T),
          x(N, N, 1, T), maps(N, N, C, 1), model(new IdentityModel(N, N))
    {
        // Pixel i is (1 + 0.2i, 0.3 - 0.1i), multiplied by 1 + 0.5t when the series is dynamic.
        // For example, pixel 1 of frame 2 is (1.2, 0.2) * 2 = (2.4, 0.4).
        rho.resize((size_t)N * N * T);
        for (long t = 0; t < T; ++t)
            for (long i = 0; i < N * N; ++i)
                rho[t * N * N + i] = cf(1.0f + 0.2f * i, 0.3f - 0.1f * i) * (dynamic ? 1.0f + 0.5f * t : 1.0f);
        // Every map value has real part 0.5 or more, so each pixel has a non-zero coil sum and the
        // data-fidelity minimiser is exactly rho.
        for (long c = 0; c < C; ++c)
            for (long i = 0; i < N * N; ++i)
                maps.view.data((int)c, 0)[i] = cf(0.5f + 0.3f * c, 0.2f * c - 0.05f * i);
        // The k-space is built through the same product that IdentityModel::transformForward
        // applies, so x = rho fits the data exactly.
        for (long t = 0; t < T; ++t)
            for (long c = 0; c < C; ++c)
                for (long i = 0; i < N * N; ++i)
                    k.view.data((int)c, (int)t)[i] =
                        (withMaps ? maps.view.data((int)c, 0)[i] : cf(1.0f, 0.0f)) * rho[t * N * N + i];
        // Without maps, the model weights every channel by 1 and k_c = rho.
        if (withMaps)
            model->setCoilProfiles(&maps.view);
    }
    // Largest |x - rho| / max |rho|.
    double error() const
    {
        // The largest error is measured relative to the largest magnitude in rho, so the bounds do
        // not depend on rho's scale.
        double e = 0.0, m = 0.0;
        for (size_t i = 0; i < rho.size(); ++i) {
            e = std::max(e, (double)std::abs(x.buf[i] - rho[i]));
            m = std::max(m, (double)std::abs(rho[i]));
        }
        return e / m;
    }
};

TEST(SplitBregmanIdentity, ReachesTheClosedFormMinimiser)
{
    struct Row {
        const char* what;
        bool maps, dynamic;
        Params params;
        double bound;
    };
    // Each row sets only the parameters it varies. The others keep whatever defaults init applies.
    const std::vector<Row> rows = {
        {"data fidelity only", true, true, {{"lambda2", "0"}}, 1e-4},
        {"coupled, static series", true, false, {{"costitem", "dataFid2:1"}}, 1e-4},
        {"coupled, lbfgs", true, false, {{"optimizer", "lbfgs"}, {"outer", "3"}}, 1e-4},
        {"no coil maps", false, true, {{"lambda2", "0"}}, 1e-4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The job has three frames of 6 spokes, which gives equal frame weights.
        IdentityJob job({6, 6, 6}, r.maps, r.dynamic);
        SplitBregmanTrelk sb(job.model);
        std::string out, err;
        bool ok = false;
        quietly(
            [&] {
                sb.init({&job.k.view}, {&job.x.view}, r.params);
                ok = sb.runReco();
            },
            &out, &err);
        EXPECT_TRUE(ok) << err;
        EXPECT_LT(job.error(), r.bound);
        // The missing-sensitivity message must appear exactly once when no maps are set, and never
        // when they are.
        EXPECT_EQ(countOf(err, "no coil sensitivities"), r.maps ? 0 : 1);
        // Once the run ends, the model must have density compensation switched off.
        EXPECT_FALSE(job.model->m_useDcf);
        // One progress line is expected per inner iteration of every outer iteration, the last one
        // reading "total/total".
        const int total = sb.outerIters() * sb.innerIters();
        EXPECT_EQ(countOf(out, ") Bregman "), total);
        EXPECT_NE(out.find(") Bregman " + std::to_string(total) + "/" + std::to_string(total) + "\n"),
                  std::string::npos);
        // The TV weight line must be printed exactly when the object reports verbose output.
        EXPECT_EQ(out.find("lambda TV: ") != std::string::npos, sb.verbose());
        quietly([] {});
    }
}

TEST(SplitBregmanRobustness, RefusedRunsAndEmptyLoops)
{
    struct Row {
        const char* what;
        std::vector<int> spokes;
        int kFrames;
        Params params;
        bool ok;
        const char* err;
        bool imageIsStart;
    };
    // The first two rows refuse a spoke table whose frame count differs from the k-space. The rows
    // with zero or negative counts must leave the start image untouched.
    const std::vector<Row> rows = {
        {"frame table shorter than the job", {6, 6}, 3, {}, false, "frame table holds 2 frames", false},
        {"frame table longer than the job", {6, 6, 6}, 2, {}, false, "frame table holds 3 frames", false},
        {"no outer iteration: the start image", {6, 6}, 2, {{"outer", "0"}}, true, "", true},
        {"no inner iteration: the start image", {6, 6}, 2, {{"inner", "0"}}, true, "", true},
        {"negative counts", {6, 6}, 2, {{"inner", "-3"}, {"outer", "-1"}}, true, "", true},
        {"thresh2 +0: no coupling weight", {6, 6}, 2, {{"thresh2", "0"}}, true, "", false},
        {"every frame empty", {0, 0}, 2, {}, false, "every frame is empty", false},
        {"an empty frame weighs 0", {0, 6}, 2, {}, true, "", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // kFrames decides the frame count of the k-space, the image and the start image, while
        // r.spokes alone fills the table.
        IdentityJob job(r.spokes, true, true, r.kFrames);
        // A second input view serves as the start image.
        OwnedArray start(4, 4, 1, r.kFrames);
        start.fillRandom(5);
        SplitBregmanTrelk sb(job.model);
        std::string out, err;
        // ok starts at the opposite of the expected result, so a run that never assigns it fails
        // the check.
        bool ok = !r.ok;
        quietly(
            [&] {
                sb.init({&job.k.view, &start.view}, {&job.x.view}, r.params);
                ok = sb.runReco();
            },
            &out, &err);
        EXPECT_EQ(ok, r.ok);
        // An empty expected message means stderr is not inspected for that row.
        if (r.err[0] != '\0') {
            EXPECT_NE(err.find(r.err), std::string::npos) << err;
        }
        if (r.imageIsStart) {
            EXPECT_EQ(0, std::memcmp(job.x.buf.data(), start.buf.data(), sizeof(cf) * start.buf.size()));
        }
        // Whatever the outcome, refused runs included, every output pixel must be finite.
        for (const cf& v : job.x.buf)
            ASSERT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag()));
    }
}

TEST(TrelkRecoIdentity, EachOptimiserReachesTheClosedFormMinimiser)
{
    for (const char* opt : {"lbfgs", "cgdescent", "nlcg"}) {
        SCOPED_TRACE(opt);
        IdentityJob job({6, 6, 6}, true, true);
        std::unique_ptr<TrelkReco> reco(new TrelkReco(job.model));
        bool ok = false;
        quietly([&] {
            reco->init({&job.k.view}, {&job.x.view},
                       {{"costitem", "dataFid2:1.0"}, {"optiConfig.maxIters", "40"}, {"optimizer", opt}});
            ok = reco->runReco();
        });
        EXPECT_TRUE(ok);
        EXPECT_LT(job.error(), 1e-3);
        EXPECT_FALSE(job.model->m_useDcf);
        // The object is destroyed inside quietly so that anything printed on destruction is
        // captured too.
        quietly([&] { reco.reset(); });
    }
}

TEST(TrelkRecoIdentity, DataFidWeighsEveryFrameOneWhateverItsEntry)
{
    // At x = 0 the data fidelity is 0.5 sum_t w_t ||k_t||^2: "dataFid:5"
    // weighs every frame 1, "dataFid2:5" weighs them 5. Without a colon the
    // weight text is the name itself, read as 0.
    IdentityJob job({6, 6, 6}, true, true);
    // This is the data fidelity at x = 0 with unit weights, summed over both channels and all
    // three frames. It assumes job.x is still all zeros.
    double energy = 0.0;
    for (const cf& v : job.k.buf)
        energy += 0.5 * std::norm(std::complex<double>(v));
    struct Row {
        const char* item;
        double factor;
    };
    for (const Row& r : {Row{"dataFid:5", 1.0}, Row{"dataFid2:5", 5.0}, Row{"dataFid", 1.0}, Row{"dataFid2", 0.0}}) {
        SCOPED_TRACE(r.item);
        std::unique_ptr<TrelkReco> reco(new TrelkReco(job.model));
        float f = 0.0f;
        quietly([&] {
            reco->init({&job.k.view}, {&job.x.view}, {{"costitem", r.item}});
            f = reco->costFunction()->evaluateF(&job.x.view);
        });
        // For the zero-factor row the tolerance is 0, so the value must be exactly 0.
        EXPECT_NEAR(f, r.factor * energy, 1e-5 * r.factor * energy);
        quietly([&] { reco.reset(); });
    }
}

// Records the data fidelity 0.5 sum_c,t ||S_c x_t - k_c,t||^2 at every
// iterate the optimiser reports.
struct FidelityProbe : public OptiCallback {
    const IdentityJob* job;
    std::vector<double> values;
    explicit FidelityProbe(const IdentityJob* j) : job(j) {}
    // The image is read as one channel with frames back to back (frame t at t*n). Each channel's
    // residual uses that channel's map.
    static double fidelity(const IdentityJob& j, const Data& x)
    {
        double f = 0.0;
        const int n = IdentityJob::N * IdentityJob::N;
        for (int c = 0; c < IdentityJob::C; ++c)
            for (int t = 0; t < j.T; ++t)
                for (int i = 0; i < n; ++i) {
                    // The const_cast is needed only because Data::data is called on a non-const
                    // object.
                    const cf s = const_cast<IdentityJob&>(j).maps.view.data(c, 0)[i];
                    const cf r = s * x.m_data[(size_t)t * n + i] - const_cast<IdentityJob&>(j).k.view.data(c, t)[i];
                    f += 0.5 * std::norm(cd(r));
                }
        return f;
    }
    // This hook is called by the optimiser once per reported iterate, after addCallback.
    void iterationDone(Data* x) override { values.push_back(fidelity(*job, *x)); }
};

TEST(TrelkRecoIdentity, CompatibilityModeRunsThreeTimesOnAndAdvancesTheSchedule)
{
    // One iteration per run. In compatibility mode the optimiser runs three
    // times, each from the previous result, and the TV weight schedule goes
    // on across the runs (CG_DESCENT and L-BFGS advance it once per
    // iteration; nonlinear CG never does).
    const Params base = {{"costitem", "dataFid2:1"}, {"costitem", "tv2:0.003;0.002;0.001;0.0005;0.0002"},
                         {"optiConfig.maxIters", "1"}};
    for (const char* opt : {"lbfgs", "cgdescent", "nlcg"}) {
        SCOPED_TRACE(opt);
        const bool schedules = std::string(opt) != "nlcg";
        double single = 0.0;
        for (bool compat : {false, true}) {
            IdentityJob job({6, 6, 6}, true, true);
            Params params = base;
            params.push_back({"optimizer", opt});
            if (compat)
                params.push_back({"compatTrelk", ""});
            TrelkReco reco(job.model);
            FidelityProbe probe(&job);
            std::string err;
            quietly(
                [&] {
                    reco.init({&job.k.view}, {&job.x.view}, params);
                    // The callback is attached after init, since the optimiser is reached through
                    // the initialised reconstruction.
                    reco.optimizer()->addCallback(&probe);
                    EXPECT_TRUE(reco.runReco());
                },
                nullptr, &err);
            const double f = FidelityProbe::fidelity(job, job.x.view);
            const int runs = compat ? 3 : 1;
            if (schedules) {
                // With one iteration per run, the probe should fire once per run.
                ASSERT_EQ(probe.values.size(), (size_t)runs);
                for (size_t i = 1; i < probe.values.size(); ++i)
                    EXPECT_LT(probe.values[i], 0.99 * probe.values[i - 1]) << "run " << i + 1 << " did not continue";
                const char* next[] = {"0.002", "0.001", "0.0005"};
                EXPECT_EQ(countOf(err, "new temporal TV weight: "), runs) << err;
                // Run r must print the r-th next weight, which shows that the schedule is not
                // reset between runs.
                for (int r = 0; r < runs; ++r)
                    EXPECT_NE(err.find(std::string("new temporal TV weight: ") + next[r] + "\n"), std::string::npos)
                        << err;
            } else {
                EXPECT_EQ(countOf(err, "new temporal TV weight: "), 0) << err;
            }
            // The first iteration from zero does not depend on the (tiny)
            // TV weights, so a run that started afresh would end where the
            // first one did; continuing runs keep lowering the fidelity.
            if (!compat)
                single = f;
            else
                EXPECT_LT(f, 0.99 * single);
        }
    }
}

TEST(TrelkRecoIdentity, StartImageWithFewerFramesThanTheImage)
{
    // Zero cost: the optimiser stops at once and the image is what was copied.
    const int N = 4;
    // The k-space is left at zero, so x = start is already optimal and nothing past the copy
    // changes the image.
    OwnedArray k(N, N, 1, 3), x(N, N, 1, 3), start(N, N, 1, 2), longStart(N, N, 1, 5);
    start.fillRandom(1);
    longStart.fillRandom(2);
    x.fillRandom(3);
    const std::vector<cf> before = x.buf;
    boost::shared_ptr<SignalModel> model(new IdentityModel(N, N));
    for (OwnedArray* s : {&start, &longStart}) {
        std::unique_ptr<TrelkReco> reco(new TrelkReco(model));
        quietly([&] {
            reco->init({&k.view, &s->view}, {&x.view});
            EXPECT_TRUE(reco->runReco());
        });
        // Only the first min(3, start frames) frames are copied. The 2-frame start leaves frame 2
        // as it was, and the 5-frame start supplies 3 of its 5 frames.
        const size_t copied = (size_t)N * N * std::min<long>(3, s->view.getLen(Data::DIM_PAR));
        EXPECT_EQ(0, std::memcmp(x.buf.data(), s->buf.data(), sizeof(cf) * copied));
        // Frames with no counterpart in the start image must keep their values from before the
        // run.
        if (copied < x.buf.size()) {
            EXPECT_EQ(0, std::memcmp(x.buf.data() + copied, before.data() + copied,
                                     sizeof(cf) * (x.buf.size() - copied)));
        }
        quietly([&] { reco.reset(); });
    }
}

TEST(TrelkRecoRamp, PlaneWaveIsScaledByTheRampAtItsRadius)
{
    // A plane wave of spatial frequency (fx, fy) cycles per frame occupies
    // one k-space sample at radius r = |(fx, fy)|; the filter scales it by
    // 1 + (r / d) (value - 1) for r <= d = N/2, and by 0.5 beyond.
    const int N = 16, d = N / 2;
    struct Case {
        int fx, fy;
        float value;
        double weight;
    };
    // For r = 5 and d = 8, the rising ramp gives 1 + 5/8 * (3 - 1) = 2.25. The falling ramp with
    // value 0.5 gives 1 - 5/8 * 0.5 = 0.6875.
    const Case cases[] = {
        {0, 0, 3.0f, 1.0},                      // centre
        {3, 4, 3.0f, 1.0 + 5.0 / d * 2.0},      // r = 5
        {-4, 3, 0.5f, 1.0 - 5.0 / d * 0.5},     // r = 5, falling ramp
        {0, -8, 3.0f, 3.0},                     // r = d: the ramp's end value
        {-8, -8, 3.0f, 0.5},                    // r = d sqrt(2): outside
        {7, -6, 2.0f, 0.5},                     // r = 9.2: outside
    };
    boost::shared_ptr<SignalModel> model(new IdentityModel(N, N));
    TrelkReco reco(model);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fx << "," << c.fy);
        OwnedArray img(N, N, 1, 2);
        std::vector<cd> wave((size_t)N * N);
        // x runs fastest, so pixel (x, y) is at x + N*y. An integer frequency makes the wave
        // periodic over the frame.
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x)
                wave[(size_t)x + N * y] = std::polar(1.0, 2.0 * M_PI * (c.fx * x + c.fy * y) / N);
        // Frame t holds the wave times t + 1. This checks that the ramp acts on each frame
        // separately and linearly.
        for (int t = 0; t < 2; ++t)
            for (size_t i = 0; i < wave.size(); ++i)
                img.buf[(size_t)t * N * N + i] = cf(wave[i] * (t + 1.0));
        reco.applyRamp(img.view, c.value);
        double worst = 0.0;
        for (int t = 0; t < 2; ++t)
            for (size_t i = 0; i < wave.size(); ++i)
                worst = std::max(worst, std::abs(cd(img.buf[(size_t)t * N * N + i]) - c.weight * (t + 1.0) * wave[i]));
        EXPECT_LT(worst, 1e-4);
    }
}

TEST(TrelkRecoRamp, CentreKeptEdgeScaledAndNoLeak)
{
    // A constant frame has only the k-space centre: the ramp there is 1.
    const int N = 8;
    OwnedArray img(N, N, 1, 2);
    for (cf& v : img.buf)
        v = cf(2.0f, -1.0f);
    boost::shared_ptr<SignalModel> model(new IdentityModel(N, N));
    TrelkReco reco(model);
    // A value of 3 would change any sample away from the centre, so an unchanged constant shows
    // that no energy leaked out of the centre.
    reco.applyRamp(img.view, 3.0f);
    for (const cf& v : img.buf)
        EXPECT_NEAR(std::abs(v - cf(2.0f, -1.0f)), 0.0, 1e-5);
    OwnedArray rect(8, 4, 1, 1);
    std::string err;
    // An 8 x 4 image is not square, and the ramp must report this on stderr.
    quietly([&] { reco.applyRamp(rect.view, 2.0f); }, nullptr, &err);
    EXPECT_NE(err.find("square"), std::string::npos);
}

} // namespace
