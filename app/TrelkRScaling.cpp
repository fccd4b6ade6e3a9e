// Intensity reference of a job's k-space and the Fourier interpolation of the
// assembled volume along its slices.

#include "app/TrelkR.h"

#include "core/DataHelper.h"
#include "core/FourierWrapper.h"
#include "core/ImageProcessing.h"
#include "core/MallocProxy.h"
#include "interchange/MeasReader.h"
#include "nufft/RadialGridding2D.h"
#include "nufft/SignalModelRadial2DMultiT_LUT.h"

#include <cmath>
#include <iostream>

// Frees the view's sample buffer through the memory proxy and nulls both m_data and m_slice, so
// neither pointer is left pointing at freed memory. The mask is released only when withMask is
// set.
void TrelkR::releaseArray(Data& view, bool withMask)
{
    MallocProxy::free_memory_default(view.m_data);
    view.m_data = nullptr;
    view.m_slice = nullptr;
    if (withMask) {
        MallocProxy::free_memory_default(view.m_mask);
        view.m_mask = nullptr;
    }
}

// Grids every channel to an image with the model's adjoint and takes the largest magnitude as
// *reference. It then divides that image by the reference, transforms it forward, and sets *ratio
// to max|forward| / max|kspace|. For example, a k-space peak of 200 and a forward peak of 0.5 give
// q = 0.0025. With apply, the k-space is multiplied by q.
void TrelkR::normalizeMultiT(float* reference, float* ratio, Data& kspace, SignalModelRadial2DMultiT_LUT* model,
                             bool apply)
{
    long const c = kspace.getLen(Data::DIM_CHA);
    long const T = kspace.getLen(Data::DIM_PAR);
    Data* profiles = model->m_coilProfiles;
    // A profile object without samples counts as absent, so no channel is selected on it.
    if (profiles != nullptr && profiles->m_data == nullptr)
        profiles = nullptr;
    // Image side is the sample count times the reconstruction oversampling factor, rounded: 256
    // samples at 1.5 give 384.
    long const r = std::lround(static_cast<float>(kspace.getLen(Data::DIM_X)) * RadialGridding2D::getReconOSFactor());

    Data forward;
    Data image;
    // On a failed allocation both outputs become NaN, so a caller can tell that no scaling was
    // measured.
    if (DataHelper::allocate(forward, kspace) == 0 || DataHelper::allocate(image, r, r, c, T) == 0) {
        std::cerr << "TrelkR::normalizeMultiT(): no memory for the scaling buffers" << std::endl;
        releaseArray(forward);
        releaseArray(image);
        *reference = std::nanf("");
        *ratio = std::nanf("");
        return;
    }
    // The coil profile, image and k-space must all point at channel j before each adjoint.
    for (long j = 0; j < c; ++j) {
        if (profiles)
            profiles->setCha(j);
        image.setCha(j);
        kspace.setCha(j);
        model->transformAdjoint(kspace, image, nullptr);
    }
    float lo = 0.0f;
    float ref = 0.0f;
    ImageProcessing::findMinMax(&image, &lo, &ref, CPLX_ABS, false);
    *reference = ref;

    for (long j = 0; j < c; ++j) {
        if (profiles)
            profiles->setCha(j);
        image.setCha(j);
        forward.setCha(j);
        Data::Mul(image, std::complex<float>(1.0f / ref, 0.0f));
        model->transformForward(image, forward, nullptr);
    }
    float a = 0.0f;
    float b = 0.0f;
    ImageProcessing::findMinMax(&kspace, &lo, &a, CPLX_ABS, false);
    ImageProcessing::findMinMax(&forward, &lo, &b, CPLX_ABS, false);
    float const q = b / a;
    // After scaling, the view is set back to channel 0 and partition 0, so later users start at
    // the first slice.
    if (apply) {
        for (long j = 0; j < c; ++j) {
            kspace.setCha(j);
            Data::Mul(kspace, std::complex<float>(q, 0.0f));
        }
        kspace.setCha(0);
        kspace.setPar(0);
    }
    releaseArray(forward);
    releaseArray(image);
    model->setCoilProfiles(model->m_coilProfiles);
    if (profiles)
        profiles->setCha(0);
    *ratio = q;
}

// Transforms each channel along the partitions and optionally windows it. The s measured
// partitions go at offset o inside a zero-filled length N, which is transformed back, and the
// centred `images` partitions are kept. For example, N = 64 and measured 48 give o = 8. With
// images = 40 the crop starts at (64 - 40) / 2 = 12.
bool TrelkR::postInterpolate(Data& volume, int fullLength, int measured, int images, int windowPartitions)
{
    long const x = volume.getLen(Data::DIM_X);
    long const y = volume.getLen(Data::DIM_Y);
    long const F = volume.getLen(Data::DIM_CHA);
    long const s = volume.getLen(Data::DIM_PAR);
    long const N = fullLength;
    long const o = (static_cast<long>(fullLength) - measured) / 2;
    // The measured block must fit inside N at offset o, and the output count must not exceed N.
    if (volume.m_data == nullptr || N < 1 || images < 1 || o < 0 || o + s > N || images > N) {
        std::cerr << "TrelkR::doPostInterpolation(): " << s << " slices from partition " << o << " and " << images
                  << " images do not fit a partition length of " << N << "; not interpolated" << std::endl;
        return false;
    }
    Data B;
    if (DataHelper::allocate(B, x, y, F, N) == 0)
        return false;
    for (long f = 0; f < F; ++f) {
        volume.setCha(f);
        B.setCha(f);
        FourierWrapper::fft1d(Data::DIM_PAR, volume, volume, false);
        if (windowPartitions >= 0)
            MeasReader::applyPaFTfilter(volume, 0, windowPartitions);
        Data::SetSub(B, volume, x, y, s, 1, 0, 0, o, f, 0, 0, 0, f);
        FourierWrapper::fft1d(Data::DIM_PAR, B, B, true);
    }
    // The input buffer is released only after every channel has been copied into B. Every later
    // exit leaves volume without samples.
    releaseArray(volume);
    Data C;
    if (DataHelper::allocate(C, x, y, F, images) == 0) {
        releaseArray(B);
        // On failure the volume keeps its shape but has zero partitions and no data.
        volume.create(Data::DIM_X, x, Data::DIM_Y, y, Data::DIM_CHA, F, Data::DIM_PAR, 0);
        return false;
    }
    Data::SetSub(C, B, x, y, images, F, 0, 0, 0, 0, 0, 0, (N - images) / 2, 0);
    releaseArray(B);
    volume.create(Data::DIM_X, x, Data::DIM_Y, y, Data::DIM_CHA, F, Data::DIM_PAR, images);
    // The volume takes over C's buffer as its own, so C is not released here.
    volume.m_data = C.m_data;
    volume.m_slice = C.m_data;
    volume.m_cha = 0;
    volume.m_par = 0;
    return true;
}

void TrelkR::doPostInterpolation(Data& volume)
{
    MeasurementRecord::Protocol const& protocol = m_measParams.protocol;
    if (!protocol.known) {
        std::cerr << "TrelkR::doPostInterpolation(): no raw-file reader (protocol partitions unknown); "
                     "the slices are not interpolated" << std::endl;
        return;
    }
    // The measured partition count doubles as the window argument. A window is applied only when
    // that count is zero or more.
    postInterpolate(volume, protocol.partitionsOversampled, protocol.partitionsProtocol, protocol.imagesPerSlab,
                    protocol.partitionsMeasured);
}
