/*
 * Implements a non-owning view over a complex float array of up to four dimensions. A length map
 * gives the shape, and a channel/partition cursor picks the current slice, which setCha and setPar
 * recompute through data(). Shape and cursor calls must come before the slice operations, because
 * most arithmetic works on m_slice or walks partitions by moving the cursor. The walking
 * arithmetic families come from one macro over three templates and end by calling setPar(0) on
 * their views, while the slice-only forms, the partition form of MAdd and the exports read slices
 * without a walk. SetSub copies blocks between two views and puts their cursors back.
 */
#include "core/Data.h"

#include "core/AtomicFile.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>

// Short name for the sample type; one sample is two floats, real then imaginary.
typedef std::complex<float> cfloat;

// An empty view with no buffer, no lengths and the cursor at channel 0, partition 0; data()
// returns null until a buffer is attached.
Data::Data()
    : m_data(nullptr), m_slice(nullptr), m_mask(nullptr), m_par(0), m_cha(0) {}

// The slice starts at the buffer, which is channel 0 of partition 0; with no lengths stored,
// setCha and setPar refuse every index until create or setLen supplies them.
Data::Data(std::complex<float>* buffer)
    : m_data(buffer), m_slice(buffer), m_mask(nullptr), m_par(0), m_cha(0) {}

// Releases nothing: copies made by the defaulted copy operations hold the same pointers, and none
// of them frees the buffer or mask.
Data::~Data() {}

// ---------------------------------------------------------------------------
// Shape
// ---------------------------------------------------------------------------

void Data::create(std::map<Data::Dim, long> dims) { m_dims = dims; }

// Only the length map changes; m_data, the cursor and m_slice stay as they were, so m_slice
// matches the new shape only after a later setCha or setPar.
void Data::create(Data::Dim d0, long l0, Data::Dim d1, long l1, Data::Dim d2, long l2,
                  Data::Dim d3, long l3) {
    m_dims.clear();
    // insert() keeps the first length of a dimension named twice.
    m_dims.insert(std::make_pair(d0, l0));
    m_dims.insert(std::make_pair(d1, l1));
    m_dims.insert(std::make_pair(d2, l2));
    m_dims.insert(std::make_pair(d3, l3));
}

void Data::create(const Data& other) {
    // Read everything first: other may be this view.
    const long l0 = other.getLen(DIM_X);
    const long l1 = other.getLen(DIM_Y);
    const long l2 = other.getLen(DIM_CHA);
    const long l3 = other.getLen(DIM_PAR);
    unsigned int* mask = other.m_mask;
    m_dims.clear();
    // Storing getLen values turns absent or zero lengths of other into a stored 1, so setCha(0)
    // and setPar(0) are accepted on this view even where other refuses them.
    m_dims[DIM_X] = l0;
    m_dims[DIM_Y] = l1;
    m_dims[DIM_CHA] = l2;
    m_dims[DIM_PAR] = l3;
    m_mask = mask;
    m_cha = 0;
    m_par = 0;
}

// A length set to 0 still reads as 1 through getLen, but setCha and setPar compare against the
// stored 0 and refuse every index.
void Data::setLen(Data::Dim d, long n) { m_dims[d] = n; }

// Raw stored length, 0 when d has no entry; the cursor checks use this rather than getLen.
long Data::storedLen(Data::Dim d) const {
    std::map<Data::Dim, long>::const_iterator it = m_dims.find(d);
    return it == m_dims.end() ? 0 : it->second;
}

long Data::getLen(Data::Dim d) const {
    // A pure lookup: shared views are read by many threads at once.
    const long n = storedLen(d);
    return n == 0 ? 1 : n;
}

long Data::sliceSize() const { return getLen(DIM_Y) * getLen(DIM_X); }

// ---------------------------------------------------------------------------
// Cursor
// ---------------------------------------------------------------------------

void Data::setCha(long c) {
    // Tested against the stored length, not getLen: with no channel length stored, even channel 0
    // is refused, and a rejected call keeps both the cursor and m_slice.
    if (c < 0 || c >= storedLen(DIM_CHA)) {
        std::cerr << "SETCHA: invalid channel " << c << std::endl;
        return;
    }
    m_cha = c;
    // m_cha is assigned before data(-1, -1) runs so that the new slice address uses it.
    m_slice = data(-1, -1);
}

