#include "nufft/GriddingContainer2D.h"

#include "core/MallocProxy.h"
#include "nufft/RadialGridding2D.h"

#include <iostream>

GriddingContainer2D::GriddingContainer2D(RadialGriddingConfig config) : m_config(config)
{
    RadialGridding2D::setShiftCorrection(config.shiftX, config.shiftY);
    RadialGridding2D::m_readoutShift = config.readoutShift;
    std::cout << "Computing LUT..." << std::endl;
    RadialGridding2D::computeGriddingLUT_KB(m_lut, config.nRead, config.nViews, config.angles.get(), true, nullptr);
    RadialGridding2D::computeRolloffMap_KB(m_rolloffMap, config.nRead, true);
    std::cout << "LUT computed: " << m_lut.m_count << " entries (" << (double)m_lut.m_count * 24.0 / 1048576.0
              << " MB)" << std::endl;
}

GriddingContainer2D::~GriddingContainer2D()
{
    if (m_rolloffMap.m_data != nullptr)
        MallocProxy::free_memory_default(m_rolloffMap.m_data);
    m_rolloffMap.m_data = nullptr;
    m_rolloffMap.m_slice = nullptr;
    m_config.angles.reset();
    m_lut.clearAll();
}

void GriddingContainer2D::performGridding(Data* kspace, Data* grid, bool useDcf)
{
    RadialGridding2D::performGridding_LUT(m_lut, kspace, grid, useDcf);
}

void GriddingContainer2D::performUngridding(Data* grid, Data* kspace)
{
    RadialGridding2D::performUngridding_LUT(m_lut, grid, kspace);
}

void GriddingContainer2D::applyRolloff(Data* image) { RadialGridding2D::applyRolloff_LUT(&m_rolloffMap, image); }
