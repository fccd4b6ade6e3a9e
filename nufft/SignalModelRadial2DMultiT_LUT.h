#pragma once

#include "nufft/RadialGriddingMultiLUT.h"
#include "nufft/SignalModel.h"

#include <atomic>
#include <complex>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

// Multi-frame radial NUFFT: a time series of N x N images (frames along
// DIM_PAR) <-> the radial k-space of one receive channel, every frame with its
// own spokes, through one precomputed Kaiser-Bessel table per frame.
//
// Class-wide state (tables, roll-off map, sizes) is built once per run by the
// static init() before any parallel use, read by every instance in every
// thread without locks, and released by cleanup(). Each instance owns one set
// of work buffers per thread (a G x G grid and an N x N image) and a cache of
// coil-profile slices already multiplied by the roll-off map. The thread that
// calls the instance's init() (its owner, a job thread say) uses set 0; the
// threads of a team opened below it use the set of their number in that team.
//
// Per frame p, with table p (mode 0, density compensation off):
//   forward: k = U_p F^-1 Z R S img      adjoint: img = conj(S) R Z^T F U_p^T k
// where S is the coil map, R the real roll-off map, Z the centred zero pad
// from N x N to G x G, F the uncentred unitary 2-D FFT and U_p ungridding; so
// the adjoint is the exact conjugate transpose of the forward transform.
class SignalModelRadial2DMultiT_LUT : public SignalModel {
public:
    // One Gaussian neighbourhood-table entry and table (refreshNcLut).
    struct NCMTLUTEntry {
        int32_t sampleIdx;
        int32_t gridIdx;
        float weight;
    };
    struct NCMTLUT {
        NCMTLUTEntry* entries = nullptr;
        int64_t count = 0;
        float* angles = nullptr;
        int nSpokes = 0;
        float* weightSum = nullptr; // G x G
    };

    // ---- class-wide state ----
    static bool m_isInitialized;
    static int m_resolution;     // N0: readout samples per spoke
    static int m_imgResolution;  // N = round(reconOS * N0)
    static int m_gridResolution; // G = RadialGridding2D::gridSize(N0), even
    static int m_nCha;
    static int m_nLinMax;        // highest spoke count of one frame
    static int m_kwicAperture;
    static int m_nThreads;       // buffer sets per instance: min(maxThreads, max(nCha, frames))
    static std::vector<int> m_nSpokes;
    static std::vector<float*> m_angles; // per frame, not owned
    static Data m_rolloff;
    static RadialGriddingMultiLUT m_griddingLUT;
    static std::vector<NCMTLUT> m_ncLuts;

    // Builds the class-wide state: sizes from the class-wide oversampling
    // factors, roll-off map and one table per frame (KWIC tables when
    // kwicAperture > 0). The angle arrays stay with the caller and must
    // outlive the tables' use. Called once per run before the parallel region.
    static void init(int baseResolution, int nCha, std::vector<int> spokesPerFrame,
                     std::vector<float*> anglesPerFrame, int maxThreads, int kwicAperture);
    // Memory of the class-wide state init() builds for the given frames, in
    // bytes: the roll-off map together with the larger of its temporary and
    // the per-frame tables. With the class-wide oversampling factors as they
    // stand; products in 64 bits, saturated (core/ByteCount).
    static int64_t tableBytes(int baseResolution, std::vector<int> const& spokesPerFrame);
    // Buffer sets an instance allocates after init(..., maxThreads, ...):
    // one per thread of a team over the channels or the frames, at least one.
    static int bufferSetCount(int nCha, int frames, int maxThreads);
    // Bytes of the buffer sets one instance's init() allocates, and of its
    // cache of roll-off-weighted coil profiles (nCha images) when
    // withProfiles.
    static int64_t modelBytes(int baseResolution, int nCha, int frames, int maxThreads, bool withProfiles);
    static void refreshLUT();
    static void cleanup();
    static std::vector<int> getFrameSizes();
    static void refreshNcLut();

    // ---- instance ----
    SignalModelRadial2DMultiT_LUT();
    ~SignalModelRadial2DMultiT_LUT() override;
    SignalModelRadial2DMultiT_LUT(const SignalModelRadial2DMultiT_LUT&) = delete;
    SignalModelRadial2DMultiT_LUT& operator=(const SignalModelRadial2DMultiT_LUT&) = delete;

    // Allocates m_nThreads buffer sets of the current class-wide sizes
    // (releasing any earlier sets) and reports them under "SM2DMultiT_LUT".
    // Sets left from before a class-wide re-init with other sizes are
    // refused by the transforms until init() is called again.
    void init() override;
    // The bool overloads of the interface stay visible (they do nothing).
    using SignalModel::transformAdjoint;
    using SignalModel::transformForward;
    void transformForward(Data& image, Data& kspace, Data* profile) override;
    void transformAdjoint(Data& kspace, Data& image, Data* profile) override;
    void transformForward_omp(int thread, Data& image, Data& kspace, Data* profile);
    void transformAdjoint_omp(int thread, Data& kspace, Data& image, Data* profile);
    // One frame of one channel (see SignalModel); false, with the output
    // frame zeroed, when the frame cannot be transformed.
    bool transformsFrames() const override;
    bool transformForwardFrame(const std::complex<float>* image, Data& kspace, long frame, Data* profile) override;
    bool transformAdjointFrame(Data& kspace, std::complex<float>* image, long frame, Data* profile) override;
    std::map<Data::Dim, long> getDimsForward(std::map<Data::Dim, long> dims) override;
    std::map<Data::Dim, long> getDimsAdjoint(std::map<Data::Dim, long> dims) override;
    // The class-wide count of sets per instance (at least one).
    int bufferSets() const override;
    // Empties the profile cache, then stores the pointer.
    void setCoilProfiles(Data* profiles) override;
    // Empties the profile cache.
    void clearBuffers();
    // Builds and caches the roll-off-weighted copy of the profile's current
    // slice (N x N only); returns the cached buffer, or null when refused
    // (also for a view without samples).
    Data* addProfileBuffer(Data* profile);

private:
    // Buffer set for a call, or -1 (after one message) when the thread has none.
    int bufferSet(const char* op);
    // The cached profile buffer of a call, or null for no coil weighting.
    Data* resolveProfile(Data* profile);
    void releaseCache();
    void releaseBufferSets();
    // Frame p through buffer set t, the k-space cursor at the frame and the
    // frame's spoke count checked; weights: the cached profile (S R) or, when
    // null, the roll-off map alone. False when no FFT plan could be had.
    bool forwardFrame(int t, const std::complex<float>* image, Data& kspace, long p, const Data* cached);
    bool adjointFrame(int t, Data& kspace, std::complex<float>* image, long p, const Data* cached);
    // One message per instance and kind.
    void warnOnce(std::atomic<bool>& flag, const char* text);

    Data* m_imgBuffers = nullptr;
    Data* m_gridBuffers = nullptr;
    int m_nBufferSets = 0;
    int m_ownerLevel = 0; // OpenMP nesting level of the thread that called init()
    std::map<std::complex<float>*, Data*> m_profileBuffers;
    // Guards m_profileBuffers: lookups and insertions. Buffers are never
    // released while it is held.
    std::mutex m_cacheLock;
    std::atomic<bool> m_warnedFrames{false};
    std::atomic<bool> m_warnedProfile{false};
    std::atomic<bool> m_warnedSize{false};
    std::atomic<bool> m_warnedThread{false};
    std::atomic<bool> m_warnedStale{false};
    std::atomic<bool> m_warnedPlan{false};
};
