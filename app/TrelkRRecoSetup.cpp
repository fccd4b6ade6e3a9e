// Reconstruction set-up of one job: which algorithm, its result image, its
// parameter list, and the texts that name the reconstruction in the DICOM
// series.

#include "app/TrelkR.h"

#include "core/DataHelper.h"
#include "reconstruction/DirectReco_OMP.h"
#include "reconstruction/SplitBregmanTrelk.h"
#include "reconstruction/TrelkReco.h"

#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>

namespace {

// Fixed point with nine decimals: the text form of a weight.
std::string weightText(double v)
{
    return QString::number(v, 'f', 9).toStdString();
}

// Six significant digits, no trailing zeros: 2 -> "2", 0.05 -> "0.05".
std::string generalText(double v)
{
    return QString::number(v, 'g', 6).toStdString();
}

std::string integerText(long long v)
{
    return QString::number(v).toStdString();
}

std::string optimizerName(int optimizer)
{
    // Unknown values fall back to L-BFGS with a warning, so the list always names an optimizer.
    switch (optimizer) {
    case TrelkConfig::TRELK_OPT_LBFGS:
        return "lbfgs";
    case TrelkConfig::TRELK_OPT_CGDESCENT:
        return "cgdescent";
    case TrelkConfig::TRELK_OPT_NLCG:
        return "nlcg";
    default:
        std::cerr << "TrelkR::generateReco(): Warning: Undefined optimizer -- falling back to L-BFGS." << std::endl;
        return "lbfgs";
    }
}

}  // namespace

// Builds semicolon-separated per-iteration weights that fall linearly from scaling * weight at the
// first iteration to decrement times that at the last. A negative decrement or a single iteration
// gives one value, and a non-negative values caps the count. Example: weight 0.01, scaling 2, 5
// iterations and decrement 0.5 give 0.02, 0.0175, 0.015, 0.0125 and 0.01, each with nine decimals.
std::string TrelkR::weightSchedule(float weight, int iterations, float decrement, float scaling, int values)
{
    float const w0 = scaling * weight;
    if (decrement < 0.0f || iterations == 1)
        return weightText(w0);
    // A zero or negative iteration count leaves n at most 0, so the text comes back empty.
    int const n = values >= 0 ? std::min(values, iterations) : iterations;
    std::string text;
    for (int m = 0; m < n; ++m) {
        // Computed in double and rounded to float once per value; at m = iterations - 1 the fall
        // is 1 - decrement.
        double const fall = (1.0 - static_cast<double>(decrement)) * m / (iterations - 1);
        float const w = static_cast<float>(static_cast<double>(w0) - fall * static_cast<double>(w0));
        if (m > 0)
            text += ";";
        text += weightText(w);
    }
    return text;
}

