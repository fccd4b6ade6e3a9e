#include "preprocessing/AutoBolusDetectionSGS.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

// calculateChannel: least-squares fit of f(k) = E a_k + C b_k over all pairs
// t1 < t2, with a_k + b_k = 1 everywhere:
//   a = 1, b = 0 on the baseline k <= t1;
//   a = (t2 - k)/D, b = (k - t1)/D on the ramp t1 < k < t2 (D = t2 - t1);
//   a = 0, b = 1 on the plateau k >= t2.
// Because a + b = 1, subtracting the mean mu from the curve shifts E and C by
// mu and leaves the residual unchanged; the sums run on y = x - mu in double,
// which keeps the cancellation in J = sum y^2 - (E Rax + C Rbx) small.
//
// With prefix sums Py, Pky, Pyy (Pq[k] = sum over i < k of q_i):
//   baseline: nb = t1 + 1, Sb = Py[t1+1]
//   plateau:  np = n - t2, Sp = Py[n] - Py[t2]
//   ramp:     Sr = Py[t2] - Py[t1+1], Kr = Pky[t2] - Pky[t1+1]
//   ramp closed forms, u = k - t1 = 1 ... D-1:
//     sb  = sum u/D   = (D - 1)/2
//     sbb = sum u^2/D^2 = (D - 1)(2D - 1)/(6D)
//     saa = (D - 1) - 2 sb + sbb,  sab = sb - sbb
//   normal equations [Aaa Aab; Aab Abb][E; C] = [Rax; Rbx] with
//     Aaa = nb + saa, Abb = np + sbb, Aab = sab,
//     Rbx = Sp + (Kr - t1 Sr)/D, Rax = Sb + Sr - (Kr - t1 Sr)/D
//   and at the solution J = sum y^2 - (Rax^2 Abb - 2 Aab Rax Rbx + Aaa Rbx^2)/det.
// det > 0 always (nb, np >= 1). A pair replaces the best only when its
// residual is lower by more than the rounding of these sums (tol), so the
// earliest pair wins among residuals equal up to rounding; the comparison
// J < threshold is done as (sum y^2 - threshold) det < num, free of division.
template <typename T>
bool AutoBolusDetectionSGS<T>::calculateChannel(T* values, BolusModelParameters& p)
{
    p.residual = 0.0;
    const int n = m_nSamples;
    if (n < 1 || !values) return false;

    double zeroResidual = 0.0, mu = 0.0;
    for (int k = 0; k < n; ++k) {
        const double x = static_cast<double>(values[k]);
        zeroResidual += x * x;
        mu += x;
    }
    mu /= n;
    p.residual = zeroResidual;

    std::vector<double> Py(n + 1), Pky(n + 1), Pyy(n + 1);
    Py[0] = Pky[0] = Pyy[0] = 0.0;
    for (int k = 0; k < n; ++k) {
        const double y = static_cast<double>(values[k]) - mu;
        Py[k + 1] = Py[k] + y;
        Pky[k + 1] = Pky[k] + static_cast<double>(k) * y;
        Pyy[k + 1] = Pyy[k] + y * y;
    }
    const double Q = Pyy[n];
    const double tol = 1e-12 * Q;
    // The residual to beat: first the zero curve's (strictly), then the best
    // so far lowered by the rounding tolerance.
    double threshold = zeroResidual;

    // Per ramp length D = 1 ... n-1.
    std::vector<double> sbbD(n), sabD(n), saaD(n), invD(n);
    for (int D = 1; D < n; ++D) {
        const double d = D;
        const double sb = 0.5 * (d - 1.0);
        const double sbb = (d - 1.0) * (2.0 * d - 1.0) / (6.0 * d);
        sbbD[D] = sbb;
        sabD[D] = sb - sbb;
        saaD[D] = (d - 1.0) - 2.0 * sb + sbb;
        invD[D] = 1.0 / d;
    }

    bool found = false;
    const double Ptot = Py[n];
    for (int t1 = 0; t1 < n - 1; ++t1) {
        const double nb = t1 + 1.0;
        const double Sb = Py[t1 + 1];
        const double Pk1 = Pky[t1 + 1];
        const double dt1 = t1;
        for (int t2 = t1 + 1; t2 < n; ++t2) {
            const int D = t2 - t1;
            const double Sr = Py[t2] - Sb;
            const double Kr = Pky[t2] - Pk1;
            const double Sp = Ptot - Py[t2];
            const double rb = (Kr - dt1 * Sr) * invD[D];
            const double Aaa = nb + saaD[D];
            const double Abb = static_cast<double>(n - t2) + sbbD[D];
            const double Aab = sabD[D];
            const double Rax = Sb + Sr - rb;
            const double Rbx = Sp + rb;
            const double det = Aaa * Abb - Aab * Aab;
            const double num = Rax * Rax * Abb - 2.0 * Aab * Rax * Rbx + Aaa * Rbx * Rbx;
            if ((Q - threshold) * det < num) {
                const double E = (Rax * Abb - Aab * Rbx) / det;
                const double C = (Aaa * Rbx - Aab * Rax) / det;
                const double J = std::max(Q - (E * Rax + C * Rbx), 0.0);
                threshold = J - tol;
                found = true;
                p.residual = J;
                p.t1 = t1;
                p.t2 = t2;
                p.levelBefore = E + mu;
                p.levelAfter = C + mu;
                p.slope = (p.levelAfter - p.levelBefore) / D;
                p.intercept = (p.levelBefore * t2 - p.levelAfter * t1) / D;
            }
        }
    }
    return found;
}

template <typename T>
bool AutoBolusDetectionSGS<T>::calculate()
{
    m_found = false;
    if (m_nChannels <= 0) return false;
    BolusModelParameters p;
    double bestScore = 0.0;
    for (int c = 0; c < m_nChannels; ++c) {
        if (!calculateChannel(m_values + static_cast<long>(c) * m_nSamples, p)) continue;
        const double step = p.levelAfter - p.levelBefore;
        const double m = std::fabs(p.residual / (step * step));
        if (!m_found || bestScore > m) {
            m_best = p;
            m_found = true;
            bestScore = m;
        }
        std::cout << "CHA = " << c << ", dCompareTemp = " << m << std::endl;
    }
    return m_found;
}

template class AutoBolusDetectionSGS<float>;
