/*
 * Implements the orientation and binning of a breathing curve held in a plain float array. Most
 * functions share one pattern. windowSize turns f into a count w, and sortedCopy or rankOrder
 * orders the values. A window search then picks the sorted values that form the stable bin, and
 * windowCodes labels every spoke against that window's bounds. The orientation functions negate
 * the caller's array in place and report whether they did. The binning functions leave the input
 * untouched and return a fresh MallocProxy array made by newCodes. Decisions and ranks are printed
 * to standard output.
 */
#include "preprocessing/SGSBinning.h"

#include "core/AtomicFile.h"
#include "core/MallocProxy.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <numeric>
#include <sstream>
#include <vector>

namespace {

// Allocates at least one float, so n = 0 still yields an array that can be released. All entries
// start at 0, which is also what empty input returns. Returns null when the allocation fails, and
// windowCodes and getFirstConstantBin pass that null on.
float* newCodes(int n)
{
    const int count = std::max(n, 1);
    float* r = static_cast<float*>(MallocProxy::allocate_memory_default(static_cast<unsigned long>(count) * sizeof(float)));
    if (r) std::fill(r, r + count, 0.0f);
    return r;
}

std::vector<float> sortedCopy(const float* v, int n)
{
    std::vector<float> s(v, v + n);
    std::stable_sort(s.begin(), s.end());
    return s;
}

// Spoke indices in ascending value order, ties in spoke order.
std::vector<int> rankOrder(const float* v, int n)
{
    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [v](int a, int b) { return v[a] < v[b]; });
    return order;
}

// Start of the first narrowest window of w sorted values; the full range
// counts as the width to beat, only strictly smaller widths replace it.
int densestWindow(const std::vector<float>& s, int w)
{
    const int n = static_cast<int>(s.size());
    // Example: s = {1, 2, 3, 10}, w = 2. The starting width is 9. j = 0 gives 1 and wins, j = 1
    // ties at 1 and is ignored, and j = 2 gives 7, so the result is 0. With w = n only j = 0 is
    // tried. w must lie in 1 ... n, which windowSize guarantees.
    float best = std::fabs(s[n - 1] - s[0]);
    int bestJ = 0;
    for (int j = 0; j <= n - w; ++j) {
        const float width = std::fabs(s[j + w - 1] - s[j]);
        if (width < best) {
            best = width;
            bestJ = j;
        }
    }
    return bestJ;
}

// Codes for the window [L, U] holding w values.
float* windowCodes(const float* v, int n, int w, float L, float U)
{
    float* r = newCodes(n);
    if (!r) return nullptr;
    int accepted = 0;
    // Exactly w spokes get 0. The window's w sorted values all lie in [L, U], and any further
    // values equal to a bound get 2.
    for (int i = 0; i < n; ++i) {
        if (v[i] < L) r[i] = -1.0f;
        else if (v[i] > U) r[i] = 1.0f;
        else if (accepted < w) {
            r[i] = 0.0f;
            ++accepted;
        } else r[i] = 2.0f;
    }
    return r;
}

}  // namespace

int SGSBinning::windowSize(int n, float f)
{
    // Example with n = 10: f = 0.5 gives w = 5, f = 4 gives 4, f = 0 gives 0 (raised to 1), and f
    // = 25 gives 25 (lowered to 10).
    int w = f <= 1.0f ? static_cast<int>(static_cast<float>(n) * f) : static_cast<int>(f);
    // Outside 1 ... n the window would reach before or past the sorted values.
    if (w > n) w = n;
    if (w < 1) w = 1;
    return w;
}

float SGSBinning::fixSgsOrder_skew(float* v, int n, int start)
{
    if (start < 0) start = 0;
    const int m = n - start;
    // Sums in float over two passes: the mean first, then the second and third central moments,
    // each divided by m. A constant range has sigma 0, so the quotient becomes 0/0, which is NaN.
    if (m <= 0 || !v) return std::numeric_limits<float>::quiet_NaN();
    const float fm = static_cast<float>(m);
    float sum = 0.0f;
    for (int i = start; i < n; ++i) sum += v[i];
    const float mu = sum / fm;
    float s2 = 0.0f, s3 = 0.0f;
    for (int i = start; i < n; ++i) {
        const float d = v[i] - mu;
        s2 += d * d;
        s3 += std::pow(d, 3.0f);
    }
    const float sigma = std::sqrt(s2 / fm);
    return (s3 / fm) / std::pow(sigma, 3.0f);
}

bool SGSBinning::fixSgsOrder_multi_skew(float* v, int n, int start, int step)
{
    int negative = 0, positive = 0;
    if (start < 0) start = 0;
    if (step > 0 && v) {
        // The bound c < n - step drops a chunk that would end exactly at n: with n = 10, step = 5
        // and start = 0, only c = 0 is tested. A NaN skewness from a constant chunk fails the < 0
        // test and counts as positive.
        for (int c = start; c < n - step; c += step) {
            if (fixSgsOrder_skew(v + c, step, 0) < 0.0f) ++negative;
            else ++positive;
        }
    }
    const int total = negative + positive;
    // A tie, or having no chunks at all, keeps the signal, so v is never written when no chunk was
    // examined.
    if (negative > positive) {
        std::cout << "skewness < 0 for " << negative << " of " << total << " chunks ==> flipping signal" << std::endl;
        for (int i = 0; i < n; ++i) v[i] = -v[i];
        return true;
    }
    std::cout << "skewness > 0 for " << positive << " of " << total << " chunks ==> NOT flipping signal"
              << std::endl;
    return false;
}

