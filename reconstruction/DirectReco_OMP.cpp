#include "reconstruction/DirectReco_OMP.h"

#include "core/DataHelper.h"
#include "core/ImageProcessing.h"
#include "core/MallocProxy.h"

#include <omp.h>

#include <algorithm>
#include <iostream>
#include <vector>

namespace {

// Threads the model can serve at once, or 0 when it does not say. The
// radial models pick their work buffers by OpenMP thread number; the
// multi-frame model with fewer than two sets per instance gives set 0 to every
// thread, so there only one thread may transform at a time.
int modelBufferSets(SignalModel* model)
{
    return model->bufferSets();
}

// A view's own partition length, 0 when absent.
long storedFrames(const Data& d)
{
    const auto it = d.m_dims.find(Data::DIM_PAR);
    return it == d.m_dims.end() ? 0 : it->second;
}

} // namespace

DirectReco_OMP::DirectReco_OMP(boost::shared_ptr<SignalModel> model, bool perPartition, int nThreads)
    : RecoAlgorithm(model), m_maxThreads(nThreads), m_numThreads(nThreads), m_perPartition(perPartition)
{
}

DirectReco_OMP::~DirectReco_OMP() {}

RecoAlgorithm* DirectReco_OMP::clone() { return nullptr; }

void DirectReco_OMP::init(std::vector<Data*> inputs, std::vector<Data*> outputs)
{
    init(inputs, outputs, m_params);
}

void DirectReco_OMP::init(std::vector<Data*> inputs, std::vector<Data*> outputs,
                          std::vector<std::pair<std::string, std::string> >)
{
    m_inputs = inputs;
    m_outputs = outputs;
    m_rawData = inputs.empty() ? nullptr : inputs[0];
    m_image = outputs.empty() ? nullptr : outputs[0];
    m_combinedImage = outputs.size() > 1 ? outputs[1] : nullptr;
    const long nCha = m_rawData != nullptr ? m_rawData->getLen(Data::DIM_CHA) : 1;
    m_numThreads = (int)std::min<long>(m_maxThreads, nCha);
}

std::map<Data::Dim, long> DirectReco_OMP::getResultDims(std::map<Data::Dim, long> dims)
{
    if (!m_model) {
        std::cerr << "DirectReco_OMP::getResultDims: WARNING: No SignalModel set." << std::endl;
        return std::map<Data::Dim, long>();
    }
    std::map<Data::Dim, long> out = m_model->getDimsAdjoint(dims);
    const auto it = dims.find(Data::DIM_CHA);
    out[Data::DIM_CHA] = it == dims.end() ? 0 : it->second;
    return out;
}

void DirectReco_OMP::adjointChannels(long p, long nCha, Data* kViews, Data* iViews)
{
    // x_c = A^H k_c for every channel c of slice / frame block p; thread t
    // takes the contiguous channels t*chunk .. min(C, (t+1)*chunk) - 1 and
    // re-points its own two views, so no sample is copied.
    SignalModel* model = m_model.get();
    Data* raw = m_rawData;
    Data* image = m_image;
#pragma omp parallel num_threads(m_numThreads)
    {
        const int team = omp_get_num_threads();
        const int t = omp_get_thread_num();
        const long chunk = (nCha + team - 1) / team;
        Data& kv = kViews[t];
        Data& iv = iViews[t];
        for (long c = t * chunk; c < std::min(nCha, (t + 1) * chunk); ++c) {
            kv.m_data = kv.m_slice = raw->data((int)c, (int)p);
            iv.m_data = iv.m_slice = image->data((int)c, (int)p);
            model->transformAdjoint(kv, iv, nullptr);
        }
    }
}

void DirectReco_OMP::combine(Data* maps, long nCha, long nPar, bool sharedMaps)
{
    Data& out = *m_combinedImage;
    Data::Set(out, std::complex<float>(0.0f, 0.0f));
    if (nCha == 1) {
        Data::Set(out, *m_image);
        return;
    }
    Data norm;
    if (maps != nullptr &&
        DataHelper::allocate(norm, maps->getLen(Data::DIM_X), maps->getLen(Data::DIM_Y), 1, nPar) == 0) {
        std::cerr << "DirectReco_OMP::runReco: no memory for the sum of squared sensitivities; combined image "
                     "left empty"
                  << std::endl;
        return;
    }
    const long mapCha = maps != nullptr ? maps->m_cha : 0;
    const long mapPar = maps != nullptr ? maps->m_par : 0;
    for (long p = 0; p < nPar; ++p) {
        selectSlice(out, out.m_cha, p);
        if (maps != nullptr)
            norm.setPar(p);
        const long q = sharedMaps ? 0 : p;
        for (long c = 0; c < nCha; ++c) {
            selectSlice(*m_image, c, p);
            if (maps != nullptr) {
                selectSlice(*maps, c, q);
                Data::MAdd(out, *m_image, *maps, out, true);
                ImageProcessing::addSquared(&norm, maps);
            } else {
                ImageProcessing::addSquared(&out, m_image);
            }
        }
        if (maps == nullptr) {
            ImageProcessing::sqrRoot(&out);
            out.setDescription("DirectReco_OMP: Sum of Squares");
        }
    }
    if (maps != nullptr) {
        // x = sum_c x_c conj(S_c) / sum_c |S_c|^2; a pixel that no coil sees
        // (zero sum) has no estimate and is set to 0 rather than to the
        // quotient by zero.
        const long n = std::min(out.sliceSize(), norm.sliceSize());
        if (out.sliceSize() != norm.sliceSize())
            std::cout << "DirectReco_OMP::runReco: coil maps and images differ in size; combination incomplete"
                      << std::endl;
        for (long p = 0; p < nPar; ++p) {
            std::complex<float>* o = out.data(-1, (int)p);
            const std::complex<float>* s = norm.data(0, (int)p);
            for (long i = 0; i < n; ++i) {
                const float w = s[i].real();
                o[i] = w > 0.0f ? o[i] / w : std::complex<float>(0.0f, 0.0f);
            }
        }
        out.setDescription("DirectReco_OMP: Adjoint combination");
        selectSlice(*maps, mapCha, mapPar);
        MallocProxy::free_memory_default(norm.m_data);
    }
    selectSlice(out, out.m_cha, 0);
    selectSlice(*m_image, 0, 0);
}

