/*
 * Signal helpers for breathing curves held in Data objects, with samples along DIM_Y, one curve
 * per channel, normally in a single column. The filters build a Gaussian or box kernel and apply
 * it through filter1Dft, which pads the curve, transforms it and multiplies by the kernel's
 * spectral magnitude; runningAvgFilt instead subtracts a sliding mean directly. Further groups
 * scale channels and correct their sign, pick a channel by its spectral peak, and analyse cycles,
 * with peakdet's extrema driving walkCycles. Several functions step through channels with setCha,
 * read the selected slice through data(-1, -1) and restore the caller's channel afterwards, so
 * filter1Dft depends on the channel being set on both of its Data arguments. Temporary buffers
 * come from DataHelper::allocate or MallocProxy and are released with
 * MallocProxy::free_memory_default before each function returns.
 */
#include "preprocessing/SGSHelper.h"

#include "core/AtomicFile.h"
#include "core/DataHelper.h"
#include "core/FourierWrapper.h"
#include "core/ImageProcessing.h"
#include "core/MallocProxy.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <numeric>
#include <sstream>

typedef std::complex<float> cfloat;

namespace {

// Not zero-filled; callers fill the buffer themselves. At least one float is allocated, so n = 0
// still gives a buffer that can be released.
float* allocFloats(int64_t n)
{
    return static_cast<float*>(
        MallocProxy::allocate_memory_default(static_cast<unsigned long>(std::max<int64_t>(n, 1)) * sizeof(float)));
}

// Spoke order by angle; equal angles keep spoke order.
std::vector<int> angleOrder(const float* angles, int n)
{
    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [angles](int a, int b) { return angles[a] < angles[b]; });
    return order;
}

}  // namespace

// ---------------------------------------------------------------------------
// Filters
// ---------------------------------------------------------------------------

void SGSHelper::computeGaussKernel(float* kernel, int n, float sigma)
{
    if (!kernel || n < 1) return;
    // k_i = exp(-0.5 d^2 / sigma^2), d = i - n/2; d^2/sigma^2 in float, the
    // exponential in double.
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        // The peak sits at i = n/2 for even n (n = 4 gives d = -2, -1, 0, 1) and halfway between
        // two taps for odd n. Dividing by the sum makes the taps add to 1, so the gain at
        // frequency 0 in filter1Dft is 1.
        const float d = static_cast<float>(i) - 0.5f * static_cast<float>(n);
        const float q = d * d / (sigma * sigma);
        kernel[i] = static_cast<float>(std::exp(-0.5 * static_cast<double>(q)));
        sum += kernel[i];
    }
    const float inv = 1.0f / sum;
    for (int i = 0; i < n; ++i) kernel[i] *= inv;
}

