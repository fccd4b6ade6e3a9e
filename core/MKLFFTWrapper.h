#ifndef TRELK_CORE_MKLFFTWRAPPER_H
#define TRELK_CORE_MKLFFTWRAPPER_H

#include "core/Data.h"

// The FFT layer behind FourierWrapper (class name kept for its callers; the
// transforms run on FFTW single precision through FFTWPlanCache).
//
// All transforms are in place on the output view, unnormalised in the library
// and scaled here exactly once, so forward then backward with the same flags
// returns the input. Before anything is modulated the sizes are checked and
// the plan is obtained: a transform that cannot run leaves its views
// untouched and prints " DftiComputeForward failed: <reason>" on standard
// error.
//
// Thread safety: calls on different views may run concurrently; plans are
// shared through the cache, execution takes no lock.
class MKLFFTWrapper {
public:
    // 2-D transform of the current slice (L0 x L1 of `in`), result in `out`'s
    // current slice. With x the slice, M the (-1)^(x+y) modulation and
    // s = 1/sqrt(L0 L1):
    //   forward,  centred:     s M F(M x)     backward, centred:     s M B(M x)
    //   forward,  not centred: F(s M x)       backward, not centred: s M B(x)
    // F has exponent -i, B +i. Distinct views must have equal L0 and L1;
    // `in` is then left unchanged.
    static void fft2(Data& in, Data& out, bool forward, bool centred);

    // Centred unitary 1-D transforms s M_d T(M_d x) along dim, in one batched
    // call: DIM_X every row and DIM_Y every column of the current slice,
    // DIM_PAR every pixel of the current channel across all partitions (out's
    // partition is 0 afterwards). s = 1/sqrt(L_dim). DIM_CHA is refused.
    static void fft1d(Data::Dim dim, Data& in, Data& out, bool forward);

    // Not available: prints "MKLFFTWrapper not re-implemented yet".
    static void fft3(Data& in, Data& out, bool forward);

    // True for status 0; otherwise prints the failure line and returns false.
    static bool checkStatus(long status);
};

#endif
