/*
 * Computes per-channel weighted least-squares data-fidelity values, and optionally their image
 * gradient, for a signal model. It uses one residual buffer and one adjoint buffer per thread:
 * init allocates them and release frees them. init must succeed, so that ready() is true, before
 * evaluate runs. init stores y and the model, takes the image lengths from the model's adjoint
 * dimensions and caps the buffer sets at the model's bufferSets(). evaluate checks its inputs and
 * then either shares the channels out over a team in rounds, adding each round's adjoints into g
 * between barriers, or hands models that transform frame by frame to evaluateFrames, which shares
 * out the frames instead.
 */
#include "reconstruction/DataFidelityWorker.h"

#include "core/DataHelper.h"
#include "core/MallocProxy.h"
#include "core/ThreadingHelper.h"

#include <omp.h>

#include <algorithm>
#include <iostream>
#include <limits>

typedef std::complex<float> cfloat;

DataFidelityWorker::DataFidelityWorker() {}

DataFidelityWorker::~DataFidelityWorker() { release(); }

void DataFidelityWorker::release()
{
    // The vectors are cleared after freeing, so a second release, or the destructor after a failed
    // init, finds no buffers left to free.
    for (Data& d : m_residuals)
        MallocProxy::free_memory_default(d.m_data);
    for (Data& d : m_adjoints)
        MallocProxy::free_memory_default(d.m_data);
    m_residuals.clear();
    m_adjoints.clear();
    // With m_nSets at 0, ready() is false and evaluate refuses to run.
    m_nSets = 0;
}

// Without y, one channel is assumed, so callers always size their results for at least one entry.
long DataFidelityWorker::channels() const { return m_y != nullptr ? m_y->getLen(Data::DIM_CHA) : 1; }

int DataFidelityWorker::capToModel(int threads, const SignalModel* model)
{
    const int sets = model != nullptr ? model->bufferSets() : 0;
    // For example, 8 threads with 3 sets gives 3, while a model reporting 0 sets, or no model at
    // all, leaves the 8 unchanged.
    return sets > 0 ? std::min(threads, sets) : threads;
}

int DataFidelityWorker::teamBudget(long nChannels, long nFrames, const SignalModel* model)
{
    // The team splits frames when the model transforms frame by frame, and splits channels
    // otherwise.
    const long units = model != nullptr && model->transformsFrames() ? nFrames : nChannels;
    long n = ThreadingHelper::getThreadsUsed();
    if (omp_in_parallel()) {
        // A job thread. Its team is the one its region allowed it: none where
        // nested regions are off, else its own thread count (the execution
        // stage gives every job thread the threads no job takes).
        if (omp_get_active_level() >= omp_get_max_active_levels())
            return 1;
        n = omp_get_max_threads();
    }
    // For example, 16 threads with 4 channels gives 4, and 0 units is raised to 1.
    return (int)std::max<long>(std::min<long>(n, units), 1);
}

long DataFidelityWorker::init(Data* y, SignalModel* model, int nSets, const char* owner)
{
    // Releasing first lets a repeated init free the earlier buffers; y and the model are stored
    // even when the checks below fail.
    release();
    m_y = y;
    m_model = model;
    if (y == nullptr || y->m_data == nullptr || model == nullptr) {
        std::cerr << owner << "::init: " << (model == nullptr ? "no signal model" : "no k-space") << std::endl;
        return 0;
    }
    const long L0 = y->getLen(Data::DIM_X), L1 = y->getLen(Data::DIM_Y), T = y->getLen(Data::DIM_PAR);
    std::map<Data::Dim, long> dims;
    for (Data::Dim d : {Data::DIM_X, Data::DIM_Y, Data::DIM_CHA, Data::DIM_PAR})
        dims[d] = y->getLen(d);
    const std::map<Data::Dim, long> img = model->getDimsAdjoint(dims);
    // A dimension that the model omits, or reports as 0, counts as length 1.
    auto len = [&](Data::Dim d) {
        const auto it = img.find(d);
        return it == img.end() || it->second == 0 ? 1L : it->second;
    };
    m_imgX = len(Data::DIM_X);
    m_imgY = len(Data::DIM_Y);
    m_frames = T;
    // Plane sizes are kept as 64-bit products of the lengths.
    m_kspacePlane = (int64_t)L0 * L1;
    m_imagePlane = (int64_t)m_imgX * m_imgY;

    // The model serves at most bufferSets() threads at once (0: no limit);
    // more sets here would only invite a team that shares its work buffers.
    nSets = capToModel(nSets, model);
    long bytes = 0;
    // At least one set is made even when the capped request is 0, because capToModel(0, model)
    // returns 0.
    m_residuals.resize(std::max(nSets, 1));
    m_adjoints.resize(m_residuals.size());
    for (size_t t = 0; t < m_residuals.size(); ++t) {
        const long r = DataHelper::allocate(m_residuals[t], L0, L1, 1, T);
        // The adjoint is allocated only after the residual succeeds; on either failure release()
        // drops every set, including those finished in earlier passes.
        const long a = r > 0 ? DataHelper::allocate(m_adjoints[t], m_imgX, m_imgY, 1, T) : 0;
        if (r == 0 || a == 0) {
            std::cerr << owner << "::init: no memory for the work buffers" << std::endl;
            release();
            return 0;
        }
        m_residuals[t].m_mask = y->m_mask;
        m_adjoints[t].m_mask = y->m_mask;
        bytes += r + a;
    }
    // m_nSets is set only after every set has been allocated.
    m_nSets = (int)m_residuals.size();
    return bytes;
}

