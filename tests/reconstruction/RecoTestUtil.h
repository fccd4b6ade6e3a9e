#pragma once

#include "core/Data.h"
#include "nufft/SignalModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <string>
#include <vector>

// Identity encoding with coil weighting, the independent operator of the
// algorithm tests: k-space samples are the image pixels (L0 = nx, L1 = ny).
//   forward:  k_c,p = S_c .* x_p        adjoint:  x_p = conj(S_c) .* k_c,p
// S_c is the profile argument's current slice, else m_coilProfiles' current
// slice, else 1. Frames are addressed from each view's buffer start at its
// current channel, over the frames both views hold. Probes record the
// density-compensation switch seen by the transforms.
class IdentityModel : public SignalModel {
public:
    IdentityModel(int nx, int ny) : nx(nx), ny(ny) {}
    void init() override {}
    void transformForward(Data& image, Data& kspace, Data* profile) override
    {
        apply(image, kspace, profile, false);
    }
    void transformAdjoint(Data& kspace, Data& image, Data* profile) override
    {
        apply(kspace, image, profile, true);
    }
    std::map<Data::Dim, long> getDimsForward(std::map<Data::Dim, long> dims) override { return dims; }
    std::map<Data::Dim, long> getDimsAdjoint(std::map<Data::Dim, long> dims) override
    {
        std::map<Data::Dim, long> out;
        out[Data::DIM_X] = nx;
        out[Data::DIM_Y] = ny;
        out[Data::DIM_CHA] = 1;
        out[Data::DIM_PAR] = dims.count(Data::DIM_PAR) ? dims[Data::DIM_PAR] : 1;
        return out;
    }
    int nx, ny;
    std::atomic<int> calls{0};
    std::atomic<int> callsWithoutDcf{0};
    std::atomic<int> callsWithMaps{0};

private:
    void apply(Data& in, Data& out, Data* profile, bool conjugate)
    {
        ++calls;
        if (!m_useDcf)
            ++callsWithoutDcf;
        Data* p = profile != nullptr ? profile : m_coilProfiles;
        if (m_coilProfiles != nullptr)
            ++callsWithMaps;
        const std::complex<float>* s = p != nullptr ? p->data(-1, -1) : nullptr;
        const long n = (long)nx * ny;
        const long T = std::min(in.getLen(Data::DIM_PAR), out.getLen(Data::DIM_PAR));
        for (long t = 0; t < T; ++t) {
            const std::complex<float>* a = in.data(-1, (int)t);
            std::complex<float>* b = out.data(-1, (int)t);
            for (long i = 0; i < n; ++i)
                b[i] = s == nullptr ? a[i] : (conjugate ? std::conj(s[i]) : s[i]) * a[i];
        }
    }
};

typedef std::vector<std::pair<std::string, std::string> > Params;

// Runs f with standard output and standard error captured.
template <class F>
void quietly(F f, std::string* out = nullptr, std::string* err = nullptr)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    const std::string o = testing::internal::GetCapturedStdout();
    const std::string e = testing::internal::GetCapturedStderr();
    if (out != nullptr)
        *out = o;
    if (err != nullptr)
        *err = e;
}

inline int countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}
