#ifndef TRELK_CORE_FFTWPLANCACHE_H
#define TRELK_CORE_FFTWPLANCACHE_H

#include <fftw3.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>

// Process-wide cache of FFTW single-precision plans for in-place complex
// transforms, keyed by (layout, direction, alignment of the data).
//
// FFTW's planner and plan destruction are not thread-safe, plan execution is.
// So every planner call (create and destroy) runs under the cache's own mutex,
// while execution runs without any lock through the new-array interface on the
// caller's buffer. Plans are handed out as shared pointers: clear() may run
// while another thread executes a plan it obtained earlier; the plan is then
// destroyed only when that thread drops its handle.
//
// Plans are measured (FFTW_MEASURE) on a scratch buffer of the same FFTW
// alignment, never on the caller's data: measured plans run several times
// faster than estimated ones for the 2-D slices of the reconstruction. FFTW
// keeps what it measured as wisdom for the rest of the process, so a plan
// made again after clear() is the same plan: within a process, one layout
// always gives bit-identical results, on every thread and for every thread
// count. That holds because the measuring has no time limit: a planning that
// runs out of time ends with FFTW's estimated plan and leaves the wisdom of
// what it had measured, and the next planning of the layout (after clear(),
// as a second execution in the process does), given the time on a less busy
// machine, picks another plan, which rounds differently.
// Between runs the measured choice may differ (the planner times its
// candidates), and another plan rounds differently. A direct reconstruction
// keeps that at the level of float rounding, but the iterations of a
// compressed-sensing reconstruction carry it on: two runs of one measurement
// can differ by about 1e-3 of a frame's norm and by tens of grey levels of
// the 12-bit images in some pixels. Estimated plans (FFTW_ESTIMATE) would
// make runs bit-identical, but the grid transforms of the model then take
// 2.4 to 13 times as long (grids of 96 to 768) and a whole run about 1.7
// times the CPU time, so the plans stay measured.
// Layouts spanning more than kMaxMeasuredSamples (huge strided batches) are
// planned with FFTW_ESTIMATE, which neither reads nor writes the arrays.
class FFTWPlanCache {
public:
    // Layout of one in-place transform in elements (complex samples): a rank-1
    // or rank-2 transform (n[0] the slowest dimension for rank 2, n[rank-1] the
    // fastest), repeated `howmany` times `dist` elements apart.
    struct Layout {
        int rank = 1;
        int64_t n[2] = {1, 1};
        int64_t stride[2] = {1, 1};
        int64_t howmany = 1;
        int64_t dist = 0;
    };

    // Layout of the 2-D transform of one L0 x L1 slice, x fastest.
    static Layout sliceLayout(int64_t L0, int64_t L1) {
        Layout l;
        l.rank = 2;
        l.n[0] = L1;
        l.n[1] = L0;
        l.stride[0] = L0;
        l.stride[1] = 1;
        return l;
    }

    // One FFTW plan; destroyed under the planner lock when the last handle goes.
    class Plan {
    public:
        explicit Plan(fftwf_plan p) : m_plan(p) {}
        ~Plan();
        Plan(const Plan&) = delete;
        Plan& operator=(const Plan&) = delete;
        // Unscaled in-place transform of the array at `data`, which must have
        // the layout and the FFTW alignment the plan was made for.
        void execute(std::complex<float>* data) const {
            fftwf_complex* p = reinterpret_cast<fftwf_complex*>(data);
            fftwf_execute_dft(m_plan, p, p);
        }
    private:
        fftwf_plan m_plan;
    };
    typedef std::shared_ptr<const Plan> Handle;

    // Status of a request; kOk is 0, every other value is a failure whose
    // text statusText gives.
    enum Status {
        kOk = 0,
        kNoBuffer,
        kBadRank,
        kBadLength,
        kBadCount,
        kTooLarge,
        kPlanFailed,
        kSizeMismatch
    };
    static const char* statusText(long status);

    // Returns the cached plan for the layout, direction (forward: exponent -i)
    // and alignment of `data`, creating it on a miss. On failure returns null
    // and sets *status (when given) to the reason. `data` is neither read nor
    // written.
    static Handle acquire(const Layout& layout, bool forward, std::complex<float>* data,
                          long* status);

    // Makes the plan that acquire would return for data at FFTW alignment 0
    // (every buffer of the memory service), so that a parallel region does
    // not wait for it to be measured. False when the layout is invalid or too
    // large to be planned without data.
    static bool prepare(const Layout& layout, bool forward);

    // Drops every cached plan. Plans still held by a caller stay valid until
    // released.
    static void clear();

    // Number of cached plans (for tests and diagnostics).
    static size_t size();

    // Upper bound on cached plans; beyond it the cache is cleared before a new
    // plan is added, so a run with many shapes cannot grow it without bound.
    static constexpr size_t kMaxPlans = 256;
    // Largest span (in samples) of a layout planned with FFTW_MEASURE. It
    // bounds the measuring: 2.4 s for the 2-D plan of a 2042 x 2042 slice
    // (2 x a prime), 36 s for a single transform of the prime length 4194301.
    static constexpr int64_t kMaxMeasuredSamples = int64_t(1) << 22;

private:
    static Handle lookupOrPlan(const Layout& layout, bool forward, int alignment,
                               std::complex<float>* data, long* status);
};

#endif
