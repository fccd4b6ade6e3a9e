#pragma once

#include "nufft/SignalModel.h"

#include <atomic>
#include <complex>
#include <cstdint>
#include <vector>

// A signal model made of one dense random matrix per frame, with an exact
// adjoint: the independent operator that the data-fidelity terms are tested
// against.
//   forward:  k_p = A_p (S .* x_p)          adjoint:  x_p = conj(S) .* (A_p^H k_p)
// A_p is M x P (M = L0*L1 k-space samples of one frame, P = nx*ny pixels),
// S the coil map's current slice (the profile argument, else m_coilProfiles,
// else no weighting). Sums in double, results rounded to float. Transforms
// touch no member state except the call probes, so any number of threads may
// call them; the probes record what the callers did.
class DenseSignalModel : public SignalModel {
public:
    DenseSignalModel(int nx, int ny, int L0, int L1, int frames, unsigned seed);

    void init() override {}
    void transformForward(Data& image, Data& kspace, Data* profile) override;
    void transformAdjoint(Data& kspace, Data& image, Data* profile) override;
    std::map<Data::Dim, long> getDimsForward(std::map<Data::Dim, long> dims) override;
    std::map<Data::Dim, long> getDimsAdjoint(std::map<Data::Dim, long> dims) override;

    // Double-precision forward transform of all frames of img (P * frames
    // values) weighted by map (P values, or null): M * frames values.
    std::vector<std::complex<double>> forwardDouble(const std::vector<std::complex<double>>& img,
                                                    const std::complex<float>* map) const;

    int nx, ny, L0, L1, frames;

    // Call probes.
    std::atomic<int> calls{0};
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    std::atomic<int> maxThreadNum{0};

private:
    const std::complex<float>* mapOf(Data* profile) const;
    void enter();
    void leave();
    std::vector<std::vector<std::complex<double>>> m_A; // per frame, row-major M x P
};
