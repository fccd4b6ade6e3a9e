/*
 * Shared helpers of the reconstructions: they give result lengths from the signal model, copy a
 * start image, and move a view's channel and partition cursors.
 */
#include "reconstruction/RecoAlgorithm.h"

#include <algorithm>
#include <cstring>
#include <iostream>

RecoAlgorithm::RecoAlgorithm(boost::shared_ptr<SignalModel> model) : m_model(model) {}

RecoAlgorithm::~RecoAlgorithm() {}

void RecoAlgorithm::init(std::vector<Data*> inputs, std::vector<Data*> outputs)
{
    init(inputs, outputs, m_params);
}

std::map<Data::Dim, long> RecoAlgorithm::getResultDims(std::map<Data::Dim, long> dims)
{
    if (!m_model) {
        std::cerr << "RecoAlgorithm::getResultDims: WARNING: No SignalModel set." << std::endl;
        return std::map<Data::Dim, long>();
    }
    return m_model->getDimsAdjoint(dims);
}

bool RecoAlgorithm::copyStartImage(Data& image, Data& start, const char* owner)
{
    // When either buffer is missing, the copy is reported and refused.
    if (image.m_data == nullptr || start.m_data == nullptr) {
        std::cerr << owner << ": start image or image without samples; start image not used" << std::endl;
        return false;
    }
    if (image.getLen(Data::DIM_X) != start.getLen(Data::DIM_X) ||
        image.getLen(Data::DIM_Y) != start.getLen(Data::DIM_Y)) {
        std::cerr << owner << ": start image frames of " << start.getLen(Data::DIM_X) << " x "
                  << start.getLen(Data::DIM_Y) << " do not match the image (" << image.getLen(Data::DIM_X)
                  << " x " << image.getLen(Data::DIM_Y) << "); start image not used" << std::endl;
        return false;
    }
    // Frame by frame through data(): a start image with fewer frames than the
    // image (or more) is never read or written past its end.
    const long frames = std::min(image.getLen(Data::DIM_PAR), start.getLen(Data::DIM_PAR));
    // The byte count per frame is taken from the image alone, so it relies on the X and Y lengths
    // checked above.
    const size_t bytes = sizeof(std::complex<float>) * (size_t)image.sliceSize();
    // An image of 10 frames and a start of 4 copies frames 0 to 3 and leaves frames 4 to 9 as they
    // were.
    for (long p = 0; p < frames; ++p) {
        std::complex<float>* dst = image.data(-1, (int)p);
        const std::complex<float>* src = start.data(-1, (int)p);
        // A start that views the image's own frame is not copied onto itself.
        if (dst != src)
            std::memmove(static_cast<void*>(dst), src, bytes);
    }
    return true;
}

void RecoAlgorithm::selectSlice(Data& d, long c, long p)
{
    const auto ci = d.m_dims.find(Data::DIM_CHA);
    // Each cursor moves only where its length is stored and positive; setCha or setPar is never
    // called for an absent dimension.
    if (ci != d.m_dims.end() && ci->second > 0)
        d.setCha(c);
    const auto pi = d.m_dims.find(Data::DIM_PAR);
    if (pi != d.m_dims.end() && pi->second > 0)
        d.setPar(p);
}