void Data::setPar(long p) {
    if (p < 0 || p >= storedLen(DIM_PAR)) {
        std::cerr << "SETPAR: invalid partition " << p << std::endl;
        return;
    }
    m_par = p;
    m_slice = data(-1, -1);
}

// Slice (c, p) starts n*(c + p*L2) samples in, with n = L0*L1; for L0 = 4, L1 = 3, L2 = 2, slice
// (1, 2) starts at 12 + 2*12*2 = 60.
std::complex<float>* Data::data(int cha, int par) const {
    if (m_data == nullptr) return nullptr;
    const long c = cha < 0 ? m_cha : cha;
    const long p = par < 0 ? m_par : par;
    const long n = sliceSize();
    return m_data + c * n + p * n * getLen(DIM_CHA);
}

// ---------------------------------------------------------------------------
// Access
// ---------------------------------------------------------------------------

std::complex<float>& Data::operator[](unsigned int i) { return m_data[i]; }

std::complex<float>& Data::operator()(unsigned int x, unsigned int y) {
    // y is widened to long before the product; with L0 = 4, sample (2, 1) is element 6 of the
    // current slice.
    return m_slice[x + getLen(DIM_X) * static_cast<long>(y)];
}

void Data::setMask(unsigned int* mask) { m_mask = mask; }

// A null pointer stores an empty string; the text is copied, so the caller's buffer need not
// outlive the view.
void Data::setDescription(const char* text) { m_description = text ? text : ""; }

// The pointer stays usable until the description is next set.
const char* Data::getDescription() const { return m_description.c_str(); }

// ---------------------------------------------------------------------------
// Whole-buffer and slice operations
// ---------------------------------------------------------------------------

void Data::preset(float re, float im) {
    if (m_data == nullptr) return;
    // Sample count of all channels and partitions together.
    const long n = sliceSize() * getLen(DIM_CHA) * getLen(DIM_PAR);
    if (re == 0.0f && im == 0.0f) {
        // All-zero bytes are +0.0 in IEEE single precision, so a request for (-0, -0) also yields
        // +0 samples.
        std::memset(static_cast<void*>(m_data), 0, static_cast<size_t>(n) * sizeof(cfloat));
        return;
    }
    const cfloat v(re, im);
    for (long i = 0; i < n; ++i) m_data[i] = v;
}

// Only the current slice changes; other channels and partitions are untouched.
void Data::conj() {
    const long n = sliceSize();
    cfloat* s = m_slice;
    for (long i = 0; i < n; ++i) s[i] = cfloat(s[i].real(), -s[i].imag());
}

// Works on d's m_slice as it stands; d's cursor is not moved.
void Data::Sqrt(Data& d) {
    const long n = d.sliceSize();
    cfloat* s = d.m_slice;
    for (long i = 0; i < n; ++i) s[i] = std::sqrt(s[i]);
}

void Data::importFloats(const float* src) {
    // src must hold 2*L0*L1*L2*L3 floats, real and imaginary alternately; the byte copy relies on
    // std::complex<float> having the layout of two floats.
    const long n = sliceSize() * getLen(DIM_CHA) * getLen(DIM_PAR);
    std::memcpy(static_cast<void*>(m_data), src, static_cast<size_t>(n) * sizeof(cfloat));
}

void Data::importFloatsSlice(const float* src) {
    const long n = sliceSize();
    // Writes at m_slice, so the target follows the cursor of the last accepted setCha or setPar.
    std::memcpy(static_cast<void*>(m_slice), src, static_cast<size_t>(n) * sizeof(cfloat));
}

void Data::importFloatsSliceFill(const float* re) {
    const long n = sliceSize();
    // Writes from m_data whatever the cursor, unlike importFloatsSlice.
    for (long i = 0; i < n; ++i) m_data[i] = cfloat(re[i], 0.0f);
}

void Data::importFloatsSliceFill(const float* re, const float* im) {
    const long n = sliceSize();
    // re and im are separate arrays of L0*L1 floats each.
    for (long i = 0; i < n; ++i) m_data[i] = cfloat(re[i], im[i]);
}

