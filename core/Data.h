#ifndef TRELK_CORE_DATA_H
#define TRELK_CORE_DATA_H

#include <complex>
#include <map>
#include <string>

// Which real value an image operation takes from a complex sample.
enum COMPLEX_MODE { CPLX_REAL = 0, CPLX_IMAG = 1, CPLX_ABS = 2 };

// Non-owning view of a complex single-precision array of up to four
// dimensions. Sample (x, y, c, p) lies at x + L0*(y + L1*(c + L2*p)).
// The cursor (m_cha, m_par) selects the current slice, the run of L0*L1
// samples of one channel in one partition.
//
// A view never allocates or frees its buffer or its mask: buffers come from
// DataHelper / MallocProxy, from the .data reader or from the caller, and the
// owner releases them. Copies are second views of the same buffer with their
// own lengths, cursor and description. A view is used by one thread at a time
// (reading through it can move its cursor); getLen is a pure lookup and may be
// called concurrently on a view that nobody modifies.
class Data {
public:
    // Dimension selector; an absent or zero length reads as 1.
    enum Dim { DIM_X = 0, DIM_Y = 1, DIM_CHA = 2, DIM_PAR = 3 };

    Data();
    explicit Data(std::complex<float>* buffer);
    ~Data();
    Data(const Data&) = default;
    Data& operator=(const Data&) = default;

    // --- shape -------------------------------------------------------------
    // The length map becomes a copy of dims; nothing else changes.
    void create(std::map<Data::Dim, long> dims);
    // Clears the lengths and enters the four pairs in order; a dimension
    // named twice keeps its first length.
    void create(Data::Dim d0, long l0, Data::Dim d1, long l1, Data::Dim d2, long l2, Data::Dim d3,
                long l3);
    // Lengths := other's four getLen values, mask := other's mask, cursor
    // (0, 0); m_data, m_slice and the description stay (m_slice is not
    // recomputed until the next setCha / setPar).
    void create(const Data& other);
    void setLen(Data::Dim d, long n);
    // Stored length of d; 1 where d is absent or stored as 0.
    long getLen(Data::Dim d) const;
    // L0 * L1.
    long sliceSize() const;

    // --- cursor ------------------------------------------------------------
    // Accepted when 0 <= c < the stored channel length (absent counts as 0);
    // otherwise "SETCHA: invalid channel <c>" on standard error, no change.
    void setCha(long c);
    // Same for partitions: "SETPAR: invalid partition <p>".
    void setPar(long p);
    // Slice (cha, par); a negative index means the current one; null without
    // a buffer. No range check.
    std::complex<float>* data(int cha, int par) const;

    // --- access ------------------------------------------------------------
    std::complex<float>& operator[](unsigned int i);
    // Sample (x, y) of the current slice.
    std::complex<float>& operator()(unsigned int x, unsigned int y);
    void setMask(unsigned int* mask);
    void setDescription(const char* text);
    const char* getDescription() const;

    // --- whole-buffer and slice operations ---------------------------------
    // Every sample of the whole buffer := (re, im); (0, 0) (either zero sign)
    // clears all bytes. Nothing without a buffer.
    void preset(float re, float im);
    // Flips the sign bit of the imaginary part of the current slice.
    void conj();
    // Principal complex square root of every sample of d's current slice.
    static void Sqrt(Data& d);
    // L0*L1*L2*L3 interleaved (re, im) pairs into the whole buffer.
    void importFloats(const float* src);
    // L0*L1 interleaved pairs into the current slice.
    void importFloatsSlice(const float* src);
    // The first L0*L1 samples of the buffer := (re[i], 0).
    void importFloatsSliceFill(const float* re);
    // The first L0*L1 samples of the buffer := (re[i], im[i]).
    void importFloatsSliceFill(const float* re, const float* im);
    // Real part of dst sample i += |channel c sample i| for every channel of
    // src at its current partition; src ends at channel 0.
    static void combineChannels(Data& dst, Data& src);
    // Text export of the current slice: "re+imi " per sample, ";" per row.
    void write2m(const char* fileName);
    // Three files <name>_r.m, <name>_i.m, <name>_m.m: real, imaginary and
    // magnitude of the current slice.
    void write2m_rim(const char* fileName);