std::vector<float> DataFidelityWorker::frameWeights(std::vector<float> w, long frames, const char* owner)
{
    // A single weight is broadcast, so {0.5} with 3 frames becomes {0.5, 0.5, 0.5}.
    if (w.size() == 1)
        w.assign((size_t)frames, w[0]);
    // Missing weights become zeros, so {1, 2} with 4 frames becomes {1, 2, 0, 0}; extra weights
    // are kept.
    if ((long)w.size() < frames) {
        std::cerr << "Warning in " << owner << "::init: not enough weights specified" << std::endl;
        w.resize((size_t)frames, 0.0f);
    }
    return w;
}

bool DataFidelityWorker::coilViews(Data& maps, long nChannels, std::vector<Data>& views, const char* owner)
{
    // The views are cleared first, so a false return leaves no views behind.
    views.clear();
    const long mapChannels = maps.getLen(Data::DIM_CHA);
    if (mapChannels < nChannels) {
        std::cerr << owner << ": coil maps hold " << mapChannels << " channels, the k-space " << nChannels
                  << std::endl;
        return false;
    }
    views.resize((size_t)nChannels);
    for (long c = 0; c < nChannels; ++c) {
        Data& v = views[(size_t)c];
        v.create(Data::DIM_X, maps.getLen(Data::DIM_X), Data::DIM_Y, maps.getLen(Data::DIM_Y), Data::DIM_CHA, 1,
                 Data::DIM_PAR, 1);
        v.m_mask = maps.m_mask;
        // Each view points into the maps' own storage at channel c and is not a copy, so it is
        // only usable while that storage lives.
        v.m_data = maps.data((int)c, -1);
        v.m_slice = v.m_data;
    }
    return true;
}

bool DataFidelityWorker::shapeMatches(const Data& d) const
{
    // The shape is checked against the image lengths and frame count that init derived; missing
    // samples fail the check.
    return d.m_data != nullptr && d.getLen(Data::DIM_X) == m_imgX && d.getLen(Data::DIM_Y) == m_imgY &&
           d.getLen(Data::DIM_CHA) == 1 && d.getLen(Data::DIM_PAR) == m_frames;
}

