// Parameter lists of the iterative reconstructions: what each entry sets,
// malformed entries, and that every list initialises and runs.
#include "reconstruction/CgDescentOptimizer.h"
#include "reconstruction/LBFGSOptimizer.h"
#include "reconstruction/NlCgOptimizer.h"
#include "reconstruction/SplitBregmanTrelk.h"
#include "reconstruction/TrelkReco.h"

#include "RecoTestUtil.h"
#include "reference/OwnedArray.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

enum OptKind { LBFGS, CGDESCENT, NLCG };

// Tells which optimiser init left installed by trying each dynamic type in turn. Any type that is
// neither L-BFGS nor CG_DESCENT must be NLCG. A null pointer or another type fails that
// expectation but still returns NLCG, so the test goes on and reports it instead of crashing.
OptKind kindOf(Optimizer* o)
{
    if (dynamic_cast<LBFGSOptimizer*>(o) != nullptr)
        return LBFGS;
    if (dynamic_cast<CgDescentOptimizer*>(o) != nullptr)
        return CGDESCENT;
    EXPECT_NE(dynamic_cast<NlCgOptimizer*>(o), nullptr);
    return NLCG;
}

// One row of the table: the parameter list given to init and the state expected afterwards.
struct TrelkCase {
    const char* what;
    Params params;
    OptKind optimizer;
    bool compat;
    // The optiConfig map expected after init, keyed by the text after the first full stop of each
    // entry's key.
    std::map<std::string, std::string> options;
    unsigned items;
    bool verbose;
    const char* errText; // expected on standard error, or ""
};

TEST(TrelkRecoParameters, EntriesSetOptimizerOptionsAndTermsInListOrder)
{
    // Four-by-four images, two coils and three frames; several frames are needed because a single
    // frame makes init refuse the tv2 and ttv2 terms (see the next test), which would leave the
    // case expecting two items at zero.
    const int N = 4, C = 2, T = 3;
    // What the rows pin down: a later duplicate overrides an earlier one (maxIters 7 then 3 gives
    // 3, the last optimizer wins), an unknown optimizer name keeps the previous one, and
    // compatTrelk is switched on by being present even with the value "false". An optiConfig key
    // without a full stop is dropped, and a cost item without a colon still adds its term.
    const std::vector<TrelkCase> cases = {
        {"empty list", {}, LBFGS, false, {}, 0, false, "Cost function contains NO items"},
        {"dataFid2 only", {{"costitem", "dataFid2:1.0"}}, LBFGS, false, {}, 1, false, ""},
        {"dataFid switches verbose on", {{"costitem", "dataFid:5"}}, LBFGS, false, {}, 1, true, ""},
        {"tv2 schedule and ttv2, in order",
         {{"costitem", "ttv2:0.1"}, {"costitem", "tv2:0.02;0.01"}}, LBFGS, false, {}, 2, false, ""},
        {"two optimizers: the last decides", {{"optimizer", "cgdescent"}, {"optimizer", "nlcg"}}, NLCG, false, {}, 0,
         false, ""},
        {"unknown optimizer ignored", {{"optimizer", "cgdescent"}, {"optimizer", "bogus"}}, CGDESCENT, false, {}, 0,
         false, ""},
        {"compatTrelk by presence", {{"compatTrelk", "false"}}, LBFGS, true, {}, 0, false, ""},
        {"option after the first full stop",
         {{"optiConfig.maxIters", "7"}, {"pre.optiConfig.linesearch", "bt_wolfe"}, {"optiConfig.maxIters", "3"}},
         LBFGS, false, {{"maxIters", "3"}, {"optiConfig.linesearch", "bt_wolfe"}}, 0, false, ""},
        {"optiConfig without a full stop skipped", {{"optiConfig", "5"}, {"optiConfigmaxIters", "5"}}, LBFGS, false,
         {}, 0, false, ""},
        {"cost items without colon: the terms with their defaults",
         {{"costitem", "dataFid2"}, {"costitem", "tv2"}, {"costitem", "dataFid"}}, LBFGS, false, {}, 3, true, ""},
        {"non-numeric weights read as 0", {{"costitem", "tv2:abc;"}}, LBFGS, false, {}, 1, false, ""},
        {"unknown term ignored", {{"costitem", "l1wavelet:1"}, {"unknown", "1"}}, LBFGS, false, {}, 0, false, ""},
        {"empty weight list", {{"costitem", "tv2:"}}, LBFGS, false, {}, 1, false, ""},
    };
    for (const TrelkCase& c : cases) {
        SCOPED_TRACE(c.what);
        // New arrays, model and reco for each case, so nothing set by one parameter list carries
        // over into the next.
        OwnedArray k(N, N, C, T), x(N, N, 1, T);
        k.fillRandom(1);
        boost::shared_ptr<SignalModel> model(new IdentityModel(N, N));
        std::unique_ptr<TrelkReco> reco(new TrelkReco(model));
        std::string out, err;
        // Output of init is captured so the case's error text can be searched for in it.
        quietly([&] { reco->init({&k.view}, {&x.view}, c.params); }, &out, &err);
        EXPECT_EQ(kindOf(reco->optimizer()), c.optimizer);
        EXPECT_EQ(reco->compat(), c.compat);
        EXPECT_EQ(reco->optiConfig(), c.options);
        EXPECT_EQ(reco->costFunction()->numberItems(), c.items);
        EXPECT_EQ(reco->verbose(), c.verbose);
        // An empty errText means standard error is not checked at all for that case.
        if (c.errText[0] != '\0') {
            EXPECT_NE(err.find(c.errText), std::string::npos) << err;
        }
        // Every list, including one whose cost function has no items, must still reconstruct
        // successfully.
        bool ok = false;
        quietly([&] { ok = reco->runReco(); });
        EXPECT_TRUE(ok);
        // The reco is destroyed under quietly so that whatever teardown writes stays out of the
        // test log.
        quietly([&] { reco.reset(); });
    }
}

