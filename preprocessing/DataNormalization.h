#pragma once

class Data;

// A noise step calibrated once from noise-only samples and then applied to
// multi-channel k-space (and optionally to a prescan with the same channels).
class DataNormalization
{
public:
    virtual ~DataNormalization() {}

    // Treats `data` in place, and `prescan` too when it is non-null and holds
    // a buffer. False when the object is not calibrated or an input is refused.
    virtual bool apply(Data& data, Data* prescan) = 0;
};
