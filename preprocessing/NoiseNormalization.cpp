/*
 * Derives one scalar gain from noise-only samples and multiplies data, and an optional prescan, by
 * it one channel at a time. apply() refuses to run unless the constructor found a positive, finite
 * mean noise magnitude.
 */
#include "preprocessing/NoiseNormalization.h"

#include "core/Data.h"

#include <cmath>
#include <complex>
#include <iostream>

NoiseNormalization::NoiseNormalization(Data& noise)
    : m_calibrated(false), m_factor(1.0f)
{
    if (noise.getLen(Data::DIM_PAR) > 1)
        std::cerr << "NoiseNormalization::NoiseNormalization: Warning: PAR dimension is ignored in noise data" << std::endl;

    // n counts every sample of every channel and partition, so the mean runs over that many values
    // from m_data.
    const long n = noise.getLen(Data::DIM_X) * noise.getLen(Data::DIM_Y) * noise.getLen(Data::DIM_CHA) *
                   noise.getLen(Data::DIM_PAR);
    if (noise.m_data == nullptr) {
        std::cerr << "NoiseNormalization::NoiseNormalization: no noise samples - noise normalization will be disabled." << std::endl;
        return;
    }
    // Mean magnitude in single precision, each term divided by N before it is
    // added.
    const float fn = static_cast<float>(n);
    float mean = 0.0f;
    // Dividing each term keeps the partial sums at the scale of a single magnitude. Example: four
    // samples of magnitude 2 add 0.5 each, giving mean 2 and factor 0.5.
    for (long i = 0; i < n; ++i)
        mean += std::abs(noise.m_data[i]) / fn;

    const float factor = 1.0f / mean;
    // The negated test also rejects a NaN mean. An empty set (n = 0) leaves mean at 0 and is
    // refused here too.
    if (!(mean > 0.0f) || !std::isfinite(factor)) {
        // All-zero (or non-finite) noise has no usable scale.
        std::cerr << "NoiseNormalization::NoiseNormalization: noise samples are zero or not finite - noise normalization will be disabled." << std::endl;
        return;
    }
    m_factor = factor;
    m_calibrated = true;
}

bool NoiseNormalization::apply(Data& data, Data* prescan)
{
    if (!m_calibrated) {
        std::cerr << "NoiseNormalization::apply: calibration failed - not applying decorrelation." << std::endl;
        return false;
    }
    std::cout << "NoiseNormalization::apply 1/2" << std::endl;
    const bool withPrescan = prescan != nullptr && prescan->m_data != nullptr;
    const std::complex<float> f(m_factor, 0.0f);
    const long nCha = data.getLen(Data::DIM_CHA);
    for (long c = 0; c < nCha; ++c) {
        data.setCha(c);
        Data::Mul(data, data, f);
        if (withPrescan) {
            std::cerr << "Warning: NoiseNormalization() of prescan data not validated yet!" << std::endl;
            // A prescan with fewer channels keeps its own last channel.
            if (c < prescan->getLen(Data::DIM_CHA)) {
                prescan->setCha(c);
                Data::Mul(*prescan, *prescan, f);
            }
        }
    }
    // Both objects are set back to channel 0 so later users do not find the last channel still
    // selected.
    data.setCha(0);
    if (withPrescan)
        prescan->setCha(0);
    std::cout << "NoiseNormalization::apply 2/2" << std::endl;
    return true;
}
