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
#include <string>
#include <vector>

namespace {

// The error line "<method>: <cause>"; the cause also goes to *failure when
// given, for the run's last line. False, for the caller to return.
bool fail(char const* method, std::string const& cause, QString* failure)
{
    std::cerr << method << ": " << cause << std::endl;
    if (failure)
        *failure = QFile::decodeName(cause.c_str());
    return false;
}

// A new spoke-angle array of count floats from the memory proxy, released by
// the proxy's release function when its last owner goes; empty when the
// memory cannot be had. A count of 0 still gives a valid (unused) block.
boost::shared_ptr<float> newAngleArray(int64_t count, QString* failure)
{
    size_t const bytes = static_cast<size_t>(count > 0 ? count : 1) * sizeof(float);
    float* block = static_cast<float*>(MallocProxy::allocate_memory_default(bytes));
    if (block == nullptr) {
        fail("TrelkR::computeTrajectory", "cannot allocate " + std::to_string(count) + " spoke angles", failure);
        return boost::shared_ptr<float>();
    }
    MallocProxy::trackMemoryAdd("computeTrajectory", static_cast<long>(bytes));
    return boost::shared_ptr<float>(block, FREEfunction);
}

}  // namespace

bool TrelkR::computeTrajectory(int n, QString* failure)
{
    TrelkConfig& cfg = *m_config;
    int const type = cfg.Preprocessing.RadialTrajectory;
    std::cout << "Computing trajectory (" << type << ")..." << std::endl;
    // Whatever happens below, the earlier angles no longer describe the spokes.
    cfg.Preprocessing.angles.reset();
    if (n < 0)
        return fail("TrelkR::computeTrajectory", "negative spoke count " + std::to_string(n), failure);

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
        boost::shared_ptr<float> angles = newAngleArray(n, failure);
        if (!angles || !loadAngles(angles.get(), n, failure))
            return false;
        cfg.Preprocessing.angles = angles;
        return true;
    }
    }

    if (m_sourceInUse == TrelkConfig::TRELK_SRC_DATAFILE) {
        boost::shared_ptr<float> angles = newAngleArray(n, failure);
        if (!angles)
            return false;
        RadialTrajectory::computeAngles(angles.get(), n, ordering);
        cfg.Preprocessing.angles = angles;
        return true;
    }

    if (m_sourceInUse != TrelkConfig::TRELK_SRC_MEASDAT || !m_rawReader)
        return fail("TrelkR::computeTrajectory", "no raw file open (and no array-file input)", failure);
    // The ordering restarts with every repetition of the measurement. The
    // array covers every spoke a later step may read: the spokes read (n, up
    // to Input.MaxSpokes, which may exceed the repetitions) and every spoke of
    // the repetitions.
    int64_t const perRepetition = rawDim(DIM_LIN);
    int64_t const repetitions = std::max(0, cfg.Input.NRepetitions);
    int64_t const total = std::max<int64_t>(n, perRepetition * repetitions);
    if (total > INT_MAX)
        return fail("TrelkR::computeTrajectory", std::to_string(total) + " spokes are more than an array can index",
                    failure);
    if (total > 0 && perRepetition <= 0)
        return fail("TrelkR::computeTrajectory", "the raw file has no spokes per repetition", failure);
    boost::shared_ptr<float> angles = newAngleArray(total, failure);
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

bool TrelkR::loadAngles(float* dst, int n, QString* failure)
{
    QString const& path = m_config->Preprocessing.CustomAnglesFile;
    std::string const where = QFile::encodeName(path).toStdString();
    if (n < 0)
        return fail("TrelkR::loadAngles", "negative spoke count " + std::to_string(n), failure);
    if (path.isEmpty())
        return fail("TrelkR::loadAngles", "no custom angles file given (Preprocessing.CustomAnglesFile)", failure);
    NumberText text;
    if (!text.load(path))
        return fail("TrelkR::loadAngles", "cannot read the custom angles file " + where, failure);
    // Only numbers actually present count: white space at the end of the file
    // is no angle.
    std::vector<float> values;
    values.reserve(static_cast<size_t>(std::max(n, 0)));
    while (static_cast<int64_t>(values.size()) < n) {
        double v = 0.0;
        NumberText::Token const t = text.nextDouble(v);
        if (t == NumberText::END)
            break;
        if (t == NumberText::NOT_A_NUMBER)
            return fail("TrelkR::loadAngles",
                        "the custom angles file " + where + " holds a value that is not a finite number: \"" +
                            std::string(text.lastToken().left(40).constData()) + "\"",
                        failure);
        values.push_back(static_cast<float>(v));
    }
    std::cout << values.size() << " angles read (expected: " << n << ")." << std::endl;
    if (static_cast<int64_t>(values.size()) < n)
        return fail("TrelkR::loadAngles",
                    "the custom angles file " + where + " holds " + std::to_string(values.size()) + " angles, " +
                        std::to_string(n) + " spokes need one each",
                    failure);
    std::copy(values.begin(), values.end(), dst);
    return true;
}
