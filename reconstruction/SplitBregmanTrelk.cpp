/*
 * Reconstructs a frame series by split Bregman iterations with a temporal total-variation penalty.
 * Each inner step minimises a cost built from two terms. One is a frame-weighted data-fidelity
 * term against the k-space target f; the other, added when lambda2 is positive, is a coupling term
 * tied to the split variables d and b. After the step, d is soft-thresholded from the image's
 * temporal differences, and b accumulates the residual. Both terms hold pointers to f, d and b, so
 * updates made here between optimizer runs reach the next run. After each outer loop, f is
 * corrected channel by channel by the k-space residual.
 */
#include "reconstruction/SplitBregmanTrelk.h"

#include "core/DataHelper.h"
#include "core/ImageProcessing.h"
#include "core/MallocProxy.h"
#include "core/StringHelper.h"
#include "nufft/SignalModelRadial2DMultiT_LUT.h"
#include "reconstruction/BregmanSplitTTVCost.h"
#include "reconstruction/CgDescentOptimizer.h"
#include "reconstruction/DataFidMultiPar.h"
#include "reconstruction/LBFGSOptimizer.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

// The working arrays of one run; released together on every path.
struct WorkArrays {
    // f holds the k-space target, d and b the split and Bregman variables, Dx the temporal
    // differences, and fTmp one channel of the forward-transformed image.
    Data f, d, b, Dx, fTmp;
    ~WorkArrays()
    {
        // Freeing every buffer here means each early return of runReco releases the arrays
        // allocated before it.
        MallocProxy::free_memory_default(f.m_data);
        MallocProxy::free_memory_default(d.m_data);
        MallocProxy::free_memory_default(b.m_data);
        MallocProxy::free_memory_default(Dx.m_data);
        MallocProxy::free_memory_default(fTmp.m_data);
    }
};

} // namespace

SplitBregmanTrelk::SplitBregmanTrelk(boost::shared_ptr<SignalModel> model) : RecoAlgorithm(model) {}

SplitBregmanTrelk::~SplitBregmanTrelk()
{
    delete m_optimizer;
    deleteCostFunction();
}

void SplitBregmanTrelk::deleteCostFunction()
{
    // The pointer is nulled after deletion, so the calls from runReco and from the destructor
    // delete the cost function only once.
    if (m_costFunction != nullptr) {
        m_costFunction->deleteAll();
        delete m_costFunction;
        m_costFunction = nullptr;
    }
}

RecoAlgorithm* SplitBregmanTrelk::clone()
{
    std::cerr << "Implement me" << std::endl;
    return nullptr;
}

void SplitBregmanTrelk::init(std::vector<Data*> inputs, std::vector<Data*> outputs)
{
    init(inputs, outputs, m_params);
}

void SplitBregmanTrelk::init(std::vector<Data*> inputs, std::vector<Data*> outputs,
                             std::vector<std::pair<std::string, std::string> > parameters)
{
    m_inputs = inputs;
    m_outputs = outputs;
    // Missing lists leave these pointers null, and runReco then refuses to run.
    m_rawData = inputs.empty() ? nullptr : inputs[0];
    m_image = outputs.empty() ? nullptr : outputs[0];
    m_start = inputs.size() >= 2 ? inputs[1] : nullptr;
    for (const std::pair<std::string, std::string>& entry : parameters) {
        const std::string& name = entry.first;
        const std::string& value = entry.second;
        if (name == "optimizer") {
            Optimizer* chosen = nullptr;
            // An unknown value, or nlcg, leaves the current optimizer unchanged.
            if (value == "lbfgs")
                chosen = new LBFGSOptimizer();
            else if (value == "cgdescent")
                chosen = new CgDescentOptimizer();
            else if (value == "nlcg")
                std::cerr << "NLCG for SB-TRELK not available." << std::endl;
            if (chosen != nullptr) {
                // A later choice replaces the earlier one.
                delete m_optimizer;
                m_optimizer = chosen;
            }
        } else if (name == "inner") {
            // strtol and strtod give 0 for text without a number.
            m_innerIters = (int)std::strtol(value.c_str(), nullptr, 10);
        } else if (name == "outer") {
            m_outerIters = (int)std::strtol(value.c_str(), nullptr, 10);
        } else if (name == "cg") {
            m_cgIters = (int)std::strtol(value.c_str(), nullptr, 10);
        } else if (name == "lambda2") {
            m_lambda = (float)std::strtod(value.c_str(), nullptr);
        } else if (name == "thresh2") {
            // The shrinkage threshold is 1/thresh and the coupling weight
            // lambda*thresh: a negative, -0 or NaN value would give negative
            // weights or NaN images. +0 is taken (d stays 0, no coupling).
            const float t = (float)std::strtod(value.c_str(), nullptr);
            if (std::isnan(t) || t < 0.0f || (t == 0.0f && std::signbit(t)))
                std::cerr << "SplitBregmanTrelk::init: thresh2 \"" << value << "\" is not a threshold; keeping "
                          << m_thresh << std::endl;
            else
                m_thresh = t;
        } else if (name == "costitem") {
            std::string text = value;
            // Only the term returned by subHead is compared; any other term leaves m_verbose as it
            // was.
            const std::string term = StringHelper::subHead(text, ':');
            if (term == "dataFid2")
                m_verbose = false;
            else if (term == "dataFid")
                m_verbose = true;
        }
    }
    // CgDescentOptimizer is the default when no usable choice was given.
    if (m_optimizer == nullptr)
        m_optimizer = new CgDescentOptimizer();
    m_initialized = true;
}

