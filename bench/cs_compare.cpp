// Companion program of bench/compare_cs.sh: one simulated dynamic measurement
// (the dynamic phantom, 2 slices, 8 coils, 30 frames x 21 golden-angle spokes
// of 256 readout samples incl. 2x oversampling, 1 % noise) for our program's
// array-file input and for the external toolbox, and the error of any
// reconstruction of it against the phantom.
//
//   bench_cs_compare simulate DIR      writes DIR/meas.data (our input: samples x
//                                      spokes in acquisition order x coils x slices)
//                                      and per slice s DIR/ksp_s (1 x 256 x 21 x 8 x
//                                      ... x 30 frames in dimension 10), DIR/kcal_s
//                                      (all spokes as one frame), DIR/traj, DIR/trajcal,
//                                      and the phantom DIR/truth_s.data (128 x 128 x 1 x 30)
//   bench_cs_compare score S FILE      NRMSE of slice S: FILE.data (our result file,
//                                      128 x 128 x 1 x 30) or FILE.cfl/.hdr (128 x 128
//                                      ... x 30 frames in dimension 10)
//
// The samples are the exact non-uniform DFT (double precision) of the
// phantom's 128 x 128 pixel image of the frame (intensities at the frame's
// centre time) times each coil map (the phantom's maps divided by their
// root-sum-of-squares), on the program's trajectory: spoke i at
// the golden angle i * 1.94161..., sample x at radius r = x - 128 + 1/2,
// k = (-(r/2) cos, (r/2) sin) cycles per field of view. The noise is complex
// Gaussian with an RMS of 1 % of the RMS of all noiseless samples (fixed seed).
// The error is taken on magnitudes after one least-squares scale per slice:
//   NRMSE = || a |rec| - truth || / || truth ||,  a = <|rec|, truth> / <|rec|, |rec|>,
// over all pixels and frames of the slice, truth the phantom's pixel image.
//
// This program has its own main (not a Google Benchmark case).
#include <omp.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/cfl_files.h"
#include "core/Data.h"
#include "core/DataIO.h"
#include "core/MallocProxy.h"
#include "reference/DynamicPhantom.h"
#include "reference/DynamicPhantomSamples.h"
#include "reference/ExactNudft.h"