void SGSHelper::filter1Dft(Data& in, Data& out, float* kernel, int boundary)
{
    if (in.getLen(Data::DIM_X) > 1) {
        std::cerr << "SGSHelper::filter1Dft: Not filtering signal -- >1 columns not supported" << std::endl;
        return;
    }
    if (!kernel || !in.m_data || !out.m_data) return;
    const int64_t N = in.getLen(Data::DIM_Y);
    // L: N rounded up to a multiple of 16; the pads split d = L - N, and every
    // boundary but WRAP adds L/2 on each side (M = 2L).
    const int64_t L = static_cast<int64_t>(std::ceil(static_cast<double>(N) * 0.0625)) * 16;
    // Example: N = 100 gives L = 112, d = 12 and pre = post = 6. For any boundary but WRAP, pre =
    // post = 62 and M = 224.
    const int64_t d = L - N;
    int64_t pre = d / 2;
    int64_t post = d - pre;
    if (boundary != FILT1D_WRAP) {
        pre += L / 2;
        post += L / 2;
    }
    const int64_t M = pre + N + post;

    Data s, k;
    if (!DataHelper::allocate(s, 1, M, 1, 1)) return;
    if (!DataHelper::allocate(k, 1, M, 1, 1)) {
        MallocProxy::free_memory_default(s.m_data);
        return;
    }
    cfloat* ps = s.m_data;
    cfloat* pk = k.m_data;

    // Kernel spectrum; the sqrt(M) undoes the unitary scaling, so |K| is the
    // plain DFT magnitude and the gain at frequency 0 is the kernel's sum.
    const float scale = std::sqrt(static_cast<float>(M));
    // Where the kernel sits inside k does not matter. Only |K| is used below, so the filter
    // reweights each frequency without shifting the signal.
    for (int64_t i = 0; i < N; ++i) pk[pre + i] = cfloat(kernel[i] * scale, 0.0f);
    FourierWrapper::fft1d(Data::DIM_Y, k, k, true);

    const cfloat* src = in.data(-1, -1);
    // The input is copied into s before anything is written to out, so in and out may be the same
    // Data, as in selectBestSGS_ftPeak.
    for (int64_t i = 0; i < N; ++i) ps[pre + i] = src[i];
    if (boundary == FILT1D_MIRROR) {
        // Element by element in increasing order: for pre > N the left fill
        // reads right-pad positions that are still zero.
        for (int64_t j = 0; j < pre; ++j) ps[j] = ps[2 * pre - 1 - j];
        for (int64_t j = 0; j < post; ++j) ps[pre + N + j] = ps[pre + N - 1 - j];
    } else if (boundary == FILT1D_WRAP) {
        // Left pad: the last samples reversed; right pad: the start of the
        // array (left pad first).
        for (int64_t j = 0; j < pre; ++j) ps[j] = ps[pre + N - 1 - j];
        for (int64_t j = 0; j < post; ++j) ps[pre + N + j] = ps[j];
    }

    FourierWrapper::fft1d(Data::DIM_Y, s, s, true);
    // Multiplying by a real, non-negative gain needs both transforms to use the same length M and
    // the same scaling.
    for (int64_t f = 0; f < M; ++f) ps[f] *= std::abs(pk[f]);
    FourierWrapper::fft1d(Data::DIM_Y, s, s, false);

    cfloat* dst = out.data(-1, -1);
    // Only the centre N samples go back to out; the padded samples are discarded.
    for (int64_t i = 0; i < N; ++i) dst[i] = ps[pre + i];

    MallocProxy::free_memory_default(s.m_data);
    MallocProxy::free_memory_default(k.m_data);
}

void SGSHelper::applyAngularFilter(Data& signal, float* angles, float width)
{
    // width serves as the kernel's variance (sigma = sqrt(width)). Zero, negative or NaN widths
    // leave the signal as it is.
    if (!(width > 0.0f)) return;
    const int64_t L0 = signal.getLen(Data::DIM_X);
    if (L0 > 1) std::cerr << "SGSHelper::applyAngularFilter: not implemented for >1 cols" << std::endl;
    if (!signal.m_data || !angles) return;
    const int N = static_cast<int>(signal.getLen(Data::DIM_Y));
    const int64_t C = signal.getLen(Data::DIM_CHA);
    // Samples are reordered by angle, so the low-pass averages neighbours in angle rather than in
    // acquisition order.
    const std::vector<int> order = angleOrder(angles, N);

    Data sorted, low;
    if (!DataHelper::allocate(sorted, L0, N, C, 1)) return;
    if (!DataHelper::allocate(low, L0, N, C, 1)) {
        MallocProxy::free_memory_default(sorted.m_data);
        return;
    }
    float* kernel = allocFloats(N);
    computeGaussKernel(kernel, N, std::sqrt(width));

    // sorted and low get channel c through setCha before filter1Dft reads and writes their current
    // slice. The signal's own channel is restored at the end.
    const long curCha = signal.m_cha;
    for (int64_t c = 0; c < C; ++c) {
        const cfloat* sig = signal.data(static_cast<int>(c), -1);
        cfloat* so = sorted.data(static_cast<int>(c), 0);
        for (int i = 0; i < N; ++i)
            for (int64_t x = 0; x < L0; ++x) so[i * L0 + x] = sig[order[i] * L0 + x];
        sorted.setCha(c);
        low.setCha(c);
        // More than one column: filter1Dft refuses, low stays zero and the
        // signal comes back unchanged.
        filter1Dft(sorted, low, kernel, FILT1D_WRAP);
    }
    for (int64_t c = 0; c < C; ++c) {
        cfloat* sig = signal.data(static_cast<int>(c), -1);
        const cfloat* so = sorted.data(static_cast<int>(c), 0);
        const cfloat* lo = low.data(static_cast<int>(c), 0);
        for (int i = 0; i < N; ++i)
            for (int64_t x = 0; x < L0; ++x) sig[order[i] * L0 + x] = so[i * L0 + x] - lo[i * L0 + x];
    }
    signal.setCha(curCha);

    MallocProxy::free_memory_default(kernel);
    MallocProxy::free_memory_default(sorted.m_data);
    MallocProxy::free_memory_default(low.m_data);
}

