#ifndef TRELK_TESTS_APP_PREPARETESTUTIL_H
#define TRELK_TESTS_APP_PREPARETESTUTIL_H

// Running the preparation stage in-process and reading its files back.

#include "PrepareSimulation.h"
#include "app/TrelkConfig.h"
#include "app/TrelkEnvironment.h"
#include "app/TrelkR.h"
#include "core/Data.h"
#include "core/DataIO.h"
#include "core/MallocProxy.h"

#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>

#include <complex>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace preparetest {

// A .data file read back: lengths and samples.
struct ArrayFile {
    bool ok = false;
    long len[4] = {0, 0, 0, 0};
    std::vector<std::complex<float>> v;
    std::complex<float> at(long x, long y, long c, long p) const
    {
        return v[static_cast<size_t>(x + len[0] * (y + len[1] * (c + len[2] * p)))];
    }
};

inline ArrayFile readArray(std::string const& path)
{
    ArrayFile a;
    Data d;
    ::testing::internal::CaptureStderr();
    a.ok = DataIO::importData(&d, path.c_str(), false);
    ::testing::internal::GetCapturedStderr();
    if (!a.ok)
        return a;
    for (int i = 0; i < 4; ++i)
        a.len[i] = d.getLen(static_cast<Data::Dim>(i));
    a.v.assign(d.m_data, d.m_data + a.len[0] * a.len[1] * a.len[2] * a.len[3]);
    MallocProxy::free_memory_default(d.m_data);
    MallocProxy::free_memory_default(d.m_mask);
    return a;
}

inline bool writeArray(std::string const& path, std::vector<std::complex<float>>& v, long L0, long L1, long L2,
                       long L3)
{
    Data d(v.data());
    d.create(Data::DIM_X, L0, Data::DIM_Y, L1, Data::DIM_CHA, L2, Data::DIM_PAR, L3);
    return DataIO::exportData(&d, path.c_str(), false);
}

// The simulated phantom (preparesim) on `spokes` golden-angle spokes: its
// k-space (nRead x spokes x channels x slices) written as the array file
// path, its spoke angles, one per line with 9 digits, as anglesPath.
inline bool writeSimulatedArray(int nRead, int spokes, int channels, int slices, std::string const& path,
                                std::string const& anglesPath, std::vector<std::complex<float>>& kspace,
                                std::vector<float>& angles)
{
    preparesim::Geometry g;
    g.nRead = nRead;
    g.channels = channels;
    g.slices = slices;
    g.angles = preparesim::goldenAngles(spokes);
    angles = g.angles;
    kspace = preparesim::simulate(g);
    if (!writeArray(path, kspace, nRead, spokes, channels, slices))
        return false;
    std::ofstream a(anglesPath.c_str());
    a.precision(9);
    for (float v : angles)
        a << v << "\n";
    return static_cast<bool>(a);
}

// Settings of a direct reconstruction of such an array (Input.SourceType 1)
// or of its job file (2): its angles from anglesPath, no noise step, two
// threads.
inline std::string simulatedArraySettings(int sourceType, std::string const& anglesPath, int spokesPerFrame)
{
    return "[Input]\nSourceType=" + std::to_string(sourceType) +
           "\n[System]\nAutoMaxThreads=false\nMaxThreads=2\n[Reconstruction]\nRecoAlgo=0\n"
           "[Preprocessing]\nRadialTrajectory=4\nCustomAnglesFile=" + anglesPath +
           "\nNoiseDecorrelationMode=2\nSpokesPerFrame1=" + std::to_string(spokesPerFrame) + "\n";
}

// The job file a preparation writes for the slices of job stem when every
// slice has its sensitivities and normalisation image: one line per slice,
// bare file names.
inline std::string preparedJobText(std::string const& stem, int slices)
{
    std::string text;
    for (int z = 0; z < slices; ++z) {
        char slc[16];
        std::snprintf(slc, sizeof slc, ".slc%02d.", z);
        std::string const s = stem + slc;
        text += s + "multiT.data," + stem + ".multiTangles.txt," + s + "profiles.data," + s + "normalization.data," +
                s + "reco.data\r\n";
    }
    return text;
}

// The machine's environment with a given memory figure.
class MemoryFigureEnvironment : public TrelkEnvironment {
public:
    explicit MemoryFigureEnvironment(double kB) : m_kB(kB) {}
    double usableMemoryKB() const override { return m_kB; }

private:
    double m_kB;
};

// One driver run through configure and prepare, with the streams captured.
struct PrepareRun {
    TrelkConfig cfg;
    boost::shared_ptr<TrelkR> driver;
    std::string out, err;
};

// env null: the machine's environment.
inline void runPrepare(PrepareRun& r, std::string const& ini, std::string const& input, std::string const& tmp,
                       boost::shared_ptr<TrelkEnvironment> env = boost::shared_ptr<TrelkEnvironment>())
{
    r.cfg.parseConfigFile(ini.c_str());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    r.driver.reset(new TrelkR(env));
    r.driver->configure(&r.cfg, input.c_str(), nullptr);
    r.driver->prepare(tmp.c_str());
    r.out = ::testing::internal::GetCapturedStdout();
    r.err = ::testing::internal::GetCapturedStderr();
}

}  // namespace preparetest

#endif
