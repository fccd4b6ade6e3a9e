#ifndef TRELK_TESTS_REFERENCE_OWNEDARRAY_H
#define TRELK_TESTS_REFERENCE_OWNEDARRAY_H

#include "core/Data.h"

#include <complex>
#include <random>
#include <vector>

// A test array: a std::vector buffer and a Data view of it with lengths
// (L0, L1, L2, L3). Copies view their own buffer (same lengths and cursor).
struct OwnedArray {
    std::vector<std::complex<float>> buf;
    Data view;

    OwnedArray(long L0, long L1, long L2 = 1, long L3 = 1) : buf(static_cast<size_t>(L0 * L1 * L2 * L3)) {
        view = Data(buf.data());
        view.create(Data::DIM_X, L0, Data::DIM_Y, L1, Data::DIM_CHA, L2, Data::DIM_PAR, L3);
    }
    OwnedArray(const OwnedArray& o) : buf(o.buf), view(o.view) { rebind(); }
    OwnedArray& operator=(const OwnedArray& o) {
        buf = o.buf;
        view = o.view;
        rebind();
        return *this;
    }
    void rebind() {
        view.m_data = buf.data();
        view.m_slice = view.data(-1, -1);
    }
    // Real and imaginary parts uniform in [-1, 1), fixed by the seed.
    void fillRandom(unsigned seed) {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (std::complex<float>& v : buf) v = std::complex<float>(u(gen), u(gen));
    }
};

#endif
