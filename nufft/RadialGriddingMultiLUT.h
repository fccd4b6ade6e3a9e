#pragma once

#include "nufft/RadialGriddingLUT.h"

#include <vector>

// One gridding table per time frame (element f is the table of frame f).
// Releases every table it still holds when it is destroyed.
class RadialGriddingMultiLUT : public std::vector<RadialGriddingLUT> {
public:
    RadialGriddingMultiLUT() = default;
    RadialGriddingMultiLUT(const RadialGriddingMultiLUT&) = delete;
    RadialGriddingMultiLUT& operator=(const RadialGriddingMultiLUT&) = delete;
    ~RadialGriddingMultiLUT()
    {
        for (RadialGriddingLUT& lut : *this)
            lut.clearAll();
    }
};
