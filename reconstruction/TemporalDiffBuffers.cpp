/*
 * Owns the two image-shaped work arrays shared by the temporal TV terms. allocate sizes them from
 * an image and records its frame geometry. matches checks each later image and gradient against
 * that geometry before any pass touches the memory. refuse builds the NaN result a term returns
 * when a check fails, and sumNorm reduces the magnitude buffer to the unweighted term value.
 * release runs before every allocation and in the destructor, so a second allocate frees the first
 * pair.
 */
#include "reconstruction/TemporalDiffBuffers.h"

#include "core/DataHelper.h"
#include "core/MallocProxy.h"

#include <iostream>
#include <limits>

namespace {

int64_t frameSizeOf(const Data& x)
{
    // Samples per frame are the product of the first three lengths, taken in 64 bits; for example
    // 64 x 64 x 1 gives 4096.
    return (int64_t)x.getLen(Data::DIM_X) * x.getLen(Data::DIM_Y) * x.getLen(Data::DIM_CHA);
}

} // namespace

TemporalDiffBuffers::TemporalDiffBuffers() {}

TemporalDiffBuffers::~TemporalDiffBuffers() { release(); }

void TemporalDiffBuffers::release()
{
    // After this, count() is 0 and matches rejects every image until the next successful allocate.
    MallocProxy::free_memory_default(m_diff.m_data);
    MallocProxy::free_memory_default(m_diffNorm.m_data);
    m_diff = Data();
    m_diffNorm = Data();
    m_frameSize = 0;
    m_frames = 0;
}

bool TemporalDiffBuffers::allocate(Data* x, const char* tag)
{
    release();
    if (x == nullptr) {
        std::cerr << "WARNING: TVCost must not be initialized with imgData==0" << std::endl;
        return false;
    }
    const long a = DataHelper::allocate(m_diff, *x);
    // The second buffer is requested only when the first succeeded, so a zero from either leaves
    // nothing allocated.
    const long b = a > 0 ? DataHelper::allocate(m_diffNorm, *x) : 0;
    if (a == 0 || b == 0) {
        release(); // DataHelper has said why
        return false;
    }
    m_frameSize = frameSizeOf(*x);
    m_frames = x->getLen(Data::DIM_PAR);
    MallocProxy::trackMemoryAdd(tag, a + b);
    return true;
}

bool TemporalDiffBuffers::matches(Data* x, Data* g, bool needGradient, const char* owner,
                                  const char* caller) const
{
    const char* reason = nullptr;
    // The checks run in order and only the first failing one is printed. The gradient is compared
    // by total sample count N only.
    if (m_diff.m_data == nullptr)
        reason = "not initialised with an image";
    else if (x == nullptr || x->m_data == nullptr)
        reason = "no image given";
    else if (frameSizeOf(*x) != m_frameSize || x->getLen(Data::DIM_PAR) != m_frames)
        reason = "image shape differs from the one given to init";
    else if (needGradient && (g == nullptr || g->m_data == nullptr ||
                              frameSizeOf(*g) * g->getLen(Data::DIM_PAR) != count()))
        reason = "gradient missing or shaped unlike the image";
    if (reason == nullptr)
        return true;
    std::cerr << owner << "::" << caller << ": " << reason << std::endl;
    return false;
}

float TemporalDiffBuffers::sumNorm() const
{
    const std::complex<float>* s = m_diffNorm.m_data;
    const int64_t n = count();
    float sum = 0.0f;
    // Only real parts are read, because s is stored as (s, 0); the float accumulator makes the
    // result depend on this index order.
    for (int64_t i = 0; i < n; ++i)
        sum += s[i].real();
    return sum;
}

std::vector<float> TemporalDiffBuffers::refuse(Data* g)
{
    if (g != nullptr)
        g->preset(0.0f, 0.0f);
    return {std::numeric_limits<float>::quiet_NaN()};
}
