#include "reconstruction/TrelkReco.h"

#include "core/DataHelper.h"
#include "core/FourierWrapper.h"
#include "core/MallocProxy.h"
#include "core/StringHelper.h"
#include "nufft/SignalModelRadial2DMultiT_LUT.h"
#include "reconstruction/CgDescentOptimizer.h"
#include "reconstruction/DataFidMultiPar.h"
#include "reconstruction/LBFGSOptimizer.h"
#include "reconstruction/NlCgOptimizer.h"
#include "reconstruction/TemporalTV2Cost.h"
#include "reconstruction/TemporalTVCostv3.h"

#include <cmath>
#include <iostream>

TrelkReco::TrelkReco(boost::shared_ptr<SignalModel> model) : RecoAlgorithm(model) {}

TrelkReco::~TrelkReco()
{
    if (m_costFunction != nullptr) {
        m_costFunction->deleteAll();
        delete m_costFunction;
    }
    delete m_optimizer;
}

RecoAlgorithm* TrelkReco::clone()
{
    std::cerr << "TrelkReco::clone(): implement me" << std::endl;
    return nullptr;
}

void TrelkReco::init(std::vector<Data*> inputs, std::vector<Data*> outputs)
{
    init(inputs, outputs, m_params);
}

void TrelkReco::replaceOptimizer(Optimizer* optimizer)
{
    // A later "optimizer" entry replaces the earlier choice.
    delete m_optimizer;
    m_optimizer = optimizer;
}

void TrelkReco::addTemporalTerm(CostItem* term, const char* label, const char* className, float w1)
{
    // A temporal term needs at least two frames of k-space.
    if (m_rawData->getLen(Data::DIM_PAR) > 1) {
        term->init(m_image, nullptr);
        m_costFunction->addElement(term);
        std::cout << "added " << label << " (" << w1 << ")" << std::endl;
    } else {
        std::cerr << "Not adding " << className << " -- raw data has not enough timesteps" << std::endl;
        delete term;
    }
}

void TrelkReco::addCostItem(const std::string& value)
{
    // Without a colon the whole value is the term name and the weight text
    // reads as the single weight 0: the term is added with its defaults.
    std::string text = value;
    const std::string name = StringHelper::parseString(text, ':');
    const std::vector<float> w = StringHelper::parseFloats(text, ';', '\n');
    const float w1 = w.empty() ? 0.0f : w[0];
    SignalModel* model = m_model.get();
    if (name == "dataFid") {
        // Weight 1 on every frame of the run's frame table; the entry's
        // weights only appear in the message.
        const std::vector<float> ones(SignalModelRadial2DMultiT_LUT::getFrameSizes().size(), 1.0f);
        DataFidMultiPar* term = new DataFidMultiPar(ones);
        std::cout << "added DataFidelityCost (" << w1 << ")" << std::endl;
        term->init(m_rawData, model);
        m_costFunction->addElement(term);
        m_verbose = true;
    } else if (name == "dataFid2") {
        DataFidMultiPar* term = new DataFidMultiPar(w);
        term->init(m_rawData, model);
        m_costFunction->addElement(term);
        std::cout << "added DataFidMultiPar (" << w1 << ")" << std::endl;
    } else if (name == "tv2") {
        addTemporalTerm(new TemporalTVCostv3(w), "Temporal TV Cost v3", "TemporalTVCost", w1);
    } else if (name == "ttv2") {
        addTemporalTerm(new TemporalTV2Cost(w), "Temporal TV2 Cost", "TemporalTV2Cost", w1);
    }
}