std::vector<float> DataFidelityWorker::evaluate(Data& x, Data* g, bool computeF, bool computeG, float valueFactor,
                                                const std::vector<float>& weights, std::vector<Data>& views,
                                                int team, const char* owner)
{
    const long C = channels();
    const char* reason = nullptr;
    // The first failing check sets the reason, and later checks are not made.
    if (!ready())
        reason = "not initialised";
    else if (!shapeMatches(x))
        reason = "image shape does not match the model and k-space";
    else if (computeG && (g == nullptr || !shapeMatches(*g)))
        reason = "gradient missing or shaped unlike the image";
    else if (!views.empty() && (long)views.size() < C)
        reason = "fewer coil views than channels";
    else if ((long)weights.size() < m_frames)
        reason = "fewer frame weights than frames";
    if (reason != nullptr) {
        std::cerr << owner << ": " << reason << std::endl;
        // On refusal g is zeroed whenever it is given, even when no gradient was asked for.
        if (g != nullptr)
            g->preset(0.0f, 0.0f);
        // A NaN for each channel marks the refusal; C is 1 when there is no y.
        return std::vector<float>((size_t)C, std::numeric_limits<float>::quiet_NaN());
    }
    if (computeG)
        g->preset(0.0f, 0.0f);
    std::vector<float> values((size_t)C, 0.0f);
    // For example, a team of 8 with 6 channels and 4 sets gives 4 threads.
    const int nTeam = std::max(1, capToModel(std::min<int>(std::min<long>(team, C), m_nSets), m_model));

    const int64_t K = m_kspacePlane, P = m_imagePlane, T = m_frames;
    const long yChannels = m_y->getLen(Data::DIM_CHA);
    const cfloat* yData = m_y->m_data;
    const float* w = weights.data();
    cfloat* gData = computeG ? g->m_data : nullptr;

    if (m_model->transformsFrames()) {
        // Same sums in the same order as below: channel c's value sums its
        // frames in frame order, g adds the channels in channel order.
        std::vector<float> acc((size_t)(C * T), 0.0f);
        // The frame path caps the team by the frame count T instead of the channel count.
        const int nFrameTeam = std::max(1, capToModel(std::min<int>(std::min<long>(team, T), m_nSets), m_model));
        evaluateFrames(x, gData, computeG, w, views, nFrameTeam, acc);
        for (long c = 0; c < C; ++c) {
            float sum = 0.0f;
            for (int64_t p = 0; p < T; ++p)
                sum = acc[(size_t)(c * T + p)] * w[p] + sum;
            // When no value is asked for, each entry stays at 0.
            if (computeF)
                values[(size_t)c] = valueFactor * sum;
        }
        return values;
    }

    // Always a region of our own, even of one thread: the model picks its
    // buffer set by the thread number within the innermost team.
#pragma omp parallel num_threads(nTeam)
    {
        const int t = omp_get_thread_num();
        const int nt = omp_get_num_threads();
        Data xv(x); // the model moves cursors: a private view
        Data& res = m_residuals[(size_t)t];
        Data& adj = m_adjoints[(size_t)t];
        // rounds = ceil(C / nt), so 5 channels on 2 threads need 3 rounds. In the last round
        // thread 1 gets c = 5 and skips the work, but it must still reach both barriers, which is
        // why only the work sits inside c < C.
        const long rounds = (C + nt - 1) / nt;
        for (long r = 0; r < rounds; ++r) {
            const long c = r * nt + t;
            if (c < C) {
                Data* prof = views.empty() ? nullptr : &views[(size_t)c];
                m_model->transformForward(xv, res, prof);
                // r = A_c x - y_c per frame, and sum = ||r_p||^2 w_p + sum.
                float sum = 0.0f;
                for (int64_t p = 0; p < T; ++p) {
                    cfloat* rp = res.m_data + p * K;
                    // y is laid out with channels inside frames, so its own channel length, not C,
                    // is the stride: the offset is (c + yChannels * p) * K.
                    const cfloat* yp = yData + (c + yChannels * p) * K;
                    float acc = 0.0f;
                    for (int64_t i = 0; i < K; ++i) {
                        const cfloat v = rp[i] - yp[i];
                        // The residual overwrites the forward result in place, so the adjoint
                        // below transforms r.
                        rp[i] = v;
                        acc += v.real() * v.real() + v.imag() * v.imag();
                    }
                    sum = acc * w[p] + sum;
                }
                if (computeF)
                    values[(size_t)c] = valueFactor * sum;
                if (computeG) {
                    m_model->transformAdjoint(res, adj, prof);
                    // Frame p times (w_p, 0) as a complex product; weight 1
                    // leaves the frame untouched.
                    for (int64_t p = 0; p < T; ++p) {
                        const float wp = w[p];
                        if (wp == 1.0f)
                            continue;
                        cfloat* ap = adj.m_data + p * P;
                        for (int64_t i = 0; i < P; ++i) {
                            const float re = ap[i].real(), im = ap[i].imag();
                            ap[i] = cfloat(re * wp - im * 0.0f, re * 0.0f + im * wp);
                        }
                    }
                }
            }
            // computeG has the same value on every thread, so either all threads meet the barriers
            // or none do. The first barrier makes every adjoint of the round complete before any
            // thread reads it.
            if (computeG) {
#pragma omp barrier
                // g += adjoints of this round, in channel order, over this
                // thread's share of the elements.
                const long active = std::min<long>(nt, C - r * nt);
                const int64_t E = P * T, chunk = (E + nt - 1) / nt;
                // Elements are split in contiguous chunks: with E = 10 and nt = 4 the chunk is 3,
                // and thread 3 covers [9, 10).
                const int64_t i0 = std::min<int64_t>(E, t * chunk), i1 = std::min<int64_t>(E, i0 + chunk);
                for (long k = 0; k < active; ++k) {
                    // Buffer k belongs to thread k and holds channel r*nt + k, so adding k in
                    // increasing order adds the channels in channel order.
                    const cfloat* a = m_adjoints[(size_t)k].m_data;
                    for (int64_t i = i0; i < i1; ++i)
                        gData[i] += a[i];
                }
#pragma omp barrier
            }
        }
    }
    return values;
}