bool DirectReco_OMP::runReco()
{
    if (!m_model || m_rawData == nullptr || m_image == nullptr) {
        std::cerr << "DirectReco_OMP::runReco: no model, k-space or image (was init() called?)" << std::endl;
        return false;
    }
    if (m_rawData->m_data == nullptr || m_image->m_data == nullptr) {
        std::cerr << "DirectReco_OMP::runReco: k-space or image without samples" << std::endl;
        return false;
    }
    const long nCha = m_rawData->getLen(Data::DIM_CHA);
    const long nPar = m_rawData->getLen(Data::DIM_PAR);
    // Every channel (and in partition mode every partition) of the k-space
    // has its slot in the image; a smaller image would be written past its end.
    if (m_image->getLen(Data::DIM_CHA) < nCha || (m_perPartition && m_image->getLen(Data::DIM_PAR) < nPar)) {
        std::cerr << "DirectReco_OMP::runReco: image of " << m_image->getLen(Data::DIM_CHA) << " channels x "
                  << m_image->getLen(Data::DIM_PAR) << " partitions cannot hold the k-space's " << nCha << " x "
                  << nPar << std::endl;
        return false;
    }
    Data* combined = m_combinedImage != nullptr && m_combinedImage->m_data != nullptr ? m_combinedImage : nullptr;
    if (m_combinedImage != nullptr && combined == nullptr)
        std::cerr << "DirectReco_OMP::runReco: combined image without samples; no combination" << std::endl;
    if (combined != nullptr &&
        (combined->sliceSize() != m_image->sliceSize() || combined->getLen(Data::DIM_PAR) < m_image->getLen(Data::DIM_PAR))) {
        std::cerr << "DirectReco_OMP::runReco: combined image does not match the channel images; no combination"
                  << std::endl;
        combined = nullptr;
    }

    // The team never exceeds the model's work-buffer sets.
    const int sets = modelBufferSets(m_model.get());
    if (sets > 0 && m_numThreads > sets)
        m_numThreads = sets;
    if (m_numThreads < 1)
        m_numThreads = 1;

    // Model preparation: gridding with density compensation, no coil weighting.
    const bool savedDcf = m_model->m_useDcf;
    Data* maps = m_model->m_coilProfiles;
    m_model->m_useDcf = true;
    m_model->setCoilProfiles(nullptr);

    bool sharedMaps = false;
    if (maps != nullptr && storedFrames(*maps) <= 1 && nPar != 1) {
        std::cout << "DirectReco_OMP Warning: Using same coil sensitivities for all partitions (can be ignored "
                     "for Multi-T reco)"
                  << std::endl;
        sharedMaps = true;
    }

    std::vector<Data> kViews((size_t)m_numThreads), iViews((size_t)m_numThreads);
    for (int t = 0; t < m_numThreads; ++t) {
        kViews[t].create(*m_rawData);
        iViews[t].create(*m_image);
        if (m_perPartition) {
            kViews[t].setLen(Data::DIM_PAR, 1);
            iViews[t].setLen(Data::DIM_PAR, 1);
        }
    }
    if (m_perPartition) {
        for (long p = 0; p < nPar; ++p)
            adjointChannels(p, nCha, kViews.data(), iViews.data());
    } else {
        // The views span all frames from frame 0, whatever partition the
        // k-space view has selected, so they never reach past its end.
        adjointChannels(0, nCha, kViews.data(), iViews.data());
    }

    m_model->setCoilProfiles(maps);
    m_image->setDescription("DirectReco_OMP: Individual Channels");

    if (combined != nullptr) {
        combine(maps != nullptr && maps->m_data != nullptr ? maps : nullptr, nCha, m_image->getLen(Data::DIM_PAR),
                sharedMaps);
    }
    m_model->m_useDcf = savedDcf;
    return true;
}
