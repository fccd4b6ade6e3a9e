/*
 * Second-order temporal TV term. init sizes the shared buffers, differences fills D and s from an
 * image, value scales the sum of s by the current weight, and gradient reads D and s back to form
 * w0 D^T(D/s). Every public entry first asks the buffers whether x (and g) match the shape given
 * to init; a mismatch prints one line and yields NaN with a zeroed gradient. gradient uses
 * whatever D and s were stored last, so doEvaluateG with recompute false depends on a preceding
 * calcFiniteDiff2 or evaluation on the same x.
 */
#include "reconstruction/TemporalTV2Cost.h"

#include <cmath>
#include <utility>

typedef std::complex<float> cfloat;

TemporalTV2Cost::TemporalTV2Cost(std::vector<float> weights) : CostItem(std::move(weights)) {}

TemporalTV2Cost::~TemporalTV2Cost() {}

void TemporalTV2Cost::init(Data* x, SignalModel*) { m_buffers.allocate(x, "TemporalTV2Cost"); }

void TemporalTV2Cost::differences(const Data& x)
{
    // Second differences along the frames with reflecting ends (see the
    // header); s = sqrt(float(double(|D|^2) + 1e-10)). Needs T >= 2.
    const int64_t S = m_buffers.frameSize(), T = m_buffers.frames();
    const cfloat* in = x.m_data;
    cfloat* D = m_buffers.diff();
    cfloat* s = m_buffers.norm();
    // Worked case for one pixel, T = 3, x = (0, 1, 3): D_0 = 1 - 0 = 1, D_1 = 3 - 2 + 0 = 1, D_2 =
    // 1 - 3 = -2. With T = 2 there is no interior frame and the two ends are first differences of
    // opposite sign.
    for (int64_t t = 0; t < T; ++t) {
        const int64_t base = t * S;
        for (int64_t i = base; i < base + S; ++i) {
            float re, im;
            if (t == 0) {
                re = in[i + S].real() - in[i].real();
                im = in[i + S].imag() - in[i].imag();
            } else if (t + 1 < T) {
                re = in[i + S].real() - 2.0f * in[i].real() + in[i - S].real();
                im = in[i + S].imag() - 2.0f * in[i].imag() + in[i - S].imag();
            } else {
                re = in[i - S].real() - in[i].real();
                im = in[i - S].imag() - in[i].imag();
            }
            D[i] = cfloat(re, im);
            const float sq = re * re + im * im;
            // Adding 1e-10 in double keeps s at least about 1e-5; for example, D = 0 gives s =
            // sqrt(1e-10) = 1e-5, so the division in gradient never meets zero.
            s[i] = cfloat(std::sqrt((float)((double)sq + 1e-10)), 0.0f);
        }
    }
}

void TemporalTV2Cost::gradient(Data& g)
{
    // g = w0 * D^T u, u = D / s (s >= 1e-5, never 0). Needs T >= 2.
    const int64_t S = m_buffers.frameSize(), T = m_buffers.frames();
    const cfloat* D = m_buffers.diff();
    const cfloat* s = m_buffers.norm();
    cfloat* out = g.m_data;
    const float w0 = currentWeight();
    // u is recomputed at each use rather than stored, so an interior sample reads three
    // neighbouring values.
    auto u = [&](int64_t i) -> cfloat { return cfloat(D[i].real() / s[i].real(), D[i].imag() / s[i].real()); };
    for (int64_t t = 0; t < T; ++t) {
        const int64_t base = t * S;
        for (int64_t i = base; i < base + S; ++i) {
            float re, im;
            if (t == 0) {
                const cfloat a = u(i + S), b = u(i);
                re = a.real() - b.real();
                im = a.imag() - b.imag();
            } else if (t + 1 < T) {
                const cfloat a = u(i - S), b = u(i), c = u(i + S);
                re = a.real() - 2.0f * b.real() + c.real();
                im = a.imag() - 2.0f * b.imag() + c.imag();
            } else {
                const cfloat a = u(i - S), b = u(i);
                re = a.real() - b.real();
                im = a.imag() - b.imag();
            }
            out[i] = cfloat(w0 * re, w0 * im);
        }
    }
}

float TemporalTV2Cost::value() { return currentWeight() * m_buffers.sumNorm(); }

void TemporalTV2Cost::calcFiniteDiff2(Data* x)
{
    // Fewer than two frames leave D and s untouched, since every branch of the pass reads a
    // neighbouring frame.
    if (m_buffers.matches(x, nullptr, false, "TemporalTV2Cost", "calcFiniteDiff2") && m_buffers.frames() >= 2)
        differences(*x);
}

void TemporalTV2Cost::doEvaluateG(Data* x, Data* g, bool recompute)
{
    if (!m_buffers.matches(x, g, true, "TemporalTV2Cost", "doEvaluateG")) {
        TemporalDiffBuffers::refuse(g);
        return;
    }
    // The shape check comes first, so a single-frame image of the wrong shape is refused instead
    // of getting a zero gradient.
    if (m_buffers.frames() < 2) {
        g->preset(0.0f, 0.0f); // a single frame has no temporal difference
        return;
    }
    // With recompute false, the gradient is built from the D and s already in the buffers.
    if (recompute)
        differences(*x);
    gradient(*g);
}

std::vector<float> TemporalTV2Cost::evaluateF(Data* x)
{
    if (!m_buffers.matches(x, nullptr, false, "TemporalTV2Cost", "evaluateF"))
        return TemporalDiffBuffers::refuse(nullptr);
    if (m_buffers.frames() < 2)
        return {0.0f};
    differences(*x);
    return {value()};
}

std::vector<float> TemporalTV2Cost::evaluateFG(Data* x, Data* g)
{
    if (!m_buffers.matches(x, g, true, "TemporalTV2Cost", "evaluateFG"))
        return TemporalDiffBuffers::refuse(g);
    if (m_buffers.frames() < 2) {
        g->preset(0.0f, 0.0f);
        return {0.0f};
    }
    // Both the value and the gradient read the buffers filled here, so differences must run before
    // either.
    differences(*x);
    const float f = value();
    gradient(*g);
    return {f};
}

void TemporalTV2Cost::evaluateG(Data* x, Data* g) { doEvaluateG(x, g, true); }

void TemporalTV2Cost::iterationDone() { advanceSchedule(); }