    // --- element-wise arithmetic (destination first) ------------------------
    // The walking forms process every partition of dst at each view's current
    // channel and leave every view they were given at partition 0. Size
    // checks compare L0*L1 only; a mismatch prints the family's message on
    // standard output and changes nothing.
    static void Add(Data& dst, Data& src, std::complex<float> c);
    static void Add(Data& dst, Data& src, const std::complex<float>* plane);
    static void Add(Data& dst, Data& x, Data& y);
    static void Add(Data& dst, std::complex<float> c);
    static void Add(Data& dst, const std::complex<float>* plane);
    static void Add(Data& dst, Data& y);

    static void Sub(Data& dst, Data& src, std::complex<float> c);
    static void Sub(Data& dst, Data& src, const std::complex<float>* plane);
    static void Sub(Data& dst, Data& x, Data& y);
    static void Sub(Data& dst, std::complex<float> c);
    static void Sub(Data& dst, const std::complex<float>* plane);
    static void Sub(Data& dst, Data& y);

    static void Mul(Data& dst, Data& src, std::complex<float> c);
    static void Mul(Data& dst, Data& src, const std::complex<float>* plane);
    static void Mul(Data& dst, Data& x, Data& y);
    static void Mul(Data& dst, std::complex<float> c);
    static void Mul(Data& dst, const std::complex<float>* plane);
    static void Mul(Data& dst, Data& y);

    static void MulConj(Data& dst, Data& src, std::complex<float> c);
    static void MulConj(Data& dst, Data& src, const std::complex<float>* plane);
    static void MulConj(Data& dst, Data& x, Data& y);
    static void MulConj(Data& dst, std::complex<float> c);
    static void MulConj(Data& dst, const std::complex<float>* plane);
    static void MulConj(Data& dst, Data& y);

    static void Div(Data& dst, Data& src, std::complex<float> c);
    static void Div(Data& dst, Data& src, const std::complex<float>* plane);
    static void Div(Data& dst, Data& x, Data& y);
    static void Div(Data& dst, std::complex<float> c);
    static void Div(Data& dst, const std::complex<float>* plane);
    static void Div(Data& dst, Data& y);

    // Current channel's slice of every partition := c; dst ends at partition 0.
    static void Set(Data& dst, std::complex<float> c);
    // Copy of src's current-channel slices; both end at partition 0. The same
    // view twice does nothing.
    static void Set(Data& dst, Data& src);
    // dst = a*x + y for partitions 0 .. L3(x)-1 of each view's current
    // channel; cursors untouched.
    static void MAdd(Data& dst, std::complex<float> a, Data& x, Data& y);
    // dst = x*y + z (x*conj(y) + z when conjY) on the current slices.
    static void MAdd(Data& dst, Data& x, Data& y, Data& z, bool conjY);
    // dst = src*c on the current slices, textbook product.
    static void MulSlice(Data& dst, Data& src, std::complex<float> c);
    // dst = x*y (x*conj(y) when conjY) on the current slices, textbook product.
    static void MulSlice(Data& dst, Data& x, Data& y, bool conjY);
    // Real part of dst += |src|^2 on the current slices.
    static void AddSquared(Data& dst, Data& src);
    // Block copy of nX*nY samples in nPar*nCha slices; -1 selects defaults
    // (full length, current cursor, centred offset). Cursors are restored.
    static void SetSub(Data& dst, Data& src, long nX, long nY, long nPar, long nCha, long dstX,
                       long dstY, long dstPar, long dstCha, long srcX, long srcY, long srcPar,
                       long srcCha);
    // Current channel of every partition times that partition's mask plane.
    void applyMask();

    // Fields (public: other stages read the pointers and the cursor directly).
    std::complex<float>* m_data;   // whole buffer, not owned
    std::complex<float>* m_slice;  // current slice
    std::map<Data::Dim, long> m_dims;
    unsigned int* m_mask;          // L0*L1 values per partition, not owned
    long m_par;
    long m_cha;
    std::string m_description;

private:
    long storedLen(Data::Dim d) const;
};

#endif
