#ifndef TRELK_TESTS_RECONSTRUCTION_STUBCOSTITEMS_H
#define TRELK_TESTS_RECONSTRUCTION_STUBCOSTITEMS_H

// Small cost terms over the flat float view of an image, for driving the cost
// function and the optimisers without any MRI.

#include "TestProblems.h"
#include "core/Data.h"
#include "reconstruction/CostItem.h"

#include <complex>
#include <vector>

namespace stubs
{
inline long sampleCount(const Data& x)
{
    return x.getLen(Data::DIM_X) * x.getLen(Data::DIM_Y) * x.getLen(Data::DIM_CHA) * x.getLen(Data::DIM_PAR);
}

// A term made from a test function of the flat floats (value weighted by the
// first weight, gradient too). Records every point at which it was asked.
class FlatTerm : public CostItem
{
public:
    explicit FlatTerm(testproblems::CostFn fn, std::vector<float> weights = {1.0f}) : m_fn(std::move(fn))
    {
        m_weights = weights;
    }
    std::vector<float> evaluateF(Data* x) override
    {
        nF++;
        record(x);
        const long n = 2 * sampleCount(*x);
        return {w() * (float)m_fn(reinterpret_cast<const float*>(x->m_data), nullptr, n)};
    }
    void evaluateG(Data* x, Data* g) override
    {
        nG++;
        record(x);
        const long n = 2 * sampleCount(*x);
        float* gf = reinterpret_cast<float*>(g->m_data);
        m_fn(reinterpret_cast<const float*>(x->m_data), gf, n);
        for (long i = 0; i < n; ++i)
            gf[i] *= w();
    }
    std::vector<float> evaluateFG(Data* x, Data* g) override
    {
        nFG++;
        record(x);
        const long n = 2 * sampleCount(*x);
        float* gf = reinterpret_cast<float*>(g->m_data);
        const double f = m_fn(reinterpret_cast<const float*>(x->m_data), gf, n);
        for (long i = 0; i < n; ++i)
            gf[i] *= w();
        return {w() * (float)f};
    }
    // Schedule: drop the first weight while two or more remain.
    void iterationDone() override
    {
        nIterationDone++;
        if (m_weights.size() >= 2)
            m_weights.erase(m_weights.begin());
    }

    int nF = 0, nG = 0, nFG = 0, nIterationDone = 0;
    std::vector<std::vector<float> > points;

private:
    float w() const { return m_weights.empty() ? 1.0f : m_weights[0]; }
    void record(Data* x)
    {
        if (points.size() < 8) {
            const float* p = reinterpret_cast<const float*>(x->m_data);
            points.emplace_back(p, p + 2 * sampleCount(*x));
        }
    }
    testproblems::CostFn m_fn;
};

// An image view over an owned vector: nx x ny x 1 channel x np frames.
struct Image
{
    std::vector<std::complex<float> > buf;
    Data view;
    Image(long nx, long ny, long np, std::complex<float> fill = 0.0f) : buf(nx * ny * np, fill), view(buf.data())
    {
        view.create(Data::DIM_X, nx, Data::DIM_Y, ny, Data::DIM_CHA, 1, Data::DIM_PAR, np);
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    float* flat() { return reinterpret_cast<float*>(buf.data()); }
    long nFloats() const { return 2 * (long)buf.size(); }
};
} // namespace stubs

#endif
