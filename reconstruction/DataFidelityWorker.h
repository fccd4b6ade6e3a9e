#pragma once

#include "core/Data.h"
#include "nufft/SignalModel.h"

#include <cstdint>
#include <vector>

// The evaluation shared by the data-fidelity terms: per receive channel c,
//   r_c = A_c x - y_c                          (forward model, all frames)
//   value_c = factor * sum_p w_p ||r_c,p||^2    (float, frames in order)
//   g = sum_c A_c^H W r_c                       (W scales frame p by w_p)
// on a team of threads over channels.
//
// Channels are taken in rounds: in round r, thread t handles channel
// r*team + t with its own residual and adjoint buffers; after the round the
// team adds the round's adjoints into g element-wise in channel order. So
// g = ((0 + a_0) + a_1) + ... for any team size, and values and gradients are
// bit-identical for every thread count.
//
// Buffers: one residual (L0(y), L1(y), 1, frames) and one adjoint
// (X, Y, 1, frames) per thread, allocated in init and owned here. Neither y
// nor the model nor the coil views are owned. Threads use only private views
// of x and never move the cursors of y or of the coil maps.
class DataFidelityWorker {
public:
    DataFidelityWorker();
    ~DataFidelityWorker();
    DataFidelityWorker(const DataFidelityWorker&) = delete;
    DataFidelityWorker& operator=(const DataFidelityWorker&) = delete;

    // Stores y and the model and allocates nSets buffer sets, at most the
    // model's bufferSets() (image lengths
    // from the model's getDimsAdjoint). Returns the bytes allocated, 0 with
    // one message "<owner>::init: reason" on failure.
    long init(Data* y, SignalModel* model, int nSets, const char* owner);
    bool ready() const { return m_nSets > 0; }
    int sets() const { return m_nSets; }
    long channels() const;
    long frames() const { return m_frames; }

    // Frame weights: a single weight is repeated for every frame; fewer than
    // `frames` weights get zeros appended, with the owner's warning.
    static std::vector<float> frameWeights(std::vector<float> w, long frames, const char* owner);

    // One plane view per channel (lengths (L0, L1, 1, 1), pointers at
    // channel c's plane of the maps' current partition). False with one
    // message when the maps hold fewer channels than y.
    static bool coilViews(Data& maps, long nChannels, std::vector<Data>& views, const char* owner);

    // The evaluation above with at most `team` threads (never more than the
    // buffer sets here nor the model's bufferSets()). views: one coil view per channel, or empty to pass null
    // profiles. valueFactor multiplies each channel's value (0.5 or 1).
    // Refusals (not initialised, x or g of the wrong shape) print one line
    // and return one NaN per channel with g zeroed.
    std::vector<float> evaluate(Data& x, Data* g, bool computeF, bool computeG, float valueFactor,
                                const std::vector<float>& weights, std::vector<Data>& views, int team,
                                const char* owner);

    // Threads a term may open now: min(ThreadingHelper::getThreadsUsed(),
    // units) outside parallel regions; inside an active one (a job thread
    // of the execution stage) 1, unless nested regions are enabled there:
    // then min(the thread's own count omp_get_max_threads(), units). The
    // units are what the team splits: the frames where the model transforms
    // frame by frame, else the channels.
    static int teamBudget(long nChannels, long nFrames, const SignalModel* model);
    // threads, capped at the model's bufferSets() when the model states one.
    static int capToModel(int threads, const SignalModel* model);

private:
    void release();
    bool shapeMatches(const Data& d) const;
    // evaluate() for models that transform frame by frame: the team splits
    // the frames, each thread runs every channel of its frames, so a frame's
    // table is reused while it is cached and the frames balance the team
    // better than the channels. Per-(channel, frame) sums land in acc (C x T).
    void evaluateFrames(Data& x, std::complex<float>* gData, bool computeG, const float* w, std::vector<Data>& views, int nTeam,
                        std::vector<float>& acc);

    Data* m_y = nullptr;
    SignalModel* m_model = nullptr;
    std::vector<Data> m_residuals;
    std::vector<Data> m_adjoints;
    int m_nSets = 0;
    long m_frames = 0;
    int64_t m_kspacePlane = 0; // L0(y) * L1(y)
    int64_t m_imagePlane = 0;  // X * Y
    long m_imgX = 0, m_imgY = 0;
};
