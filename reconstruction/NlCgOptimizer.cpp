/*
 * Minimises the cost function by Fletcher-Reeves nonlinear conjugate gradients. The first
 * direction is the negative gradient, and each step length comes from a backtracking search on
 * evaluateF; the direction is then rebuilt from a fresh evaluateG at the accepted point.
 * Element-wise updates go through forEachChannel, so images with several stored channels are
 * updated channel by channel, while innerProduct always sums over every sample of the buffer. The
 * three work images live for one run only and are released on each return path.
 */
#include "reconstruction/NlCgOptimizer.h"

#include "core/DataHelper.h"
#include "core/MallocProxy.h"

#include <cstdio>
#include <iostream>

namespace
{
// The element-wise operations work on the current channel; images with
// several channels are walked channel by channel.
long storedChannels(const Data& d)
{
    // Zero when the view stores no channel length, so the caller treats the image as one channel.
    auto it = d.m_dims.find(Data::DIM_CHA);
    return it == d.m_dims.end() ? 0 : it->second;
}

template <typename Op>
void forEachChannel(Data& a, Data& b, Data& c, Op op)
{
    const long nc = storedChannels(a);
    if (nc <= 1) {
        op();
        return;
    }
    for (long ch = 0; ch < nc; ++ch) {
        a.setCha(ch);
        b.setCha(ch);
        c.setCha(ch);
        op();
    }
    // Leaves all three cursors on channel 0 after a multi-channel walk.
    a.setCha(0);
    b.setCha(0);
    c.setCha(0);
}

void releaseAll(Data& a, Data& b, Data& c)
{
    for (Data* d : {&a, &b, &c}) {
        // Both pointers are nulled, so none of the three keeps an address into the freed buffer.
        MallocProxy::free_memory_default(d->m_data);
        d->m_data = nullptr;
        d->m_slice = nullptr;
    }
}
} // namespace

NlCgOptimizer::NlCgOptimizer()
    : m_maxIters(20), m_maxLineSearch(50), m_alpha(0.01f), m_beta(0.6f), m_dims3{0, 0, 0}, m_x(nullptr)
{
    setVerbose(0);
}

NlCgOptimizer::~NlCgOptimizer()
{
    deleteLogger();
}

void NlCgOptimizer::init(CostFunction* cf, std::map<std::string, std::string> options)
{
    m_costFunction = cf;
    m_options = options;
    auto it = m_options.find("maxIters");
    m_maxIters = it != m_options.end() ? parseIterations(it->second) : 20;
}

void NlCgOptimizer::getDim(int& ny, int& nx, int& nc) const
{
    ny = m_dims3[0];
    nx = m_dims3[1];
    nc = m_dims3[2];
}

std::complex<float> NlCgOptimizer::innerProduct(Data& a, Data& b)
{
    // sum conj(a_i) b_i = sum (ar br + ai bi) + i (ar bi - ai br)
    const int64_t N = sampleCount(a);
    const std::complex<float>* pa = a.m_data;
    const std::complex<float>* pb = b.m_data;
    float re = 0.0f, im = 0.0f;
    // Reads sampleCount(a) samples from both buffers, so b must hold at least as many as a.
    for (int64_t i = 0; i < N; ++i) {
        const float ar = pa[i].real(), ai = pa[i].imag(), br = pb[i].real(), bi = pb[i].imag();
        re += ar * br + ai * bi;
        im += ar * bi - ai * br;
    }
    return std::complex<float>(re, im);
}