void Data::combineChannels(Data& dst, Data& src) {
    // Sum of magnitudes over channels (unit weights) into the real part of
    // dst; channel c of src is the c-th run of dst's slice size from src's
    // slice of channel 0.
    src.setCha(0);
    // If src stores no channel length, setCha(0) above is refused and src keeps its current slice,
    // while getLen still gives one channel to sum.
    const long n = dst.sliceSize();
    const long nCha = src.getLen(DIM_CHA);
    const cfloat* s0 = src.m_slice;
    // Results go to the start of dst's buffer, not to dst's current slice.
    cfloat* d = dst.m_data;
    for (long c = 0; c < nCha; ++c) {
        const cfloat* s = s0 + c * n;
        const float w = 1.0f;
        for (long i = 0; i < n; ++i) {
            // Magnitude from the plain sum of squares: a part beyond about 1.8e19 squares past the
            // float range and the sum becomes infinity, unlike the hypot path in AddSquared.
            const float mag = std::sqrt(s[i].real() * s[i].real() + s[i].imag() * s[i].imag());
            d[i] = cfloat(d[i].real() + w * mag, d[i].imag());
        }
    }
}

void Data::write2m(const char* fileName) {
    std::ostringstream out;
    const long nx = getLen(DIM_X);
    const long ny = getLen(DIM_Y);
    // data(-1, -1) recomputes the slice from the cursor rather than reading m_slice, which
    // create(const Data&) can leave pointing at an older slice.
    const cfloat* s = data(-1, -1);
    for (long y = 0; y < ny; ++y) {
        for (long x = 0; x < nx; ++x) {
            const cfloat v = s[x + nx * y];
            // A sample (1.5, -2) prints as 1.5+-2i, since the imaginary sign follows the literal
            // plus.
            out << v.real() << "+" << v.imag() << "i ";
        }
        out << ";" << "\n";
    }
    // A null name is passed on as an empty string.
    AtomicFile::writeAll(fileName ? fileName : "", out.str());
}

void Data::write2m_rim(const char* fileName) {
    const std::string base(fileName);
    std::ostringstream outR, outI, outM;
    const long nx = getLen(DIM_X);
    const long ny = getLen(DIM_Y);
    // Reads m_slice as it stands, unlike write2m, which recomputes the slice from the cursor.
    const cfloat* s = m_slice;
    for (long y = 0; y < ny; ++y) {
        for (long x = 0; x < nx; ++x) {
            const cfloat v = s[x + nx * y];
            const float mag = std::sqrt(v.real() * v.real() + v.imag() * v.imag());
            outR << v.real() << " ";
            outI << v.imag() << " ";
            outM << mag << " ";
        }
        outR << ";" << "\n";
        outI << ";" << "\n";
        outM << ";" << "\n";
    }
    // Each suffix is appended to the given name, so out gives out_r.m, out_i.m and out_m.m.
    AtomicFile::writeAll(base + "_r.m", outR.str());
    AtomicFile::writeAll(base + "_i.m", outI.str());
    AtomicFile::writeAll(base + "_m.m", outM.str());
}

