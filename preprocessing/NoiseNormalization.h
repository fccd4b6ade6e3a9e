#pragma once

#include "preprocessing/DataNormalization.h"

class Data;

// Scalar noise normalisation: every channel is multiplied by
// 1 / (mean magnitude of the noise samples).
class NoiseNormalization : public DataNormalization
{
public:
    explicit NoiseNormalization(Data& noise);
    ~NoiseNormalization() override {}

    bool apply(Data& data, Data* prescan) override;

    bool isCalibrated() const { return m_calibrated; }
    float factor() const { return m_factor; }

private:
    bool m_calibrated;
    float m_factor;
};
