#pragma once

#include "core/Data.h"
#include "nufft/SignalModel.h"

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

// A reconstruction of one job: multi-channel k-space in, image series out,
// through a shared signal model.
//
// Lists handed to init (the algorithm keeps copies; it never owns the views
// or their buffers, which the caller releases after destroying it):
//   inputs[0]  k-space: readout x spokes x channels x frames (frames on DIM_PAR)
//   inputs[1]  optional start image of an iterative algorithm
//   outputs[0] image series, allocated by the caller with getResultDims(k-space)
//   outputs[1] optional second result (coil-combined image of the direct one)
// Parameters: ordered (name, value) text pairs read in list order; names an
// algorithm does not know are ignored.
//
// Order of use: construct with the model, init, runReco (any number of
// times), destroy. One thread per object; the parallelism inside runReco is
// each implementation's.
class RecoAlgorithm {
public:
    typedef std::vector<std::pair<std::string, std::string> > ParameterList;

    explicit RecoAlgorithm(boost::shared_ptr<SignalModel> model);
    virtual RecoAlgorithm* clone() = 0;
    virtual ~RecoAlgorithm();
    virtual void init(std::vector<Data*> inputs, std::vector<Data*> outputs,
                      std::vector<std::pair<std::string, std::string> > parameters) = 0;
    // init(inputs, outputs, m_params); nothing writes m_params, so this is an
    // initialisation with an empty parameter list.
    virtual void init(std::vector<Data*> inputs, std::vector<Data*> outputs);
    virtual bool runReco() = 0;
    // Lengths of outputs[0] for k-space of the given lengths: the model's
    // adjoint lengths; a warning and an empty map without a model.
    virtual std::map<Data::Dim, long> getResultDims(std::map<Data::Dim, long> dims);

protected:
    // Copies the start image into the image frame by frame at their current
    // channels (cursors untouched): min(frames) frames, the image's further
    // frames unchanged. Refused with one line "<owner>: reason" when the
    // frames of the two differ in size. True when copied.
    static bool copyStartImage(Data& image, Data& start, const char* owner);
    // Moves the cursor to channel c and partition p where the view stores
    // that length; a view without it has only index 0, already current.
    static void selectSlice(Data& d, long c, long p);

    boost::shared_ptr<SignalModel> m_model;
    std::vector<std::pair<std::string, std::string> > m_params;
    std::vector<Data*> m_inputs;
    std::vector<Data*> m_outputs;
};