// ---------------------------------------------------------------------------
// Element-wise arithmetic
// ---------------------------------------------------------------------------
namespace {

// Size-mismatch messages printed on standard output; MulConj and Div reuse the MUL text.
const char* const kMsgAdd = "Error (ADD): Data Objects have different size, aborting...";
const char* const kMsgSub = "Error (SUB): Data Objects have different size, aborting...";
const char* const kMsgMul = "Error (MUL): Data Objects have different size, aborting...";
const char* const kMsgSet = "Error (SET): Data Objects have different size, aborting...";
const char* const kMsgMAdd = "Error (MADD): Data Objects have different size, aborting...";
const char* const kMsgMulSlice = "Error (MULSlice): Data Objects have different size, aborting...";

// Sample rules. The complex product of std::complex<float> (IEEE mode, no
// limited-range flag) recovers infinite results where both parts would come
// out NaN; the quotient is the explicit formula with no test for zero, so a
// finite sample over (0, 0) gives (NaN, NaN) and 0/0 gives NaN parts.
struct OpAdd {
    cfloat operator()(cfloat s, cfloat t) const { return s + t; }
};
struct OpSub {
    cfloat operator()(cfloat s, cfloat t) const { return s - t; }
};
struct OpMul {
    cfloat operator()(cfloat s, cfloat t) const { return s * t; }
};
struct OpMulConj {
    cfloat operator()(cfloat s, cfloat t) const { return s * std::conj(t); }
};
struct OpDiv {
    cfloat operator()(cfloat s, cfloat t) const {
        const float sr = s.real(), si = s.imag(), tr = t.real(), ti = t.imag();
        // Denominator |t|^2; for s = (1, 2), t = (3, 4) it is 25 and the quotient is (11/25, 2/25)
        // = (0.44, 0.08).
        const float d = tr * tr + ti * ti;
        return cfloat((sr * tr + si * ti) / d, (si * tr - sr * ti) / d);
    }
};

// Textbook products (no infinity recovery) for the slice-only forms.
inline cfloat textbookMul(cfloat x, cfloat y) {
    // (1, 2) times (3, 4) gives (3 - 8, 4 + 6) = (-5, 10); an infinite part meeting a zero gives
    // inf*0 = NaN, so (inf, 0) times (1, 0) gives (inf, NaN).
    return cfloat(x.real() * y.real() - x.imag() * y.imag(),
                  x.real() * y.imag() + x.imag() * y.real());
}
inline cfloat textbookMulConj(cfloat x, cfloat y) {
    // x times conj(y) without forming conj(y): x = (1, 2), y = (3, 4) gives (3 + 8, 6 - 4) = (11,
    // 2).
    return cfloat(x.real() * y.real() + x.imag() * y.imag(),
                  x.imag() * y.real() - x.real() * y.imag());
}

// Compares L0*L1 only, so a 4x3 view matches a 3x4 or 12x1 one.
bool sameSlice(const Data& a, const Data& b) { return a.sliceSize() == b.sliceSize(); }

// Partition walk with a constant: for p = 0 .. L3(dst)-1 move dst and src to
// partition p (a rejected partition keeps the last accepted slice), then
// dst[i] = op(src[i], c) for the L0*L1 samples of dst's slice; finally both
// views go back to partition 0.
template <class Op>
void walkConst(Data& dst, Data& src, cfloat c, const char* msg, Op op) {
    if (!sameSlice(src, dst)) {
        std::cout << msg << std::endl;
        return;
    }
    const long n = dst.sliceSize();
    // Partitions follow dst; a dst with no stored partition length still gets one pass, with
    // setPar(0) refused and printed and the current slice used.
    const long nPar = dst.getLen(Data::DIM_PAR);
    for (long p = 0; p < nPar; ++p) {
        dst.setPar(p);
        src.setPar(p);
        // Slice pointers are read after setPar so they track the partition; src may be dst itself,
        // and each sample is read before it is written at the same index.
        cfloat* d = dst.m_slice;
        const cfloat* s = src.m_slice;
        // The source sample is the left operand, so Sub gives s - c and Div gives s / c.
        for (long i = 0; i < n; ++i) d[i] = op(s[i], c);
    }
    dst.setPar(0);
    src.setPar(0);
}

// As walkConst with one plane of L0*L1 samples used for every partition.
template <class Op>
void walkPlane(Data& dst, Data& src, const cfloat* plane, const char* msg, Op op) {
    if (!sameSlice(src, dst)) {
        std::cout << msg << std::endl;
        return;
    }
    const long n = dst.sliceSize();
    const long nPar = dst.getLen(Data::DIM_PAR);
    for (long p = 0; p < nPar; ++p) {
        dst.setPar(p);
        src.setPar(p);
        cfloat* d = dst.m_slice;
        const cfloat* s = src.m_slice;
        // plane must hold at least L0*L1 samples; the same plane applies in each partition.
        for (long i = 0; i < n; ++i) d[i] = op(s[i], plane[i]);
    }
    dst.setPar(0);
    src.setPar(0);
}

// As walkConst with a second view operand, read at its own current channel.
template <class Op>
void walkViews(Data& dst, Data& x, Data& y, const char* msg, Op op) {
    // x is compared with both y and dst, so all three share L0*L1.
    if (!sameSlice(x, y) || !sameSlice(x, dst)) {
        std::cout << msg << std::endl;
        return;
    }
    const long n = dst.sliceSize();
    const long nPar = dst.getLen(Data::DIM_PAR);
    for (long p = 0; p < nPar; ++p) {
        dst.setPar(p);
        x.setPar(p);
        y.setPar(p);
        cfloat* d = dst.m_slice;
        const cfloat* a = x.m_slice;
        const cfloat* b = y.m_slice;
        for (long i = 0; i < n; ++i) d[i] = op(a[i], b[i]);
    }
    dst.setPar(0);
    x.setPar(0);
    y.setPar(0);
}

}  // namespace

