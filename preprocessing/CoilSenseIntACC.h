#pragma once

#include "preprocessing/SenseAlgorithm.h"

#include <complex>
#include <vector>

class SignalModel;

// Adaptive coil sensitivities of one partition from its centred multi-channel
// k-space. A central m_refCol x m_refLin k-space block gives low-resolution
// coil images; at every low-resolution pixel the dominant eigenvector of the
// kernel-weighted channel covariance of its neighbourhood is the local
// sensitivity vector. These vectors are interpolated bilinearly to full size
// with phase-consistent corner weights, every pixel's phase is fixed so that
// its channel sum is real and positive, and every pixel's channel vector is
// normalised to unit length. The maps overwrite the output's current
// partition (the output may be the input view itself).
//
// init() copies the reference block (all buffers are allocated there);
// estimateProfile() then runs on the low-resolution grid and writes the maps.
class CoilSenseACCIntACC : public SenseAlgorithm
{
public:
    CoilSenseACCIntACC();
    explicit CoilSenseACCIntACC(SignalModel* model);
    CoilSenseACCIntACC(SignalModel* model, std::vector<float> params);
    ~CoilSenseACCIntACC() override {}

    void setRefColLin(int col, int lin);
    void setPatchSizeColLin(int col, int lin);

    // Stores the views and builds the low-resolution coil images. The
    // reference block is clamped to 2 .. L0 columns and 2 .. L1 lines.
    void init(Data* in, Data* out) override;
    void initAlgorithm(bool scale);
    // False when init could not prepare the estimation (output untouched).
    bool estimateProfile() override;

    void calcLowResolutionACC();
    void bilinearInterpolation();
    void choosePhasePerPixel();
    static void normalizePerPixel(Data* d);
    void normalizePerPixel2();
    void normalizePerPixel3();

    // Cell boundaries of the interpolation: cell i covers full-resolution
    // indices [result[i], result[i+1]).
    static std::vector<long> nodePositions(long length, int nodes);

    int refCol() const { return m_refCol; }
    int refLin() const { return m_refLin; }
    const std::vector<std::vector<float> >& kernel() const { return m_kernel; }

private:
    void zeroOutput();

    int m_refCol;
    int m_refLin;
    int m_nChannels;
    int m_patchCol;
    int m_patchLin;
    std::vector<std::vector<float> > m_kernel;
    std::vector<std::complex<float> > m_lowRes;
    std::vector<std::complex<float> > m_eigenMaps;
    Data* m_in;
    Data* m_out;
    std::vector<float> m_params; // kept for the model-based constructor, unused
    bool m_ready;                // init found usable views
    bool m_zeroEnergy;           // the reference block holds no signal
};
