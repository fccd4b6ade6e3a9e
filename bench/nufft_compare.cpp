// Companion program of bench/compare_nufft.sh: one trajectory (28 frames x 21
// golden-angle spokes of 256 samples, 12 channels) run through our multi-frame
// model and written out as .cfl/.hdr files for an external NUFFT command-line
// tool, plus the errors of both against the exact non-uniform DFT (frame 0,
// channel 0, computed in double).
//
//   bench_nufft_compare prepare DIR   writes traj, coil images; times ours; our errors
//   bench_nufft_compare errors DIR    errors of DIR/ext_k and DIR/ext_adj (best complex scale)
//
// This program has its own main (not a Google Benchmark case).
#include <omp.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/cfl_files.h"
#include "bench/nufft_common.h"
#include "core/DataHelper.h"
#include "core/MallocProxy.h"
#include "core/ThreadingHelper.h"
#include "nufft/RadialGridding2D.h"
#include "nufft/SignalModelRadial2DMultiT_LUT.h"
#include "reference/ExactNudft.h"

namespace {

const int kN0 = 256, kFrames = 28, kSpokes = 21, kChannels = 12;
const float kGridOS = 1.5f, kShiftX = 0.3f, kShiftY = -0.2f;
typedef std::complex<float> cfloat;
typedef std::complex<double> cdouble;

std::vector<float> frameAngles(int f)
{
    std::vector<float> a(kSpokes);
    for (int i = 0; i < kSpokes; ++i)
        a[i] = (float)std::fmod((f * kSpokes + i) * 1.9416110387254664, 6.283185307179586);
    return a;
}

// Exact trajectory of frame f in cycles per pixel (sample j + N0 * i).
ExactNudft::Geometry geometry(int f, int N, int G)
{
    ExactNudft::Geometry g;
    g.nx = g.ny = N;
    g.xc = g.yc = G / 2 - (int)(G / 2.0 - N / 2.0);
    const std::vector<float> a = frameAngles(f);
    for (int i = 0; i < kSpokes; ++i) {
        const double th = a[i];
        const double d = kShiftX * std::cos(th) * std::cos(th) + kShiftY * std::sin(th) * std::sin(th);
        for (int j = 0; j < kN0; ++j) {
            const double r = 0.5 - kN0 / 2.0 + j - d;
            g.kx.push_back(-(kGridOS / G) * r * std::cos(th));
            g.ky.push_back((kGridOS / G) * r * std::sin(th));
        }
    }
    return g;
}

// min over complex a of ||a x - ref|| / ||ref||, and that a.
double scaledError(const std::vector<cdouble>& x, const std::vector<cdouble>& ref, cdouble& a)
{
    cdouble num = 0.0;
    double den = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        num += std::conj(x[i]) * ref[i];
        den += std::norm(x[i]);
    }
    a = den > 0 ? num / den : 1.0;
    std::vector<cdouble> s(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        s[i] = a * x[i];
    return ExactNudft::relativeError(s, ref);
}

struct Problem {
    int N, G;
    std::vector<cfloat> image; // N x N x frames
    std::vector<cfloat> coils; // N x N x channels
    Problem()
    {
        N = (int)std::round(kN0 * 1.0f);
        G = (int)std::round(kN0 * kGridOS);
        std::mt19937 rng(7);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        image.resize((size_t)N * N * kFrames);
        for (auto& v : image)
            v = cfloat(nd(rng), nd(rng));
        coils.resize((size_t)N * N * kChannels);
        for (int c = 0; c < kChannels; ++c)
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < N; ++x) {
                    const double ph = 0.02 * (c + 1) * x - 0.015 * c * y;
                    const double mag = std::exp(-((x - 40.0 * (c % 4) - 60) * (x - 40.0 * (c % 4) - 60) +
                                                  (y - 50.0 * (c / 4) - 70) * (y - 50.0 * (c / 4) - 70)) /
                                                (2.0 * 90.0 * 90.0));
                    coils[(size_t)x + (size_t)N * (y + (size_t)N * c)] =
                        cfloat((float)(mag * std::cos(ph)), (float)(mag * std::sin(ph)));
                }
    }
};

