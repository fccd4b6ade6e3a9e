#include "core/FFTWPlanCache.h"

#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

namespace {

// Guards the plan map and every FFTW planner call (plan creation and
// destruction); never held while a plan executes.
std::mutex& plannerMutex() {
    static std::mutex m;
    return m;
}

typedef std::tuple<int, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, bool, int> PlanKey;
typedef std::map<PlanKey, FFTWPlanCache::Handle> PlanMap;

PlanMap& planMap() {
    static PlanMap m;
    return m;
}

FFTWPlanCache::Status checkLayout(const FFTWPlanCache::Layout& l) {
    if (l.rank != 1 && l.rank != 2) return FFTWPlanCache::kBadRank;
    if (l.howmany < 1) return FFTWPlanCache::kBadCount;
    // FFTW sizes its work in ptrdiff_t: the sample count of one call must not
    // overflow.
    int64_t total = l.howmany;
    for (int d = 0; d < l.rank; ++d) {
        if (l.n[d] < 1) return FFTWPlanCache::kBadLength;
        if (total > INT64_MAX / l.n[d]) return FFTWPlanCache::kTooLarge;
        total *= l.n[d];
    }
    return FFTWPlanCache::kOk;
}

// Samples a layout spans from its first to its last element (strides >= 0),
// or -1 when that does not fit in int64.
int64_t layoutExtent(const FFTWPlanCache::Layout& l) {
    int64_t last = 0, term = 0;
    if (l.howmany > 1 && (__builtin_mul_overflow(l.howmany - 1, l.dist, &term) ||
                          __builtin_add_overflow(last, term, &last)))
        return -1;
    for (int d = 0; d < l.rank; ++d) {
        if (__builtin_mul_overflow(l.n[d] - 1, l.stride[d], &term) || __builtin_add_overflow(last, term, &last))
            return -1;
    }
    return last < INT64_MAX ? last + 1 : -1;
}

// Creates the plan; the caller holds the planner lock. Layouts that fit a
// scratch buffer are planned with FFTW_MEASURE on that buffer (same FFTW
// alignment as the caller's data, so the plan runs on it through the
// new-array interface); larger ones with FFTW_ESTIMATE on `data`, which
// FFTW then neither reads nor writes.
fftwf_plan makePlan(const FFTWPlanCache::Layout& layout, bool forward, std::complex<float>* data,
                    int alignment) {
    fftwf_iodim64 dims[2];
    bool nonNegative = layout.dist >= 0;
    for (int d = 0; d < layout.rank; ++d) {
        dims[d].n = layout.n[d];
        dims[d].is = layout.stride[d];
        dims[d].os = layout.stride[d];
        nonNegative = nonNegative && layout.stride[d] >= 0;
    }
    fftwf_iodim64 loop;
    loop.n = layout.howmany;
    loop.is = layout.dist;
    loop.os = layout.dist;
    const int loopRank = layout.howmany > 1 ? 1 : 0;
    const int sign = forward ? FFTW_FORWARD : FFTW_BACKWARD;

    // No time limit, set for every planning (nothing else in the process
    // may leave one in force): the plan must not depend on how busy the
    // machine was while it was measured.
    fftwf_set_timelimit(FFTW_NO_TIMELIMIT);
    const int64_t extent = nonNegative ? layoutExtent(layout) : -1;
    if (extent > 0 && extent <= FFTWPlanCache::kMaxMeasuredSamples) {
        const size_t bytes = static_cast<size_t>(extent) * sizeof(fftwf_complex) + 64;
        char* raw = static_cast<char*>(fftwf_malloc(bytes));
        if (raw) {
            // Zeros: FFTW times its candidates on this buffer (no denormals).
            std::memset(raw, 0, bytes);
            fftwf_complex* scratch = reinterpret_cast<fftwf_complex*>(raw + alignment);
            fftwf_plan plan = nullptr;
            if (fftwf_alignment_of(reinterpret_cast<float*>(scratch)) == alignment)
                plan = fftwf_plan_guru64_dft(layout.rank, dims, loopRank, &loop, scratch, scratch, sign,
                                             FFTW_MEASURE);
            fftwf_free(raw);
            if (plan) return plan;
        }
    }
    if (!data) return nullptr;  // preparing only: nothing to plan on
    fftwf_complex* p = reinterpret_cast<fftwf_complex*>(data);
    return fftwf_plan_guru64_dft(layout.rank, dims, loopRank, &loop, p, p, sign, FFTW_ESTIMATE);
}

}  // namespace

const char* FFTWPlanCache::statusText(long status) {
    switch (status) {
    case kOk: return "no error";
    case kNoBuffer: return "no data buffer";
    case kBadRank: return "transform rank must be 1 or 2";
    case kBadLength: return "invalid transform length";
    case kBadCount: return "invalid number of transforms";
    case kTooLarge: return "transform too large";
    case kPlanFailed: return "FFTW could not plan the transform";
    case kSizeMismatch: return "input and output slices differ in size";
    default: return "unknown status";
    }
}

FFTWPlanCache::Plan::~Plan() {
    std::lock_guard<std::mutex> lock(plannerMutex());
    fftwf_destroy_plan(m_plan);
}

FFTWPlanCache::Handle FFTWPlanCache::acquire(const Layout& layout, bool forward,
                                             std::complex<float>* data, long* status) {
    long dummy = kOk;
    long& st = status ? *status : dummy;
    st = data ? checkLayout(layout) : kNoBuffer;
    if (st != kOk) return Handle();
    return lookupOrPlan(layout, forward, fftwf_alignment_of(reinterpret_cast<float*>(data)), data, &st);
}

bool FFTWPlanCache::prepare(const Layout& layout, bool forward) {
    long st = checkLayout(layout);
    return st == kOk && lookupOrPlan(layout, forward, 0, nullptr, &st);
}

FFTWPlanCache::Handle FFTWPlanCache::lookupOrPlan(const Layout& layout, bool forward, int alignment,
                                                  std::complex<float>* data, long* status) {
    const int rank = layout.rank;
    const PlanKey key(rank, layout.n[0], rank == 2 ? layout.n[1] : 0, layout.stride[0],
                      rank == 2 ? layout.stride[1] : 0, layout.howmany,
                      layout.howmany > 1 ? layout.dist : 0, forward, alignment);

    PlanMap evicted;  // destroyed after the lock is released (its plans lock too)
    Handle handle;
    {
        std::lock_guard<std::mutex> lock(plannerMutex());
        PlanMap& plans = planMap();
        PlanMap::const_iterator it = plans.find(key);
        if (it != plans.end()) return it->second;

        fftwf_plan plan = makePlan(layout, forward, data, alignment);
        if (!plan) {
            *status = kPlanFailed;
            return Handle();
        }
        if (plans.size() >= kMaxPlans) evicted.swap(plans);
        handle = Handle(new Plan(plan));
        plans[key] = handle;
    }
    return handle;
}

void FFTWPlanCache::clear() {
    PlanMap old;
    {
        std::lock_guard<std::mutex> lock(plannerMutex());
        old.swap(planMap());
    }
    // `old` goes out of scope here, outside the lock: each plan no other
    // thread holds is destroyed now, the others when their holders finish.
}

size_t FFTWPlanCache::size() {
    std::lock_guard<std::mutex> lock(plannerMutex());
    return planMap().size();
}