void DataFidelityWorker::evaluateFrames(Data& x, std::complex<float>* gData, bool computeG, const float* w,
                                        std::vector<Data>& views, int nTeam, std::vector<float>& acc)
{
    const long C = channels();
    const int64_t K = m_kspacePlane, P = m_imagePlane, T = m_frames;
    const long yChannels = m_y->getLen(Data::DIM_CHA);
    const cfloat* yData = m_y->m_data;
    const cfloat* xData = x.m_data;
    // These are y's plane lengths; the residual frame below has the same shape.
    const long L0 = m_y->getLen(Data::DIM_X), L1 = m_y->getLen(Data::DIM_Y);

#pragma omp parallel num_threads(nTeam)
    {
        const int t = omp_get_thread_num();
        const int nt = omp_get_num_threads();
        // One k-space frame of this thread's residual buffer, and one image
        // frame of its adjoint buffer.
        Data res;
        // res views only the first frame, K samples, of this thread's residual buffer, and it is
        // reused for every frame and channel.
        res.create(Data::DIM_X, L0, Data::DIM_Y, L1, Data::DIM_CHA, 1, Data::DIM_PAR, 1);
        res.m_mask = m_y->m_mask;
        res.m_data = m_residuals[(size_t)t].m_data;
        res.m_slice = res.m_data;
        cfloat* adj = m_adjoints[(size_t)t].m_data;
        // Frames are dealt round-robin, so with T = 5 and 2 threads, thread 0 takes frames 0, 2
        // and 4. Each thread writes only its own frames of g and of acc, so no barrier is needed.
        for (int64_t p = t; p < T; p += nt) {
            const cfloat* xp = xData + p * P;
            cfloat* gp = computeG ? gData + p * P : nullptr;
            const float wp = w[p];
            for (long c = 0; c < C; ++c) {
                Data* prof = views.empty() ? nullptr : &views[(size_t)c];
                m_model->transformForwardFrame(xp, res, (long)p, prof);
                // r = A_c x_p - y_cp and its squared norm.
                cfloat* rp = res.m_data;
                const cfloat* yp = yData + (c + yChannels * p) * K;
                float s = 0.0f;
                for (int64_t i = 0; i < K; ++i) {
                    const cfloat v = rp[i] - yp[i];
                    rp[i] = v;
                    s += v.real() * v.real() + v.imag() * v.imag();
                }
                // acc holds the unweighted squared norm; evaluate applies the frame weights when
                // it sums each channel.
                acc[(size_t)(c * T + p)] = s;
                if (!computeG)
                    continue;
                m_model->transformAdjointFrame(res, adj, (long)p, prof);
                // g_p += (w_p, 0) * A_c^H r; weight 1 leaves the frame untouched.
                if (wp == 1.0f) {
                    // One thread adds every channel of its frame, in the order c = 0 to C-1.
                    for (int64_t i = 0; i < P; ++i)
                        gp[i] += adj[i];
                } else {
                    for (int64_t i = 0; i < P; ++i) {
                        const float re = adj[i].real(), im = adj[i].imag();
                        gp[i] += cfloat(re * wp - im * 0.0f, re * 0.0f + im * wp);
                    }
                }
            }
        }
    }
}