TEST(TrelkRecoParameters, TemporalTermsNeedSeveralFrames)
{
    const int N = 4;
    // A single frame, so neither temporal term has enough timesteps to be added.
    OwnedArray k(N, N, 1, 1), x(N, N, 1, 1);
    boost::shared_ptr<SignalModel> model(new IdentityModel(N, N));
    std::unique_ptr<TrelkReco> reco(new TrelkReco(model));
    std::string out, err;
    quietly([&] { reco->init({&k.view}, {&x.view}, {{"costitem", "tv2:0.02;0.01"}, {"costitem", "ttv2:1"}}); },
            &out, &err);
    // Both entries are refused, so the cost function stays empty, and each refusal names its own
    // cost class.
    EXPECT_EQ(reco->costFunction()->numberItems(), 0u);
    EXPECT_NE(err.find("Not adding TemporalTVCost -- raw data has not enough timesteps"), std::string::npos);
    EXPECT_NE(err.find("Not adding TemporalTV2Cost -- raw data has not enough timesteps"), std::string::npos);
    quietly([&] { reco.reset(); });
}

TEST(TrelkRecoParameters, MessagesOfTheTermsAndTheStartImage)
{
    const int N = 4, T = 2;
    OwnedArray k(N, N, 1, T), x(N, N, 1, T), start(N, N, 1, T);
    boost::shared_ptr<SignalModel> model(new IdentityModel(N, N));
    struct Row {
        const char* item;
        const char* message;
        bool external;
    };
    // Only dataFid takes the second input as a start image and reports it; dataFid2 adds its term
    // without that message.
    for (const Row& r : {Row{"dataFid2:1.0", "added DataFidMultiPar (1)\n", false},
                         Row{"dataFid:5", "added DataFidelityCost (5)\n", true}}) {
        std::unique_ptr<TrelkReco> reco(new TrelkReco(model));
        std::string out;
        // The second input view, start, is the candidate external initialisation.
        quietly([&] { reco->init({&k.view, &start.view}, {&x.view}, {{"costitem", r.item}}); }, &out);
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
        // The presence of the message is compared with the row's expectation, so it is also
        // checked to be absent for dataFid2.
        EXPECT_EQ(out.find("TrelkReco: Using external initialization.\n") != std::string::npos, r.external);
        quietly([&] { reco.reset(); });
    }
}

struct SbCase {
    const char* what;
    Params params;
    int outer, inner, cg;
    float lambda, thresh;
    bool verbose;
    OptKind optimizer;
    const char* errText;
};

