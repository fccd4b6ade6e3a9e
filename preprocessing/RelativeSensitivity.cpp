/*
 * Estimates relative coil sensitivity maps. Each channel is low-pass filtered with a Hann window
 * over a central refCols x refLines block and then divided by a reference image. The reference is
 * either given by the caller or built from all channels with ImageProcessing::addSquared and
 * sqrRoot. init() must run first: it records input and output and clamps the block to the slice,
 * and estimateProfile() refuses to run without it. computeRelPhase() and normalizePhase() are
 * separate helpers: one takes phase differences against the strongest channel, the other puts a
 * given phase onto an array.
 */
#include "preprocessing/RelativeSensitivity.h"

#include "core/DataHelper.h"
#include "core/FourierWrapper.h"
#include "core/ImageProcessing.h"
#include "core/MallocProxy.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <iostream>

namespace
{
typedef std::complex<float> cf;
}

RelativeSensitivity::RelativeSensitivity(Data* reference, int refCols, int refLines, bool skipMaskAndFft)
    : m_refCols(refCols), m_refLines(refLines), m_reference(reference), m_verbose(false),
      m_skipMaskAndFft(skipMaskAndFft), m_initialised(false)
{
}

void RelativeSensitivity::init(Data* in, Data* out)
{
    // The flag is cleared first so that a failed re-initialisation cannot leave an earlier success
    // in place.
    m_initialised = false;
    if (in == nullptr || out == nullptr)
        return;
    m_input = *in;
    m_output = *out;
    std::cout << "RelativeSensitivity: Using " << static_cast<unsigned>(m_refLines) << " RefLines, "
              << static_cast<unsigned>(m_refCols) << " RefCols. " << std::endl;
    const long L0 = m_output.getLen(Data::DIM_X);
    const long L1 = m_output.getLen(Data::DIM_Y);
    if (L0 < 2 || L1 < 2)
        return;
    // The block must lie inside the slice and span at least 2 x 2.
    const int cols = static_cast<int>(std::min<long>(std::max(m_refCols, 2), L0));
    const int lines = static_cast<int>(std::min<long>(std::max(m_refLines, 2), L1));
    if (cols != m_refCols || lines != m_refLines) {
        std::cout << "RelativeSensitivity: block " << m_refCols << " x " << m_refLines << " clamped to " << cols << " x "
                  << lines << std::endl;
        m_refCols = cols;
        m_refLines = lines;
    }
    m_initialised = true;
}

void RelativeSensitivity::applyHannFilter(Data* d)
{
    // Kept block: lines y0 .. y0 + m_refLines - 1, columns x0 .. x0 +
    // m_refCols - 1, centred by integer halves; inside it the value is
    // multiplied by 0.5 + 0.5 cos(pi r), r = sqrt(K^2 + H^2) with K, H the
    // offsets from the block centre in half-block units (zero for r >= 1).
    const long L0 = d->getLen(Data::DIM_X);
    const long L1 = d->getLen(Data::DIM_Y);
    const long nCha = d->getLen(Data::DIM_CHA);
    // Integer halves centre the block; for example, L0 = 256 and refCols = 24 give x0 = 116, which
    // keeps columns 116 to 139.
    const long x0 = L0 / 2 - m_refCols / 2;
    const long y0 = L1 / 2 - m_refLines / 2;
    const float hc = static_cast<float>(m_refCols / 2);
    const float hl = static_cast<float>(m_refLines / 2);
    for (long c = 0; c < nCha; ++c) {
        d->setCha(c);
        // fft2 runs with its third argument false, the window is applied, then fft2 runs with it
        // true. The current partition is filtered, and every channel of it is handled here.
        FourierWrapper::fft2(*d, *d, false, true);
        cf* s = d->data(-1, -1);
        for (long y = 0; y < L1; ++y) {
            cf* line = s + y * L0;
            const long i = y - y0;
            if (i < 0 || i >= m_refLines) {
                std::fill(line, line + L0, cf(0.0f, 0.0f));
                continue;
            }
            // Example with m_refLines = 4: hl = 2, so row i = 0 gives H = -1 and is zeroed, while
            // i = 2 gives H = 0 and full weight. An odd count such as 5 gives H = -1.25 at i = 0.
            const float H = (static_cast<float>(i) - 0.5f * static_cast<float>(m_refLines)) / hl;
            for (long x = 0; x < L0; ++x) {
                const long j = x - x0;
                if (j < 0 || j >= m_refCols) {
                    line[x] = cf(0.0f, 0.0f);
                    continue;
                }
                const float K = (static_cast<float>(j) - 0.5f * static_cast<float>(m_refCols)) / hc;
                const float r = std::sqrt(K * K + H * H);
                line[x] = r >= 1.0f ? cf(0.0f, 0.0f) : line[x] * (0.5f + 0.5f * std::cos(static_cast<float>(M_PI) * r));
            }
        }
        FourierWrapper::fft2(*d, *d, true, true);
    }
    d->setCha(0);
}

