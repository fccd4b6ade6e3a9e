/*
 * First-order forward-difference TV term that works either on whole frames or on a central window.
 * init sizes the buffers and keeps the plane lengths L0 and L1, from which the window helpers
 * build a pixel rectangle. differences, sum and gradient each walk that rectangle in every channel
 * plane of every frame. The plain entries use the full window and the _fast ones the central
 * window. A _fast gradient reads D and s only inside its window, so it needs a preceding
 * differences over that same window. Shape checks go through the shared buffers before any pass.
 */
#include "reconstruction/TemporalTVCostv2.h"

#include <cmath>
#include <utility>

typedef std::complex<float> cfloat;

namespace {

// sqrt(|D|^2 + 1e-15): the square formed in single precision, the constant
// added in double, the sum rounded to single precision before the root.
inline float smoothedMagnitude(cfloat d)
{
    const float sq = d.real() * d.real() + d.imag() * d.imag();
    // Even for D = 0 the result is positive, so the divisions in gradient are defined.
    return std::sqrt((float)((double)sq + 1e-15));
}

} // namespace

TemporalTVCostv2::TemporalTVCostv2(std::vector<float> weights) : CostItem(std::move(weights)) {}

TemporalTVCostv2::~TemporalTVCostv2() {}

void TemporalTVCostv2::init(Data* x, SignalModel*)
{
    if (m_buffers.allocate(x, "TemporalTVCostv2")) {
        // On a failed allocation the lengths stay 0, but matches then rejects every image, so no
        // pass divides by m_L0 * m_L1.
        m_L0 = x->getLen(Data::DIM_X);
        m_L1 = x->getLen(Data::DIM_Y);
    }
}

TemporalTVCostv2::Window TemporalTVCostv2::fullWindow() const { return Window{0, m_L0, 0, m_L1}; }

TemporalTVCostv2::Window TemporalTVCostv2::centralWindow() const
{
    // Worked example, L0 = L1 = 10: x0 = 2 and x1 = 2 + 5 = 7, giving columns 2..6; y0 = 2, yLast
    // = floor(7.5 - 1) = 6, y1 = 7, giving rows 2..6. With L0 = L1 = 5 this becomes columns 1..2
    // and rows 1..2.
    const int64_t x0 = (int64_t)std::floor(0.25 * m_L0);
    const int64_t y0 = (int64_t)std::floor(0.25 * m_L1);
    const int64_t yLast = (int64_t)std::floor(0.75 * m_L1 - 1.0);
    return Window{x0, x0 + m_L0 / 2, y0, yLast + 1};
}

void TemporalTVCostv2::differences(const Data& x, const Window& w)
{
    // Frame t < T-1: D_t = x_{t+1} - x_t, s_t = smoothed |D_t|; frame T-1:
    // D = 0, s = sqrt(1e-15) in single precision.
    const int64_t S = m_buffers.frameSize(), T = m_buffers.frames();
    // For the single-channel image series this is 1; any further planes in a frame are walked one
    // after another.
    const int64_t planes = S / (m_L0 * m_L1); // channel planes per frame
    const cfloat* in = x.m_data;
    cfloat* D = m_buffers.diff();
    cfloat* s = m_buffers.norm();
    const float sLast = std::sqrt(1e-15f);
    for (int64_t t = 0; t < T; ++t)
        for (int64_t c = 0; c < planes; ++c)
            for (int64_t y = w.y0; y < w.y1; ++y) {
                // Start of row y: frame offset t*S, plus plane offset c*L1*L0, plus y*L0. The
                // inner loop then adds the columns x0..x1-1.
                const int64_t row = t * S + (c * m_L1 + y) * m_L0;
                for (int64_t i = row + w.x0; i < row + w.x1; ++i) {
                    // The last frame is still written, so its constant s is part of the sum: each
                    // window pixel of frame T-1 adds sqrt(1e-15).
                    if (t + 1 < T) {
                        D[i] = cfloat(in[i + S].real() - in[i].real(), in[i + S].imag() - in[i].imag());
                        s[i] = cfloat(smoothedMagnitude(D[i]), 0.0f);
                    } else {
                        D[i] = cfloat(0.0f, 0.0f);
                        s[i] = cfloat(sLast, 0.0f);
                    }
                }
            }
}

float TemporalTVCostv2::sum(const Window& w) const
{
    // Single-precision sum of s over the window, in index order.
    const int64_t S = m_buffers.frameSize(), T = m_buffers.frames();
    const int64_t planes = S / (m_L0 * m_L1);
    const cfloat* s = m_buffers.norm();
    float acc = 0.0f;
    for (int64_t t = 0; t < T; ++t)
        for (int64_t c = 0; c < planes; ++c)
            for (int64_t y = w.y0; y < w.y1; ++y) {
                const int64_t row = t * S + (c * m_L1 + y) * m_L0;
                // Only window pixels are summed, so a central-window value covers about a quarter
                // of each plane.
                for (int64_t i = row + w.x0; i < row + w.x1; ++i)
                    acc += s[i].real();
            }
    return acc;
}