namespace {

const int kRead = 256, kBase = 128, kCoils = 8, kFrames = 30, kSpokes = 21, kSlices = 2;
const double kNoise = 0.01;
typedef std::complex<float> cfloat;
typedef std::complex<double> cdouble;

double frameTime(int f)
{
    return (f + 0.5) / kFrames;
}

// Radius (cycles per field of view) of sample x and the angle of spoke i.
double radius(int x)
{
    return 0.5 * (x - kRead / 2 + 0.5);
}

int simulate(const std::string& dir)
{
    const DynamicPhantom ph(kSlices, kCoils);
    const int nSpokes = kSpokes * kFrames;
    const size_t perSpoke = kRead;
    const size_t perCoil = perSpoke * nSpokes;
    const size_t perSlice = perCoil * kCoils;
    std::vector<cdouble> k(perSlice * kSlices);

    // Coil maps scaled to a root-sum-of-squares of 1 at every pixel, so that
    // a reconstruction with normalised sensitivity estimates has no receive
    // bias to the phantom.
    std::vector<cdouble> maps(size_t(kCoils) * kBase * kBase);
    for (int y = 0; y < kBase; ++y)
        for (int x = 0; x < kBase; ++x) {
            const double px = double(x - kBase / 2) / kBase, py = double(y - kBase / 2) / kBase;
            double rss = 0.0;
            for (int c = 0; c < kCoils; ++c)
                rss += std::norm(ph.coil(c, px, py));
            rss = std::sqrt(rss);
            for (int c = 0; c < kCoils; ++c)
                maps[size_t(x) + size_t(kBase) * (y + size_t(kBase) * c)] = ph.coil(c, px, py) / rss;
        }

    // One exact transform per slice, frame and coil.
#pragma omp parallel for schedule(dynamic) collapse(3)
    for (int s = 0; s < kSlices; ++s)
        for (int f = 0; f < kFrames; ++f)
            for (int c = 0; c < kCoils; ++c) {
                const std::vector<double> img = ph.pixels(s, frameTime(f), kBase);
                std::vector<cdouble> w(img.size());
                for (int y = 0; y < kBase; ++y)
                    for (int x = 0; x < kBase; ++x)
                        w[size_t(x) + size_t(kBase) * y] =
                            img[size_t(x) + size_t(kBase) * y] * maps[size_t(x) + size_t(kBase) * (y + size_t(kBase) * c)];
                ExactNudft::Geometry g;
                g.nx = g.ny = kBase;
                g.xc = g.yc = kBase / 2;
                for (int i = 0; i < kSpokes; ++i) {
                    const double th = DynamicPhantomSamples::spokeAngle(f * kSpokes + i);
                    for (int x = 0; x < kRead; ++x) {
                        g.kx.push_back(-radius(x) * std::cos(th) / kBase);
                        g.ky.push_back(radius(x) * std::sin(th) / kBase);
                    }
                }
                const std::vector<cdouble> y = ExactNudft::forward(g, w, 1.0);
                for (size_t j = 0; j < y.size(); ++j)
                    k[s * perSlice + c * perCoil + size_t(f) * kSpokes * perSpoke + j] = y[j];
            }

    double power = 0.0;
    for (const cdouble& v : k)
        power += std::norm(v);
    const double sigma = kNoise * std::sqrt(power / double(k.size()) / 2.0);
    std::mt19937_64 rng(20261217);
    std::normal_distribution<double> nd(0.0, sigma);
    std::vector<cfloat> meas(k.size());
    for (size_t i = 0; i < k.size(); ++i)
        meas[i] = cfloat(float(k[i].real() + nd(rng)), float(k[i].imag() + nd(rng)));

    Data d(meas.data());
    d.create(Data::DIM_X, kRead, Data::DIM_Y, nSpokes, Data::DIM_CHA, kCoils, Data::DIM_PAR, kSlices);
    d.setDescription("simulated dynamic phantom");
    if (!DataIO::exportData(&d, (dir + "/meas.data").c_str(), false))
        return 1;

    // The external toolbox: trajectory in cycles per field of view with its
    // sign (exponent -i in its forward transform), so the coordinates are negated.
    std::vector<cfloat> traj(size_t(3) * kRead * nSpokes);
    for (int i = 0; i < nSpokes; ++i) {
        const double th = DynamicPhantomSamples::spokeAngle(i);
        for (int x = 0; x < kRead; ++x) {
            cfloat* t = &traj[3 * (size_t(x) + size_t(kRead) * i)];
            t[0] = float(radius(x) * std::cos(th));
            t[1] = float(-radius(x) * std::sin(th));
            t[2] = 0.0f;
        }
    }
    bool ok = writeCfl(dir + "/trajcal", {3, kRead, nSpokes}, traj.data()) &&
              writeCfl(dir + "/traj", {3, kRead, kSpokes, 1, 1, 1, 1, 1, 1, 1, kFrames}, traj.data());
    std::vector<cfloat> frames(perSlice);
    for (int s = 0; s < kSlices && ok; ++s) {
        const cfloat* src = &meas[s * perSlice];
        ok = writeCfl(dir + "/kcal_" + std::to_string(s), {1, kRead, nSpokes, kCoils}, src);
        // [1, read, spokes, coils, ..., frames]: coils inside frames.
        for (int f = 0; f < kFrames; ++f)
            for (int c = 0; c < kCoils; ++c)
                for (size_t j = 0; j < size_t(kSpokes) * kRead; ++j)
                    frames[j + size_t(kSpokes) * kRead * (c + size_t(kCoils) * f)] =
                        src[c * perCoil + size_t(f) * kSpokes * perSpoke + j];
        ok = ok && writeCfl(dir + "/ksp_" + std::to_string(s), {1, kRead, kSpokes, kCoils, 1, 1, 1, 1, 1, 1, kFrames},
                            frames.data());
    }
    // The phantom itself per slice (128 x 128 x 1 x 30, real), for a look.
    for (int s = 0; s < kSlices && ok; ++s) {
        std::vector<cfloat> truth;
        for (int f = 0; f < kFrames; ++f)
            for (double v : ph.pixels(s, frameTime(f), kBase))
                truth.push_back(cfloat(float(v), 0.0f));
        Data t(truth.data());
        t.create(Data::DIM_X, kBase, Data::DIM_Y, kBase, Data::DIM_CHA, 1, Data::DIM_PAR, kFrames);
        t.setDescription("phantom");
        ok = DataIO::exportData(&t, (dir + "/truth_" + std::to_string(s) + ".data").c_str(), false);
    }
    if (!ok) {
        std::fprintf(stderr, "bench_cs_compare: cannot write the files in %s\n", dir.c_str());
        return 1;
    }
    std::printf("noise_sigma %.6g\n", sigma);
    return 0;
}

int score(int s, const std::string& file)
{
    std::vector<float> mag;
    if (file.size() > 5 && file.compare(file.size() - 5, 5, ".data") == 0) {
        Data d;
        if (!DataIO::importData(&d, file.c_str(), false))
            return 1;
        const size_t n = size_t(d.getLen(Data::DIM_X)) * d.getLen(Data::DIM_Y) * d.getLen(Data::DIM_CHA) *
                         d.getLen(Data::DIM_PAR);
        for (size_t i = 0; i < n; ++i)
            mag.push_back(std::abs(d.m_data[i]));
        MallocProxy::free_memory_default(d.m_data);
        if (d.m_mask)
            MallocProxy::free_memory_default(d.m_mask);
    } else {
        std::vector<long> dims;
        for (const cfloat& v : readCfl(file, dims))
            mag.push_back(std::abs(v));
    }
    const size_t plane = size_t(kBase) * kBase;
    if (mag.size() != plane * kFrames) {
        std::fprintf(stderr, "bench_cs_compare: %s does not hold %d x %d x %d values\n", file.c_str(), kBase, kBase,
                     kFrames);
        return 1;
    }
    const DynamicPhantom ph(kSlices, kCoils);
    std::vector<double> truth;
    for (int f = 0; f < kFrames; ++f) {
        const std::vector<double> img = ph.pixels(s, frameTime(f), kBase);
        truth.insert(truth.end(), img.begin(), img.end());
    }
    double rt = 0.0, rr = 0.0, tt = 0.0;
    for (size_t i = 0; i < truth.size(); ++i) {
        rt += mag[i] * truth[i];
        rr += double(mag[i]) * mag[i];
        tt += truth[i] * truth[i];
    }
    const double a = rr > 0.0 ? rt / rr : 0.0;
    double ee = 0.0;
    for (size_t i = 0; i < truth.size(); ++i)
        ee += (a * mag[i] - truth[i]) * (a * mag[i] - truth[i]);
    std::printf("%.5f\n", std::sqrt(ee / tt));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "simulate" && argc == 3)
        return simulate(argv[2]);
    if (mode == "score" && argc == 4)
        return score(std::atoi(argv[2]), argv[3]);
    std::fprintf(stderr, "usage: %s simulate DIR | score SLICE FILE\n", argv[0]);
    return 2;
}
