/*
 * Builds one Kaiser-Bessel gridding table and roll-off map from a RadialGriddingConfig and applies
 * them to slices. The constructor must first write the config's delay shifts and readout shift
 * into the class-wide RadialGridding2D settings, because the table and map builders read them
 * there. Gridding and ungridding run only after sizesMatch has checked the slices against the
 * table. applyRolloff goes straight to the map.
 */
#include "nufft/GriddingContainer2D.h"

#include "core/ByteCount.h"
#include "core/MallocProxy.h"
#include "nufft/RadialGridding2D.h"

#include <cstring>
#include <iostream>

GriddingContainer2D::GriddingContainer2D(RadialGriddingConfig config) : m_config(config)
{
    RadialGridding2D::setShiftCorrection(config.shiftX, config.shiftY);
    RadialGridding2D::m_readoutShift = config.readoutShift;
    std::cout << "Computing LUT..." << std::endl;
    m_gridSize = RadialGridding2D::gridSize(config.nRead);
    // Built unswapped (noShift) and with its own angular-gap density weights; the config keeps the
    // angle array.
    RadialGridding2D::computeGriddingLUT_KB(m_lut, config.nRead, config.nViews, config.angles.get(), true, nullptr);
    RadialGridding2D::computeRolloffMap_KB(m_rolloffMap, config.nRead, true);
    std::cout << "LUT computed: " << m_lut.m_count << " entries (" << (double)m_lut.m_count * 24.0 / 1048576.0
              << " MB)" << std::endl;
}

int64_t GriddingContainer2D::requiredBytes(int nRead, int nViews)
{
    ByteCount need;
    // Sums the table block for the window width, the nRead x nViews float density weights and the
    // roll-off buffers; 256 samples and 402 spokes need 411,648 bytes for the weights alone.
    need.add(RadialGriddingLUT::blockBytes(RadialGridding2D::m_winwid, ByteCount::product(nRead, nViews)));
    need.add(nRead, nViews, (int64_t)sizeof(float));
    need.add(RadialGridding2D::rolloffBytes(nRead));
    return need.bytes();
}

GriddingContainer2D::~GriddingContainer2D()
{
    // The map's buffer is released explicitly and both of its pointers are cleared, then the
    // angles and the table are released.
    if (m_rolloffMap.m_data != nullptr)
        MallocProxy::free_memory_default(m_rolloffMap.m_data);
    m_rolloffMap.m_data = nullptr;
    m_rolloffMap.m_slice = nullptr;
    m_config.angles.reset();
    m_lut.clearAll();
}

bool GriddingContainer2D::sizesMatch(Data* kspace, Data* grid, Data* out, const char* op)
{
    // The table addresses sample i * nRead + j and cell row * G + column of
    // the current slices: anything smaller would be read or written past its end.
    if (kspace != nullptr && grid != nullptr && kspace->getLen(Data::DIM_X) == m_config.nRead &&
        kspace->getLen(Data::DIM_Y) >= m_config.nViews && grid->getLen(Data::DIM_X) == m_gridSize &&
        grid->getLen(Data::DIM_Y) == m_gridSize)
        return true;
    // exchange makes the first failing call, on any thread, the only one that prints.
    if (!m_warnedSize.exchange(true))
        std::cerr << "GriddingContainer2D::" << op << ": k-space or grid does not match the table (" << m_config.nRead
                  << " samples x " << m_config.nViews << " spokes, grid " << m_gridSize << "); output zeroed"
                  << std::endl;
    // The output slice is zeroed at its own size, so a mismatch never leaves stale values in it.
    if (out != nullptr && out->m_data != nullptr)
        std::memset(static_cast<void*>(out->data(-1, -1)), 0,
                    sizeof(std::complex<float>) * (size_t)out->getLen(Data::DIM_X) * (size_t)out->getLen(Data::DIM_Y));
    return false;
}

void GriddingContainer2D::performGridding(Data* kspace, Data* grid, bool useDcf)
{
    if (sizesMatch(kspace, grid, grid, "performGridding"))
        RadialGridding2D::performGridding_LUT(m_lut, kspace, grid, useDcf);
}

void GriddingContainer2D::performUngridding(Data* grid, Data* kspace)
{
    if (sizesMatch(kspace, grid, kspace, "performUngridding"))
        RadialGridding2D::performUngridding_LUT(m_lut, grid, kspace);
}

void GriddingContainer2D::applyRolloff(Data* image) { RadialGridding2D::applyRolloff_LUT(&m_rolloffMap, image); }