void SGSHelper::applyMeanFilter(Data& signal, int width)
{
    const int N = static_cast<int>(signal.getLen(Data::DIM_Y));
    if (width >= N) {
        std::cerr << "SGSHelper::applyMeanFilter: width must be smaller than number of samples!" << std::endl;
        return;
    }
    if (width < 1) {
        std::cerr << "SGSHelper::applyMeanFilter: width must be at least 1" << std::endl;
        return;
    }
    if (!signal.m_data) return;
    float* kernel = allocFloats(N);
    std::fill(kernel, kernel + N, 0.0f);
    // A box of width taps, each 1/width, centred at N/2. Example: N = 10 and width = 3 give first
    // = 4 and taps at 4, 5 and 6.
    const int first = N / 2 - width / 2;
    const float tap = 1.0f / static_cast<float>(width);
    for (int i = 0; i < width; ++i) kernel[first + i] = tap;

    // The result starts as a copy, so a channel that filter1Dft refuses (more
    // than one column) comes back unchanged.
    Data tmp;
    if (!DataHelper::allocate(tmp, signal)) {
        MallocProxy::free_memory_default(kernel);
        return;
    }
    const int64_t total = signal.getLen(Data::DIM_X) * signal.getLen(Data::DIM_Y) *
                          signal.getLen(Data::DIM_CHA) * signal.getLen(Data::DIM_PAR);
    std::copy(signal.m_data, signal.m_data + total, tmp.m_data);
    const long curCha = signal.m_cha;
    const long curPar = signal.m_par;
    // tmp is set to the signal's partition, so both sides of filter1Dft address the same slice.
    // Every other part of the copy is written back unchanged.
    tmp.setPar(curPar);
    for (int64_t c = 0; c < signal.getLen(Data::DIM_CHA); ++c) {
        signal.setCha(c);
        tmp.setCha(c);
        // MIRROR padding reflects the curve at both ends, so the box average near an end draws on
        // curve samples rather than zeros, as far as the pad reaches into the data.
        filter1Dft(signal, tmp, kernel, FILT1D_MIRROR);
    }
    std::copy(tmp.m_data, tmp.m_data + total, signal.m_data);
    signal.setCha(curCha);

    MallocProxy::free_memory_default(tmp.m_data);
    MallocProxy::free_memory_default(kernel);
}

void SGSHelper::runningAvgFilt(Data& signal, int width, int margin, bool allChannels)
{
    const int64_t N = signal.getLen(Data::DIM_Y);
    // sliceSize must equal the line count, which means one column per channel.
    if (signal.sliceSize() != N) {
        std::cerr << "SGSHelper::runningAvgFilt: inout.sliceSize() doesn't match nLin?! Aborting." << std::endl;
        return;
    }
    if (margin < 0) margin = 0;
    // Example: N = 100, margin = 10 and width = 21 give w = 21, h = 10 and window starts from 10
    // to 69. Then j = 0 uses samples 10 ... 30, j = 50 uses 40 ... 60 and j = 99 uses 69 ... 89. A
    // w of 3 or less, including a negative width, filters nothing.
    const int64_t w = std::min<int64_t>(width, N - 2 * static_cast<int64_t>(margin));
    if (w <= 3) {
        std::cout << "SGSHelper::runningAvgFilter: not filtering - scantime too short." << std::endl;
        return;
    }
    if (!signal.m_data) return;
    const int64_t h = w / 2;
    const int64_t sLo = margin, sHi = N - margin - w;  // sHi >= sLo since w <= N - 2 margin
    std::vector<cfloat> x(static_cast<size_t>(N));
    const float invW = 1.0f / static_cast<float>(w);
    const long curCha = signal.m_cha;
    const int64_t c0 = allChannels ? 0 : curCha;
    const int64_t c1 = allChannels ? signal.getLen(Data::DIM_CHA) : curCha + 1;
    for (int64_t c = c0; c < c1; ++c) {
        // Working from the copy x keeps every mean on original samples while sig is overwritten.
        // Because want never decreases as j grows, s only moves forward.
        cfloat* sig = signal.data(static_cast<int>(c), -1);
        std::copy(sig, sig + N, x.begin());
        // Window [s, s + w - 1], s = clamp(j - h, margin, N - margin - w);
        // the sums of x/w move by one sample when s does (double sums keep
        // the drift of the add/subtract updates below float rounding).
        int64_t s = sLo;
        double re = 0.0, im = 0.0;
        for (int64_t k = s; k < s + w; ++k) {
            re += x[k].real() * invW;
            im += x[k].imag() * invW;
        }
        for (int64_t j = 0; j < N; ++j) {
            const int64_t want = std::min(std::max(j - h, sLo), sHi);
            while (s < want) {
                re += x[s + w].real() * invW - x[s].real() * invW;
                im += x[s + w].imag() * invW - x[s].imag() * invW;
                ++s;
            }
            // Subtracting the running average leaves a high-pass version of the curve. The current
            // channel is never changed, so nothing needs restoring.
            sig[j] = x[j] - cfloat(static_cast<float>(re), static_cast<float>(im));
        }
    }
}