std::vector<float> SplitBregmanTrelk::frameWeights(const std::vector<int>& spokes)
{
    // m becomes the smallest positive spoke count; frames with zero or negative counts are
    // skipped.
    int m = 0;
    for (int n : spokes)
        if (n > 0 && (m == 0 || n < m))
            m = n;
    std::vector<float> w;
    if (m == 0)
        return w;
    for (int n : spokes)
        w.push_back(n > 0 ? (float)m / (float)n : 0.0f);
    return w;
}

void SplitBregmanTrelk::shrink2(Data& dst, Data& src, float t)
{
    const int64_t n = (int64_t)dst.getLen(Data::DIM_X) * dst.getLen(Data::DIM_Y) * dst.getLen(Data::DIM_CHA) *
                      dst.getLen(Data::DIM_PAR);
    const int64_t nSrc = (int64_t)src.getLen(Data::DIM_X) * src.getLen(Data::DIM_Y) * src.getLen(Data::DIM_CHA) *
                         src.getLen(Data::DIM_PAR);
    // The counts use the same four lengths as sampleCount; src may be dst itself, as in runReco.
    if (dst.m_data == nullptr || src.m_data == nullptr || nSrc < n) {
        std::cerr << "SplitBregmanTrelk::shrink2: source smaller than destination or without samples" << std::endl;
        return;
    }
    std::complex<float>* d = dst.m_data;
    const std::complex<float>* s = src.m_data;
    for (int64_t i = 0; i < n; ++i) {
        const std::complex<float> z = s[i];
        const float a = std::abs(z);
        // Soft thresholding of the magnitude, with the phase kept: z = 3+4i, |z| = 5 and t = 1
        // give 0.8 z = 2.4+3.2i, and |z| <= t gives 0.
        d[i] = a > t ? z * (1.0f - t / a) : std::complex<float>(0.0f, 0.0f);
    }
}

void SplitBregmanTrelk::updateKspaceTarget(Data& f, Data& fTmp, Data* maps, long nCha)
{
    // f_c = f_c + (raw_c - A_c x), with A_c the forward transform weighted
    // by coil map c (a view of its own, so the maps' cursor stays).
    const long mapCha = maps != nullptr ? maps->getLen(Data::DIM_CHA) : 0;
    for (long c = 0; c < nCha; ++c) {
        // f and the raw data are stepped to channel c at partition 0 before the element-wise
        // update.
        selectSlice(f, c, 0);
        selectSlice(*m_rawData, c, 0);
        Data::Add(f, *m_rawData);
        Data profile;
        Data* p = nullptr;
        // Channels beyond the maps' own count are transformed without a coil map.
        if (maps != nullptr && c < mapCha) {
            profile = *maps;
            selectSlice(profile, c, 0);
            p = &profile;
        }
        m_model->transformForward(*m_image, fTmp, p);
        Data::Sub(f, fTmp);
    }
    // The cursors return to channel 0 for the next optimizer run.
    selectSlice(f, 0, 0);
    selectSlice(*m_rawData, 0, 0);
}

