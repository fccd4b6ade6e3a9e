/*
 * Evaluates the split-Bregman coupling term between the temporal differences of x and the caller's
 * d and b. The three-argument init must run first: it stores d and b, allocates the residual and
 * difference buffers shaped like x and pads the weights to one per frame. evaluateForG checks that
 * state and, when it is missing, returns 0 and zeroes g. Each evaluation recomputes Dx into
 * m_diff, forms r in m_residual and reads both F and g from that one residual, so the three public
 * evaluate methods differ only in the flags they pass.
 */
#include "reconstruction/BregmanSplitTTVCost.h"

#include "core/DataHelper.h"
#include "core/ImageProcessing.h"
#include "core/MallocProxy.h"

#include <algorithm>
#include <iostream>

BregmanSplitTTVCost::BregmanSplitTTVCost(std::vector<float> weights) : CostItem(weights) {}

// Only the two owned buffers are released; d and b belong to the caller.
BregmanSplitTTVCost::~BregmanSplitTTVCost()
{
    MallocProxy::free_memory_default(m_residual.m_data);
    MallocProxy::free_memory_default(m_diff.m_data);
}

void BregmanSplitTTVCost::init(Data*, SignalModel*)
{
    std::cerr << "BregmanSplitTTVCost: Please use the init() with 3 parameters" << std::endl;
}

std::vector<float> BregmanSplitTTVCost::getWeights()
{
    // The maximum starts at 0, so empty or all-negative weights give {0}, which makes
    // CostFunction::evaluateFG skip the term; e.g. {0, 2, 1} gives {2}.
    float w = 0.0f;
    for (float v : m_weights)
        w = std::max(w, v);
    return std::vector<float>(1, w);
}

void BregmanSplitTTVCost::init(Data* x, Data* d, Data* b)
{
    if (x == nullptr) {
        std::cerr << "WARNING: BregmanSplitTTVCost must not be initialized with imgData==0" << std::endl;
        return;
    }
    m_split = d;
    m_bregman = b;
    // Freeing before allocating lets init run again on a new image without keeping the old
    // buffers.
    MallocProxy::free_memory_default(m_residual.m_data);
    MallocProxy::free_memory_default(m_diff.m_data);
    DataHelper::allocate(m_residual, *x);
    DataHelper::allocate(m_diff, *x);
    const size_t T = (size_t)x->getLen(Data::DIM_PAR);
    // Example with T = 4: {3} becomes {3, 3, 3, 3}; {3, 2} becomes {3, 2, 0, 0} through the next
    // branch; weights beyond T are kept but never read.
    if (m_weights.size() == 1)
        m_weights.resize(T, m_weights[0]);
    if (m_weights.size() < T) {
        std::cerr << "BregmanSplitTTVCost::init: " << m_weights.size() << " weights for " << T
                  << " frames; the others weigh 0" << std::endl;
        m_weights.resize(T, 0.0f);
    }
}

void BregmanSplitTTVCost::calcFiniteDiff1(Data* x) { ImageProcessing::finiteDiff(*x, m_diff, GRAD_PAR); }

std::vector<float> BregmanSplitTTVCost::evaluateForG(Data* x, Data* g, bool wantF, bool wantG)
{
    if (x == nullptr || m_split == nullptr || m_bregman == nullptr || m_residual.m_data == nullptr ||
        m_diff.m_data == nullptr) {
        std::cerr << "BregmanSplitTTVCost::evaluateForG: term not initialised" << std::endl;
        if (wantG && g != nullptr && g->m_data != nullptr)
            g->preset(0.0f, 0.0f);
        return std::vector<float>(1, 0.0f);
    }
    // r = d - Dx - b, frame t the block of S samples at t*S (single channel).
    calcFiniteDiff1(x);
    // Both subtractions write into m_residual: first d - Dx, then b is taken off, so m_diff must
    // hold Dx of this x before this line.
    Data::Sub(m_residual, *m_split, m_diff);
    Data::Sub(m_residual, *m_bregman);
    const long T = m_residual.getLen(Data::DIM_PAR);
    const long S = m_residual.sliceSize();
    float F = 0.0f;
    // setPar(t) selects frame t before its squared norm is weighted by w_t; setPar(0) then puts
    // the cursor back on frame 0 for later readers of m_residual.
    if (wantF) {
        for (long t = 0; t < T; ++t) {
            m_residual.setPar(t);
            F += (0.5f * ImageProcessing::L2squared(&m_residual, false)) * m_weights[(size_t)t];
        }
        m_residual.setPar(0);
    }
    // g is written through raw pointers with frame t at offset t*S, so g must hold T*S samples in
    // m_residual's layout. Example with T = 3: g_0 = w_1 r_1 - w_0 r_0, g_1 = w_2 r_2 - w_1 r_1,
    // g_2 = -w_2 r_2.
    if (wantG && g != nullptr && g->m_data != nullptr) {
        const std::complex<float>* r = m_residual.m_data;
        std::complex<float>* gd = g->m_data;
        for (long t = 0; t < T; ++t) {
            const float wt = m_weights[(size_t)t];
            const std::complex<float>* rt = r + t * S;
            std::complex<float>* gt = gd + t * S;
            if (t + 1 < T) {
                const float wn = m_weights[(size_t)t + 1];
                const std::complex<float>* rn = rt + S;
                for (long i = 0; i < S; ++i)
                    gt[i] = wn * rn[i] - wt * rt[i];
            } else {
                for (long i = 0; i < S; ++i)
                    gt[i] = -wt * rt[i];
            }
        }
    }
    return std::vector<float>(1, F);
}

std::vector<float> BregmanSplitTTVCost::evaluateF(Data* x) { return evaluateForG(x, nullptr, true, false); }

std::vector<float> BregmanSplitTTVCost::evaluateFG(Data* x, Data* g) { return evaluateForG(x, g, true, true); }

// The value is dropped here; with wantF false it is 0 anyway.
void BregmanSplitTTVCost::evaluateG(Data* x, Data* g) { evaluateForG(x, g, false, true); }