void TrelkReco::init(std::vector<Data*> inputs, std::vector<Data*> outputs,
                     std::vector<std::pair<std::string, std::string> > parameters)
{
    m_initialized = false;
    m_inputs = inputs;
    m_outputs = outputs;
    m_rawData = inputs.empty() ? nullptr : inputs[0];
    m_image = outputs.empty() ? nullptr : outputs[0];
    if (m_rawData == nullptr || m_image == nullptr || !m_model) {
        std::cerr << "TrelkReco::init: no k-space, image or signal model; not initialised" << std::endl;
        return;
    }
    // A repeated init starts from scratch instead of leaking the first set-up.
    if (m_costFunction != nullptr) {
        m_costFunction->deleteAll();
        delete m_costFunction;
    }
    replaceOptimizer(nullptr);
    m_verbose = false;
    m_compat = false;

    m_costFunction = new CostFunction(m_image);
    m_optiConfig.clear();
    for (const std::pair<std::string, std::string>& entry : parameters) {
        const std::string& name = entry.first;
        const std::string& value = entry.second;
        if (name == "optimizer") {
            if (value == "lbfgs")
                replaceOptimizer(new LBFGSOptimizer());
            else if (value == "cgdescent")
                replaceOptimizer(new CgDescentOptimizer());
            else if (value == "nlcg")
                replaceOptimizer(new NlCgOptimizer());
        } else if (name == "compatTrelk") {
            m_compat = true;
        } else if (name.find("optiConfig") != std::string::npos) {
            // The option is the text after the first full stop; a name
            // without one names no option and is skipped.
            const std::string::size_type dot = name.find('.');
            if (dot != std::string::npos && dot + 1 < name.size())
                m_optiConfig[name.substr(dot + 1)] = value;
        } else if (name == "costitem") {
            addCostItem(value);
        }
    }
    if (m_optimizer == nullptr)
        m_optimizer = new LBFGSOptimizer();
    if (m_costFunction->numberItems() == 0)
        std::cerr << "TrelkReco::init: Warning: Cost function contains NO items?!" << std::endl;
    m_optimizer->setVerbose(m_verbose ? 2 : 0);
    m_costFunction->setVerbose(m_verbose);
    m_start = nullptr;
    if (inputs.size() >= 2) {
        if (m_verbose)
            std::cout << "TrelkReco: Using external initialization." << std::endl;
        m_start = inputs[1];
    }
    m_initialized = true;
}

bool TrelkReco::runReco()
{
    if (!m_initialized) {
        std::cerr << "TrelkReco: you must run init() before runReco()!" << std::endl;
        return false;
    }
    // A view without samples (the driver passes one on when an allocation
    // failed) would be written through by the optimiser: refuse this job.
    if (m_rawData->m_data == nullptr || m_image->m_data == nullptr) {
        std::cerr << "TrelkReco::runReco: k-space or image without a buffer; not reconstructed" << std::endl;
        return false;
    }
    m_optimizer->init(m_costFunction, m_optiConfig);
    if (m_start != nullptr && m_start->m_data != nullptr)
        copyStartImage(*m_image, *m_start, "TrelkReco::runReco");
    // Compatibility mode: three optimiser runs, each from the previous
    // result; the cost terms keep their state (weight schedules go on).
    const int runs = m_compat ? 3 : 1;
    for (int r = 0; r < runs; ++r) {
        m_model->m_useDcf = false;
        m_optimizer->runOptimization(m_image, m_image, nullptr, m_rawData);
    }
    return true;
}

void TrelkReco::applyRamp(Data& data, float value)
{
    // Per frame: X = F(x) (centred), X(i, j) *= ramp(rho), x = F^-1(X), with
    // rho = |(j, i) - (d, d)| / d, d = N/2 (integer division), and
    // ramp = 1 + rho (value - 1) inside the unit radius, 0.5 outside.
    const long N = data.getLen(Data::DIM_X);
    if (data.m_data == nullptr || data.getLen(Data::DIM_Y) != N || N < 2) {
        std::cerr << "TrelkReco::applyRamp: needs square frames of at least 2 x 2 samples" << std::endl;
        return;
    }
    Data ramp;
    if (DataHelper::allocate(ramp, N, N, 1, 1) == 0)
        return;
    const long d = N / 2;
    for (long i = 0; i < N; ++i)
        for (long j = 0; j < N; ++j) {
            const float rho = std::sqrt((float)((j - d) * (j - d) + (i - d) * (i - d))) / (float)d;
            ramp.m_data[i * N + j] = std::complex<float>(rho > 1.0f ? 0.5f : 1.0f + rho * (value - 1.0f), 0.0f);
        }
    const long frames = data.getLen(Data::DIM_PAR);
    for (long p = 0; p < frames; ++p) {
        if (data.m_dims.count(Data::DIM_PAR) != 0)
            data.setPar(p);
        FourierWrapper::fft2_r(data, data, true, true);
        std::complex<float>* s = data.m_slice;
        for (long i = 0; i < N * N; ++i)
            s[i] *= ramp.m_data[i];
        FourierWrapper::fft2_r(data, data, false, true);
    }
    if (data.m_dims.count(Data::DIM_PAR) != 0)
        data.setPar(0);
    MallocProxy::free_memory_default(ramp.m_data);
}
