#pragma once

#include "core/Data.h"

#include <map>

// The encoding operator: image series -> radial k-space of one receive channel
// (forward) and back, weighted by the conjugate coil sensitivity (adjoint).
//
// Image series: x, y in the image plane, one channel, frames along DIM_PAR.
// K-space: readout samples along DIM_X, spokes along DIM_Y, channels along
// DIM_CHA, frames along DIM_PAR; a transform works on the current channel.
// Coil profiles: one image-sized slice per channel, used at their current
// slice. A null profile argument falls back to m_coilProfiles; both null means
// no coil weighting. Written slices are replaced, never accumulated.
//
// The transforms of one instance may run concurrently in the threads of one
// OpenMP team, each with views of its own; init, setCoilProfiles, the
// destructor and changes of m_useDcf happen while no transform runs.
class SignalModel {
public:
    virtual ~SignalModel();
    virtual void init() = 0;
    // A heap copy owned by the caller, or null where copying is not supported.
    virtual SignalModel* clone();
    virtual void transformForward(Data& image, Data& kspace, Data* profile) = 0;
    virtual void transformForward(Data& image, Data& kspace, bool flag, Data* profile);
    virtual void transformAdjoint(Data& kspace, Data& image, Data* profile) = 0;
    virtual void transformAdjoint(Data& kspace, Data& image, bool flag, Data* profile);
    // Applies the transform to every channel of in (profile channel alongside);
    // each channel's result replaces the previous one at out's current channel.
    virtual void transformMulti(Data& in, Data& out, bool forward);
    virtual std::map<Data::Dim, long> getDimsForward(std::map<Data::Dim, long> dims) = 0;
    virtual std::map<Data::Dim, long> getDimsAdjoint(std::map<Data::Dim, long> dims) = 0;
    virtual void setCoilProfiles(Data* profiles);
    // Work-buffer sets the model picks by OpenMP thread number, i.e. how many
    // threads may transform through one instance at once; 0 when the model
    // keeps no per-thread sets and does not limit its callers.
    virtual int bufferSets() const;

    // Frame-wise transforms, for models whose frames are independent
    // (transformsFrames() true): one frame `frame` of one channel, the image
    // frame a contiguous image-sized plane, the k-space a view whose current
    // slice is the frame's. The result replaces the output frame. Models
    // without them return false and leave the output untouched.
    virtual bool transformsFrames() const;
    virtual bool transformForwardFrame(const std::complex<float>* image, Data& kspace, long frame, Data* profile);
    virtual bool transformAdjointFrame(Data& kspace, std::complex<float>* image, long frame, Data* profile);

    Data* m_coilProfiles = nullptr; // not owned
    bool m_useDcf = true;           // density compensation in the adjoint gridding
};
