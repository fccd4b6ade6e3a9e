/*
 * Each functional walks frames t and samples k in plain nested loops, reading x[t*S + k], and adds
 * sqrt(|D|^2 + eps) per term. A zero difference still adds sqrt(eps). The functions share no
 * state.
 */
#include "reference/TemporalTVReference.h"

#include <cmath>

namespace TemporalTVReference {

double backward(const std::vector<cd>& x, int64_t S, int64_t T, double eps)
{
    double f = 0.0;
    for (int64_t t = 0; t < T; ++t)
        for (int64_t k = 0; k < S; ++k) {
            // The first frame has no predecessor, so its term is sqrt(eps); a constant sequence
            // gives S*T*sqrt(eps).
            const cd d = t == 0 ? cd(0.0) : x[t * S + k] - x[(t - 1) * S + k];
            f += std::sqrt(std::norm(d) + eps);
        }
    return f;
}

double forward(const std::vector<cd>& x, int64_t S, int64_t T, double eps)
{
    double f = 0.0;
    for (int64_t t = 0; t < T; ++t)
        for (int64_t k = 0; k < S; ++k) {
            // The last frame has no successor and contributes sqrt(eps).
            const cd d = t + 1 < T ? x[(t + 1) * S + k] - x[t * S + k] : cd(0.0);
            f += std::sqrt(std::norm(d) + eps);
        }
    return f;
}

double forwardWindow(const std::vector<cd>& x, int64_t L0, int64_t L1, int64_t T, double eps, int64_t x0,
                     int64_t x1, int64_t y0, int64_t y1)
{
    const int64_t S = L0 * L1;
    double f = 0.0;
    for (int64_t t = 0; t < T; ++t)
        for (int64_t py = y0; py < y1; ++py)
            for (int64_t px = x0; px < x1; ++px) {
                // px runs fastest within a frame: with L0 = 4, pixel (1, 2) is k = 9.
                const int64_t k = px + L0 * py;
                const cd d = t + 1 < T ? x[(t + 1) * S + k] - x[t * S + k] : cd(0.0);
                f += std::sqrt(std::norm(d) + eps);
            }
    return f;
}

double secondOrder(const std::vector<cd>& x, int64_t S, int64_t T, double eps)
{
    double f = 0.0;
    for (int64_t t = 0; t < T; ++t)
        for (int64_t k = 0; k < S; ++k) {
            auto at = [&](int64_t u) { return x[u * S + k]; };
            cd d;
            // Frames 0, 1 and 4 give D = 1, 4 - 2 + 0 = 2 and 1 - 4 = -3.
            if (t == 0)
                d = at(1) - at(0);
            else if (t == T - 1)
                d = at(T - 2) - at(T - 1);
            else
                d = at(t + 1) - 2.0 * at(t) + at(t - 1);
            f += std::sqrt(std::norm(d) + eps);
        }
    return f;
}

} // namespace TemporalTVReference
