#pragma once

#include <omp.h>

#include <vector>

#include "nufft/SignalModelRadial2DMultiT_LUT.h"

// One forward + adjoint transform of every channel of the multi-frame model,
// channels split statically over a team of `threads` (one output image series
// per thread). The workload of the model benchmarks.
inline void forwardAdjointAllChannels(SignalModelRadial2DMultiT_LUT* m, Data& img, Data& ksp, Data& coils,
                                      std::vector<Data>& out, int threads, int nCha)
{
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int c = 0; c < nCha; ++c) {
        Data iv = img, kv = ksp, cv = coils;
        kv.setCha(c);
        cv.setCha(c);
        m->transformForward(iv, kv, &cv);
        m->transformAdjoint(kv, out[omp_get_thread_num()], &cv);
    }
}