void SGSHelper::normalizeSignals(Data& signal, COMPLEX_MODE mode, int first, int last)
{
    const int64_t N = signal.getLen(Data::DIM_Y);
    if (signal.getLen(Data::DIM_X) > 1)
        std::cerr << "SGSHelper::normalizeSignals: not implemented for >1 cols" << std::endl;
    if (!signal.m_data) return;
    const long curCha = signal.m_cha;
    for (int64_t c = 0; c < signal.getLen(Data::DIM_CHA); ++c) {
        signal.setCha(c);
        float lo = 0.0f, hi = 0.0f;
        // With both bounds negative, min and max come from the whole channel. Otherwise they come
        // from rows first ... last, where a negative first means 0, a negative last means the
        // final row, and last is clamped to N - 1.
        if (first < 0 && last < 0) {
            ImageProcessing::findMinMax(&signal, &lo, &hi, mode, true);
        } else {
            const int y0 = std::max(first, 0);
            const int y1 = last < 0 ? static_cast<int>(N - 1) : static_cast<int>(std::min<int64_t>(last, N - 1));
            ImageProcessing::findWindowMinMax(&signal, &lo, &hi, mode, true, 0, 0, y0, y1);
        }
        if (!(hi > lo) || !std::isfinite(hi - lo)) {
            std::cerr << "SGSHelper::normalizeSignals: channel " << c << " has no spread, left unscaled"
                      << std::endl;
            continue;
        }
        // Maps lo ... hi onto 0 ... 1 for the part that mode selects. CPLX_REAL shifts and scales
        // the real part and only scales the imaginary part, CPLX_IMAG does the reverse, and any
        // other mode replaces each sample by its scaled magnitude with a zero imaginary part.
        // Example: lo = 2 and hi = 6 in CPLX_REAL turn (4, 1) into (0.5, 0.25).
        const float a = 1.0f / (hi - lo);
        cfloat* p = signal.data(-1, -1);
        for (int64_t i = 0; i < signal.sliceSize(); ++i) {
            switch (mode) {
            case CPLX_REAL: p[i] = cfloat((p[i].real() - lo) * a, p[i].imag() * a); break;
            case CPLX_IMAG: p[i] = cfloat(p[i].real() * a, (p[i].imag() - lo) * a); break;
            default: p[i] = cfloat((std::abs(p[i]) - lo) * a, 0.0f); break;
            }
        }
    }
    signal.setCha(curCha);
}

void SGSHelper::correctSignalOrientation(Data& signal, bool allChannels)
{
    if (!signal.m_data) return;
    const int64_t N = signal.getLen(Data::DIM_Y);
    const long curCha = signal.m_cha;
    const int64_t c0 = allChannels ? 0 : curCha;
    const int64_t c1 = allChannels ? signal.getLen(Data::DIM_CHA) : curCha + 1;
    std::vector<float> v(static_cast<size_t>(N));
    for (int64_t c = c0; c < c1; ++c) {
        cfloat* p = signal.data(static_cast<int>(c), -1);
        float m = std::numeric_limits<float>::infinity();
        // Real parts are shifted so the minimum becomes 0, then sorted. The top tenth, at least
        // one sample, is then left out: N = 10 keeps e = 9.
        for (int64_t i = 0; i < N; ++i) m = std::min(m, p[i].real());
        for (int64_t i = 0; i < N; ++i) v[i] = p[i].real() - m;
        std::sort(v.begin(), v.end());
        const int64_t e = N - std::max<int64_t>(1, N / 10);
        float num = 0.0f, den = 0.0f;
        for (int64_t j = 0; j < e; ++j) {
            num += static_cast<float>(j) * v[j];
            den += v[j];
        }
        // centroid is the value-weighted mean rank divided by e, which lies below 1. Above 0.55,
        // both parts of every sample in the channel are negated. A constant channel gives den = 0
        // and a NaN centroid, which fails the test and leaves the channel unflipped.
        const float centroid = num / den / static_cast<float>(e);
        std::cout << "Centroid at " << centroid << std::endl;
        if (centroid > 0.55f) {
            std::cout << "--> Flipping signal for channel " << c << std::endl;
            for (int64_t i = 0; i < N; ++i) p[i] = -p[i];
        }
    }
}

