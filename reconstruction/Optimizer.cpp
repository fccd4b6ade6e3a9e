/*
 * Shared base of the optimisers: it parses options, runs the per-iteration hook, builds flat-array
 * views and copies the start image into x.
 */
#include "reconstruction/Optimizer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

Optimizer::Optimizer() : m_costFunction(nullptr), m_logger(nullptr), m_verbose(0) {}

Optimizer::~Optimizer() {}

void Optimizer::init(CostFunction* cf)
{
    init(cf, std::map<std::string, std::string>());
}

int Optimizer::parseIterations(const std::string& text)
{
    // Text without digits yields 0.
    return (int)std::strtol(text.c_str(), nullptr, 10);
}

void Optimizer::runIterationHook(CostFunction* cf, Data* x, bool advanceSchedules)
{
    for (OptiCallback* cb : m_callbacks)
        cb->iterationDone(x);
    if (advanceSchedules && cf != nullptr)
        cf->iterationDone();
    if (m_verbose > 0 && m_logger != nullptr && cf != nullptr)
        m_logger->append(cf->getLastValues());
}

Data Optimizer::wrapFlat(float* buffer, const std::map<Data::Dim, long>& dims, unsigned int* mask)
{
    // The buffer's float pairs are read as complex samples, real part first.
    Data v(reinterpret_cast<std::complex<float>*>(buffer));
    v.create(dims);
    v.setMask(mask);
    return v;
}

int64_t Optimizer::sampleCount(const Data& x)
{
    // The first length is cast to int64_t, so the whole product is formed in 64 bits: 512 x 512 x
    // 64 channels x 200 partitions gives 3.36e9 without int overflow.
    return (int64_t)x.getLen(Data::DIM_X) * x.getLen(Data::DIM_Y) * x.getLen(Data::DIM_CHA) *
           x.getLen(Data::DIM_PAR);
}

void Optimizer::setStart(Data* x, Data* x0, bool zeroStart)
{
    const int64_t n = sampleCount(*x);
    const size_t bytes = (size_t)n * sizeof(std::complex<float>);
    if (x0 != nullptr) {
        // The algorithms pass x as its own start: copying a buffer onto
        // itself is skipped.
        if (x0->m_data != x->m_data && x0->m_data != nullptr && x->m_data != nullptr) {
            const int64_t n0 = sampleCount(*x0);
            // A shorter start fills only its n0 samples: with 100 of 128, samples 100 to 127 of x
            // keep their old values.
            if (n0 < n) {
                // Never read beyond the start's buffer; the rest of x stays.
                std::fprintf(stderr, "Optimizer::setStart: the start holds %lld samples, the image %lld\n",
                             (long long)n0, (long long)n);
                std::memmove(x->m_data, x0->m_data, (size_t)n0 * sizeof(std::complex<float>));
            } else {
                // memmove copies correctly even when the two views overlap in one buffer.
                std::memmove(x->m_data, x0->m_data, bytes);
            }
        }
    } else if (zeroStart && x->m_data != nullptr) {
        // Zeroing applies only when there is no start; a non-null x0 that views x itself leaves x
        // unchanged.
        std::memset(static_cast<void*>(x->m_data), 0, bytes);
    }
}

void Optimizer::deleteLogger()
{
    delete m_logger;
    m_logger = nullptr;
}
