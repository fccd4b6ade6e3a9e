#pragma once

#include "reconstruction/CostFunction.h"
#include "reconstruction/Optimizer.h"
#include "reconstruction/RecoAlgorithm.h"

#include <map>
#include <string>

// Iterative compressed-sensing reconstruction: minimises a cost function of
// data fidelity and temporal total variation over the image series with one
// optimiser; terms, weights, optimiser and its options all come from the
// parameter list:
//   "optimizer"      "lbfgs" | "cgdescent" | "nlcg" (last recognised wins;
//                    default L-BFGS)
//   "compatTrelk"    present: three optimiser runs instead of one
//   "...optiConfig.<option>"  optimiser option <option> (text after the first
//                    full stop); a name without a full stop is skipped
//   "costitem"       "<term>:<w1>;<w2>;..." with term "dataFid" (weight 1 per
//                    frame, verbose), "dataFid2" (frame weights w), "tv2" /
//                    "ttv2" (weight schedule w, only for more than one frame);
//                    without a colon the whole value names the term and w = {0}
// The image (outputs[0]) is the optimisation variable; inputs[1], when given,
// is copied into it frame by frame before the optimisation.
class TrelkReco : public RecoAlgorithm {
public:
    explicit TrelkReco(boost::shared_ptr<SignalModel> model);
    ~TrelkReco() override;
    RecoAlgorithm* clone() override;
    void init(std::vector<Data*> inputs, std::vector<Data*> outputs,
              std::vector<std::pair<std::string, std::string> > parameters) override;
    void init(std::vector<Data*> inputs, std::vector<Data*> outputs) override;
    bool runReco() override;
    // Filters every frame by a radial k-space ramp: 1 at the centre rising
    // (or falling) linearly to value at radius N/2, 0.5 beyond. Square frames.
    void applyRamp(Data& data, float value);

    // Read access for callers and tests.
    CostFunction* costFunction() { return m_costFunction; }
    Optimizer* optimizer() { return m_optimizer; }
    const std::map<std::string, std::string>& optiConfig() const { return m_optiConfig; }
    bool compat() const { return m_compat; }
    bool verbose() const { return m_verbose; }

private:
    // Adds the term named in a "costitem" value; unknown names are ignored.
    void addCostItem(const std::string& value);
    void replaceOptimizer(Optimizer* optimizer);
    // Adds a temporal regulariser (owned from here on) when the k-space has
    // more than one frame; otherwise the not-adding message and it is deleted.
    void addTemporalTerm(CostItem* term, const char* label, const char* className, float w1);

    bool m_initialized = false;
    CostFunction* m_costFunction = nullptr; // owned, with its terms
    Optimizer* m_optimizer = nullptr;       // owned
    std::map<std::string, std::string> m_optiConfig;
    Data* m_rawData = nullptr; // inputs[0], not owned
    Data* m_start = nullptr;   // inputs[1] or null, not owned
    Data* m_image = nullptr;   // outputs[0], not owned
    bool m_verbose = false;
    bool m_compat = false;
};