void SGSHelper::saveGating(const char* fileName, float* values, int count)
{
    // Text layout: two lines holding 1, a line with the count, then the values on one line
    // separated by spaces. AtomicFile commits only after the write succeeds.
    const std::string name = fileName ? fileName : "";
    AtomicFile file(name);
    if (!file.open()) {
        std::cerr << "Error: couldn't open file " << name << " for writing." << std::endl;
        return;
    }
    std::ostringstream f;
    f << "1\n1\n" << count << "\n";
    for (int i = 0; i < count; ++i) f << values[i] << " ";
    f << "\n";
    const std::string text = f.str();
    if (!file.write(text.data(), text.size()) || !file.commit())
        std::cerr << "Error: couldn't write file " << name << ": " << file.error() << std::endl;
}

// ---------------------------------------------------------------------------
// Breathing curves
// ---------------------------------------------------------------------------

void SGSHelper::selectBestSGS_ftPeak(Data& signal, int* bestChannel, float T, bool normalize)
{
    const int n = static_cast<int>(signal.getLen(Data::DIM_Y));
    const int C = static_cast<int>(signal.getLen(Data::DIM_CHA));
    if (signal.getLen(Data::DIM_PAR) > 1)
        std::cerr << "SGSHelper::selectBestSGS_ftPeak: input with multiple partitions currently not supported!"
                  << std::endl;
    if (bestChannel) *bestChannel = 0;
    if (!signal.m_data || C < 1 || !(T > 0.0f) || !std::isfinite(T)) {
        std::cerr << "SGSHelper::selectBestSGS_ftPeak: no signal or no positive scan time, channel 0 kept"
                  << std::endl;
        return;
    }
    // s is spokes per second, and skip = ceil(s), capped at n, zeroes about one second at each
    // end. Example: n = 600 and T = 60 give s = 10 and skip = 10.
    const float s = static_cast<float>(n) / T;
    const int skip = static_cast<int>(std::min(std::ceil(s), static_cast<float>(n)));
    std::cout << "ignoring " << skip << " spokes" << std::endl;

    // Work copy of partition 0 with about the first and last second zeroed.
    Data copy;
    if (!DataHelper::allocate(copy, 1, n, C, 1)) return;
    for (int c = 0; c < C; ++c) {
        const cfloat* src = signal.data(c, 0);
        cfloat* dst = copy.data(c, 0);
        for (int j = 0; j < n; ++j)
            dst[j] = (j < skip || j >= n - skip) ? cfloat(0.0f, 0.0f) : src[j * signal.getLen(Data::DIM_X)];
    }
    if (normalize) {
        std::cerr << "Warning: selectBestSGS-normalize: using min/max from whole column (instead of central "
                     "samples only)"
                  << std::endl;
        normalizeSignals(copy, CPLX_REAL, -1, -1);
    }

    // Band 1/12 Hz ... 1 Hz widened by a bin: bin k is k/T Hz. The upper end
    // is clamped to the last bin of the spectrum (n/2 - 1 above the centre),
    // which it passes below about two spokes per second.
    const float rT = std::round(static_cast<float>(n) / s);
    // Continuing n = 600 and T = 60: rT = 60, lo = round(5) - 1 = 4 and hi = min(61, 299) = 61.
    // Bins 5 and 60 are 1/12 Hz and 1 Hz.
    const int lo = std::max(static_cast<int>(std::round(static_cast<float>(n) / (12.0f * s))) - 1, -(n / 2));
    const int hi = std::min(static_cast<int>(rT) + 1, n / 2 - 1);
    std::cout << "Searching in FT samples " << lo << " to " << hi << std::endl;
    if (hi < lo) {
        std::cerr << "SGSHelper::selectBestSGS_ftPeak: no respiratory band within the spectrum, channel 0 kept"
                  << std::endl;
        MallocProxy::free_memory_default(copy.m_data);
        return;
    }
    // sigma grows with the band's width in bins. For lo = 4 and hi = 61 it is the fourth root of
    // 57 / 20 = 2.85, about 1.3.
    const float sigma = std::sqrt(std::sqrt(static_cast<float>(hi - lo) / 20.0f));
    float* kernel = allocFloats(n);
    // A zero-width band (sigma 0) leaves the spectrum unsmoothed: one tap of 1.
    if (sigma > 0.0f) {
        computeGaussKernel(kernel, n, sigma);
    } else {
        std::fill(kernel, kernel + n, 0.0f);
        kernel[n / 2] = 1.0f;
    }

    const int noiseFirst = static_cast<int>(rT) + 2;
    std::vector<float> scores(static_cast<size_t>(C));
    std::vector<int> peaks(static_cast<size_t>(C), 0);
    int best = -1;
    float rBest = 0.0f;
    for (int c = 0; c < C; ++c) {
        copy.setCha(c);
        const float norm = std::sqrt(ImageProcessing::L2squared(&copy, true));
        if (!(norm > 0.0f) || !std::isfinite(norm)) {
            // A dead channel: no spectrum to score.
            scores[c] = std::numeric_limits<float>::quiet_NaN();
            continue;
        }
        // Dividing by the channel's L2 norm keeps the score from growing with the channel's
        // overall amplitude.
        Data::Div(copy, cfloat(norm, 0.0f));
        FourierWrapper::fft1d(Data::DIM_Y, copy, copy, true);
        // The spectrum is smoothed along frequency with the Gaussian kernel. S is then offset to
        // index n/2, which is treated as bin 0, so k runs over signed bins.
        filter1Dft(copy, copy, kernel, FILT1D_WRAP);
        const cfloat* S = copy.data(-1, -1) + n / 2;
        float peak = 0.0f;
        int pos = 0;
        // Equal magnitudes move the peak to the higher bin, because the test is >=.
        for (int k = lo; k <= hi; ++k) {
            const float a = std::abs(S[k]);
            if (a >= peak) {
                peak = a;
                pos = k;
            }
        }
        // noise is the square root of the summed magnitudes from bin rT + 2 to n/2 - 1, above the
        // band. An empty or all-zero range leaves it at 1.
        float noise = 1.0f;
        if (noiseFirst < n / 2) {
            float sum = 0.0f;
            for (int k = noiseFirst; k < n / 2; ++k) sum += std::abs(S[k]);
            if (sum != 0.0f) noise = std::sqrt(sum);
        }
        scores[c] = peak / noise;
        peaks[c] = pos;
        // A score that is not a number never becomes (or stays) the choice.
        if (std::isnan(scores[c])) continue;
        // Equal scores go to the later channel.
        if (best < 0 || scores[c] >= rBest) {
            best = c;
            rBest = scores[c];
        }
    }
    for (int c = 0; c < C; ++c) std::cout << scores[c] << " ";
    std::cout << std::endl;
    if (best < 0) {
        std::cerr << "SGSHelper::selectBestSGS_ftPeak: no channel carries a signal, channel 0 kept" << std::endl;
        best = 0;
    }
    if (bestChannel) *bestChannel = best;
    std::cout << "Best signal found in cha " << best << ", peak at sample " << peaks[best] << std::endl;

    MallocProxy::free_memory_default(kernel);
    MallocProxy::free_memory_default(copy.m_data);
}

