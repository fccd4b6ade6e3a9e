/*
 * Builds a dynamic radial phantom on disk and scores reconstructions against it. The constructor
 * multiplies the analytic truth image by smooth coil maps, turns each frame into radial k-space
 * with the exact non-uniform DFT, and writes per-slice k-space and map files into dir. configure
 * sets matching reconstruction settings, and fillJob points a driver's job record at those files,
 * at output names, and at the stored angles and times. After a run, readMagnitudes loads a result
 * and phantomError compares it with the truth after a least-squares scale. fillJob relies on the
 * vectors the constructor fills, so construction comes first.
 */
#include "PhantomJob.h"

#include "core/Data.h"
#include "core/DataIO.h"
#include "core/MallocProxy.h"
#include "nufft/RadialTrajectory.h"
#include "reference/ExactNudft.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <cmath>
#include <cstdio>

namespace trelktest {

namespace {

typedef std::complex<double> cd;

const double kGridOS = 1.5;
const double kReadoutShift = 0.5;

// Object centres and radii in cropped-image pixels (the crop starts at X/4).
const double kCx[PhantomJob::objects] = {11.0, 22.0};
const double kCy[PhantomJob::objects] = {19.0, 12.0};
const double kRadius[PhantomJob::objects] = {4.5, 3.5};

// For s = 1 and what = "multiT" this yields dir + "/slc01.multiT.data"; %02d pads the slice to two
// digits.
std::string sliceName(std::string const& dir, int s, char const* what)
{
    char name[64];
    std::snprintf(name, sizeof(name), "/slc%02d.%s.data", s, what);
    return dir + name;
}

// Hands the vector's buffer to a Data with X fastest, then Y, CHA and PAR. values must hold
// L0*L1*L2*L3 elements.
bool writeArray(std::string const& path, std::vector<std::complex<float>>& values, long L0, long L1, long L2, long L3)
{
    Data d(values.data());
    d.create(Data::DIM_X, L0, Data::DIM_Y, L1, Data::DIM_CHA, L2, Data::DIM_PAR, L3);
    return DataIO::exportData(&d, path.c_str(), false);
}

}  // namespace

double PhantomJob::curve(int slice, int object, int t) const
{
    // Slice 1 scales both curves by 0.7 so the two slices differ.
    double const scale = slice == 0 ? 1.0 : 0.7;
    // The logistic gives about 0.44 at t = 0 and 1.2 at t = 3. The washout line falls from 2.0 at
    // t = 0 to 0.6 at t = 7.
    if (object == 0)  // contrast arriving around frame 3
        return scale * (0.4 + 1.6 / (1.0 + std::exp(-(t - 3.0) / 0.8)));
    return scale * (2.0 - 0.2 * t);  // washing out
}

bool PhantomJob::inside(int object, int x, int y) const
{
    double const dx = x - kCx[object], dy = y - kCy[object];
    // The radius is shrunk by 1.5 px so edge pixels blurred by reconstruction are excluded; object
    // 0 tests against radius 3.
    return dx * dx + dy * dy < (kRadius[object] - 1.5) * (kRadius[object] - 1.5);
}

double PhantomJob::truth(int slice, int x, int y, int t) const
{
    double const c = crop / 2.0;
    double v = 0.0;
    // A background disc of radius 13 and value 0.8 is centred at crop/2 = 16. An object overrides
    // it, and a later object would override an earlier one.
    if ((x - c) * (x - c) + (y - c) * (y - c) < 13.0 * 13.0)
        v = 0.8;
    for (int o = 0; o < objects; ++o) {
        double const dx = x - kCx[o], dy = y - kCy[o];
        if (dx * dx + dy * dy < kRadius[o] * kRadius[o])
            v = curve(slice, o, t);
    }
    return v;
}

PhantomJob::PhantomJob(std::string const& d)
    : dir(d)
{
    int const N = X;  // image size of the reconstruction
    // G = round(1.5 * 64) = 96 is the oversampled gridding size.
    int const G = static_cast<int>(std::lround(kGridOS * X));
    // With G = 96 and N = 64 this gives 48 - 16 = 32, the image centre used for the DFT.
    double const centre = G / 2 - static_cast<int>(G / 2.0 - N / 2.0);
    // off = 16 places the 32-pixel truth in the middle of the 64-pixel image; the rest stays zero.
    int const off = (X - crop) / 2;
    // Golden-angle ordering as a raw file announcing it is read.
    angles.resize(static_cast<size_t>(frames * spokes));
    // Fills 128 angles; frame t uses entries t*16 through t*16+15.
    RadialTrajectory::computeAngles(angles.data(), frames * spokes, RT2D_GOLDEN);
    // The frame times are irregular: frame 1 is 3.5, frame 4 is 12.3456, and frame 2 is 2.5*2 +
    // 1.25 = 6.25.
    for (int t = 0; t < frames; ++t)
        times.push_back(t == 1 ? 3.5f : t == 4 ? 12.3456f : 2.5f * t + 1.25f);

    // Coil maps: Gaussians centred beyond the four sides, a linear phase each.
    std::vector<std::complex<float>> maps(static_cast<size_t>(N) * N * coils);
    // Coil centres lie 10 px beyond the left, right, top and bottom edges. Each map is a Gaussian
    // with sigma 30 and phase 0.5c + 0.02(x - y).
    double const cx[coils] = {-10.0, N + 10.0, N / 2.0, N / 2.0};
    double const cy[coils] = {N / 2.0, N / 2.0, -10.0, N + 10.0};
    for (int c = 0; c < coils; ++c)
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) {
                double const r2 = (x - cx[c]) * (x - cx[c]) + (y - cy[c]) * (y - cy[c]);
                maps[(static_cast<size_t>(c) * N + y) * N + x] = std::complex<float>(
                    std::polar(std::exp(-r2 / (2.0 * 30.0 * 30.0)), 0.5 * c + 0.02 * (x - y)));
            }

