#pragma once

// Direct evaluations for the self-gating tests.

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace sgstest
{
typedef std::complex<double> cd;

// Extension of n samples to a multiple of 16 (wrap, boundary 1), or to that
// plus half of it on each side (any other boundary): the pad lengths.
inline void padLengths(int64_t n, int boundary, int64_t& pre, int64_t& post)
{
    const int64_t L = ((n + 15) / 16) * 16;
    pre = (L - n) / 2;
    post = (L - n) - pre;
    if (boundary != 1) {
        pre += L / 2;
        post += L / 2;
    }
}

// The zero-phase filter written out: pad x (mirror 0, wrap 1, zeros otherwise,
// filled element by element in increasing index order), compute the plain DFT
// H of the kernel placed at offset pre in M zeros, take the real, even impulse
// response h = IDFT(|H|), convolve circularly over the M samples and return
// the N samples at offset pre. O(M^2), double precision.
inline std::vector<cd> zeroPhaseFilter(const std::vector<std::complex<float>>& x, const std::vector<float>& kernel,
                                       int boundary)
{
    const int64_t N = static_cast<int64_t>(x.size());
    int64_t pre = 0, post = 0;
    padLengths(N, boundary, pre, post);
    const int64_t M = pre + N + post;
    std::vector<cd> s(M, cd(0.0, 0.0));
    for (int64_t i = 0; i < N; ++i) s[pre + i] = cd(x[i].real(), x[i].imag());
    if (boundary == 0) {
        for (int64_t j = 0; j < pre; ++j) s[j] = s[2 * pre - 1 - j];
        for (int64_t j = 0; j < post; ++j) s[pre + N + j] = s[pre + N - 1 - j];
    } else if (boundary == 1) {
        for (int64_t j = 0; j < pre; ++j) s[j] = s[pre + N - 1 - j];
        for (int64_t j = 0; j < post; ++j) s[pre + N + j] = s[j];
    }
    const double tw = 2.0 * M_PI / static_cast<double>(M);
    std::vector<double> H(M);
    for (int64_t f = 0; f < M; ++f) {
        cd acc(0.0, 0.0);
        for (int64_t i = 0; i < N; ++i)
            acc += static_cast<double>(kernel[i]) * std::polar(1.0, -tw * static_cast<double>(f * ((pre + i) % M) % M));
        H[f] = std::abs(acc);
    }
    std::vector<double> h(M);
    for (int64_t m = 0; m < M; ++m) {
        double acc = 0.0;
        for (int64_t f = 0; f < M; ++f) acc += H[f] * std::cos(tw * static_cast<double>((f * m) % M));
        h[m] = acc / static_cast<double>(M);
    }
    std::vector<cd> y(N);
    for (int64_t j = 0; j < N; ++j) {
        cd acc(0.0, 0.0);
        for (int64_t m = 0; m < M; ++m) acc += h[m] * s[((pre + j - m) % M + M) % M];
        y[j] = acc;
    }
    return y;
}

// Golden-angle spoke angles in radians.
inline std::vector<float> goldenAngles(int n)
{
    std::vector<float> a(n);
    const double g = M_PI * (std::sqrt(5.0) - 1.0) / 2.0;  // 111.246... degrees
    for (int i = 0; i < n; ++i) a[i] = static_cast<float>(std::fmod(i * g, 2.0 * M_PI));
    return a;
}

// The integer after `key` in text, or -1000 when absent.
inline int intAfter(const std::string& text, const std::string& key)
{
    const size_t p = text.find(key);
    if (p == std::string::npos) return -1000;
    return std::stoi(text.substr(p + key.size()));
}
}  // namespace sgstest
