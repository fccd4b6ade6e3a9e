#pragma once

#include "reconstruction/RecoAlgorithm.h"

// Direct (non-iterative) reconstruction: the model's adjoint of every receive
// channel, with density compensation and without coil weighting, on an
// OpenMP team over contiguous blocks of channels, then optionally a coil
// combination into outputs[1]:
//   with coil maps S:    x = sum_c x_c conj(S_c) / sum_c |S_c|^2   (0 where the sum is 0)
//   without coil maps:   x = sqrt(sum_c |x_c|^2)                   (root of the sum of squares)
//   one channel:         x = x_0
// Modes: partition mode runs every partition of the k-space as an
// independent slice (single-frame model); frame mode hands the model views
// spanning all frames of a channel at once (multi-frame model).
//
// Team size: min(thread limit, channels, buffer sets of the model); every
// channel image is computed by one thread alone and the combination runs on
// the calling thread, so results do not depend on the team size. The model's
// density-compensation switch and coil maps are changed only inside runReco
// and restored before it returns.
class DirectReco_OMP : public RecoAlgorithm {
public:
    DirectReco_OMP(boost::shared_ptr<SignalModel> model, bool perPartition, int nThreads);
    ~DirectReco_OMP() override;
    RecoAlgorithm* clone() override;
    void init(std::vector<Data*> inputs, std::vector<Data*> outputs,
              std::vector<std::pair<std::string, std::string> > parameters) override;
    void init(std::vector<Data*> inputs, std::vector<Data*> outputs) override;
    bool runReco() override;
    // The model's adjoint lengths with the channel length of dims (one image
    // per channel).
    std::map<Data::Dim, long> getResultDims(std::map<Data::Dim, long> dims) override;

    int numThreads() const { return m_numThreads; }

private:
    // Channel images of partition p (partition mode) or of all frames (frame
    // mode, p = 0) on the team.
    void adjointChannels(long p, long nCha, Data* kViews, Data* iViews);
    // The coil combination into m_combinedImage (maps may be null).
    void combine(Data* maps, long nCha, long nPar, bool sharedMaps);

    Data* m_rawData = nullptr;       // inputs[0], not owned
    Data* m_image = nullptr;         // outputs[0], not owned
    Data* m_combinedImage = nullptr; // outputs[1] or null, not owned
    int m_maxThreads;
    int m_numThreads;
    bool m_perPartition;
};