    for (int s = 0; s < slices; ++s) {
        std::vector<std::complex<float>> k(static_cast<size_t>(X) * spokes * coils * frames);
        for (int t = 0; t < frames; ++t) {
            ExactNudft::Geometry g;
            g.nx = g.ny = N;
            g.xc = g.yc = centre;
            for (int i = 0; i < spokes; ++i) {
                double const th = angles[static_cast<size_t>(t * spokes + i)];
                for (int j = 0; j < X; ++j) {
                    // For j = 0..63 this gives r = -31.5 ... 31.5.
                    double const r = kReadoutShift - X / 2.0 + j;
                    // kGridOS / G = 1.5 / 96 = 1/64, so kx = -r cos(theta) / X, negated against ky
                    // as the gridding expects.
                    g.kx.push_back(-(kGridOS / G) * r * std::cos(th));
                    g.ky.push_back((kGridOS / G) * r * std::sin(th));
                }
            }
            for (int c = 0; c < coils; ++c) {
                std::vector<cd> img(static_cast<size_t>(N) * N, cd(0.0));
                for (int y = off; y < off + crop; ++y)
                    for (int x = off; x < off + crop; ++x)
                        img[static_cast<size_t>(y) * N + x] =
                            cd(maps[(static_cast<size_t>(c) * N + y) * N + x]) * truth(s, x - off, y - off, t);
                // The samples come out in the order pushed into g.kx, so i = spoke*X + j. The
                // index below stacks them into the layout (X, spokes, coils, frames).
                std::vector<cd> const ks = ExactNudft::forward(g, img, 1.0 / X);
                for (size_t i = 0; i < ks.size(); ++i)
                    k[(static_cast<size_t>(t) * coils + c) * X * spokes + i] = std::complex<float>(ks[i]);
            }
        }
        kspace.push_back(k);
        inputs.push_back(sliceName(dir, s, "multiT"));
        profiles.push_back(sliceName(dir, s, "profiles"));
        // EXPECT_TRUE records a test failure but lets construction continue.
        EXPECT_TRUE(writeArray(inputs.back(), k, X, spokes, coils, frames));
        EXPECT_TRUE(writeArray(profiles.back(), maps, N, N, coils, 1));
    }
}

