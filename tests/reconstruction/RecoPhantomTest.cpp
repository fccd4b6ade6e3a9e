// The reconstructions against a synthetic dynamic phantom whose k-space is
// simulated through the exact non-uniform DFT (not through the gridding
// model): discs whose intensities change over the frames, smooth coil maps,
// golden-angle spokes, each frame undersampled about fourfold.
#include "reconstruction/DirectReco_OMP.h"
#include "reconstruction/SplitBregmanTrelk.h"
#include "reconstruction/TrelkReco.h"

#include "RecoTestUtil.h"
#include "nufft/SignalModelTestUtil.h"
#include "reference/ExactNudft.h"
#include "reference/OwnedArray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// Samples and images are stored in single precision, while the reference phantom and the error
// sums are kept in double.
typedef std::complex<float> cf;
typedef std::complex<double> cd;

struct Phantom {
    // 32 samples per spoke, 4 coils, 5 frames of 13 spokes each.
    static constexpr int N0 = 32, C = 4, T = 5, spokes = 13;
    MultiFrameSetup setup{N0, 1.5f, 1.0f, std::vector<int>(T, spokes), C, C, 0.0f, 0.0f};
    const int N = setup.N;
    // k holds one row of N0 samples per spoke for each coil and frame. The maps are a single frame
    // of N x N per coil.
    OwnedArray k{N0, spokes, C, T}, maps{N, N, C, 1};
    std::vector<cd> rho; // N * N * T

    Phantom()
    {
        rho.assign((size_t)N * N * T, cd(0.0));
        const double c0 = N / 2.0;
        for (int t = 0; t < T; ++t)
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < N; ++x) {
                    const double dx = x - c0, dy = y - c0;
                    double v = 0.0;
                    // A base disc of radius 12 at value 1. The two small discs are tested after it
                    // and overwrite it where they overlap.
                    if (dx * dx + dy * dy < 12.0 * 12.0)
                        v = 1.0;
                    if ((dx + 5) * (dx + 5) + (dy - 3) * (dy - 3) < 16.0)
                        v = 0.5 + 1.5 * t / (T - 1.0); // enhancing
                    if ((dx - 6) * (dx - 6) + (dy + 4) * (dy + 4) < 9.0)
                        v = 2.0 - 0.3 * t; // washing out
                    rho[(size_t)t * N * N + y * N + x] = v;
                }
        // Smooth coil maps: Gaussians centred beyond the four sides, with a
        // linear phase each.
        const double cx[C] = {-8, N + 8.0, c0, c0}, cy[C] = {c0, c0, -8, N + 8.0};
        for (int c = 0; c < C; ++c)
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < N; ++x) {
                    const double r2 = (x - cx[c]) * (x - cx[c]) + (y - cy[c]) * (y - cy[c]);
                    // Gaussian falloff with a width of 24 pixels, so every coil still sees the
                    // whole image with a smoothly varying gain.
                    const double mag = std::exp(-r2 / (2.0 * 24.0 * 24.0));
                    maps.view.data(c, 0)[y * N + x] = cf(std::polar(mag, 0.5 * c + 0.02 * (x - y)));
                }
        // k_c,t = exact NUDFT of S_c rho_t with the model's normalisation 1/N0.
        for (int t = 0; t < T; ++t) {
            // Each frame has its own spoke geometry, so the frames sample different directions.
            const ExactNudft::Geometry g = setup.geometry(t);
            for (int c = 0; c < C; ++c) {
                std::vector<cd> img((size_t)N * N);
                // The coil-weighted image is formed in double before the exact transform.
                for (int i = 0; i < N * N; ++i)
                    img[i] = cd(maps.view.data(c, 0)[i]) * rho[(size_t)t * N * N + i];
                const std::vector<cd> ks = ExactNudft::forward(g, img, 1.0 / N0);
                for (size_t s = 0; s < ks.size(); ++s)
                    k.view.data(c, t)[s] = cf(ks[s]);
            }
        }
    }

    // A fresh model is built on each call. It refers to maps.view, so the phantom must outlive
    // every model it hands out.
    boost::shared_ptr<SignalModelRadial2DMultiT_LUT> model()
    {
        boost::shared_ptr<SignalModelRadial2DMultiT_LUT> m(new SignalModelRadial2DMultiT_LUT());
        quietly([&] { m->init(); });
        m->setCoilProfiles(&maps.view);
        return m;
    }

    // ||a x - rho|| / ||rho|| over frame t (or all frames for t < 0), with
    // a = 1 or the least-squares complex scale.
    double error(const std::vector<cf>& x, int t, bool fitScale) const
    {
        // [b, e) is frame t's slice of rho, or all of rho when t is negative.
        const size_t b = t < 0 ? 0 : (size_t)t * N * N, e = t < 0 ? rho.size() : b + (size_t)N * N;
        cd xr = 0.0, xx = 0.0;
        for (size_t i = b; i < e; ++i) {
            xr += std::conj(cd(x[i])) * rho[i];
            xx += std::norm(cd(x[i]));
        }
        // a = <x, rho> / <x, x> minimises ||a x - rho||. For example, x = rho / 2 gives a = 2 and
        // error 0. A zero x falls back to a = 1, giving an error of 1.
        const cd a = fitScale && xx.real() > 0 ? xr / xx : cd(1.0);
        double num = 0.0, den = 0.0;
        for (size_t i = b; i < e; ++i) {
            num += std::norm(a * cd(x[i]) - rho[i]);
            den += std::norm(rho[i]);
        }
        return std::sqrt(num / den);
    }
};