void TemporalTVCostv2::gradient(Data& g, const Window& w)
{
    // The transpose of the forward difference applied to u = D / s, times w0.
    const int64_t S = m_buffers.frameSize(), T = m_buffers.frames();
    const int64_t planes = S / (m_L0 * m_L1);
    const cfloat* D = m_buffers.diff();
    const cfloat* s = m_buffers.norm();
    cfloat* out = g.m_data;
    const float w0 = currentWeight();
    // Every s written by differences is positive, and u is zero in the last frame, where D = 0.
    auto u = [&](int64_t i) -> cfloat { return cfloat(D[i].real() / s[i].real(), D[i].imag() / s[i].real()); };
    for (int64_t t = 0; t < T; ++t)
        for (int64_t c = 0; c < planes; ++c)
            for (int64_t y = w.y0; y < w.y1; ++y) {
                const int64_t row = t * S + (c * m_L1 + y) * m_L0;
                for (int64_t i = row + w.x0; i < row + w.x1; ++i) {
                    // With T = 1 none of the branches applies, and the window is zero-filled.
                    cfloat v(0.0f, 0.0f); // a single frame has no difference
                    // Worked case for one pixel, T = 3, u = (u0, u1, 0): g = (-w0 u0, w0 (u0 -
                    // u1), w0 u1). The three entries sum to zero for every pixel.
                    if (T >= 2 && t == 0) {
                        const cfloat a = u(i);
                        v = cfloat(-w0 * a.real(), -w0 * a.imag());
                    } else if (T >= 2 && t + 1 < T) {
                        const cfloat a = u(i - S), b = u(i);
                        v = cfloat(w0 * (a.real() - b.real()), w0 * (a.imag() - b.imag()));
                    } else if (T >= 2) {
                        const cfloat a = u(i - S);
                        v = cfloat(w0 * a.real(), w0 * a.imag());
                    }
                    out[i] = v;
                }
            }
}

void TemporalTVCostv2::calcFiniteDiff(Data* x)
{
    if (m_buffers.matches(x, nullptr, false, "TemporalTVCostv2", "calcFiniteDiff"))
        differences(*x, fullWindow());
}

void TemporalTVCostv2::calcFiniteDiff_fast(Data* x)
{
    if (m_buffers.matches(x, nullptr, false, "TemporalTVCostv2", "calcFiniteDiff_fast"))
        differences(*x, centralWindow());
}

std::vector<float> TemporalTVCostv2::evaluateF(Data* x)
{
    if (!m_buffers.matches(x, nullptr, false, "TemporalTVCostv2", "evaluateF"))
        return TemporalDiffBuffers::refuse(nullptr);
    // A single frame returns 0 without touching D or s.
    if (m_buffers.frames() < 2)
        return {0.0f};
    differences(*x, fullWindow());
    return {currentWeight() * sum(fullWindow())};
}

std::vector<float> TemporalTVCostv2::evaluateF_fast(Data* x)
{
    if (!m_buffers.matches(x, nullptr, false, "TemporalTVCostv2", "evaluateF_fast"))
        return TemporalDiffBuffers::refuse(nullptr);
    if (m_buffers.frames() < 2)
        return {0.0f};
    differences(*x, centralWindow());
    return {currentWeight() * sum(centralWindow())};
}

void TemporalTVCostv2::doEvaluateG(Data* x, Data* g, bool recompute)
{
    if (!m_buffers.matches(x, g, true, "TemporalTVCostv2", "doEvaluateG")) {
        TemporalDiffBuffers::refuse(g);
        return;
    }
    if (recompute)
        differences(*x, fullWindow());
    gradient(*g, fullWindow());
}

void TemporalTVCostv2::doEvaluateG_fast(Data* x, Data* g, bool recompute)
{
    if (!m_buffers.matches(x, g, true, "TemporalTVCostv2", "doEvaluateG_fast"))
        return;
    if (recompute)
        differences(*x, centralWindow());
    gradient(*g, centralWindow());
}

std::vector<float> TemporalTVCostv2::evaluateFG(Data* x, Data* g)
{
    if (!m_buffers.matches(x, g, true, "TemporalTVCostv2", "evaluateFG"))
        return TemporalDiffBuffers::refuse(g);
    differences(*x, fullWindow());
    // No early return here: with one frame, differences takes the last-frame branch everywhere and
    // gradient writes zeros, so g is still filled.
    const float f = m_buffers.frames() < 2 ? 0.0f : currentWeight() * sum(fullWindow());
    gradient(*g, fullWindow());
    return {f};
}

void TemporalTVCostv2::evaluateG(Data* x, Data* g) { doEvaluateG(x, g, true); }

void TemporalTVCostv2::iterationDone() { advanceSchedule(); }
