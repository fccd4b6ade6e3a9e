#pragma once

#include <boost/shared_ptr.hpp>

// Settings from which a GriddingContainer2D is built. Copies share the angle array.
struct RadialGriddingConfig {
    float readoutShift = 0.5f; // installed as the class-wide readout shift
    float shiftX = 0.0f;       // gradient-delay shift at angle 0 (samples)
    float shiftY = 0.0f;       // gradient-delay shift at angle pi/2 (samples)
    float gridOS = 1.0f;       // intended gridding oversampling; not read (the class-wide factor applies)
    int nRead = 0;             // readout samples per spoke
    int nViews = 0;            // number of spokes
    boost::shared_ptr<float> angles; // spoke angles in radians, one per spoke
};