void PhantomJob::configure(TrelkConfig& cfg, int maxThreads)
{
    cfg.Input.SourceType = TrelkConfig::TRELK_SRC_JOB;
    cfg.System.AutoMaxThreads = false;
    cfg.System.MaxThreads = maxThreads;
    cfg.System.GriddingOversampling = static_cast<float>(kGridOS);
    cfg.System.ReconOversampling = 1.0f;
    cfg.System.ReadoutShift = static_cast<float>(kReadoutShift);
    cfg.System.GradientShiftX = 0.0f;
    cfg.System.GradientShiftY = 0.0f;
    cfg.Reconstruction.RecoAlgo = TrelkConfig::TRELK_RECO_NUFFT;
    // Declares a single subinterval of 16 spokes starting at spoke 0.
    cfg.Preprocessing.vSpokesPerTimeStamp = std::vector<int>(1, spokes);
    cfg.Preprocessing.vFirstSpokeInSubinterval = std::vector<int>(1, 0);
}

void PhantomJob::fillJob(TrelkR& driver, std::string const& out) const
{
    TrelkR::jobParams& job = driver.jobRecord();
    job.inputFiles.clear();
    job.profileFiles.clear();
    job.normalizationFiles.clear();
    job.outputFiles.clear();
    for (int s = 0; s < slices; ++s) {
        job.inputFiles << QString::fromStdString(inputs[static_cast<size_t>(s)]);
        job.profileFiles << QString::fromStdString(profiles[static_cast<size_t>(s)]);
        job.outputFiles << QString::fromStdString(sliceName(out, s, "reco"));
    }
    job.spokesPerFrame.assign(frames, spokes);
    job.frameAngles.clear();
    for (int t = 0; t < frames; ++t)
        job.frameAngles.push_back(const_cast<float*>(angles.data()) + t * spokes);
    job.frameTimes = times;
    DcmInfo& info = driver.measRecord().dcmInfo;
    info.tags[DcmTagKey(0x0008, 0x0020)] = "20260101";
    info.tags[DcmTagKey(0x0008, 0x0030)] = "101530";
}

std::vector<float> readMagnitudes(std::string const& path)
{
    Data d;
    std::vector<float> m;
    if (!DataIO::importData(&d, path.c_str(), false))
        return m;
    // The element count is the product of all four lengths; PAR carries the frames.
    long const n = d.getLen(Data::DIM_X) * d.getLen(Data::DIM_Y) * d.getLen(Data::DIM_CHA) * d.getLen(Data::DIM_PAR);
    for (long i = 0; i < n; ++i)
        m.push_back(std::abs(d.m_data[i]));
    // Releases d.m_data through MallocProxy once the magnitudes are copied.
    MallocProxy::free_memory_default(d.m_data);
    return m;
}

double phantomError(PhantomJob const& job, int slice, std::vector<float> const& m)
{
    int const c = PhantomJob::crop;
    double mr = 0.0, mm = 0.0, rr = 0.0;
    for (int t = 0; t < PhantomJob::frames; ++t)
        for (int y = 0; y < c; ++y)
            for (int x = 0; x < c; ++x) {
                double const v = m[(static_cast<size_t>(t) * c + y) * c + x], r = job.truth(slice, x, y, t);
                mr += v * r;
                mm += v * v;
                rr += r * r;
            }
    // a = <m,r>/<m,m> minimises ||a m - r||², which expands to a²mm - 2a·mr + rr. std::max absorbs
    // negative rounding. If m = 2r, then a = 0.5 and the error is 0.
    double const a = mm > 0.0 ? mr / mm : 0.0;
    return std::sqrt(std::max(0.0, a * a * mm - 2.0 * a * mr + rr) / rr);
}

}  // namespace trelktest