int prepare(const std::string& dir)
{
    Problem pb;
    const int N = pb.N, G = pb.G;
    // Trajectory for the external tool, in its units (cycles per field of view)
    // and its sign convention (exponent -i in the forward transform), so the
    // coordinates are negated.
    std::vector<cfloat> traj((size_t)3 * kN0 * kSpokes * kFrames);
    for (int f = 0; f < kFrames; ++f) {
        const ExactNudft::Geometry g = geometry(f, N, G);
        for (size_t s = 0; s < g.kx.size(); ++s) {
            cfloat* t = &traj[3 * (s + (size_t)kN0 * kSpokes * f)];
            t[0] = (float)(-g.kx[s] * N);
            t[1] = (float)(-g.ky[s] * N);
            t[2] = 0.0f;
        }
    }
    writeCfl(dir + "/traj", {3, kN0, kSpokes, 1, 1, 1, 1, 1, 1, 1, kFrames}, traj.data());
    // Coil images x_f * S_c: [N, N, 1, channels, ..., frames (dim 10)].
    std::vector<cfloat> ci((size_t)N * N * kChannels * kFrames);
    for (int f = 0; f < kFrames; ++f)
        for (int c = 0; c < kChannels; ++c)
            for (size_t i = 0; i < (size_t)N * N; ++i)
                ci[i + (size_t)N * N * (c + (size_t)kChannels * f)] =
                    pb.image[i + (size_t)N * N * f] * pb.coils[i + (size_t)N * N * c];
    writeCfl(dir + "/coilimg", {N, N, 1, kChannels, 1, 1, 1, 1, 1, 1, kFrames}, ci.data());

    // Our model on the same problem.
    RadialGridding2D::setOSFactors(kGridOS, 1.0f);
    RadialGridding2D::setShiftCorrection(kShiftX, kShiftY);
    RadialGridding2D::m_readoutShift = 0.5f;
    RadialGridding2D::m_dcfMode = 0;
    std::vector<std::vector<float>> angles;
    std::vector<float*> ptrs;
    for (int f = 0; f < kFrames; ++f)
        angles.push_back(frameAngles(f));
    for (auto& a : angles)
        ptrs.push_back(a.data());
    const int maxThreads = ThreadingHelper::getMaxThreads();
    using Model = SignalModelRadial2DMultiT_LUT;
    std::ostringstream sink;
    std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
    const auto t0 = std::chrono::steady_clock::now();
    Model::init(kN0, kChannels, std::vector<int>(kFrames, kSpokes), ptrs, maxThreads, 0);
    const double tBuild = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Data img(pb.image.data()), coils(pb.coils.data()), ksp, adj;
    img.create(Data::DIM_X, N, Data::DIM_Y, N, Data::DIM_CHA, 1, Data::DIM_PAR, kFrames);
    coils.create(Data::DIM_X, N, Data::DIM_Y, N, Data::DIM_CHA, kChannels, Data::DIM_PAR, 1);
    DataHelper::allocate(ksp, kN0, kSpokes, kChannels, kFrames);
    std::vector<Data> out(maxThreads);
    for (auto& o : out)
        DataHelper::allocate(o, N, N, 1, kFrames);
    Model* m = new Model();
    m->init();
    m->setCoilProfiles(&coils);
    m->m_useDcf = false;
    std::cout.rdbuf(old);

    double best[2] = {1e30, 1e30};
    const int teams[2] = {1, maxThreads};
    for (int rep = 0; rep < 3; ++rep)
        for (int k = 0; k < 2; ++k) {
            const int threads = teams[k];
            const auto s = std::chrono::steady_clock::now();
            forwardAdjointAllChannels(m, img, ksp, coils, out, threads, kChannels);
            best[k] = std::min(best[k], std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count());
        }

    // Errors on frame 0, channel 0 against the exact transform.
    const ExactNudft::Geometry g0 = geometry(0, N, G);
    std::vector<cdouble> x0((size_t)N * N);
    for (size_t i = 0; i < x0.size(); ++i)
        x0[i] = cdouble(pb.image[i]) * cdouble(pb.coils[i]);
    const std::vector<cdouble> yRef = ExactNudft::forward(g0, x0, 1.0);
    Data k0 = ksp;
    k0.setCha(0);
    k0.setPar(0);
    std::vector<cdouble> y(k0.data(0, 0), k0.data(0, 0) + g0.kx.size());
    for (auto& v : y)
        v *= (double)kN0; // the model scales by 1 / N0
    const double eFwd = ExactNudft::relativeError(y, yRef);
    // Adjoint of channel 0 alone (coil weighting off) against the exact adjoint.
    Data a0;
    DataHelper::allocate(a0, N, N, 1, kFrames);
    Data kc = ksp;
    kc.setCha(0);
    std::cout.rdbuf(sink.rdbuf());
    m->setCoilProfiles(nullptr);
    std::cout.rdbuf(old);
    m->transformAdjoint(kc, a0, nullptr);
    std::vector<cdouble> aRef = ExactNudft::adjoint(g0, std::vector<cdouble>(k0.data(0, 0), k0.data(0, 0) + g0.kx.size()), 1.0 / kN0);
    std::vector<cdouble> a(a0.m_data, a0.m_data + (size_t)N * N);
    const double eAdj = ExactNudft::relativeError(a, aRef);

    std::printf("ours_build_s %.4f\n", tBuild);
    std::printf("ours_fwdadj_1thread_s %.4f\n", best[0]);
    std::printf("ours_fwdadj_%dthreads_s %.4f\n", maxThreads, best[1]);
    std::printf("ours_err_forward %.3e\nours_err_adjoint %.3e\n", eFwd, eAdj);

    // Exact reference k-space of frame 0, channel 0, for the external tool's error.
    std::vector<cfloat> yr(yRef.begin(), yRef.end());
    writeCfl(dir + "/ref_k0", {1, kN0, kSpokes}, yr.data());

    std::cout.rdbuf(sink.rdbuf());
    delete m;
    Model::cleanup();
    std::cout.rdbuf(old);
    for (auto& o : out)
        MallocProxy::free_memory_default(o.m_data);
    MallocProxy::free_memory_default(ksp.m_data);
    MallocProxy::free_memory_default(a0.m_data);
    return 0;
}

