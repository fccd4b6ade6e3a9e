/*
 * First-order backward-difference TV term with a smoothing constant eps, 0.001 unless given. init
 * sizes the shared buffers, differences fills D and s over the flat sample range, and gradient
 * reads them back. Every public entry checks shapes through the buffers first. evaluateF and
 * evaluateFG always refresh D and s, while doEvaluateG refreshes them only when recompute is set.
 * Otherwise it depends on an earlier calcFiniteDiff or evaluation on the same x.
 */
#include "reconstruction/TemporalTVCostv3.h"

#include <cmath>
#include <iostream>
#include <utility>

typedef std::complex<float> cfloat;

TemporalTVCostv3::TemporalTVCostv3(std::vector<float> weights)
    : CostItem(std::move(weights)), m_epsilon(0.001f)
{
}

TemporalTVCostv3::TemporalTVCostv3(std::vector<float> weights, float eps)
    : CostItem(std::move(weights)), m_epsilon(eps)
{
}

TemporalTVCostv3::~TemporalTVCostv3() {}

void TemporalTVCostv3::init(Data* x, SignalModel*) { m_buffers.allocate(x, "TemporalTVCostv3"); }

void TemporalTVCostv3::calcFiniteDiff(Data* x)
{
    if (m_buffers.matches(x, nullptr, false, "TemporalTVCostv3", "calcFiniteDiff"))
        differences(*x);
}

void TemporalTVCostv3::doEvaluateG(Data* x, Data* g, bool recompute)
{
    if (!m_buffers.matches(x, g, true, "TemporalTVCostv3", "doEvaluateG")) {
        TemporalDiffBuffers::refuse(g);
        return;
    }
    if (recompute)
        differences(*x);
    gradient(*g);
}

void TemporalTVCostv3::differences(const Data& x)
{
    // D_0 = 0; D_t = x_t - x_{t-1}; s = sqrt(re^2 + im^2 + eps), single precision.
    const int64_t S = m_buffers.frameSize(), N = m_buffers.count();
    const cfloat* in = x.m_data;
    cfloat* D = m_buffers.diff();
    cfloat* s = m_buffers.norm();
    const float eps = m_epsilon;
    const float s0 = std::sqrt(eps);
    // Frame 0 has no predecessor, so D is zero and s is the constant sqrt(eps). The i < N bound
    // keeps a zero-frame image from writing anything.
    for (int64_t i = 0; i < S && i < N; ++i) {
        D[i] = cfloat(0.0f, 0.0f);
        s[i] = cfloat(s0, 0.0f);
    }
    for (int64_t i = S; i < N; ++i) {
        const float re = in[i].real() - in[i - S].real();
        const float im = in[i].imag() - in[i - S].imag();
        D[i] = cfloat(re, im);
        // eps is added in single precision. With eps = 0.001 and D = 0, s = sqrt(0.001), about
        // 0.0316.
        s[i] = cfloat(std::sqrt(re * re + im * im + eps), 0.0f);
    }
}

void TemporalTVCostv3::gradient(Data& g)
{
    // g_t = w0 (u_t - u_{t+1}) for all but the last frame, g_{T-1} = w0 u_{T-1},
    // u = D / s. Where s = 0 (eps = 0, no change) the subgradient 0 is taken
    // instead of 0/0.
    const int64_t S = m_buffers.frameSize(), N = m_buffers.count();
    const cfloat* D = m_buffers.diff();
    const cfloat* s = m_buffers.norm();
    cfloat* out = g.m_data;
    const float w0 = currentWeight();
    auto u = [&](int64_t i) -> cfloat {
        const float n = s[i].real();
        return n != 0.0f ? cfloat(D[i].real() / n, D[i].imag() / n) : cfloat(0.0f, 0.0f);
    };
    // inner = (T-1)*S: every frame but the last pairs u_t with u_{t+1}. With one frame or none,
    // all samples fall to the second loop.
    const int64_t inner = N - S > 0 ? N - S : 0;
    for (int64_t i = 0; i < inner; ++i) {
        const cfloat a = u(i), b = u(i + S);
        out[i] = cfloat(w0 * (a.real() - b.real()), w0 * (a.imag() - b.imag()));
    }
    // Worked case for one pixel, T = 3, x = (0, 3, 3), eps = 0: D = (0, 3, 0), s = (0, 3, 0), u =
    // (0, 1, 0), so g = (-w0, w0, 0).
    for (int64_t i = inner; i < N; ++i) {
        const cfloat a = u(i);
        out[i] = cfloat(w0 * a.real(), w0 * a.imag());
    }
}

std::vector<float> TemporalTVCostv3::evaluateF(Data* x)
{
    if (!m_buffers.matches(x, nullptr, false, "TemporalTVCostv3", "evaluateF"))
        return TemporalDiffBuffers::refuse(nullptr);
    differences(*x);
    return {currentWeight() * m_buffers.sumNorm()};
}

std::vector<float> TemporalTVCostv3::evaluateFG(Data* x, Data* g)
{
    if (!m_buffers.matches(x, g, true, "TemporalTVCostv3", "evaluateFG"))
        return TemporalDiffBuffers::refuse(g);
    differences(*x);
    const float f = currentWeight() * m_buffers.sumNorm();
    gradient(*g);
    return {f};
}

void TemporalTVCostv3::evaluateG(Data* x, Data* g)
{
    doEvaluateG(x, g, true);
}

void TemporalTVCostv3::iterationDone()
{
    // The new first weight is printed only when advanceSchedule returns true.
    if (advanceSchedule())
        std::cerr << "new temporal TV weight: " << m_weights[0] << std::endl;
}
