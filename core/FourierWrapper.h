#ifndef TRELK_CORE_FOURIERWRAPPER_H
#define TRELK_CORE_FOURIERWRAPPER_H

#include "core/Data.h"

// The FFT entry points of the system: unitary (1/sqrt(N), applied once)
// complex transforms, forward with exponent -i, backward with +i, in place
// when `in` and `out` are one view (as every caller passes them).
//
//   fft2(in, out, forward, centred): 2-D transform of the current slice;
//     centred modulates by (-1)^(x+y) before and after; not centred modulates
//     before a forward and after a backward transform, so the forward one
//     takes an image with its origin at (0, 0) to a spectrum centred at
//     (L0/2, L1/2) and the backward one goes back.
//   fft1d(dim, in, out, forward): centred 1-D transforms along DIM_X (rows),
//     DIM_Y (columns) or DIM_PAR (partitions of the current channel).
//
// Plans are cached per layout (FFTWPlanCache); calls on different views may
// run in parallel threads. A transform that cannot run prints one line and
// leaves the data untouched.
class FourierWrapper {
public:
    static void fft2(Data& in, Data& out, bool forward, bool centred);
    static void fft2_r(Data& in, Data& out, bool forward, bool centred);
    static void fft1d(Data::Dim dim, Data& in, Data& out, bool forward);
    static void fft3(Data& in, Data& out, bool forward);

    // Makes the forward and backward plans of an nx x ny slice of a buffer
    // from the memory service ahead of use (plans are otherwise made on
    // first use); results do not depend on it having been called.
    static void preparePlans2(int nx, int ny);
    // Drops the cached plans; safe while other threads are transforming.
    static void clearPlans();
};

#endif