// Runs the direct reconstruction into per-coil images plus a combined image. It records each
// frame's error of the combined image after the best complex scale, and returns the error over all
// frames.
double directError(Phantom& ph, std::vector<double>* perFrame)
{
    boost::shared_ptr<SignalModelRadial2DMultiT_LUT> model = ph.model();
    OwnedArray img(ph.N, ph.N, Phantom::C, Phantom::T), comb(ph.N, ph.N, 1, Phantom::T);
    DirectReco_OMP reco(model, false, Phantom::C);
    reco.init({&ph.k.view}, {&img.view, &comb.view});
    quietly([&] { EXPECT_TRUE(reco.runReco()); });
    for (int t = 0; t < Phantom::T; ++t)
        perFrame->push_back(ph.error(comb.buf, t, true));
    return ph.error(comb.buf, -1, true);
}

TEST(RecoPhantom, DirectReconstructionWithinItsStreakLevel)
{
    Phantom ph;
    std::vector<double> frames;
    const double e = directError(ph, &frames);
    std::cout << "direct (scale fitted): " << e << std::endl;
    // The bound sits just above the measured 0.32 that the streaks leave.
    EXPECT_LT(e, 0.35);
}

// Relative errors measured when written (32 x 32, 5 frames of 13 spokes, 4
// coils): direct 0.32 (after the best complex scale), L-BFGS 0.078,
// CG_DESCENT 0.067, NLCG 0.100, split Bregman 0.073; every iterative frame
// error below a third of the direct one.
TEST(RecoPhantom, IterativeReconstructionsBeatTheDirectOne)
{
    Phantom ph;
    std::vector<double> direct;
    directError(ph, &direct);
    struct Row {
        const char* what;
        bool splitBregman;
        Params params;
        double bound;
    };
    const std::vector<Row> rows = {
        {"lbfgs", false,
         {{"costitem", "dataFid2:1.0"}, {"costitem", "tv2:0.002"}, {"optiConfig.maxIters", "40"},
          {"optimizer", "lbfgs"}},
         0.12},
        {"cgdescent", false,
         {{"costitem", "dataFid2:1.0"}, {"costitem", "tv2:0.002"}, {"optiConfig.maxIters", "40"},
          {"optimizer", "cgdescent"}},
         0.12},
        {"nlcg", false,
         {{"costitem", "dataFid2:1.0"}, {"costitem", "tv2:0.002"}, {"optiConfig.maxIters", "40"},
          {"optimizer", "nlcg"}},
         0.15},
        {"split Bregman", true,
         {{"costitem", "dataFid2:1.0"}, {"inner", "4"}, {"outer", "3"}, {"cg", "8"}, {"lambda2", "0.04"},
          {"thresh2", "0.5"}, {"optimizer", "cgdescent"}},
         0.12},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        boost::shared_ptr<SignalModelRadial2DMultiT_LUT> model = ph.model();
        OwnedArray x(ph.N, ph.N, 1, Phantom::T);
        // Both algorithm classes are driven through the shared base interface.
        std::unique_ptr<RecoAlgorithm> reco;
        if (r.splitBregman)
            reco.reset(new SplitBregmanTrelk(model));
        else
            reco.reset(new TrelkReco(model));
        bool ok = false;
        quietly([&] {
            reco->init({&ph.k.view}, {&x.view}, r.params);
            ok = reco->runReco();
            // The reco is destroyed inside quietly, before x is read, so teardown output stays out
            // of the log.
            reco.reset();
        });
        EXPECT_TRUE(ok);
        // Iterative results are scored without a fitted scale, which is stricter than the direct
        // score they are compared with.
        const double e = ph.error(x.buf, -1, false);
        std::cout << r.what << ": " << e << " (frames";
        for (int t = 0; t < Phantom::T; ++t) {
            const double et = ph.error(x.buf, t, false);
            std::cout << " " << et << "/" << direct[t];
            // Each frame must have less than half the direct frame's scale-fitted error.
            EXPECT_LT(et, 0.5 * direct[t]) << "frame " << t;
        }
        std::cout << ")" << std::endl;
        EXPECT_LT(e, r.bound);
    }
}

} // namespace