// Expects m_config to be set. Only CG and SB produce parameters; every other algorithm gets an
// empty list.
RecoAlgorithm::ParameterList TrelkR::recoParameters(int jobCount, float scaling) const
{
    TrelkConfig const& cfg = *m_config;
    RecoAlgorithm::ParameterList list;
    // A job with two or more input files uses the dataFid2 cost term.
    std::string const dataFid = jobCount < 2 ? "dataFid:1.0" : "dataFid2:1.0";
    if (cfg.Reconstruction.RecoAlgo == TrelkConfig::TRELK_RECO_CG) {
        TrelkConfig::CgTrelkSection const& cg = cfg.CgTrelk;
        // Compatibility mode runs the optimiser three times from the previous
        // result, a third of the iterations each.
        int const runs = cg.Compat ? 3 : 1;
        // Integer division: 10 iterations in compatibility mode give 3 per run.
        int const maxIters = cg.Iterations / runs;
        // Each optimiser iteration drops the schedule's first value, so
        // `runs` runs of at most maxIters iterations never get past value
        // runs * maxIters (the one current after the last iteration): later
        // values are not built. Without a positive limit L-BFGS iterates to
        // convergence, and the whole schedule is kept.
        int const values =
            maxIters > 0 ? static_cast<int>(std::min<int64_t>(static_cast<int64_t>(runs) * maxIters + 1, cg.Iterations))
                         : -1;
        // Example: 20 iterations in compatibility mode give maxIters = 6 and 19 values; without
        // it, 20 and min(21, 20) = 20 values. Fewer than three iterations in compatibility mode
        // make maxIters 0, so the whole schedule is built.
        list.push_back(std::make_pair("costitem", dataFid));
        if (cg.Compat)
            list.push_back(std::make_pair("compatTrelk", "true"));
        // Each regularisation term is listed only when its weight is positive; both share the
        // iteration count and the decrement.
        if (cg.RegularizationWeight > 0.0f)
            list.push_back(std::make_pair("costitem", "tv2:" + weightSchedule(cg.RegularizationWeight, cg.Iterations,
                                                                              cg.Decrement, scaling, values)));
        if (cg.RegularizationWeight2 > 0.0f)
            list.push_back(std::make_pair("costitem", "ttv2:" + weightSchedule(cg.RegularizationWeight2, cg.Iterations,
                                                                               cg.Decrement, scaling, values)));
        list.push_back(std::make_pair("optiConfig.maxIters", integerText(maxIters)));
        list.push_back(std::make_pair("optimizer", optimizerName(cg.Optimizer)));
    } else if (cfg.Reconstruction.RecoAlgo == TrelkConfig::TRELK_RECO_SB) {
        TrelkConfig::SBTrelkSection const& sb = cfg.SBTrelk;
        list.push_back(std::make_pair("costitem", dataFid));
        list.push_back(std::make_pair("inner", integerText(sb.SBInnerIterations)));
        list.push_back(std::make_pair("outer", integerText(sb.SBOuterIterations)));
        list.push_back(std::make_pair("cg", integerText(sb.SBCgIterations)));
        list.push_back(std::make_pair("lambda2", generalText(sb.SBRegularizationWeight)));
        list.push_back(std::make_pair("thresh2", generalText(sb.SBRegularizationThreshold)));
        // SB takes its optimizer from the CG section.
        list.push_back(std::make_pair("optimizer", optimizerName(cfg.CgTrelk.Optimizer)));
    }
    return list;
}

