#pragma once

// Included before any Eigen header by the preprocessing code and its tests.
//
// Eigen's SSE code broadcasts a std::complex<float> by loading its 8 bytes as
// one double (_mm_load_sd); a complex<float> only needs 4-byte alignment, so
// the undefined-behaviour sanitizer rightly reports that load as misaligned
// and stops. Sanitizer builds therefore use Eigen's scalar code paths; the
// results are the same up to rounding, optimised builds keep vectorisation.
#if defined(__SANITIZE_ADDRESS__) && !defined(EIGEN_DONT_VECTORIZE)
#define EIGEN_DONT_VECTORIZE
#endif

#include <Eigen/Dense>