void SGSHelper::selectBestSGS_ftPeakSimple(Data& signal, int* channel, int* partition, float T, bool normalize)
{
    const int n = static_cast<int>(signal.getLen(Data::DIM_Y));
    const int C = static_cast<int>(signal.getLen(Data::DIM_CHA));
    const int P = static_cast<int>(signal.getLen(Data::DIM_PAR));
    if (channel) *channel = 0;
    if (partition) *partition = 0;
    if (!signal.m_data || !(T > 0.0f) || !std::isfinite(T) || signal.getLen(Data::DIM_X) > 1) {
        std::cerr << "SGSHelper::selectBestSGS_ftPeakSimple: needs a one-column signal and a positive scan time"
                  << std::endl;
        return;
    }
    Data copy;
    if (!DataHelper::allocate(copy, signal)) return;
    std::copy(signal.m_data, signal.m_data + static_cast<int64_t>(n) * C * P, copy.m_data);
    if (normalize) {
        std::cerr << "Warning: selectBestSGS-normalize: using min/max from whole column (instead of central "
                     "samples only)"
                  << std::endl;
        normalizeSignals(copy, CPLX_REAL, -1, -1);
    }
    // Unlike selectBestSGS_ftPeak, this scans every partition and channel for the single largest
    // magnitude, with no skipping, smoothing or norm scaling. Example: n = 600 and T = 60 give lo
    // = floor(5) = 5 and hi = ceil(60) = 60.
    const float s = static_cast<float>(n) / T;
    const int lo = std::max(static_cast<int>(std::floor(static_cast<float>(n) / (12.0f * s))), -(n / 2));
    const int hi = std::min(static_cast<int>(std::ceil(static_cast<float>(n) / s)), n - 1 - n / 2);
    std::cout << "Searching in FT samples " << lo << " to " << hi << std::endl;
    float mx = 0.0f;
    int bc = 0, bp = 0, bk = 0;
    for (int p = 0; p < P; ++p) {
        copy.setPar(p);
        for (int c = 0; c < C; ++c) {
            copy.setCha(c);
            // The copy is transformed in place, one slice at a time, so the caller's signal stays
            // untouched.
            FourierWrapper::fft1d(Data::DIM_Y, copy, copy, true);
            const cfloat* S = copy.data(-1, -1) + n / 2;
            for (int k = lo; k <= hi; ++k) {
                // mx starts at 0 and ties win, so with all-zero spectra the last partition,
                // channel and bin scanned are reported.
                if (std::abs(S[k]) >= mx) {
                    mx = std::abs(S[k]);
                    bc = c;
                    bp = p;
                    bk = k;
                }
            }
        }
    }
    if (channel) *channel = bc;
    if (partition) *partition = bp;
    std::cout << "Best signal found in cha " << bc << ", par " << bp << ", sample " << bk << std::endl;
    MallocProxy::free_memory_default(copy.m_data);
}

