#pragma once

#include "nufft/GriddingContainer2D.h"
#include "nufft/SignalModel.h"

#include <atomic>
#include <boost/shared_ptr.hpp>

// Single-frame radial NUFFT over one shared GriddingContainer2D (all spokes of
// a slice in one table, centred grid): used by the calibration gridding. Each
// instance owns one grid (G x G) and one image (N x N) buffer set per thread;
// the container (table, roll-off map, geometry) is shared and read-only.
// Calls run on the buffer set of the calling OpenMP thread; a thread number
// without a set is refused with one message per instance.
class SignalModelRadial2D_LUT : public SignalModel {
public:
    SignalModelRadial2D_LUT(boost::shared_ptr<GriddingContainer2D> container, int nThreads);

    // Bytes of the work buffers a model for nRead samples and nThreads
    // threads allocates (one grid and one image per thread), with the
    // class-wide oversampling factors as they stand.
    static int64_t requiredBytes(int nRead, int nThreads);
    SignalModelRadial2D_LUT(const SignalModelRadial2D_LUT& other);
    SignalModelRadial2D_LUT& operator=(const SignalModelRadial2D_LUT&) = delete;
    ~SignalModelRadial2D_LUT() override;

    SignalModel* clone() override;
    void init() override;
    void allocateBuffers();
    // The bool overloads of the interface stay visible (they do nothing).
    using SignalModel::transformAdjoint;
    using SignalModel::transformForward;
    void transformForward(Data& image, Data& kspace, Data* profile) override;
    void transformAdjoint(Data& kspace, Data& image, Data* profile) override;
    void transformForward_omp(Data& image, Data& kspace, Data* profile);
    void transformAdjoint_omp(Data& kspace, Data& image, Data* profile);
    void transformForward_st(Data& image, Data& kspace, Data* profile);
    void transformAdjoint_st(Data& kspace, Data& image, Data* profile);
    std::map<Data::Dim, long> getDimsForward(std::map<Data::Dim, long> dims) override;
    std::map<Data::Dim, long> getDimsAdjoint(std::map<Data::Dim, long> dims) override;
    // At least one set, as the buffers are allocated.
    int bufferSets() const override;

    Data* m_imgBuffers = nullptr;
    Data* m_gridBuffers = nullptr;
    int m_numThreads = 0;
    boost::shared_ptr<GriddingContainer2D> m_container;

private:
    void forward(int t, Data& image, Data& kspace, Data* profile, bool centredR);
    void adjoint(int t, Data& kspace, Data& image, Data* profile, bool centredR);
    bool threadOk(int t);
    int m_allocatedSets = 0;
    std::atomic<bool> m_warnedThread{false};
};
