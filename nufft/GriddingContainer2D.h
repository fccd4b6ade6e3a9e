#pragma once

#include "core/Data.h"
#include "nufft/RadialGriddingConfig.h"
#include "nufft/RadialGriddingLUT.h"

#include <atomic>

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

    // Bytes a container for nRead samples x nViews spokes allocates while it
    // is built (table block, density compensation, roll-off map and its
    // temporary), with the class-wide oversampling factors as they stand.
    static int64_t requiredBytes(int nRead, int nViews);
    ~GriddingContainer2D();
    GriddingContainer2D(const GriddingContainer2D&) = delete;
    GriddingContainer2D& operator=(const GriddingContainer2D&) = delete;

    // The k-space slice must hold nRead samples per spoke and at least the
    // table's spokes, the grid slice G x G (G of the table). Otherwise the
    // output slice is zeroed, with one message per container.
    void performGridding(Data* kspace, Data* grid, bool useDcf);
    void performUngridding(Data* grid, Data* kspace);
    // image := image * roll-off map on the current slices.
    void applyRolloff(Data* image);

    RadialGriddingLUT m_lut;
    Data m_rolloffMap; // owns its buffer
    RadialGriddingConfig m_config;
    int m_gridSize = 0; // G of the table

private:
    bool sizesMatch(Data* kspace, Data* grid, Data* out, const char* op);
    std::atomic<bool> m_warnedSize{false};
};