float* SGSHelper::sgs2float(Data& signal, bool allChannels)
{
    // With allChannels, DIM_Y times DIM_CHA values are read straight from the start of m_data;
    // otherwise the selected slice is read. Returns null when the allocation fails; otherwise the
    // caller releases the array with MallocProxy::free_memory_default.
    const int64_t n = allChannels ? signal.getLen(Data::DIM_Y) * signal.getLen(Data::DIM_CHA)
                                  : signal.getLen(Data::DIM_Y);
    float* out = allocFloats(n);
    if (!out) return nullptr;
    const cfloat* src = allChannels ? signal.m_data : signal.data(-1, -1);
    for (int64_t i = 0; i < n; ++i) out[i] = src ? src[i].real() : 0.0f;
    return out;
}

void SGSHelper::peakdet(Data& signal, float delta, std::vector<int>& minima, std::vector<int>& maxima)
{
    if (signal.getLen(Data::DIM_X) > 1)
        std::cerr << "SGSHelper::peakdet: oops: expect the sgs as a single-column vector!" << std::endl;
    if (!signal.m_data) return;
    const float p5 = ImageProcessing::findPercentile(&signal, 0.05f, CPLX_REAL, true);
    const float p95 = ImageProcessing::findPercentile(&signal, 0.95f, CPLX_REAL, true);
    // The hysteresis d is delta times the spread between the 5th and 95th percentiles. Example: p5
    // = 0, p95 = 1 and delta = 0.25 give d = 0.25. For the curve 0, 1, 0.7, a maximum at index 1
    // is recorded when 0.7 falls below 1 - 0.25.
    const float d = (p95 - p5) * delta;
    const float F = FLT_MAX;
    // The start values lie far from ordinary samples, so the first sample sets both running
    // extremes.
    float mx = 2.0f * d - F, mn = F - 2.0f * d;
    int mxPos = 0, mnPos = 0;
    bool lookForMax = true;
    const cfloat* p = signal.data(-1, -1);
    const int64_t n = signal.getLen(Data::DIM_Y);
    for (int64_t i = 0; i < n; ++i) {
        const float x = p[i].real();
        if (x > mx) {
            mx = x;
            mxPos = static_cast<int>(i);
        }
        if (x < mn) {
            mn = x;
            mnPos = static_cast<int>(i);
        }
        // The search alternates. A maximum is recorded once the curve falls d below it, and the
        // minimum search then restarts from the current sample; the reverse holds for minima. The
        // first record is always a maximum, and a final extremum is recorded only if a later
        // sample confirms it. Results are appended to the vectors as given.
        if (lookForMax) {
            if (x < mx - d) {
                maxima.push_back(mxPos);
                mn = x;
                mnPos = static_cast<int>(i);
                lookForMax = false;
            }
        } else if (x > mn + d) {
            minima.push_back(mnPos);
            mx = x;
            mxPos = static_cast<int>(i);
            lookForMax = true;
        }
    }
}

