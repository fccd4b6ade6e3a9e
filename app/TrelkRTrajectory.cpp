// Spoke angles of the run: generated for the configured ordering, per
// repetition of a raw measurement, or read from a custom angles file.

#include "app/NumberText.h"
#include "app/TrelkR.h"
#include "core/MallocProxy.h"
#include "interchange/MeasReader.h"
#include "nufft/RadialTrajectory.h"

#include <QFile>

#include <algorithm>
#include <climits>
#include <iostream>
#include <vector>

namespace {

// A new spoke-angle array of count floats from the memory proxy, released by
// the proxy's release function when its last owner goes; empty when the
// memory cannot be had. A count of 0 still gives a valid (unused) block.
boost::shared_ptr<float> newAngleArray(int64_t count)
{
    size_t const bytes = static_cast<size_t>(count > 0 ? count : 1) * sizeof(float);
    float* block = static_cast<float*>(MallocProxy::allocate_memory_default(bytes));
    if (block == nullptr) {
        std::cerr << "TrelkR::computeTrajectory: cannot allocate " << count << " spoke angles" << std::endl;
        return boost::shared_ptr<float>();
    }
    MallocProxy::trackMemoryAdd("computeTrajectory", static_cast<long>(bytes));
    return boost::shared_ptr<float>(block, FREEfunction);
}

}  // namespace

bool TrelkR::computeTrajectory(int n)
{
    TrelkConfig& cfg = *m_config;
    int const type = cfg.Preprocessing.RadialTrajectory;
    std::cout << "Computing trajectory (" << type << ")..." << std::endl;
    // Whatever happens below, the earlier angles no longer describe the spokes.
    cfg.Preprocessing.angles.reset();
    if (n < 0) {
        std::cerr << "TrelkR::computeTrajectory: negative spoke count " << n << std::endl;
        return false;
    }

    RADIAL_TRAJECTORY_2D ordering = RT2D_GOLDEN;
    switch (type) {
    case TrelkConfig::TRELK_TRAJ_GOLDEN:
        ordering = RT2D_GOLDEN;
        break;
    case TrelkConfig::TRELK_TRAJ_INTERLEAVED8:
        ordering = RT2D_INTERLEAVED8_ALT;
        break;
    case TrelkConfig::TRELK_TRAJ_INTERLEAVED16:
        ordering = RT2D_INTERLEAVED16_BITREV;
        break;
    default: {
        boost::shared_ptr<float> angles = newAngleArray(n);
        if (!angles || !loadAngles(angles.get(), n))
            return false;
        cfg.Preprocessing.angles = angles;
        return true;
    }
    }

    if (m_sourceInUse == TrelkConfig::TRELK_SRC_DATAFILE) {
        boost::shared_ptr<float> angles = newAngleArray(n);
        if (!angles)
            return false;
        RadialTrajectory::computeAngles(angles.get(), n, ordering);
        cfg.Preprocessing.angles = angles;
        return true;
    }

    if (m_sourceInUse != TrelkConfig::TRELK_SRC_MEASDAT || !m_rawReader) {
        std::cerr << "TrelkR::computeTrajectory: no raw file open (and no array-file input)" << std::endl;
        return false;
    }
    // The ordering restarts with every repetition of the measurement. The
    // array covers every spoke a later step may read: the spokes read (n, up
    // to Input.MaxSpokes, which may exceed the repetitions) and every spoke of
    // the repetitions.
    int64_t const perRepetition = rawDim(DIM_LIN);
    int64_t const repetitions = std::max(0, cfg.Input.NRepetitions);
    int64_t const total = std::max<int64_t>(n, perRepetition * repetitions);
    if (total > INT_MAX) {
        std::cerr << "TrelkR::computeTrajectory: " << total << " spokes are more than an array can index" << std::endl;
        return false;
    }
    if (total > 0 && perRepetition <= 0) {
        std::cerr << "TrelkR::computeTrajectory: the raw file has no spokes per repetition" << std::endl;
        return false;
    }
    boost::shared_ptr<float> angles = newAngleArray(total);
    if (!angles)
        return false;
    if (total > 0) {
        std::vector<float> block(static_cast<size_t>(perRepetition));
        RadialTrajectory::computeAngles(block.data(), static_cast<int>(perRepetition), ordering);
        float* a = angles.get();
        for (int64_t s = 0; s < total; ++s)
            a[s] = block[static_cast<size_t>(s % perRepetition)];
    }
    cfg.Preprocessing.angles = angles;
    return true;
}

bool TrelkR::loadAngles(float* dst, int n)
{
    QString const& path = m_config->Preprocessing.CustomAnglesFile;
    QByteArray const where = QFile::encodeName(path);
    if (n < 0) {
        std::cerr << "TrelkR::loadAngles: negative spoke count " << n << std::endl;
        return false;
    }
    if (path.isEmpty()) {
        std::cerr << "TrelkR::loadAngles: no custom angles file given (Preprocessing.CustomAnglesFile)" << std::endl;
        return false;
    }
    NumberText text;
    if (!text.load(path)) {
        std::cerr << "TrelkR::loadAngles: cannot read the custom angles file " << where.constData() << std::endl;
        return false;
    }
    // Only numbers actually present count: white space at the end of the file
    // is no angle.
    std::vector<float> values;
    values.reserve(static_cast<size_t>(std::max(n, 0)));
    while (static_cast<int64_t>(values.size()) < n) {
        double v = 0.0;
        NumberText::Token const t = text.nextDouble(v);
        if (t == NumberText::END)
            break;
        if (t == NumberText::NOT_A_NUMBER) {
            std::cerr << "TrelkR::loadAngles: the custom angles file " << where.constData()
                      << " holds a value that is not a finite number: \"" << text.lastToken().left(40).constData()
                      << "\"" << std::endl;
            return false;
        }
        values.push_back(static_cast<float>(v));
    }
    std::cout << values.size() << " angles read (expected: " << n << ")." << std::endl;
    if (static_cast<int64_t>(values.size()) < n) {
        std::cerr << "TrelkR::loadAngles: the custom angles file " << where.constData() << " holds "
                  << values.size() << " angles, " << n << " spokes need one each" << std::endl;
        return false;
    }
    std::copy(values.begin(), values.end(), dst);
    return true;
}
