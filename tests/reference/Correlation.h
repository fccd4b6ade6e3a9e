/*
 * Pearson correlation: subtracts each series' mean, then divides the summed cross products by the
 * square root of both sums of squares; the series must be equally long, and a constant series
 * divides by zero.
 */
#pragma once

#include <cmath>
#include <numeric>
#include <vector>

// Pearson correlation of two equally long series, accumulated in double.
inline double correlation(const std::vector<double>& a, const std::vector<double>& b)
{
    const double n = static_cast<double>(a.size());
    const double ma = std::accumulate(a.begin(), a.end(), 0.0) / n;
    const double mb = std::accumulate(b.begin(), b.end(), 0.0) / n;
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}