// Expands to six overloads per operation; the in-place forms pass dst as the source, so Add(dst,
// c) is Add(dst, dst, c).
#define TRELK_DATA_FAMILY(NAME, OP, MSG)                                                    \
    void Data::NAME(Data& dst, Data& src, std::complex<float> c) {                          \
        walkConst(dst, src, c, MSG, OP());                                                   \
    }                                                                                        \
    void Data::NAME(Data& dst, Data& src, const std::complex<float>* plane) {               \
        walkPlane(dst, src, plane, MSG, OP());                                               \
    }                                                                                        \
    void Data::NAME(Data& dst, Data& x, Data& y) { walkViews(dst, x, y, MSG, OP()); }       \
    void Data::NAME(Data& dst, std::complex<float> c) { walkConst(dst, dst, c, MSG, OP()); } \
    void Data::NAME(Data& dst, const std::complex<float>* plane) {                          \
        walkPlane(dst, dst, plane, MSG, OP());                                               \
    }                                                                                        \
    void Data::NAME(Data& dst, Data& y) { walkViews(dst, dst, y, MSG, OP()); }

TRELK_DATA_FAMILY(Add, OpAdd, kMsgAdd)
TRELK_DATA_FAMILY(Sub, OpSub, kMsgSub)
TRELK_DATA_FAMILY(Mul, OpMul, kMsgMul)
TRELK_DATA_FAMILY(MulConj, OpMulConj, kMsgMul)
TRELK_DATA_FAMILY(Div, OpDiv, kMsgMul)

#undef TRELK_DATA_FAMILY

void Data::Set(Data& dst, std::complex<float> c) {
    // No size check: only dst is touched, at its current channel.
    const long n = dst.sliceSize();
    const long nPar = dst.getLen(DIM_PAR);
    for (long p = 0; p < nPar; ++p) {
        dst.setPar(p);
        cfloat* d = dst.m_slice;
        for (long i = 0; i < n; ++i) d[i] = c;
    }
    dst.setPar(0);
}

void Data::Set(Data& dst, Data& src) {
    if (&dst == &src) return;
    if (!sameSlice(src, dst)) {
        std::cout << kMsgSet << std::endl;
        return;
    }
    const long n = dst.sliceSize();
    const long nPar = dst.getLen(DIM_PAR);
    for (long p = 0; p < nPar; ++p) {
        dst.setPar(p);
        src.setPar(p);
        cfloat* d = dst.m_slice;
        const cfloat* s = src.m_slice;
        // Two views over one buffer can land on the same slice, which is skipped; memmove also
        // copes with slices that overlap.
        if (d != s) std::memmove(static_cast<void*>(d), s, static_cast<size_t>(n) * sizeof(cfloat));
    }
    dst.setPar(0);
    src.setPar(0);
}

void Data::MAdd(Data& dst, std::complex<float> a, Data& x, Data& y) {
    // dst(p) = a * x(p) + y(p) for p = 0 .. L3(x)-1, each view at its current
    // channel; complex product with infinity recovery.
    const long nPar = x.getLen(DIM_PAR);
    // dst and y must hold the partitions of x: addressing them directly would
    // otherwise run past their buffers.
    if (!sameSlice(x, y) || !sameSlice(x, dst) || dst.getLen(DIM_PAR) < nPar ||
        y.getLen(DIM_PAR) < nPar) {
        std::cout << kMsgMAdd << std::endl;
        return;
    }
    const long n = dst.sliceSize();
    for (long p = 0; p < nPar; ++p) {
        // data() addresses each partition without moving cursors, so no SETPAR messages appear and
        // m_slice is left as it was.
        cfloat* d = dst.data(-1, static_cast<int>(p));
        const cfloat* xs = x.data(-1, static_cast<int>(p));
        const cfloat* ys = y.data(-1, static_cast<int>(p));
        for (long i = 0; i < n; ++i) d[i] = a * xs[i] + ys[i];
    }
}

