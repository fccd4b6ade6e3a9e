#include "preprocessing/Filter1D.h"

#include "core/Data.h"

#include <cmath>
#include <complex>
#include <iostream>

bool Filter1D::computeFilterTukey(std::vector<float>& window, long L0, const std::vector<float>& parameters)
{
    window.clear();
    if (parameters.size() != 2) {
        std::cerr << "Filter1D::computeFilterTukey(): invalid number of parameters" << std::endl;
        return false;
    }
    const float a = parameters[0];
    const float p = parameters[1];
    // A window shorter than one sample or a taper of no width has no defined
    // values (the flank formulas divide by alpha (a - 1)).
    if (!std::isfinite(a) || !std::isfinite(p) || a < 2.0f || !(p + 1.0f > 0.0f) || L0 < 1) {
        std::cerr << "Filter1D::computeFilterTukey(): invalid parameters (length " << a << ", taper " << p << ")" << std::endl;
        return false;
    }

    const float alpha = 2.0f * (p + 1.0f) / a;
    const float t1 = alpha * (a - 1.0f) * 0.5f;        // end of the rising flank
    const float t2 = (a - 1.0f) * (1.0f - 0.5f * alpha); // start of the falling flank
    const float h = 0.5f * a;
    const float flank = alpha * (a - 1.0f);
    const float twoOverAlpha = 2.0f / alpha;
    const long centre = L0 / 2;

    window.assign(static_cast<size_t>(L0), 0.0f);
    for (long i = 0; i < L0; ++i) {
        // Window coordinate e: 0 at the first sample of the window.
        const float e = static_cast<float>(i - centre) + h;
        double w;
        if (e >= 0.0f && e <= t1)
            w = 0.5 * (1.0 + std::cos(M_PI * (2.0 * e / flank - 1.0)));
        else if (e >= t2 && e < a)
            w = 0.5 * (1.0 + std::cos(M_PI * (2.0 * e / flank - static_cast<double>(twoOverAlpha) + 1.0)));
        else if (e < 0.0f || e >= a)
            w = 0.0;
        else
            w = 1.0;
        window[static_cast<size_t>(i)] = static_cast<float>(w);
    }
    return true;
}

bool Filter1D::applyFilter(Data& data, FILTER_1D type, std::vector<float> parameters, bool allPartitions)
{
    const long L0 = data.getLen(Data::DIM_X);
    const long L1 = data.getLen(Data::DIM_Y);

    std::vector<float> window;
    if (type != FILTER_TUKEY) {
        std::cerr << "Filter1D::applyFilter: unknown filter type " << static_cast<int>(type) << " - data left unchanged" << std::endl;
        return false;
    }
    if (!computeFilterTukey(window, L0, parameters))
        return false;
    if (data.m_data == nullptr) {
        std::cerr << "Filter1D::applyFilter: no data" << std::endl;
        return false;
    }

    const long savedPar = data.m_par;
    const long firstPar = allPartitions ? 0 : savedPar;
    const long endPar = allPartitions ? data.getLen(Data::DIM_PAR) : savedPar + 1;
    const float* w = window.data();
    for (long par = firstPar; par < endPar; ++par) {
        std::complex<float>* slice = data.data(-1, static_cast<int>(par));
        for (long y = 0; y < L1; ++y) {
            std::complex<float>* line = slice + y * L0;
            for (long x = 0; x < L0; ++x)
                line[x] *= w[x];
        }
    }
    // The slice pointer is left where it was: only cursor-independent pointers
    // were used above.
    return true;
}
