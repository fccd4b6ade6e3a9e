#include "core/FFTWPlanCache.h"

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
    float* asFloat = reinterpret_cast<float*>(data);
    const int alignment = fftwf_alignment_of(asFloat);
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

        fftwf_iodim64 dims[2];
        for (int d = 0; d < rank; ++d) {
            dims[d].n = layout.n[d];
            dims[d].is = layout.stride[d];
            dims[d].os = layout.stride[d];
        }
        fftwf_iodim64 loop;
        loop.n = layout.howmany;
        loop.is = layout.dist;
        loop.os = layout.dist;
        fftwf_complex* p = reinterpret_cast<fftwf_complex*>(data);
        // FFTW_ESTIMATE never touches the arrays, so `data` stays intact.
        fftwf_plan plan = fftwf_plan_guru64_dft(rank, dims, layout.howmany > 1 ? 1 : 0, &loop, p, p,
                                                forward ? FFTW_FORWARD : FFTW_BACKWARD,
                                                FFTW_ESTIMATE);
        if (!plan) {
            st = kPlanFailed;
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
