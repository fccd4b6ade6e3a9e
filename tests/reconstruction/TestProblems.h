#ifndef TRELK_TESTS_RECONSTRUCTION_TESTPROBLEMS_H
#define TRELK_TESTS_RECONSTRUCTION_TESTPROBLEMS_H

// Standard unconstrained test functions with known minimisers, evaluated in
// double and handed to the single-precision optimisers as floats.

#include <Eigen/Dense>

#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <vector>

namespace testproblems
{
// Cost at x; writes the gradient into g when g is not null.
using CostFn = std::function<double(const float* x, float* g, long n)>;

// f = 1/2 sum a_i (x_i - c_i)^2
inline CostFn diagQuadratic(std::vector<double> a, std::vector<double> c)
{
    return [a, c](const float* x, float* g, long n) {
        double f = 0;
        for (long i = 0; i < n; ++i) {
            const double r = x[i] - c[i];
            f += 0.5 * a[i] * r * r;
            if (g)
                g[i] = (float)(a[i] * r);
        }
        return f;
    };
}

// Extended Rosenbrock: sum over pairs 100 (x_{2i+1} - x_{2i}^2)^2 + (1 - x_{2i})^2.
inline double rosenbrock(const float* x, float* g, long n)
{
    double f = 0;
    for (long i = 0; i + 1 < n; i += 2) {
        const double x1 = x[i], x2 = x[i + 1];
        const double t1 = x2 - x1 * x1, t2 = 1 - x1;
        f += 100 * t1 * t1 + t2 * t2;
        if (g) {
            g[i] = (float)(-400 * t1 * x1 - 2 * t2);
            g[i + 1] = (float)(200 * t1);
        }
    }
    return f;
}

// Wood function, minimum 0 at (1, 1, 1, 1).
inline double wood(const float* xf, float* g, long)
{
    const double x1 = xf[0], x2 = xf[1], x3 = xf[2], x4 = xf[3];
    const double f = 100 * std::pow(x2 - x1 * x1, 2) + std::pow(1 - x1, 2) + 90 * std::pow(x4 - x3 * x3, 2) +
                     std::pow(1 - x3, 2) + 10.1 * (std::pow(x2 - 1, 2) + std::pow(x4 - 1, 2)) +
                     19.8 * (x2 - 1) * (x4 - 1);
    if (g) {
        g[0] = (float)(-400 * x1 * (x2 - x1 * x1) - 2 * (1 - x1));
        g[1] = (float)(200 * (x2 - x1 * x1) + 20.2 * (x2 - 1) + 19.8 * (x4 - 1));
        g[2] = (float)(-360 * x3 * (x4 - x3 * x3) - 2 * (1 - x3));
        g[3] = (float)(180 * (x4 - x3 * x3) + 20.2 * (x4 - 1) + 19.8 * (x2 - 1));
    }
    return f;
}

// Powell singular function, minimum 0 at the origin (singular Hessian there).
inline double powellSingular(const float* xf, float* g, long)
{
    const double x1 = xf[0], x2 = xf[1], x3 = xf[2], x4 = xf[3];
    const double a = x1 + 10 * x2, b = x3 - x4, c = x2 - 2 * x3, d = x1 - x4;
    const double f = a * a + 5 * b * b + std::pow(c, 4) + 10 * std::pow(d, 4);
    if (g) {
        g[0] = (float)(2 * a + 40 * std::pow(d, 3));
        g[1] = (float)(20 * a + 4 * std::pow(c, 3));
        g[2] = (float)(10 * b - 8 * std::pow(c, 3));
        g[3] = (float)(-10 * b - 40 * std::pow(d, 3));
    }
    return f;
}

// Complex least squares ||A z - b||^2 over z in C^k, z stored as interleaved
// (re, im) floats. Gradient with respect to (re, im): 2 A^H (A z - b).
struct ComplexLeastSquares
{
    Eigen::MatrixXcd A;
    Eigen::VectorXcd b;

    ComplexLeastSquares(int m, int k, unsigned seed)
    {
        std::mt19937 gen(seed);
        std::normal_distribution<double> nd(0.0, 1.0);
        A.resize(m, k);
        b.resize(m);
        for (int i = 0; i < m; ++i) {
            for (int j = 0; j < k; ++j)
                A(i, j) = {nd(gen), nd(gen)};
            b(i) = {nd(gen), nd(gen)};
        }
        A /= std::sqrt((double)m);
    }

    double operator()(const float* x, float* g, long) const
    {
        Eigen::VectorXcd z(A.cols());
        for (int j = 0; j < A.cols(); ++j)
            z(j) = {x[2 * j], x[2 * j + 1]};
        const Eigen::VectorXcd r = A * z - b;
        if (g) {
            const Eigen::VectorXcd gr = 2.0 * (A.adjoint() * r);
            for (int j = 0; j < A.cols(); ++j) {
                g[2 * j] = (float)gr(j).real();
                g[2 * j + 1] = (float)gr(j).imag();
            }
        }
        return r.squaredNorm();
    }

    // Minimiser in double (the independent truth).
    Eigen::VectorXcd solve() const { return A.colPivHouseholderQr().solve(b); }
    double minCost() const { return (A * solve() - b).squaredNorm(); }
};
} // namespace testproblems

#endif