int errors(const std::string& dir)
{
    Problem pb;
    const int N = pb.N, G = pb.G;
    std::vector<long> dk, da;
    const std::vector<cfloat> k = readCfl(dir + "/ext_k", dk);
    const std::vector<cfloat> adj = readCfl(dir + "/ext_adj", da);
    if (k.empty() || adj.empty()) {
        std::fprintf(stderr, "bench_nufft_compare: cannot read %s/ext_k or ext_adj\n", dir.c_str());
        return 1;
    }
    const ExactNudft::Geometry g0 = geometry(0, N, G);
    std::vector<cdouble> x0((size_t)N * N);
    for (size_t i = 0; i < x0.size(); ++i)
        x0[i] = cdouble(pb.image[i]) * cdouble(pb.coils[i]);
    // Frame 0, channel 0 is the first block of both files.
    const std::vector<cdouble> yRef = ExactNudft::forward(g0, x0, 1.0);
    std::vector<cdouble> y(k.begin(), k.begin() + g0.kx.size());
    cdouble sf, sa;
    const double eFwd = scaledError(y, yRef, sf);
    const std::vector<cdouble> aRef = ExactNudft::adjoint(g0, y, 1.0);
    std::vector<cdouble> a(adj.begin(), adj.begin() + (size_t)N * N);
    const double eAdj = scaledError(a, aRef, sa);
    std::printf("ext_err_forward %.3e\next_err_adjoint %.3e\n", eFwd, eAdj);
    std::printf("ext_scale_forward %.4g%+.4gi\next_scale_adjoint %.4g%+.4gi\n", sf.real(), sf.imag(), sa.real(),
                sa.imag());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s prepare|errors DIR\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "prepare")
        return prepare(argv[2]);
    if (mode == "errors")
        return errors(argv[2]);
    std::fprintf(stderr, "bench_nufft_compare: unknown mode %s\n", argv[1]);
    return 2;
}