TEST(SplitBregmanParameters, EntriesSetIterationsWeightsAndOptimizer)
{
    // Defaults are 2 outer, 4 inner, 5 CG iterations, lambda 0.5, threshold 0.05, verbose on and
    // CG_DESCENT. Numbers are read from their leading digits ("7x" gives 7, "abc" and "x" give 0,
    // "-2" is kept). NLCG is refused and leaves CG_DESCENT. A negative, negative-zero or NaN
    // thresh2 is refused with a message and leaves the previous value (0.2 survives "-0"), while
    // "0" is taken. A cost item other than dataFid turns verbose off, and dataFid turns it back
    // on.
    const std::vector<SbCase> cases = {
        {"defaults", {}, 2, 4, 5, 0.5f, 0.05f, true, CGDESCENT, ""},
        {"driver list",
         {{"costitem", "dataFid2:1.0"}, {"inner", "3"}, {"outer", "1"}, {"cg", "2"}, {"lambda2", "2"},
          {"thresh2", "1"}, {"optimizer", "lbfgs"}},
         1, 3, 2, 2.0f, 1.0f, false, LBFGS, ""},
        {"nlcg refused", {{"optimizer", "nlcg"}}, 2, 4, 5, 0.5f, 0.05f, true, CGDESCENT,
         "NLCG for SB-TRELK not available."},
        {"two optimizers: the last decides", {{"optimizer", "lbfgs"}, {"optimizer", "cgdescent"}}, 2, 4, 5, 0.5f,
         0.05f, true, CGDESCENT, ""},
        {"leading numbers, non-numeric text 0",
         {{"inner", "abc"}, {"outer", "-2"}, {"cg", "7x"}, {"lambda2", "x"}}, -2, 0, 7, 0.0f, 0.05f, true, CGDESCENT,
         ""},
        {"thresh2 negative kept", {{"thresh2", "-1"}}, 2, 4, 5, 0.5f, 0.05f, true, CGDESCENT, "thresh2"},
        {"thresh2 -0 kept", {{"thresh2", "0.2"}, {"thresh2", "-0"}}, 2, 4, 5, 0.5f, 0.2f, true, CGDESCENT, "thresh2"},
        {"thresh2 NaN kept", {{"thresh2", "nan"}}, 2, 4, 5, 0.5f, 0.05f, true, CGDESCENT, "thresh2"},
        {"thresh2 +0 taken", {{"thresh2", "0"}}, 2, 4, 5, 0.5f, 0.0f, true, CGDESCENT, ""},
        {"cost items: only the name counts", {{"costitem", "dataFid2"}, {"costitem", "tv2:0.1"}}, 2, 4, 5, 0.5f,
         0.05f, false, CGDESCENT, ""},
        {"dataFid switches verbose back on", {{"costitem", "dataFid2:1"}, {"costitem", "dataFid:1"}}, 2, 4, 5, 0.5f,
         0.05f, true, CGDESCENT, ""},
        {"optiConfig has no effect", {{"optiConfig.linesearch", "bt_armijo"}, {"optiConfig", "1"}}, 2, 4, 5, 0.5f,
         0.05f, true, CGDESCENT, ""},
    };
    for (const SbCase& c : cases) {
        SCOPED_TRACE(c.what);
        OwnedArray k(4, 4, 1, 2), x(4, 4, 1, 2);
        boost::shared_ptr<SignalModel> model(new IdentityModel(4, 4));
        SplitBregmanTrelk sb(model);
        std::string err;
        quietly([&] { sb.init({&k.view}, {&x.view}, c.params); }, nullptr, &err);
        EXPECT_EQ(sb.outerIters(), c.outer);
        EXPECT_EQ(sb.innerIters(), c.inner);
        EXPECT_EQ(sb.cgIters(), c.cg);
        EXPECT_FLOAT_EQ(sb.lambda(), c.lambda);
        EXPECT_FLOAT_EQ(sb.thresh(), c.thresh);
        // EXPECT_FLOAT_EQ cannot tell -0 from +0, so the sign bit is checked separately to show
        // that a refused -0 never reached thresh.
        EXPECT_FALSE(std::signbit(sb.thresh()));
        EXPECT_EQ(sb.verbose(), c.verbose);
        EXPECT_EQ(kindOf(sb.optimizer()), c.optimizer);
        if (c.errText[0] != '\0') {
            EXPECT_NE(err.find(c.errText), std::string::npos) << err;
        } else {
            // Unlike the TRELK table, an empty errText here requires standard error to be
            // completely empty.
            EXPECT_EQ(err, "");
        }
    }
}

