#ifndef TRELK_TESTS_APP_TRELKRGATINGTESTUTIL_H
#define TRELK_TESTS_APP_TRELKRGATINGTESTUTIL_H

// A driver configured on a synthetic raw file whose k-space centre partition
// carries a breathing curve, for the gating and bolus steps.

#include "app/TrelkConfig.h"
#include "app/TrelkR.h"
#include "core/MallocProxy.h"
#include "TestFiles.h"
#include "reference/RawFileWriter.h"
#include "reference/Correlation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

// Test access to the driver's job record.
struct TrelkRGatingSeam {
    static TrelkR::jobParams& job(TrelkR& driver) { return driver.m_jobParams; }
};

namespace gatingtest {

const int kSpokes = 300;       // over lScanTimeSec 60: 5 spokes per second
const int kChannels = 3;
const int kPartitions = 3;     // centre partition 1
const float kScanTime = 60.0f;

// 0 at end-expiration (most of the time), 1 at inspiration; 0.25 Hz.
inline double breath(int spoke)
{
    return std::pow(std::sin(M_PI * 0.25 * spoke * kScanTime / kSpokes), 4.0);
}

// Golden-angle ordering of the spokes, as the run's angles.
inline double spokeAngle(int spoke)
{
    return std::fmod(spoke * M_PI * (std::sqrt(5.0) - 1.0) / 2.0, 2.0 * M_PI);
}

using ::correlation;

// Ranks of the values, ties in order.
inline std::vector<double> ranks(const std::vector<double>& v)
{
    std::vector<int> o(v.size());
    std::iota(o.begin(), o.end(), 0);
    std::stable_sort(o.begin(), o.end(), [&](int i, int j) { return v[i] < v[j]; });
    std::vector<double> r(v.size());
    for (size_t k = 0; k < o.size(); ++k) r[o[k]] = double(k);
    return r;
}

// Centre partition: channel 0 sees the breathing inverted on top of a term
// that follows the spoke's angle theta (2 cos theta + 1.5 sin 2 theta, as
// the trajectory leaves on the k-space centre), channel 1 noise, channel 2
// nothing; every readout sample of a spoke alike. Other partitions carry the
// value code of the writer.
inline std::complex<float> breathingSample(int rep, int par, int line, int cha, int sample)
{
    if (par != kPartitions / 2) return rawfile::valueCode(rep, par, line, cha, sample);
    if (cha == 0) {
        const double theta = spokeAngle(line);
        return std::complex<float>(static_cast<float>(-breath(line) + 2.0 * std::cos(theta) + 1.5 * std::sin(2.0 * theta)),
                                   0.0f);
    }
    if (cha == 1) {
        const unsigned h = static_cast<unsigned>(line) * 2654435761u;
        return std::complex<float>(static_cast<float>(h % 1000) / 1000.0f - 0.5f, 0.0f);
    }
    return std::complex<float>(0.0f, 0.0f);
}

// The raw file "meas_MID00042_gating.dat" in dir: 64 samples per readout,
// `spokes` spokes at kSpokes / kScanTime spokes per second, kChannels
// channels, kPartitions partitions, and what `adjust` changes (header lines
// with patient values, protocol partitions, ...); empty when it could not be
// written.
inline std::string writeRaw(trelktest::ScratchDir const& dir,
                            std::function<std::complex<float>(int, int, int, int, int)> sample,
                            int spokes = kSpokes, std::function<void(rawfile::Acquisition&)> const& adjust = nullptr)
{
    rawfile::Acquisition acq;
    acq.cols = 64;
    acq.channels = kChannels;
    acq.spokes = spokes;
    acq.partitions = kPartitions;
    acq.sample = sample;
    if (adjust)
        adjust(acq);
    rawfile::FileContents file = rawfile::makeFile(acq);
    for (auto& kv : file.measurements.back().asc)
        if (kv.first == "lScanTimeSec") kv.second = std::to_string(static_cast<int>(std::lround(spokes * kScanTime / kSpokes)));
    const std::string raw = dir.path() + "/meas_MID00042_gating.dat";
    return rawfile::writeFile(raw, file) ? raw : std::string();
}

// Centre partition: every channel's samples follow a baseline of 1, a ramp
// over spokes 100 ... 160 and a plateau of 3 (channel c scaled by c + 1).
// The other partitions are empty, so after the FFT along the partitions every
// image partition follows the same curve, and only there.
inline std::complex<float> bolusSample(int, int par, int line, int cha, int)
{
    if (par != kPartitions / 2) return std::complex<float>(0.0f, 0.0f);
    const float level = line <= 100 ? 1.0f : (line >= 160 ? 3.0f : 1.0f + 2.0f * (line - 100) / 60.0f);
    return std::complex<float>(level * (cha + 1), 0.0f);
}

struct Fixture {
    trelktest::ScratchDir dir;
    TrelkConfig cfg;
    boost::shared_ptr<TrelkR> driver;
    std::string out, err;

    // Writes the raw file (sample function and spokes as given), configures a
    // driver on it with the INI text (beyond a fixed thread count) and gives
    // the run golden angles of its spokes.
    void setUp(std::string const& iniExtra,
               std::function<std::complex<float>(int, int, int, int, int)> sample = breathingSample,
               int spokes = kSpokes)
    {
        const std::string raw = writeRaw(dir, sample, spokes);
        ASSERT_FALSE(raw.empty());
        const std::string ini =
            dir.write("run.ini", "[System]\nAutoMaxThreads=false\nMaxThreads=2\n" + iniExtra);
        cfg.parseConfigFile(ini.c_str());
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        driver.reset(new TrelkR());
        driver->configure(&cfg, raw.c_str(), nullptr);
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(driver->getRawReader());
        setGoldenAngles(spokes);
        TrelkRGatingSeam::job(*driver).jobFilePath =
            QString::fromStdString(dir.path() + "/MID42.multiT.job.txt");
        TrelkRGatingSeam::job(*driver).tmpDir = QString::fromStdString(dir.path());
    }

    void setGoldenAngles(int n)
    {
        float* a = static_cast<float*>(MallocProxy::allocate_memory_default(sizeof(float) * n));
        for (int i = 0; i < n; ++i)
            a[i] = static_cast<float>(spokeAngle(i));
        cfg.Preprocessing.angles.reset(a, FREEfunction);
    }

    void capture()
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
    }
    void release()
    {
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
    }
};

}  // namespace gatingtest

#endif