bool RelativeSensitivity::estimateProfile()
{
    if (!m_initialised || m_input.m_data == nullptr || m_output.m_data == nullptr) {
        std::cerr << "RelativeSensitivity::estimateProfile: not initialised - no sensitivities estimated" << std::endl;
        return false;
    }
    const long L0 = m_output.getLen(Data::DIM_X);
    const long L1 = m_output.getLen(Data::DIM_Y);
    const long nCha = m_input.getLen(Data::DIM_CHA);
    const long nPar = m_input.getLen(Data::DIM_PAR);
    const long total = L0 * L1 * nCha * nPar;
    // The maps take the input's place value for value: the output must have
    // the input's lengths, or the copy and the maps run past its end.
    if (m_input.getLen(Data::DIM_X) != L0 || m_input.getLen(Data::DIM_Y) != L1 ||
        m_output.getLen(Data::DIM_CHA) != nCha || m_output.getLen(Data::DIM_PAR) != nPar) {
        std::cerr << "RelativeSensitivity::estimateProfile: output of " << L0 << " x " << L1 << " x "
                  << m_output.getLen(Data::DIM_CHA) << " x " << m_output.getLen(Data::DIM_PAR)
                  << " does not match the input of " << m_input.getLen(Data::DIM_X) << " x "
                  << m_input.getLen(Data::DIM_Y) << " x " << nCha << " x " << nPar
                  << " - no sensitivities estimated" << std::endl;
        return false;
    }
    if (m_reference != nullptr &&
        (m_reference->m_data == nullptr || m_reference->getLen(Data::DIM_X) != L0 || m_reference->getLen(Data::DIM_Y) != L1 ||
         m_reference->getLen(Data::DIM_CHA) != 1 || m_reference->getLen(Data::DIM_PAR) != m_output.getLen(Data::DIM_PAR))) {
        std::cerr << "RelativeSensitivity::estimateProfile: reference image does not fit the output" << std::endl;
        return false;
    }

    // When output and input share one buffer, the maps are built in place and the copy is skipped.
    if (m_output.m_data != m_input.m_data)
        std::memcpy(m_output.m_data, m_input.m_data, static_cast<size_t>(total) * sizeof(cf));

    // Unless m_skipMaskAndFft is set, each channel is masked with applyMask and every partition is
    // transformed with fft2 before filtering.
    if (!m_skipMaskAndFft) {
        for (long c = 0; c < nCha; ++c) {
            m_output.setCha(c);
            m_output.applyMask();
            for (long p = 0; p < nPar; ++p) {
                m_output.setPar(p);
                FourierWrapper::fft2(m_output, m_output, true, true);
            }
        }
    }
    // applyHannFilter loops over the channels itself, so only the partition is selected here.
    for (long p = 0; p < nPar; ++p) {
        m_output.setPar(p);
        applyHannFilter(&m_output);
    }

    Data ref;
    // ref has one channel and the output's partition count. Its buffer is freed through
    // MallocProxy at the end.
    if (DataHelper::allocate(ref, L0, L1, 1, m_output.getLen(Data::DIM_PAR)) == 0) {
        std::cerr << "RelativeSensitivity::estimateProfile: out of memory" << std::endl;
        return false;
    }
    if (m_reference == nullptr) {
        for (long p = 0; p < nPar; ++p) {
            ref.setPar(p);
            m_output.setPar(p);
            for (long c = 0; c < nCha; ++c) {
                m_output.setCha(c);
                ImageProcessing::addSquared(&ref, &m_output);
            }
        }
        m_output.setCha(0);
        m_output.setPar(0);
        for (long p = 0; p < nPar; ++p) {
            ref.setPar(p);
            ImageProcessing::sqrRoot(&ref);
        }
    } else {
        // The caller's reference is copied, so the filtering below changes only the local copy.
        std::memcpy(ref.m_data, m_reference->m_data, static_cast<size_t>(L0 * L1 * ref.getLen(Data::DIM_PAR)) * sizeof(cf));
        std::cerr << "// FIXME: broken: must applyMask before calling applyHannFilter!" << std::endl;
        // Every partition of the reference gets the channels' low-pass.
        for (long p = 0; p < ref.getLen(Data::DIM_PAR); ++p) {
            ref.setPar(p);
            applyHannFilter(&ref);
        }
    }
    ref.setDescription("Reference Image for normalization");

    // Maps = filtered channel / reference; zero where the reference is zero.
    for (long p = 0; p < nPar; ++p) {
        // Division is done per sample position, partition by partition, and the same reference
        // slice serves every channel. Example: a channel value of (2, 0) over a reference of (4,
        // 0) gives (0.5, 0).
        const cf* r = ref.data(0, static_cast<int>(p));
        for (long c = 0; c < nCha; ++c) {
            cf* s = m_output.data(static_cast<int>(c), static_cast<int>(p));
            for (long i = 0; i < L0 * L1; ++i)
                s[i] = r[i] == cf(0.0f, 0.0f) ? cf(0.0f, 0.0f) : s[i] / r[i];
        }
    }
    m_output.setCha(0);
    m_output.setPar(0);
    MallocProxy::free_memory_default(ref.m_data);
    return true;
}