void Data::MAdd(Data& dst, Data& x, Data& y, Data& z, bool conjY) {
    if (!sameSlice(x, y) || !sameSlice(x, z) || !sameSlice(x, dst)) {
        std::cout << kMsgMAdd << std::endl;
        return;
    }
    const long n = dst.sliceSize();
    // All four views are read at m_slice as it stands; cursors are not moved and other partitions
    // are untouched.
    cfloat* d = dst.m_slice;
    const cfloat* xs = x.m_slice;
    const cfloat* ys = y.m_slice;
    const cfloat* zs = z.m_slice;
    if (conjY) {
        // std::complex product with infinity recovery, unlike the textbook forms of MulSlice.
        for (long i = 0; i < n; ++i) d[i] = xs[i] * std::conj(ys[i]) + zs[i];
    } else {
        for (long i = 0; i < n; ++i) d[i] = xs[i] * ys[i] + zs[i];
    }
}

void Data::MulSlice(Data& dst, Data& src, std::complex<float> c) {
    if (!sameSlice(src, dst)) {
        std::cout << kMsgMulSlice << std::endl;
        return;
    }
    const long n = dst.sliceSize();
    // Current slices only: c is the right operand and no partition walk happens.
    cfloat* d = dst.m_slice;
    const cfloat* s = src.m_slice;
    for (long i = 0; i < n; ++i) d[i] = textbookMul(s[i], c);
}

void Data::MulSlice(Data& dst, Data& x, Data& y, bool conjY) {
    if (!sameSlice(x, y) || !sameSlice(x, dst)) {
        std::cout << kMsgMulSlice << std::endl;
        return;
    }
    const long n = dst.sliceSize();
    cfloat* d = dst.m_slice;
    const cfloat* xs = x.m_slice;
    const cfloat* ys = y.m_slice;
    if (conjY) {
        for (long i = 0; i < n; ++i) d[i] = textbookMulConj(xs[i], ys[i]);
    } else {
        for (long i = 0; i < n; ++i) d[i] = textbookMul(xs[i], ys[i]);
    }
}

void Data::AddSquared(Data& dst, Data& src) {
    if (!sameSlice(src, dst)) {
        std::cerr << "Data::AddSquared: Error: dimensions do not match, aborting." << std::endl;
        return;
    }
    // |s| through hypot (no intermediate overflow or underflow), then squared.
    const long n = dst.sliceSize();
    cfloat* d = dst.m_slice;
    const cfloat* s = src.m_slice;
    for (long i = 0; i < n; ++i) {
        // For s = (3, 4), m = 5 and 25 is added to the real part; the imaginary part of dst is
        // kept.
        const float m = std::hypot(s[i].real(), s[i].imag());
        d[i] = cfloat(d[i].real() + m * m, d[i].imag());
    }
}