TEST(TrelkRecoParameters, ViewsWithoutBuffersAreRefusedByEveryOptimiser)
{
    // What the driver hands on when an allocation failed: lengths, no samples.
    const int N = 4, T = 2;
    OwnedArray k(N, N, 1, T), x(N, N, 1, T);
    k.fillRandom(1);
    // Lengths are set for every dimension, but no samples are supplied.
    Data empty;
    empty.create(Data::DIM_X, N, Data::DIM_Y, N, Data::DIM_CHA, 1, Data::DIM_PAR, T);
    boost::shared_ptr<SignalModel> model(new IdentityModel(N, N));
    for (const char* opt : {"lbfgs", "cgdescent", "nlcg"}) {
        for (bool noImage : {true, false}) {
            SCOPED_TRACE(std::string(opt) + (noImage ? ", image without buffer" : ", k-space without buffer"));
            // Exactly one of the two views lacks a buffer: the image when noImage is set,
            // otherwise the k-space.
            Data kv = noImage ? k.view : empty, xv = noImage ? empty : x.view;
            std::unique_ptr<TrelkReco> reco(new TrelkReco(model));
            std::string err;
            bool ok = true;
            quietly(
                [&] {
                    reco->init({&kv}, {&xv}, {{"costitem", "dataFid2:1"}, {"costitem", "tv2:0.1"}, {"optimizer", opt}});
                    ok = reco->runReco();
                },
                nullptr, &err);
            // With every optimiser, runReco returns false and names the missing buffer rather than
            // reconstructing.
            EXPECT_FALSE(ok);
            EXPECT_NE(err.find("TrelkReco::runReco: k-space or image without a buffer; not reconstructed\n"),
                      std::string::npos)
                << err;
            quietly([&] { reco.reset(); });
        }
    }
}

TEST(RecoAlgorithmInterface, RunBeforeInitAndResultDims)
{
    boost::shared_ptr<SignalModel> model(new IdentityModel(8, 8));
    TrelkReco cg(model);
    SplitBregmanTrelk sb(model);
    std::string err;
    bool ok = true;
    // Each captured err holds only that call's output, as the later empty-string check after
    // sb.init shows.
    quietly([&] { ok = cg.runReco(); }, nullptr, &err);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "TrelkReco: you must run init() before runReco()!\n");
    quietly([&] { ok = sb.runReco(); }, nullptr, &err);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "SplitBregmanTrelk: you must run init() before runReco()!\n");
    // Both clones return null. The reco's message is written first and the split Bregman one
    // second, matching the call order.
    quietly([&] { EXPECT_EQ(cg.clone(), nullptr); EXPECT_EQ(sb.clone(), nullptr); }, nullptr, &err);
    EXPECT_EQ(err, "TrelkReco::clone(): implement me\nImplement me\n");

    // The result takes 8 for both X and Y, collapses the channels to 1, and passes the 28 frames
    // through unchanged; the input's 13 and 20 are discarded.
    std::map<Data::Dim, long> dims{{Data::DIM_X, 8}, {Data::DIM_Y, 13}, {Data::DIM_CHA, 20}, {Data::DIM_PAR, 28}};
    const std::map<Data::Dim, long> want{{Data::DIM_X, 8}, {Data::DIM_Y, 8}, {Data::DIM_CHA, 1}, {Data::DIM_PAR, 28}};
    EXPECT_EQ(cg.getResultDims(dims), want);
    EXPECT_EQ(sb.getResultDims(dims), want);

    // The two-argument init is the three-argument one with an empty list.
    OwnedArray k(8, 8, 1, 2), x(8, 8, 1, 2);
    // The empty list only warns and leaves the defaults: L-BFGS, no optimiser options, and a run
    // that still succeeds.
    quietly([&] { cg.init({&k.view}, {&x.view}); }, nullptr, &err);
    EXPECT_EQ(err, "TrelkReco::init: Warning: Cost function contains NO items?!\n");
    EXPECT_EQ(kindOf(cg.optimizer()), LBFGS);
    EXPECT_TRUE(cg.optiConfig().empty());
    quietly([&] { EXPECT_TRUE(cg.runReco()); });
    quietly([&] { sb.init({&k.view}, {&x.view}); }, nullptr, &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(sb.outerIters(), 2);
    EXPECT_EQ(kindOf(sb.optimizer()), CGDESCENT);

    // Extra parentheses make this a variable definition with a null model rather than a function
    // declaration.
    TrelkReco none((boost::shared_ptr<SignalModel>()));
    // Without a model, the result dimensions are empty and a warning is written.
    quietly([&] { EXPECT_TRUE(none.getResultDims(dims).empty()); }, nullptr, &err);
    EXPECT_EQ(err, "RecoAlgorithm::getResultDims: WARNING: No SignalModel set.\n");
}

} // namespace