void SGSHelper::walkCycles(Data& signal, int mode, const char* warning)
{
    if (signal.getLen(Data::DIM_X) > 1) std::cerr << warning << std::endl;
    if (!signal.m_data) return;
    std::vector<int> minima, maxima;
    peakdet(signal, 0.25f, minima, maxima);
    std::cout << minima.size() << " minima: ";
    for (int m : minima) std::cout << m << ", ";
    std::cout << std::endl << maxima.size() << " maxima: ";
    for (int m : maxima) std::cout << m << ", ";
    std::cout << std::endl;
    if (minima.empty() || maxima.empty()) {
        // A flat or monotone curve has no cycle to scale.
        std::cout << "SGSHelper: no complete breathing cycle found, signal left unchanged" << std::endl;
        return;
    }

    const int64_t n = signal.getLen(Data::DIM_Y);
    cfloat* p = signal.data(-1, -1);
    const std::vector<cfloat> x(p, p + n);  // every reference value comes from the original
    float mn = 0.0f, mxv = 0.0f;
    if (mode == 1) ImageProcessing::findMinMax(&signal, &mn, &mxv, CPLX_REAL, true);
    const float w = mxv - mn;

    const size_t lastMin = minima.size() - 1, lastMax = maxima.size() - 1;
    size_t iMin = 0, iMax = 0;          // current (next, or last) extremum
    long passedMin = -1, passedMax = -1;  // most recently passed extremum
    // peakdet records a maximum first and every later minimum lies after it, so with both lists
    // non-empty the walk always starts rising toward maxima[0].
    bool rising = maxima[0] < minima[0];
    // Mode 0 example with maxima {3} and minima {8}: samples 0 ... 3 use xlo = x[8] (no minimum
    // passed yet) and xhi = x[3], reaching 1 at 3. Samples 4 ... 8 fall from x[3] to x[8] and
    // reach 0 at 8. Afterwards both indices stay on the last extrema, so later samples scale
    // between x[8] and x[3].
    for (int64_t k = 0; k < n; ++k) {
        if (mode == 0) {
            if (rising) {
                const cfloat xlo = x[minima[passedMin >= 0 ? passedMin : 0]];
                const cfloat xhi = x[maxima[iMax]];
                p[k] = (x[k] - xlo) / (xhi - xlo);
            } else {
                const cfloat xhi = x[maxima[passedMax >= 0 ? passedMax : 0]];
                const cfloat xlo = x[minima[iMin]];
                p[k] = cfloat(1.0f, 0.0f) - (xhi - x[k]) / (xhi - xlo);
            }
        } else {
            // Mode 1 maps the whole curve onto 0 ... 1 by its real min and max and negates rising
            // samples, so the two halves of each cycle get opposite signs.
            const float re = (x[k].real() - mn) / w, im = x[k].imag() / w;
            p[k] = rising ? cfloat(-re, -im) : cfloat(re, im);
        }
        // The direction switches only after the sample has been written. An extremum is therefore
        // scaled with the half-cycle that ends there: 1 at a maximum and 0 at a minimum in mode 0.
        if (k == minima[iMin]) {
            rising = true;
            passedMin = static_cast<long>(iMin);
            if (iMin < lastMin) ++iMin;
        }
        if (k == maxima[iMax]) {
            rising = false;
            passedMax = static_cast<long>(iMax);
            if (iMax < lastMax) ++iMax;
        }
    }
}

void SGSHelper::doRespCycleNormalization(Data& signal)
{
    // Mode 0: each half-cycle is rescaled between its own extrema.
    walkCycles(signal, 0, "SGSHelper::doRespCycleNormalization: oops: expect the sgs as a single-column vector!");
}

void SGSHelper::doHysteresisSeparation(Data& signal)
{
    // Mode 1: the curve is rescaled globally and its rising parts are negated.
    walkCycles(signal, 1, "SGSHelper::doHysteresisSeparation: oops: expect the sgs as a single-column vector!");
}
