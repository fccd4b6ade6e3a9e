#pragma once

#include <vector>

class Data;

// One-dimensional windows along the readout (DIM_X) of a Data array.
class Filter1D
{
public:
    enum FILTER_1D
    {
        FILTER_TUKEY = 1
    };

    // Multiplies every line of the current channel's slice by the window, in
    // the current partition or in every partition. The current partition is
    // restored, the current channel never changes. Window types other than
    // FILTER_TUKEY and invalid parameter lists are refused (false) and leave
    // the data unchanged.
    static bool applyFilter(Data& data, FILTER_1D type, std::vector<float> parameters, bool allPartitions);

    // Tukey window of length a centred on sample trunc(L0/2), zero outside;
    // parameters {a, p}, taper fraction alpha = 2 (p + 1) / a. Fills L0 values
    // into `window`; false (window emptied) for an invalid parameter list.
    static bool computeFilterTukey(std::vector<float>& window, long L0, const std::vector<float>& parameters);
};