bool SplitBregmanTrelk::runReco()
{
    if (!m_initialized) {
        std::cerr << "SplitBregmanTrelk: you must run init() before runReco()!" << std::endl;
        return false;
    }
    if (!m_model || m_rawData == nullptr || m_image == nullptr || m_rawData->m_data == nullptr ||
        m_image->m_data == nullptr) {
        std::cerr << "SplitBregmanTrelk::runReco: no signal model, k-space or image; not reconstructed" << std::endl;
        return false;
    }
    const long L0 = m_rawData->getLen(Data::DIM_X);
    const long L1 = m_rawData->getLen(Data::DIM_Y);
    const long L2 = m_rawData->getLen(Data::DIM_CHA);
    const long T = m_rawData->getLen(Data::DIM_PAR);

    // The per-frame weights come from the run's frame table, which must
    // describe exactly this job's frames.
    const std::vector<int> spokes = SignalModelRadial2DMultiT_LUT::getFrameSizes();
    if ((long)spokes.size() != T) {
        std::cerr << "SplitBregmanTrelk::runReco: the frame table holds " << spokes.size()
                  << " frames, the k-space " << T << "; not reconstructed" << std::endl;
        return false;
    }
    const std::vector<float> w = frameWeights(spokes);
    if (w.empty()) {
        std::cerr << "SplitBregmanTrelk::runReco: every frame is empty; not reconstructed" << std::endl;
        return false;
    }

    if (m_verbose) {
        std::cout << "lambda TV: " << m_lambda << std::endl;
        std::cout << "threshold TV: " << m_thresh << std::endl;
        std::cout << "# outer iters: " << m_outerIters << std::endl;
        std::cout << "# inner iters: " << m_innerIters << std::endl;
    }

    WorkArrays a;
    if (DataHelper::allocate(a.f, *m_rawData) == 0 || DataHelper::allocate(a.d, *m_image) == 0 ||
        DataHelper::allocate(a.b, *m_image) == 0 || DataHelper::allocate(a.Dx, *m_image) == 0 ||
        DataHelper::allocate(a.fTmp, L0, L1, 1, T) == 0) {
        std::cerr << "SplitBregmanTrelk::runReco: no memory for the working arrays; not reconstructed" << std::endl;
        return false;
    }
    a.f.setDescription("f");
    a.fTmp.setDescription("fTmp");
    m_rawData->setDescription("raw");

    // The cost function is rebuilt on every run from the current weights and options.
    deleteCostFunction();
    m_costFunction = new CostFunction(m_image);
    DataFidMultiPar* fidelity = new DataFidMultiPar(w);
    fidelity->init(&a.f, m_model.get());
    m_costFunction->addElement(fidelity);
    if (m_lambda > 0.0f) {
        // Each frame's coupling weight is lambda*thresh*w: lambda2 = 0.5, thresh2 = 2 and w = {1,
        // 0.5} give {1, 0.5}.
        const float lt = m_lambda * m_thresh;
        std::vector<float> wc(w.size());
        for (size_t t = 0; t < w.size(); ++t)
            wc[t] = lt * w[t];
        BregmanSplitTTVCost* coupling = new BregmanSplitTTVCost(wc);
        coupling->init(m_image, &a.d, &a.b);
        m_costFunction->addElement(coupling);
    }

    std::map<std::string, std::string> options;
    // Each optimizer run is limited to the cg count.
    options["maxIters"] = std::to_string(m_cgIters);
    m_optimizer->setVerbose(m_verbose ? 2 : 0);
    m_costFunction->setVerbose(m_verbose);
    m_optimizer->init(m_costFunction, options);

    if (m_start != nullptr && m_start->m_data != nullptr)
        copyStartImage(*m_image, *m_start, "SplitBregmanTrelk::runReco");
    // The target starts as the measured k-space, and the copy covers all L0*L1*L2*T samples of f.
    std::memcpy(static_cast<void*>(a.f.m_data), m_rawData->m_data,
                sizeof(std::complex<float>) * (size_t)(L0 * L1 * L2 * T));
    // Density compensation is switched off in the model and is not restored afterwards.
    m_model->m_useDcf = false;

    // Without coil maps (a job without its profile file) the k-space update
    // runs unweighted, as the data-fidelity term does.
    Data* maps = m_model->m_coilProfiles != nullptr && m_model->m_coilProfiles->m_data != nullptr
                     ? m_model->m_coilProfiles
                     : nullptr;
    if (maps == nullptr)
        std::cerr << "SplitBregmanTrelk::runReco: WARNING: no coil sensitivities; k-space updates without coil "
                     "weighting"
                  << std::endl;

    // thresh2 = +0 gives an infinite threshold, so shrink2 sets every d sample to zero.
    const float shrinkThreshold = 1.0f / m_thresh;
    const int total = m_innerIters * m_outerIters;
    for (int o = 0; o < m_outerIters; ++o) {
        for (int i = 0; i < m_innerIters; ++i) {
            // The image is passed as its own start, and the returned cost is not used.
            m_optimizer->runOptimization(m_image, m_image, nullptr, nullptr);
            if (m_lambda > 0.0f) {
                // d = shrink(Dx + b, 1/thresh), b = b + Dx - d.
                ImageProcessing::finiteDiff(*m_image, a.Dx, GRAD_PAR);
                Data::Add(a.d, a.Dx, a.b);
                shrink2(a.d, a.d, shrinkThreshold);
                Data::Sub(a.Dx, a.d);
                // Dx now holds Dx - d, so this step adds the residual to b.
                Data::MAdd(a.b, std::complex<float>(1.0f, 0.0f), a.Dx, a.b);
            }
            std::cout << "\t (" << omp_get_thread_num() << ") Bregman " << o * m_innerIters + i + 1 << "/" << total
                      << std::endl;
        }
        // The k-space target is corrected once per outer loop, after all of its inner steps.
        updateKspaceTarget(a.f, a.fTmp, maps, L2);
    }
    // Returns true whenever the iterations ran, whatever the optimizer returned.
    return true;
}