bool SGSBinning::fixSgsOrder(float* v, int n, float f)
{
    if (n < 1 || !v) return false;
    const int w = windowSize(n, f);
    const std::vector<float> s = sortedCopy(v, n);
    const int j = densestWindow(s, w);
    // p is the window centre's rank position as a fraction of n. Example: n = 10, w = 4 and j = 6
    // give (6 + 2) / 10 = 0.8, so the curve is negated.
    const float p = (static_cast<float>(j) + 0.5f * static_cast<float>(w)) / static_cast<float>(n);
    std::cout << "most visited respiratory position: " << p << " ==> " << (p < 0.5f ? "NOT flipping" : "flipping")
              << " order." << std::endl;
    if (p < 0.5f) return false;
    for (int i = 0; i < n; ++i) v[i] = -v[i];
    return true;
}

float* SGSBinning::getStableBinning(float* v, int n, float f, float* lo, float* hi, float* mean)
{
    // Empty or null input returns all-zero codes and leaves lo, hi and mean unwritten.
    if (n < 1 || !v) return newCodes(n);
    const int w = windowSize(n, f);
    const std::vector<float> s = sortedCopy(v, n);
    const int j = densestWindow(s, w);
    const float L = s[j], U = s[j + w - 1];
    if (lo) *lo = L;
    if (hi) *hi = U;
    // The mean averages only the w sorted window values, not every spoke that falls inside [L, U].
    if (mean) {
        float sum = 0.0f;
        for (int k = 0; k < w; ++k) sum += s[j + k];
        *mean = sum / static_cast<float>(w);
    }
    return windowCodes(v, n, w, L, U);
}

float* SGSBinning::getNearestStableBinning(float* v, int n, float f, float target)
{
    if (n < 1 || !v) return newCodes(n);
    const int w = windowSize(n, f);
    const std::vector<float> s = sortedCopy(v, n);
    // Reference value: half of the target.
    const float ref = 0.5f * target;
    float best = std::numeric_limits<float>::infinity();
    int bestJ = 0;
    // Same scan as densestWindow, but the cost is the sum of squared distances of the window's
    // values to ref. Only a strictly smaller cost replaces the best, so the lowest such window
    // wins ties. Each term is formed in double and the running sum is rounded to float at every
    // step.
    for (int j = 0; j <= n - w; ++j) {
        float cost = 0.0f;
        for (int k = 0; k < w; ++k) {
            const double d = std::fabs(s[j + k] - ref);
            cost = static_cast<float>(cost + d * d);
        }
        if (cost < best) {
            best = cost;
            bestJ = j;
        }
    }
    return windowCodes(v, n, w, s[bestJ], s[bestJ + w - 1]);
}

float* SGSBinning::getFirstConstantBin(float* v, int n, float f)
{
    float* r = newCodes(n);
    if (!r || n < 1 || !v) return r;
    const int w = windowSize(n, f);
    const std::vector<int> order = rankOrder(v, n);
    // Prints every rank with its value and spoke before any code is assigned.
    for (int k = 0; k < n; ++k) std::cout << k << " " << v[order[k]] << " " << order[k] << std::endl;
    std::fill(r, r + n, 1.0f);
    // Ties at the cut go to the earlier spoke, because rankOrder is stable.
    for (int k = 0; k < w; ++k) r[order[k]] = 0.0f;
    return r;
}

float* SGSBinning::getIntegerUniformBinning(float* v, int n, int nBins)
{
    float* r = newCodes(n);
    if (!r || n < 1 || nBins <= 0 || !v) return r;
    const std::vector<int> order = rankOrder(v, n);
    // Example: n = 10 and nBins = 3 give b = 3, so bin 0 takes 3 + 1 = 4 spokes and bins 1 and 2
    // take three each. With nBins > n, b is 0 and bin 0 takes n % nBins = n spokes, so every spoke
    // lands in bin 0.
    const int b = static_cast<int>(std::floor(static_cast<float>(n) / static_cast<float>(nBins)));
    int k = 0;
    for (int j = 0; j < nBins && k < n; ++j) {
        const int count = b + (j == 0 ? n % nBins : 0);
        for (int i = 0; i < count && k < n; ++i, ++k) r[order[k]] = static_cast<float>(j);
    }
    return r;
}

float* SGSBinning::getNormalizedUniformBinning(float* v, int n, int nBins)
{
    float* r = getIntegerUniformBinning(v, n, nBins);
    if (!r || n < 1 || nBins <= 0) return r;
    for (int i = 0; i < n; ++i)
        r[i] = nBins > 1 ? 2.0f * r[i] / static_cast<float>(nBins - 1) - 1.0f : 0.0f;
    return r;
}

void SGSBinning::dumpFloats(const char* name, float* v, int n)
{
    std::ostringstream f;
    for (int i = 0; i < n; ++i) f << v[i] << "\n";
    // A null name is passed on as the empty string.
    AtomicFile::writeAll(name ? name : "", f.str());
}