void RelativeSensitivity::computeRelPhase(Data& out, Data& in)
{
    const long nCha = in.getLen(Data::DIM_CHA);
    const long nPar = in.getLen(Data::DIM_PAR);
    const long n = in.sliceSize();
    // The reference channel is the one with the largest L2squared value. Ties keep the earlier
    // channel, and if every channel gives 0, channel 0 is used.
    long refCha = 0;
    float best = 0.0f;
    for (long c = 0; c < nCha; ++c) {
        in.setCha(c);
        const float e = ImageProcessing::L2squared(&in, true);
        if (e > best) {
            best = e;
            refCha = c;
        }
    }
    in.setCha(0);
    // Zeroing first leaves the reference channel's own output at zero, because the loop below
    // skips it.
    out.preset(0.0f, 0.0f);
    for (long p = 0; p < nPar; ++p) {
        const cf* r = in.data(static_cast<int>(refCha), static_cast<int>(p));
        for (long c = 0; c < nCha; ++c) {
            if (c == refCha)
                continue;
            const cf* s = in.data(static_cast<int>(c), static_cast<int>(p));
            cf* o = out.data(static_cast<int>(c), static_cast<int>(p));
            for (long i = 0; i < n; ++i)
                o[i] = cf(atan2f(s[i].imag(), s[i].real()) - atan2f(r[i].imag(), r[i].real()), 0.0f);
        }
    }
}

void RelativeSensitivity::normalizePhase(Data& a, Data& phase)
{
    // Runs over the whole buffer of a. phase must be at least that long, and only its real parts
    // are read.
    const long n = a.getLen(Data::DIM_X) * a.getLen(Data::DIM_Y) * a.getLen(Data::DIM_CHA) * a.getLen(Data::DIM_PAR);
    for (long i = 0; i < n; ++i) {
        const float t = phase.m_data[i].real();
        // Each value becomes std::norm of itself (the squared magnitude) times cos t + i sin t.
        a.m_data[i] = std::norm(a.m_data[i]) * cf(std::cos(t), std::sin(t));
    }
}
