#pragma once

#include <complex>
#include <cstdint>
#include <vector>

// Slow, loop-based temporal total-variation functionals in double precision.
// x holds T frames of S samples, frame t at t*S. Each returns
// sum over frames and samples of sqrt(|D|^2 + eps) for its difference D.
namespace TemporalTVReference {

typedef std::complex<double> cd;

// D_0 = 0, D_t = x_t - x_{t-1}.
double backward(const std::vector<cd>& x, int64_t S, int64_t T, double eps);
// D_t = x_{t+1} - x_t for t < T-1, D_{T-1} = 0 (T >= 2).
double forward(const std::vector<cd>& x, int64_t S, int64_t T, double eps);
// Forward differences restricted to pixels (px, py) of a window of each
// L0 x L1 frame plane: px in [x0, x1), py in [y0, y1).
double forwardWindow(const std::vector<cd>& x, int64_t L0, int64_t L1, int64_t T, double eps, int64_t x0,
                     int64_t x1, int64_t y0, int64_t y1);
// D_0 = x_1 - x_0, D_t = x_{t+1} - 2 x_t + x_{t-1}, D_{T-1} = x_{T-2} - x_{T-1} (T >= 2).
double secondOrder(const std::vector<cd>& x, int64_t S, int64_t T, double eps);

} // namespace TemporalTVReference
