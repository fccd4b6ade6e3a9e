#pragma once

#include "core/Data.h"
#include "nufft/RadialGriddingConfig.h"
#include "nufft/RadialGriddingLUT.h"

// One single-frame gridding table over all spokes of a slice, addressing a
// centred grid (k-space centre at row c, column c), with its roll-off map and
// the settings it was built from. Complete after construction and immutable
// afterwards; shared through boost::shared_ptr and never copied.
//
// Construction installs the configuration's gradient-delay shifts and readout
// shift as the class-wide gridding settings (they outlive the container).
class GriddingContainer2D {
public:
    explicit GriddingContainer2D(RadialGriddingConfig config);
    ~GriddingContainer2D();
    GriddingContainer2D(const GriddingContainer2D&) = delete;
    GriddingContainer2D& operator=(const GriddingContainer2D&) = delete;

    void performGridding(Data* kspace, Data* grid, bool useDcf);
    void performUngridding(Data* grid, Data* kspace);
    // image := image * roll-off map on the current slices.
    void applyRolloff(Data* image);

    RadialGriddingLUT m_lut;
    Data m_rolloffMap; // owns its buffer
    RadialGriddingConfig m_config;
};
