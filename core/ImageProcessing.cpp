/*
 * Applies in-place operations to the complex samples of a Data view: reorientation, norms,
 * statistics, finite differences, weighting filters and Gaussian resampling. Lengths reads the
 * four extents once, and sliceAt turns a (channel, partition) pair into a pointer, with channels
 * stored inside partitions. Some operations go through forSelectedSlices, which walks either the
 * view's current slice or every channel and partition. Others work only on the current slice
 * returned by data(-1, -1), or on whole frames counted from the buffer start. Scratch buffers come
 * from MallocProxy and are freed before return. A rejected argument prints one line and returns
 * before any sample is written.
 */
#include "core/ImageProcessing.h"

#include "core/MallocProxy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>

typedef std::complex<float> cfloat;

namespace {

const double kPi = 3.141592653589793;

// Extents of a view: L0 samples along x (fastest), L1 along y, L2 channels and L3 partitions;
// plane is the sample count of one slice.
struct Lengths {
    int64_t L0, L1, L2, L3;
    explicit Lengths(const Data& d)
        : L0(d.getLen(Data::DIM_X)), L1(d.getLen(Data::DIM_Y)), L2(d.getLen(Data::DIM_CHA)),
          L3(d.getLen(Data::DIM_PAR)) {}
    int64_t plane() const { return L0 * L1; }
};

// First sample of slice (c, p).
inline cfloat* sliceAt(const Data& d, const Lengths& l, int64_t c, int64_t p) {
    // Slice (c, p) begins c + p L2 planes into the buffer, e.g. with L2 = 4 slice (1, 2) starts at
    // plane 9.
    return d.m_data + c * l.plane() + p * l.plane() * l.L2;
}

// v(z) for the three modes; the caller has checked the mode.
inline float selectValue(const cfloat& z, COMPLEX_MODE mode) {
    switch (mode) {
    case CPLX_REAL: return z.real();
    case CPLX_IMAG: return z.imag();
    default: return std::abs(z);
    }
}

// The three modes selectValue handles; findMinMax, findWindowMinMax and data2float write no output
// for any other.
inline bool validMode(int mode) {
    return mode == CPLX_REAL || mode == CPLX_IMAG || mode == CPLX_ABS;
}

// min/max update in which a NaN never replaces an output.
inline void track(float v, float& lo, float& hi) {
    // A comparison with NaN is false, so a NaN v changes neither bound; the else branch is enough
    // because, both bounds starting from one value, hi never falls below lo.
    if (lo > v) lo = v;
    else if (v > hi) hi = v;
}

// Calls f(slicePointer) for the slices that allCha / allPar select,
// partitions outer, channels inner, both ascending.
template <class F>
void forSelectedSlices(const Data& d, const Lengths& l, bool allCha, bool allPar, F f) {
    // Without allCha or allPar the range holds only the view's current channel m_cha or partition
    // m_par, so with both false the callback runs once, on the current slice.
    const int64_t c0 = allCha ? 0 : d.m_cha, c1 = allCha ? l.L2 : d.m_cha + 1;
    const int64_t p0 = allPar ? 0 : d.m_par, p1 = allPar ? l.L3 : d.m_par + 1;
    for (int64_t p = p0; p < p1; ++p)
        for (int64_t c = c0; c < c1; ++c) f(sliceAt(d, l, c, p));
}

// Multiplies every sample of the current slice by weight(x, y), a real
// factor already rounded to single precision.
template <class W>
void weightSlice(Data* data, W weight) {
    // A null slice pointer makes the whole call a no-op.
    cfloat* s = data->data(-1, -1);
    if (!s) return;
    const Lengths l(*data);
    for (int64_t y = 0; y < l.L1; ++y)
        for (int64_t x = 0; x < l.L0; ++x) {
            const float w = weight(x, y);
            cfloat& z = s[x + l.L0 * y];
            z = cfloat(z.real() * w, z.imag() * w);
        }
}

// Distance of (x, y) from the integer centre (L0/2, L1/2): the squares in
// single precision, the root in double, rounded to single.
inline float radius(int64_t x, int64_t y, const Lengths& l) {
    // Integer halves put the centre at x = 2 for both L0 = 4 and L0 = 5, so for even lengths it
    // lies half a sample past the geometric middle.
    const float dx = static_cast<float>(x - l.L0 / 2);
    const float dy = static_cast<float>(y - l.L1 / 2);
    return static_cast<float>(std::sqrt(static_cast<double>(dx * dx + dy * dy)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Reorientation
// ---------------------------------------------------------------------------

void ImageProcessing::transpose(Data& data, bool allCha, bool allPar) {
    // One scratch slice is allocated and reused: each selected slice is copied into it and then
    // rewritten from the copy in turn.
    if (!data.m_data) return;
    const Lengths l(data);
    const int64_t n = l.plane();
    cfloat* t = static_cast<cfloat*>(MallocProxy::allocate_memory_default(
        static_cast<unsigned long>(n) * sizeof(cfloat)));
    if (!t) {
        std::cerr << "ImageProcessing::transpose: no memory for a slice of " << n << " samples" << std::endl;
        return;
    }
    // Element x L1 + y of the slice := element y L0 + x of its copy.
    forSelectedSlices(data, l, allCha, allPar, [&](cfloat* s) {
        // The copy is required because the permutation overwrites samples that are still to be
        // read.
        std::memcpy(t, s, static_cast<size_t>(n) * sizeof(cfloat));
        // Afterwards each slice is stored as an L1-wide image; this function does not swap the
        // view's lengths. E.g. L0 = 3, L1 = 2: sample (x = 1, y = 0) at index 1 moves to index 2.
        for (int64_t x = 0; x < l.L0; ++x)
            for (int64_t y = 0; y < l.L1; ++y) s[x * l.L1 + y] = t[y * l.L0 + x];
    });
    MallocProxy::free_memory_default(t);
}

void ImageProcessing::flipDim(Data::Dim dim, Data& data, bool allCha, bool allPar) {
    // Only x and y flips are supported; any other dimension prints a message and returns before a
    // sample changes.
    if (dim != Data::DIM_X && dim != Data::DIM_Y) {
        std::cerr << "ImageProcessing::flipDim: flipDim along PAR and CHA dimensions not implemented."
                  << std::endl;
        return;
    }
    if (!data.m_data) return;
    const Lengths l(data);
    // Mirrored in place by swapping pairs: same result as through a copy.
    forSelectedSlices(data, l, allCha, allPar, [&](cfloat* s) {
        if (dim == Data::DIM_X) {
            // Reversing each row maps x to L0 - 1 - x.
            for (int64_t y = 0; y < l.L1; ++y) std::reverse(s + y * l.L0, s + (y + 1) * l.L0);
        } else {
            // Swapping row y with row L1 - 1 - y over the first half reverses y; for odd L1 the
            // middle row stays, e.g. L1 = 5 swaps 0 with 4 and 1 with 3.
            for (int64_t y = 0; y < l.L1 / 2; ++y)
                std::swap_ranges(s + y * l.L0, s + (y + 1) * l.L0, s + (l.L1 - 1 - y) * l.L0);
        }
    });
}

void ImageProcessing::mirrorAboutCentre(Data::Dim dim, Data& data, bool allCha, bool allPar) {
    if (dim != Data::DIM_X && dim != Data::DIM_Y) {
        std::cerr << "ImageProcessing::mirrorAboutCentre: only DIM_X and DIM_Y can be mirrored." << std::endl;
        return;
    }
    if (!data.m_data) return;
    const Lengths l(data);
    // i -> (2c - i) mod L with c = (L + 1) / 2 is the reversal of the first
    // d = 2c - L + 1 indices (1 for even L, 2 for odd L) and the reversal of
    // the others; in place, as flipDim.
    const int64_t L = dim == Data::DIM_X ? l.L0 : l.L1;
    // The min caps d at L when L = 1, where the formula gives 2. E.g. L = 5: c = 3 and d = 2, so 0
    // and 1 swap, 2 and 4 swap, and 3 stays; L = 4: d = 1, so 0 stays and 1 and 3 swap.
    const int64_t d = std::min<int64_t>(2 * ((L + 1) / 2) - L + 1, L);
    forSelectedSlices(data, l, allCha, allPar, [&](cfloat* s) {
        if (dim == Data::DIM_X) {
            for (int64_t y = 0; y < l.L1; ++y) {
                cfloat* row = s + y * l.L0;
                std::reverse(row, row + d);
                std::reverse(row + d, row + l.L0);
            }
        } else {
            // Reverses the order of rows in [first, end) by swapping whole rows from both ends
            // inward.
            auto reverseRows = [&](int64_t first, int64_t end) {
                for (int64_t a = first, b = end - 1; a < b; ++a, --b)
                    std::swap_ranges(s + a * l.L0, s + (a + 1) * l.L0, s + b * l.L0);
            };
            reverseRows(0, d);
            reverseRows(d, l.L1);
        }
    });
}

// ---------------------------------------------------------------------------
// Norms
// ---------------------------------------------------------------------------

float ImageProcessing::L2squared(Data* data, bool allPar) {
    // sum over the selected partitions p of the current channel, samples in
    // storage order: acc = acc + (re*re + im*im), all in single precision.
    if (!data || !data->m_data) return 0.0f;
    const Lengths l(*data);
    // Only the current channel m_cha is summed; allPar widens the partitions, never the channels.
    const int64_t p0 = allPar ? 0 : data->m_par, p1 = allPar ? l.L3 : data->m_par + 1;
    const int64_t n = l.plane();
    float acc = 0.0f;
    for (int64_t p = p0; p < p1; ++p) {
        const float* s = reinterpret_cast<const float*>(sliceAt(*data, l, data->m_cha, p));
        // The sum stays in float and follows storage order, so the result depends on that order; a
        // slice with no samples returns 0.
        for (int64_t i = 0; i < n; ++i) acc = acc + (s[2 * i] * s[2 * i] + s[2 * i + 1] * s[2 * i + 1]);
    }
    return acc;
}

void ImageProcessing::sqrRoot(Data* data) {
    // z -> (sqrt(|z|), 0): m = |z| in single, r = sqrt(sqrt(m*m)) with m*m
    // rounded to single and both roots in double.
    cfloat* s = data ? data->data(-1, -1) : nullptr;
    if (!s) return;
    const int64_t n = data->sliceSize();
    for (int64_t i = 0; i < n; ++i) {
        const float m = std::abs(s[i]);
        const float mm = m * m;
        // sqrt(sqrt(m*m)) equals sqrt(m) up to rounding, e.g. z = (3, 4): m = 5, m*m = 25, result
        // (about 2.236, 0).
        s[i] = cfloat(static_cast<float>(std::sqrt(std::sqrt(static_cast<double>(mm)))), 0.0f);
    }
}

void ImageProcessing::addSquared(Data* dst, Data* src) {
    // dst.re = (src.re^2 + src.im^2) + dst.re over dst's L0*L1 samples.
    cfloat* d = dst ? dst->data(-1, -1) : nullptr;
    const cfloat* s = src ? src->data(-1, -1) : nullptr;
    if (!d || !s) return;
    // n is dst's slice size; src's current slice must hold at least that many samples.
    const int64_t n = dst->sliceSize();
    for (int64_t i = 0; i < n; ++i) {
        const float sq = s[i].real() * s[i].real() + s[i].imag() * s[i].imag();
        // dst's imaginary part is kept, e.g. src (1, 2) and dst (3, 7) give (8, 7).
        d[i] = cfloat(sq + d[i].real(), d[i].imag());
    }
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------

void ImageProcessing::findWindowMinMax(Data* data, float* min, float* max, COMPLEX_MODE mode,
                                       bool sliceOnly, int x0, int x1, int y0, int y1) {
    if (!data || !data->m_data || !min || !max || !validMode(mode)) return;
    const Lengths l(*data);
    // A negative x1 or y1 extends the window to the last column or row; both ends of the window
    // are inclusive.
    const int64_t xe = x1 < 0 ? l.L0 - 1 : x1, ye = y1 < 0 ? l.L1 - 1 : y1;
    // An x1 below x0 or a y1 below y0 passes this check, the loops then run zero times, and both
    // outputs are the sample at (x0, y0).
    if (x0 < 0 || y0 < 0 || x0 >= l.L0 || y0 >= l.L1 || xe >= l.L0 || ye >= l.L1) {
        std::cerr << "ImageProcessing::findWindowMinMax: window outside the " << l.L0 << " x " << l.L1
                  << " slice" << std::endl;
        return;
    }
    const cfloat* first = sliceOnly ? data->data(-1, -1) : data->m_data;
    // Both bounds start at the window's first sample of the first scanned slice; since track never
    // takes a NaN, a NaN result comes only from that sample.
    float lo = selectValue(first[x0 + l.L0 * y0], mode), hi = lo;
    auto scan = [&](const cfloat* s) {
        for (int64_t y = y0; y <= ye; ++y)
            for (int64_t x = x0; x <= xe; ++x) track(selectValue(s[x + l.L0 * y], mode), lo, hi);
    };
    // Without sliceOnly every channel and partition is scanned through the same window, starting
    // with slice (0, 0), the same slice first was read from.
    if (sliceOnly) scan(first);
    else forSelectedSlices(*data, l, true, true, scan);
    *min = lo;
    *max = hi;
}

void ImageProcessing::findMinMax(Data* data, float* min, float* max, COMPLEX_MODE mode, bool sliceOnly) {
    if (!data || !data->m_data || !min || !max) return;
    if (validMode(mode)) {
        const Lengths l(*data);
        const cfloat* s = sliceOnly ? data->data(-1, -1) : data->m_data;
        // Without sliceOnly the whole buffer of L2 * L3 slices is scanned in storage order.
        const int64_t n = sliceOnly ? l.plane() : l.plane() * l.L2 * l.L3;
        float lo = selectValue(s[0], mode), hi = lo;
        for (int64_t i = 1; i < n; ++i) track(selectValue(s[i], mode), lo, hi);
        *min = lo;
        *max = hi;
    }
    // After a valid-mode scan, a NaN here can only come from the first sample, since track lets
    // none in later; the warning goes to standard output.
    if (std::isnan(*min) || std::isnan(*max))
        std::cout << "ImageProcessing::findMinMax: Warning: image min or max is NaN!" << std::endl;
}

float ImageProcessing::findPercentile(Data* data, float p, COMPLEX_MODE mode, bool sliceOnly) {
    // Selection (nth_element) over the non-NaN values: same element as a
    // full sort, in linear time; NaNs would make any ordering undefined.
    const double frac = p > 1.0f ? static_cast<double>(p) / 100.0 : static_cast<double>(p);
    // The imaginary mode is rejected before the data check, so it returns 0 even for a view
    // without data.
    if (mode == CPLX_IMAG) {
        std::cerr << "ImageProcessing::findPercentile: only CPLX_ABS and CPLX_REAL mode implemented"
                  << std::endl;
        return 0.0f;
    }
    if (!data || !data->m_data) return std::numeric_limits<float>::quiet_NaN();
    if (mode != CPLX_ABS && mode != CPLX_REAL) return 0.0f;  // every value reads as 0
    const Lengths l(*data);
    const cfloat* s = sliceOnly ? data->data(-1, -1) : data->m_data;
    const int64_t n = sliceOnly ? l.plane() : l.plane() * l.L2 * l.L3;
    float* values = static_cast<float*>(
        MallocProxy::allocate_memory_default(static_cast<unsigned long>(n) * sizeof(float)));
    if (!values) {
        std::cerr << "ImageProcessing::findPercentile: no memory for " << n << " values" << std::endl;
        return std::numeric_limits<float>::quiet_NaN();
    }
    int64_t kept = 0;
    for (int64_t i = 0; i < n; ++i) {
        const float v = selectValue(s[i], mode);
        // NaNs are dropped, so they neither count in n' nor take a rank; when every value is NaN
        // the result is NaN.
        if (!std::isnan(v)) values[kept++] = v;
    }
    float result = std::numeric_limits<float>::quiet_NaN();
    if (kept > 0) {
        // k = min(floor(float(n') * p'), n' - 1), the product in double.
        const double idx = std::floor(static_cast<double>(static_cast<float>(kept)) * frac);
        int64_t k = 0;
        // E.g. kept = 10: frac = 0.95 gives idx 9, capped to k = 9 (the maximum); frac = 0.25
        // gives idx 2, so k = 2; a negative frac gives k = 0.
        if (idx >= static_cast<double>(kept - 1)) k = kept - 1;
        else if (idx > 0.0) k = static_cast<int64_t>(idx);
        // nth_element reorders only the scratch copy, leaving the k-th smallest value at
        // values[k].
        std::nth_element(values, values + k, values + kept);
        result = values[k];
    }
    MallocProxy::free_memory_default(values);
    return result;
}

// ---------------------------------------------------------------------------
// Differences
// ---------------------------------------------------------------------------

void ImageProcessing::finiteDiff(Data& src, Data& dst, GRADIENT_DIRECTION dir) {
    if (!src.m_data || !dst.m_data) return;
    if (src.m_data == dst.m_data) {
        // In place every difference would read samples already overwritten.
        std::cerr << "ImageProcessing::finiteDiff: source and destination must be different arrays"
                  << std::endl;
        return;
    }
    const Lengths l(src);
    const int64_t L0 = l.L0, L1 = l.L1, n = l.plane();
    switch (dir) {
    case GRAD_X: {
        // d(x, y) = s(x, y) - s(x - 1 mod L0, y)
        const cfloat* s = src.data(-1, -1);
        cfloat* d = dst.data(-1, -1);
        for (int64_t y = 0; y < L1; ++y) {
            const cfloat* sr = s + y * L0;
            cfloat* dr = d + y * L0;
            // Periodic boundary: x = 0 takes its predecessor from the last column, e.g. row (1, 4,
            // 9) gives (-8, 3, 5).
            dr[0] = sr[0] - sr[L0 - 1];
            for (int64_t x = 1; x < L0; ++x) dr[x] = sr[x] - sr[x - 1];
        }
        return;
    }
    case GRAD_Y: {
        // d(x, y) = s(x, y) - s(x, y - 1 mod L1)
        const cfloat* s = src.data(-1, -1);
        cfloat* d = dst.data(-1, -1);
        // The first row likewise wraps to row L1 - 1.
        for (int64_t x = 0; x < L0; ++x) d[x] = s[x] - s[x + L0 * (L1 - 1)];
        for (int64_t y = 1; y < L1; ++y)
            for (int64_t x = 0; x < L0; ++x) d[x + L0 * y] = s[x + L0 * y] - s[x + L0 * (y - 1)];
        return;
    }
    case GRAD_PAR:
    case GRAD_PAR_FWD: {
        // Frames of n samples from the buffer starts; GRAD_PAR:
        // d[t] = s[t] - s[t-1], d[0] = 0; GRAD_PAR_FWD: d[t] = s[t] - s[t+1],
        // d[L3-1] = 0. Real and imaginary parts separately, single precision.
        const float* s = reinterpret_cast<const float*>(src.m_data);
        float* d = reinterpret_cast<float*>(dst.m_data);
        // frame counts floats, 2n per frame, because real and imaginary parts are interleaved.
        const int64_t frame = 2 * n, T = l.L3;
        const bool backward = dir == GRAD_PAR;
        const int64_t zeroFrame = backward ? 0 : T - 1;
        // The boundary frame is zeroed first because the loop never writes it; e.g. T = 3 backward
        // gives d0 = 0, d1 = s1 - s0, d2 = s2 - s1.
        std::memset(d + zeroFrame * frame, 0, static_cast<size_t>(frame) * sizeof(float));
        for (int64_t t = backward ? 1 : 0; t < (backward ? T : T - 1); ++t) {
            // Distinct buffers (checked above): lets the compiler vectorise.
            const float* __restrict a = s + t * frame;
            const float* __restrict b = s + (backward ? t - 1 : t + 1) * frame;
            float* __restrict o = d + t * frame;
            for (int64_t i = 0; i < frame; ++i) o[i] = a[i] - b[i];
        }
        return;
    }
    default:
        // Any other direction leaves dst untouched.
        return;
    }
}

void ImageProcessing::finiteDiffX(Data& src, Data& dst, Data& predecessors) {
    const Lengths l(src);
    // The predecessor list is the current slice of predecessors: one entry per partition, whose
    // real part holds the frame number.
    const int64_t listSize = predecessors.sliceSize();
    if (listSize != l.L3) {
        std::cerr << "Error: finiteDiffX predecessor list size (" << listSize
                  << ") does not match #partitions in data:" << l.L3 << std::endl;
        return;
    }
    const cfloat* list = predecessors.data(-1, -1);
    if (!list || !src.m_data || !dst.m_data) return;
    if (src.m_data == dst.m_data) {
        std::cerr << "ImageProcessing::finiteDiffX: source and destination must be different arrays"
                  << std::endl;
        return;
    }
    // Every predecessor must name an existing frame before anything is written.
    for (int64_t t = 0; t < l.L3; ++t) {
        const float q = list[t].real();
        // The negated test also rejects NaN; with L3 = 6 an entry of 2.5 or 7 stops the call.
        if (!(q >= 0.0f && q < static_cast<float>(l.L3)) || q != std::floor(q)) {
            std::cerr << "ImageProcessing::finiteDiffX: predecessor " << q << " of frame " << t
                      << " is not a frame number" << std::endl;
            return;
        }
    }
    // d[t] = s[t] - s[q(t)] over frames of L0*L1 samples from the buffer starts.
    const int64_t n = l.plane();
    // A frame may name itself, which gives a frame of zeros.
    for (int64_t t = 0; t < l.L3; ++t) {
        const int64_t q = static_cast<int64_t>(list[t].real());
        const cfloat* a = src.m_data + t * n;
        const cfloat* b = src.m_data + q * n;
        cfloat* o = dst.m_data + t * n;
        for (int64_t k = 0; k < n; ++k) o[k] = a[k] - b[k];
    }
}

// ---------------------------------------------------------------------------
// Filters
// ---------------------------------------------------------------------------

int ImageProcessing::NLMfilter(float* input, float* output, float, float, int width, int height, int) {
    std::cerr << "compiled without NLM - not applying non local means filter!" << std::endl;
    // Output receives an unfiltered copy of the width x height input, the remaining parameters are
    // unused, and the return is 0 either way.
    if (input && output && width > 0 && height > 0 && input != output)
        std::memmove(output, input, static_cast<size_t>(width) * static_cast<size_t>(height) * sizeof(float));
    return 0;
}

float ImageProcessing::diffL2squared(const cfloat* a, const cfloat* b, long n) {
    // sum over the 2n interleaved floats of (a[i] - b[i])^2, single precision.
    if (!a || !b || n <= 0) return 0.0f;
    const float* fa = reinterpret_cast<const float*>(a);
    const float* fb = reinterpret_cast<const float*>(b);
    float acc = 0.0f;
    for (long i = 0; i < 2 * n; ++i) {
        const float d = fa[i] - fb[i];
        acc += d * d;
    }
    return acc;
}

float ImageProcessing::diffL2squared(const Data& a, const Data& b) {
    // Different slice sizes return -1, which no sum of squares can equal.
    if (a.sliceSize() != b.sliceSize()) return -1.0f;
    return diffL2squared(a.data(-1, -1), b.data(-1, -1), a.sliceSize());
}

void ImageProcessing::shrinkage(Data* dst, Data* src, float lambda) {
    // z -> (re/m (m - lambda), im/m (m - lambda)) with m = sqrt(re^2 + im^2)
    // when m - lambda > 0, else 0; every partition of src at each view's
    // current channel. The cursors are not moved.
    if (!dst || !src || !dst->m_data || !src->m_data) return;
    const Lengths ls(*src), ld(*dst);
    // The destination needs at least the source's plane size and partition count, because slices
    // are addressed with each view's own lengths.
    if (ld.plane() < ls.plane() || ld.L3 < ls.L3) {
        std::cerr << "ImageProcessing::shrinkage: destination smaller than source" << std::endl;
        return;
    }
    for (int64_t p = 0; p < ls.L3; ++p) {
        const cfloat* s = sliceAt(*src, ls, src->m_cha, p);
        cfloat* d = sliceAt(*dst, ld, dst->m_cha, p);
        for (int64_t i = 0; i < ls.plane(); ++i) {
            const float re = s[i].real(), im = s[i].imag();
            const float m = std::sqrt(re * re + im * im);
            // E.g. lambda = 1: (3, 4) has m = 5 and becomes (2.4, 3.2); any z with m <= lambda,
            // including m = 0 when lambda is positive, becomes 0 without the division.
            const float shrunk = m - lambda;
            d[i] = shrunk > 0.0f ? cfloat(re / m * shrunk, im / m * shrunk) : cfloat(0.0f, 0.0f);
        }
    }
}

void ImageProcessing::interpolate2DGaussian(Data& data, float fx, float fy) {
    if (!data.m_data) return;
    const Lengths l(data);
    // Every channel of the current partition is resampled; the result replaces the view and has a
    // single partition.
    if (!(fx > 0.0f) || !(fy > 0.0f) || l.L0 < 3 || l.L1 < 3 || l.L2 < 1) {
        std::cerr << "ImageProcessing::interpolate2DGaussian: needs positive factors and a slice of at "
                     "least 3 x 3 samples" << std::endl;
        return;
    }
    // Output size is the floor of length times factor, e.g. L0 = 100 and fx = 1.5 give W = 150.
    const float wf = std::floor(static_cast<float>(l.L0) * fx);
    const float hf = std::floor(static_cast<float>(l.L1) * fy);
    if (!(wf >= 1.0f) || !(hf >= 1.0f) || wf > 1e9f || hf > 1e9f) {
        std::cerr << "ImageProcessing::interpolate2DGaussian: invalid output size " << wf << " x " << hf
                  << std::endl;
        return;
    }
    const int64_t W = static_cast<int64_t>(wf), H = static_cast<int64_t>(hf);
    const int64_t outPlane = W * H;  // below 1e18
    // Guards the byte count L2 * W * H * sizeof(cfloat) against int64 overflow before allocating.
    const bool fits = outPlane <= INT64_MAX / static_cast<int64_t>(sizeof(cfloat)) / l.L2;
    cfloat* out = fits ? static_cast<cfloat*>(MallocProxy::allocate_memory_default(
                             static_cast<unsigned long>(l.L2 * outPlane) * sizeof(cfloat)))
                       : nullptr;
    if (!out) {
        std::cerr << "ImageProcessing::interpolate2DGaussian: no memory for " << W << " x " << H << " x "
                  << l.L2 << " samples" << std::endl;
        return;
    }

    // g(d) = exp(-d^2 / (2 sigma^2)) in double, sigma^2 the single-precision
    // square of the single-precision 1/sqrt(2).
    const float invSqrt2 = static_cast<float>(1.0 / std::sqrt(2.0));
    const double sigma2 = static_cast<double>(invSqrt2 * invSqrt2);
    // sigma^2 is about 0.5, so g(d) is about exp(-d^2), and a tap 3 samples away weighs about
    // 1.2e-4.
    auto g = [sigma2](double d) { return static_cast<float>(std::exp(-0.5 * d * d / sigma2)); };
    // Normaliser: sum of the 7 x 7 products of single-precision taps.
    float norm = 0.0f;
    // The taps below sit at fractional offsets w - y and u - x, so the weights of one output
    // sample sum exactly to norm only where both offsets are integers.
    for (int n = 3; n >= -3; --n)
        for (int m = 3; m >= -3; --m) norm += g(n) * g(m);

    for (int64_t c = 0; c < l.L2; ++c) {
        const cfloat* s = sliceAt(data, l, c, data.m_par);
        cfloat* o = out + c * outPlane;
        for (int64_t i = 0; i < H; ++i) {
            // Output sample (j, i) reads the input around (j / fx, i / fy), over a 7 x 7
            // neighbourhood centred on the floor of that position.
            const float w = static_cast<float>(i) / fy;
            const int64_t wy = static_cast<int64_t>(std::floor(w));
            for (int64_t j = 0; j < W; ++j) {
                const float u = static_cast<float>(j) / fx;
                const int64_t ux = static_cast<int64_t>(std::floor(u));
                float re = 0.0f, im = 0.0f;
                for (int64_t y = wy - 3; y <= wy + 3; ++y) {
                    const float gy = g(static_cast<double>(w) - static_cast<double>(y));
                    // Indices wrap periodically, e.g. y = -2 with L1 = 10 maps to row 8.
                    const int64_t yy = ((y % l.L1) + l.L1) % l.L1;  // periodic
                    for (int64_t x = ux - 3; x <= ux + 3; ++x) {
                        const float gx = g(static_cast<double>(u) - static_cast<double>(x));
                        const int64_t xx = ((x % l.L0) + l.L0) % l.L0;
                        const cfloat v = s[xx + l.L0 * yy];
                        re += gx * v.real() * gy;
                        im += gx * v.imag() * gy;
                    }
                }
                o[j + W * i] = cfloat(re / norm, im / norm);
            }
        }
    }

    // The old buffer is freed and the view is rebuilt as W x H x L2 x 1; the mask pointer is
    // dropped and the channel cursor is kept.
    MallocProxy::free_memory_default(data.m_data);
    const long cha = data.m_cha;
    data.create(Data::DIM_X, static_cast<long>(W), Data::DIM_Y, static_cast<long>(H), Data::DIM_CHA,
                static_cast<long>(l.L2), Data::DIM_PAR, 1);
    data.m_data = out;
    data.m_mask = nullptr;
    data.m_par = 0;
    data.m_cha = cha;
    // m_slice is refreshed only after m_data and the cursors are set, so it points into the new
    // buffer.
    data.m_slice = data.data(-1, -1);
}

void ImageProcessing::data2float(Data* data, float* output, COMPLEX_MODE mode) {
    const cfloat* s = data ? data->data(-1, -1) : nullptr;
    if (!s || !output || !validMode(mode)) return;
    const int64_t n = data->sliceSize();
    // output must hold sliceSize floats, one per sample of the current slice.
    for (int64_t i = 0; i < n; ++i) output[i] = selectValue(s[i], mode);
}

void ImageProcessing::applyTukeyFilter1D(Data* data, float W, float F) {
    if (!data || !data->m_data) return;
    if (!(W > 1.0f) || !(F >= 0.0f) || !(F < W)) {
        std::cerr << "ImageProcessing::applyTukeyFilter1D: needs 0 <= F < W and W > 1" << std::endl;
        return;
    }
    // alpha: tapered fraction; the window starts at o so that it is centred.
    const float alpha = (W - F) / W;
    // The window is centred in x, e.g. L0 = 256 and W = 200 give o = 28, so it covers x = 28 to
    // 227; y does not enter the weight.
    const float o = (static_cast<float>(data->getLen(Data::DIM_X)) - W) * 0.5f;
    // With W = 200 and F = 100, alpha = 0.5, aw = 99.5 and fallStart = 149.25, so the weight rises
    // over t up to 49.75 and falls from t = 149.25.
    const double aw = static_cast<double>(alpha) * (static_cast<double>(W) - 1.0);
    const double fallStart = (1.0 - static_cast<double>(alpha) / 2.0) * (static_cast<double>(W) - 1.0);
    weightSlice(data, [&](int64_t x, int64_t) {
        const float t = static_cast<float>(x) - o;
        const double td = t;
        // Rising half cosine: 0 at t = 0 and 1 at t = aw / 2.
        if (t >= 0.0f && td <= aw / 2.0)
            return static_cast<float>((std::cos(kPi * (2.0 * td / aw - 1.0)) + 1.0) * 0.5);
        // Falling half cosine: the argument is 0 at t = fallStart (weight 1) and pi at t = W - 1
        // (weight 0).
        if (td >= fallStart && t < W)
            return static_cast<float>(
                (std::cos(kPi * (2.0 * td / aw - 2.0 / static_cast<double>(alpha) + 1.0)) + 1.0) * 0.5);
        if (t < 0.0f || t >= W) return 0.0f;
        return 1.0f;
    });
}

void ImageProcessing::applyTukeyFilter(Data* data, int a, int b, bool highPass) {
    if (!data || !data->m_data) return;
    const Lengths l(*data);
    // Transition band m <= rho < m + b with m = a/2 - b (integer arithmetic).
    const float m = static_cast<float>(a / 2 - b);
    const float top = m + static_cast<float>(b);
    weightSlice(data, [&](int64_t x, int64_t y) {
        const float rho = radius(x, y, l);
        float f;
        if (rho >= m && rho < top) {
            // f = sin^2((rho - m) pi / (2b)) rises from 0 at rho = m toward 1 at m + b; b = 0
            // empties the band, so this is never evaluated with a zero divisor.
            const double c = std::cos(static_cast<double>(rho - m) * kPi / (2.0 * b));
            f = static_cast<float>(1.0 - c * c);
        } else {
            f = rho <= m ? 0.0f : 1.0f;
        }
        // highPass keeps f, which is 0 inside radius m; otherwise 1 - f keeps the centre and
        // removes the outside.
        return highPass ? f : 1.0f - f;
    });
}

void ImageProcessing::applyCutoffFilter(Data* data, int R) {
    if (!data || !data->m_data) return;
    if (R <= 0) {
        std::cerr << "ImageProcessing::applyCutoffFilter: radius must be positive" << std::endl;
        return;
    }
    const Lengths l(*data);
    const float rf = static_cast<float>(R);
    weightSlice(data, [&](int64_t x, int64_t y) {
        // q is 100 times the relative distance inside R, so the weight atan(q)/pi + 0.5 is 0.5 at
        // rho = R, near 1 inside and near 0 outside; e.g. R = 50 and rho = 49 give q = 2 and a
        // weight of about 0.85.
        const float q = 100.0f * (rf - radius(x, y, l)) / rf;
        return static_cast<float>(std::atan(static_cast<double>(q)) / kPi + 0.5);
    });
}

void ImageProcessing::applyCutoffFilter(Data* data, float r) {
    if (!data) return;
    // The test also rejects NaN and infinities and keeps the conversion to int in range.
    if (!(std::fabs(r) < 2147483647.0f)) {
        std::cerr << "ImageProcessing::applyCutoffFilter: invalid radius " << r << std::endl;
        return;
    }
    // r = 0 means half the x length, floored; any other r is truncated toward zero, so a negative
    // r or 0 < |r| < 1 ends in the positive-radius message.
    const int R = r != 0.0f ? static_cast<int>(r)
                            : static_cast<int>(std::floor(static_cast<double>(data->getLen(Data::DIM_X)) * 0.5));
    applyCutoffFilter(data, R);
}