float NlCgOptimizer::runOptimization(Data* x, Data* x0, Data* third, Data* fourth)
{
    m_xDims = x->m_dims;
    m_dims3[0] = (int)x->getLen(Data::DIM_Y);
    m_dims3[1] = (int)x->getLen(Data::DIM_X);
    m_dims3[2] = (int)x->getLen(Data::DIM_CHA);
    m_x = x;
    // Without x0 the run starts from x's present contents.
    setStart(x, x0, false);

    Data d, g, xt;
    // Any failed allocation releases all three images and returns 0, leaving x as setStart left
    // it.
    if (DataHelper::allocate(d, *x) == 0 || DataHelper::allocate(g, *x) == 0 || DataHelper::allocate(xt, *x) == 0) {
        std::fprintf(stderr, "NlCgOptimizer::runOptimization: cannot allocate the work images\n");
        releaseAll(d, g, xt);
        return 0.0f;
    }
    d.m_dims = x->m_dims;
    g.m_dims = x->m_dims;
    xt.m_dims = x->m_dims;
    d.setMask(x->m_mask);
    g.setMask(x->m_mask);
    xt.setMask(x->m_mask);
    xt.setDescription("xTmp");
    if (m_logger != nullptr)
        m_logger->append(std::string("Running NlCg optimization"));

    CostFunction* cf = m_costFunction;
    float f0 = cf->evaluateFG(x, &g);
    forEachChannel(d, g, d, [&] { Data::Mul(d, g, std::complex<float>(-1.0f, 0.0f)); });
    float t0 = 1.0f;

    for (int j = 0;;) {
        if (m_verbose > 0)
            std::cout << "Loop " << j << " start" << std::endl;
        // The magnitude of <g, d> is the expected decrease rate used by the Armijo test; on the
        // first pass d = -g, so it equals |g|^2.
        const float p = std::abs(innerProduct(g, d));

        // Backtracking: t0 * beta^i for i = 0 .. maxLineSearch - 1.
        float t = t0;
        forEachChannel(xt, d, *x, [&] { Data::MAdd(xt, std::complex<float>(t, 0.0f), d, *x); });
        float fx = cf->evaluateF(&xt);
        int i = 0;
        // Shrinks t until fx <= f0 - alpha t p, trying at most maxLineSearch reductions: with t0 =
        // 1 and beta = 0.6 the trials are 1, 0.6, 0.36, and so on.
        while (fx > f0 - (t * m_alpha) * p && i < m_maxLineSearch) {
            t = t * m_beta;
            i++;
            forEachChannel(xt, d, *x, [&] { Data::MAdd(xt, std::complex<float>(t, 0.0f), d, *x); });
            fx = cf->evaluateF(&xt);
        }
        // On failure x keeps the previous iterate, and the last accepted cost f0 is returned.
        if (i == m_maxLineSearch) {
            std::cerr << "NlCgOptimizer: Line search failed." << std::endl;
            releaseAll(d, g, xt);
            return f0;
        }
        // The next search starts from a smaller step when more than two reductions were needed,
        // and from a larger one when the first trial passed: with t0 = 1 and beta = 0.6, i = 0
        // gives 1.667 and i = 3 gives 0.6.
        if (i > 2)
            t0 = t0 * m_beta;
        if (i == 0)
            t0 = t0 / m_beta;

        forEachChannel(*x, d, *x, [&] { Data::MAdd(*x, std::complex<float>(t, 0.0f), d, *x); });

        // Fletcher-Reeves: b = |g_new|^2 / (|g_old|^2 + 1e-13), d = b d - g.
        const float normOld = innerProduct(g, g).real();
        cf->evaluateG(x, &g);
        const float normNew = innerProduct(g, g).real();
        const float b = (float)(1.0 / ((double)normOld + 1e-13)) * normNew;
        forEachChannel(d, g, d, [&] {
            Data::Mul(d, std::complex<float>(b, 0.0f));
            Data::Sub(d, g);
        });

        j++;
        // Returns the cost of the accepted trial point, which x now holds.
        if (j >= m_maxIters) {
            releaseAll(d, g, xt);
            return fx;
        }
        if (m_verbose > 0) {
            std::cerr << "Iteration " << j << ": fx=" << fx << ", stepsize=" << t
                      << ", grad-norm=" << innerProduct(d, d) << std::endl;
            // Observers run only in verbose mode, and the schedules are never advanced.
            runIterationHook(cf, x, false);
        }
        f0 = fx;
    }
}