// Creates the algorithm for the configured type and allocates image (plus image2 for the direct
// types) from its result dimensions. It appends kspace and the images to inputs and outputs, and
// the parameters to parameters. An unknown type or a failed image allocation returns nullptr with
// inputs and outputs as before and the created algorithm deleted; otherwise the caller receives
// the object created with new.
RecoAlgorithm* TrelkR::generateReco(Data* kspace, Data* image, Data* image2, std::vector<Data*>& inputs,
                                    std::vector<Data*>& outputs, RecoAlgorithm::ParameterList& parameters,
                                    boost::shared_ptr<SignalModel> model, float scaling)
{
    TrelkConfig const& cfg = *m_config;
    int const algo = cfg.Reconstruction.RecoAlgo;
    int const jobCount = m_jobParams.inputFiles.size();
    RecoAlgorithm* reco = nullptr;
    bool direct = false;
    switch (algo) {
    case TrelkConfig::TRELK_RECO_NUFFT:
    case TrelkConfig::TRELK_RECO_KWIC:
        std::cerr << "RecoAlgorithm: DirectReco" << std::endl;
        // The configured thread count goes to a direct reconstruction only when the job has a
        // single input file; otherwise it runs on one thread.
        reco = new DirectReco_OMP(model, false, jobCount == 1 ? cfg.System.MaxThreads : 1);
        direct = true;
        break;
    case TrelkConfig::TRELK_RECO_CG:
        std::cerr << "RecoAlgorithm: TrelkReco" << std::endl;
        reco = new TrelkReco(model);
        break;
    case TrelkConfig::TRELK_RECO_SB:
        std::cerr << "RecoAlgorithm: SplitBregmanTrelk" << std::endl;
        reco = new SplitBregmanTrelk(model);
        break;
    case TrelkConfig::TRELK_RECO_QEV:
        std::cerr << "RecoAlgorithm: QEV TRELK" << std::endl;
        // QEV runs on the Split-Bregman class and gets no entries from recoParameters.
        reco = new SplitBregmanTrelk(model);
        break;
    default:
        std::cerr << "Please select either CG, SB, or the Gridding tab!" << std::endl;
        return nullptr;
    }

    inputs.push_back(kspace);
    std::map<Data::Dim, long> kDims;
    // The result dimensions are derived from the k-space lengths of every axis from DIM_X to
    // DIM_PAR.
    for (int d = Data::DIM_X; d <= Data::DIM_PAR; ++d)
        kDims[static_cast<Data::Dim>(d)] = kspace->getLen(static_cast<Data::Dim>(d));
    std::map<Data::Dim, long> r = reco->getResultDims(kDims);
    // Channel and partition counts missing from the result default to 1; a missing X or Y reads as
    // 0 through std::map's operator[].
    long const L[4] = {r[Data::DIM_X], r[Data::DIM_Y], r.count(Data::DIM_CHA) ? r[Data::DIM_CHA] : 1,
                       r.count(Data::DIM_PAR) ? r[Data::DIM_PAR] : 1};
    if (DataHelper::allocate(*image, L[0], L[1], L[2], L[3]) == 0) {
        std::cerr << "TrelkR::generateReco(): no result image; the job is not reconstructed" << std::endl;
        // Undoes the push so the caller's vectors are as they were.
        inputs.pop_back();
        delete reco;
        return nullptr;
    }
    outputs.push_back(image);
    // Only CG and QEV results carry the k-space mask.
    if (algo == TrelkConfig::TRELK_RECO_CG || algo == TrelkConfig::TRELK_RECO_QEV)
        image->setMask(kspace->m_mask);
    if (direct) {
        // The second, single-channel image of a direct reconstruction is optional: if it cannot be
        // allocated, outputs holds only image.
        if (DataHelper::allocate(*image2, L[0], L[1], 1, L[3]) != 0)
            outputs.push_back(image2);
    }
    RecoAlgorithm::ParameterList const list = recoParameters(jobCount, scaling);
    // Appended, so entries already in parameters stay in front.
    parameters.insert(parameters.end(), list.begin(), list.end());
    return reco;
}

// Initialises the algorithm with the three lists, then times runReco on a steady clock and reports
// seconds; returns the algorithm's own result.
bool TrelkR::runReco(SignalModel* model, RecoAlgorithm* algorithm, std::vector<Data*>& inputs,
                     std::vector<Data*>& outputs, RecoAlgorithm::ParameterList& parameters)
{
    if (model == nullptr || algorithm == nullptr) {
        std::cerr << "Generate SignalModel and RecoAlgorithm first" << std::endl;
        return false;
    }
    algorithm->init(inputs, outputs, parameters);
    auto const start = std::chrono::steady_clock::now();
    std::cout << "TrelkR::runReco(): launching reconstruction." << std::endl;
    bool const ok = algorithm->runReco();
    float const ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::cout << "TrelkR::runReco(): Reconstruction finished after " << static_cast<float>(ms / 1000.0f) << "s"
              << std::endl;
    return ok;
}