void Data::SetSub(Data& dst, Data& src, long nX, long nY, long nPar, long nCha, long dstX,
                  long dstY, long dstPar, long dstCha, long srcX, long srcY, long srcPar,
                  long srcCha) {
    if (&dst == &src) {
        std::cerr << "Error (SetSub): src and dst must not be the same, aborting." << std::endl;
        return;
    }
    // Checked only when nCha is given; a -1 count takes src's channel length and is checked with
    // the destination range below.
    if (nCha != -1 && dst.getLen(DIM_CHA) < nCha) {
        std::cerr << "Error (SetSub): Destination data object does not have enough channels, "
                     "aborting."
                  << std::endl;
        return;
    }
    // Sizes of -1 take the source lengths.
    if (nX == -1) nX = src.getLen(DIM_X);
    if (nY == -1) nY = src.getLen(DIM_Y);
    if (nPar == -1) nPar = src.getLen(DIM_PAR);
    if (nCha == -1) nCha = src.getLen(DIM_CHA);
    // A single channel / partition at offset -1 means the view's cursor.
    if (nCha == 1) {
        // Only for a single channel; with several, a -1 offset falls to channel 0 further down.
        if (dstCha == -1) dstCha = dst.m_cha;
        if (srcCha == -1) srcCha = src.m_cha;
    }
    if (nPar == 1) {
        if (dstPar == -1) dstPar = dst.m_par;
        if (srcPar == -1) srcPar = src.m_par;
    }
    // Remaining -1 offsets centre the block: trunc(L/2 - n/2) in double.
    struct Centre {
        // trunc rounds toward zero: len 10, n 4 gives 3; len 5, n 2 gives trunc(1.5) = 1; len 4, n
        // 5 gives trunc(-0.5) = 0, which the range test then refuses since 0 + 5 > 4.
        static long at(long len, long n) {
            return static_cast<long>(std::trunc(static_cast<double>(len) * 0.5 -
                                                static_cast<double>(n) * 0.5));
        }
    };
    // Partitions are centred like x and y, but a -1 channel offset becomes channel 0.
    if (srcX == -1) srcX = Centre::at(src.getLen(DIM_X), nX);
    if (srcY == -1) srcY = Centre::at(src.getLen(DIM_Y), nY);
    if (srcPar == -1) srcPar = Centre::at(src.getLen(DIM_PAR), nPar);
    if (srcCha == -1) srcCha = 0;
    if (dstX == -1) dstX = Centre::at(dst.getLen(DIM_X), nX);
    if (dstY == -1) dstY = Centre::at(dst.getLen(DIM_Y), nY);
    if (dstPar == -1) dstPar = Centre::at(dst.getLen(DIM_PAR), nPar);
    if (dstCha == -1) dstCha = 0;

    // Range tests; negative sizes and offsets (below the -1 defaults, or from
    // centring a block larger than the view) are refused as well.
    const bool negative = nX < 0 || nY < 0 || nPar < 0 || nCha < 0;
    // Lengths come from getLen, so a dimension with nothing stored offers one position.
    if (negative || srcX < 0 || srcY < 0 || srcPar < 0 || srcCha < 0 ||
        srcX + nX > src.getLen(DIM_X) || srcY + nY > src.getLen(DIM_Y) ||
        srcPar + nPar > src.getLen(DIM_PAR) || srcCha + nCha > src.getLen(DIM_CHA)) {
        std::cerr << "Error (SetSub): Invalid source range defined, aborting." << std::endl;
        return;
    }
    if (dstX < 0 || dstY < 0 || dstPar < 0 || dstCha < 0 || dstX + nX > dst.getLen(DIM_X) ||
        dstY + nY > dst.getLen(DIM_Y) || dstPar + nPar > dst.getLen(DIM_PAR) ||
        dstCha + nCha > dst.getLen(DIM_CHA)) {
        std::cerr << "Error (SetSub): Invalid destination range defined, aborting." << std::endl;
        return;
    }

    // Saved so the cursors can be put back after the copy.
    const long srcCha0 = src.m_cha, srcPar0 = src.m_par;
    const long dstCha0 = dst.m_cha, dstPar0 = dst.m_par;
    const long srcL0 = src.getLen(DIM_X);
    const long dstL0 = dst.getLen(DIM_X);
    for (long i = 0; i < nPar; ++i) {
        for (long j = 0; j < nCha; ++j) {
            // Each slice pair is chosen by moving the cursors; a view with no stored channel or
            // partition length refuses the move, prints, and keeps its slice.
            src.setCha(srcCha + j);
            src.setPar(srcPar + i);
            dst.setCha(dstCha + j);
            dst.setPar(dstPar + i);
            const cfloat* s = src.m_slice;
            cfloat* d = dst.m_slice;
            for (long k = 0; k < nY; ++k) {
                // Row k starts at the x offset plus L0 times the row index; for srcX = 2, srcY =
                // 1, L0 = 8, row 0 starts at sample 10 of the slice.
                const cfloat* sRow = s + srcX + srcL0 * (srcY + k);
                cfloat* dRow = d + dstX + dstL0 * (dstY + k);
                for (long l = 0; l < nX; ++l) dRow[l] = sRow[l];
            }
        }
    }
    // Restoring the cursors also recomputes each m_slice.
    src.setCha(srcCha0);
    src.setPar(srcPar0);
    dst.setCha(dstCha0);
    dst.setPar(dstPar0);
}

void Data::applyMask() {
    if (m_mask == nullptr) {
        std::cout << "No Mask set" << std::endl;
        return;
    }
    // Sample := (m, 0) * sample with m the mask value of the same (x, y) in
    // the plane of the current partition.
    const long n = sliceSize();
    const long nPar = getLen(DIM_PAR);
    for (long p = 0; p < nPar; ++p) {
        setPar(p);
        cfloat* s = m_slice;
        // Mask plane of partition m_par lies m_par*L0*L1 values in; if setPar(p) is refused, m_par
        // keeps its value and the same slice and plane are used again.
        const unsigned int* m = m_mask + m_par * n;
        // The mask value scales both parts: 0 clears a sample, 1 keeps it, 3 turns (2, 1) into (6,
        // 3).
        for (long i = 0; i < n; ++i) s[i] *= static_cast<float>(m[i]);
    }
    setPar(0);
}