// Writes two names for the configured algorithm through pointers that must not be null: study
// includes the gating text and series does not. Unknown algorithms return false and write neither.
// Example: gated CG with SelfGating 2, tolerance 0.5, 13 spokes, 10 iterations, weights 0.01 and
// 0, and decrement 0.5 gives study "gTRELK-CG G2(0.50) (13) 10x0.01_0.00x0.50" and series
// "gTRELK-CG (13) 10x0.01_0.00x0.50".
bool TrelkR::descriptionTexts(std::string* study, std::string* series) const
{
    TrelkConfig const& cfg = *m_config;
    TrelkConfig::intermediateConfig const& pre = cfg.Preprocessing;
    // Gating is named only when the spokes were gated; gating switched off
    // with a warning gives the texts of an ungated run.
    bool const gated = spokesGated();
    char const* prefix = gated ? "gTRELK" : "TRELK";
    // The gating text never takes more than 15 characters, whatever the values.
    char gating[16] = "";
    if (gated)
        std::snprintf(gating, sizeof(gating), "G%d(%.2f) ", pre.SelfGating, static_cast<double>(pre.GatingTolerance));
    // Only the first spokes-per-time-stamp value is named; an empty list gives 0.
    int const spf = pre.vSpokesPerTimeStamp.empty() ? 0 : pre.vSpokesPerTimeStamp[0];

    // Each text has 512 bytes; snprintf truncates anything longer.
    char s[512];
    char d[512];
    switch (cfg.Reconstruction.RecoAlgo) {
    case TrelkConfig::TRELK_RECO_NUFFT:
        std::snprintf(s, sizeof(s), "%s-NUFFT %s(%d)", prefix, gating, spf);
        std::snprintf(d, sizeof(d), "%s-NUFFT (%d)", prefix, spf);
        break;
    case TrelkConfig::TRELK_RECO_CG: {
        TrelkConfig::CgTrelkSection const& cg = cfg.CgTrelk;
        std::snprintf(s, sizeof(s), "%s-CG %s(%d) %dx%.2f_%.2fx%.2f", prefix, gating, spf, cg.Iterations,
                      static_cast<double>(cg.RegularizationWeight), static_cast<double>(cg.RegularizationWeight2),
                      static_cast<double>(cg.Decrement));
        std::snprintf(d, sizeof(d), "%s-CG (%d) %dx%.2f_%.2fx%.2f", prefix, spf, cg.Iterations,
                      static_cast<double>(cg.RegularizationWeight), static_cast<double>(cg.RegularizationWeight2),
                      static_cast<double>(cg.Decrement));
        break;
    }
    case TrelkConfig::TRELK_RECO_SB: {
        TrelkConfig::SBTrelkSection const& sb = cfg.SBTrelk;
        std::snprintf(s, sizeof(s), "%s-SB %s(%d) %dx%d_%.2fx%.2f", prefix, gating, spf, sb.SBOuterIterations,
                      sb.SBInnerIterations, static_cast<double>(sb.SBRegularizationWeight),
                      static_cast<double>(sb.SBRegularizationThreshold));
        std::snprintf(d, sizeof(d), "%s-SB (%d) %dx%d_%.2fx%.2f", prefix, spf, sb.SBOuterIterations,
                      sb.SBInnerIterations, static_cast<double>(sb.SBRegularizationWeight),
                      static_cast<double>(sb.SBRegularizationThreshold));
        break;
    }
    case TrelkConfig::TRELK_RECO_KWIC:
        // KWIC names ignore the gating prefix and the spoke count.
        std::snprintf(s, sizeof(s), "TRELK-KWIC (%dx%d)", cfg.kwicAperture, cfg.kwicSecondParam);
        std::snprintf(d, sizeof(d), "TRELK-KWIC (%dx%d)", cfg.kwicAperture, cfg.kwicSecondParam);
        break;
    case TrelkConfig::TRELK_RECO_QEV: {
        TrelkConfig::QEVTrelkSection const& q = cfg.QEVTrelk;
        std::snprintf(s, sizeof(s), "%s-QEV %s(%d) %dit %.6ftolA %.6fthresh %.3ftscale %.6fwscale ", prefix, gating,
                      spf, q.Iterations, static_cast<double>(q.tolA), static_cast<double>(q.thresh),
                      static_cast<double>(q.temporalScale), static_cast<double>(q.threswaveletTimeOnly));
        std::snprintf(d, sizeof(d), "%s-QEV (%d): %dit %.6ftolA %.6fthresh %.3ftscale %.6fwscale ", prefix, spf,
                      q.Iterations, static_cast<double>(q.tolA), static_cast<double>(q.thresh),
                      static_cast<double>(q.temporalScale), static_cast<double>(q.threswaveletTimeOnly));
        break;
    }
    default:
        return false;
    }
    *study = s;
    *series = d;
    return true;
}
