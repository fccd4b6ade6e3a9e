// Direct reconstruction: coil combinations on an identity model (k-space =
// coil-weighted image, so the combination has a closed form), model state
// restored, and thread-count independence on the radial models.
#include "reconstruction/DirectReco_OMP.h"

#include "RecoTestUtil.h"
#include "nufft/SignalModelRadial2D_LUT.h"
#include "nufft/SignalModelTestUtil.h"
#include "reference/OwnedArray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

typedef std::complex<float> cf;

// Selects how coil maps reach the model. NO_MAPS sets no profiles and weights channel ch by 1 +
// ch. SHARED_MAPS supplies one map partition that must serve every data partition.
// PER_PARTITION_MAPS supplies one map set per partition.
enum MapKind { NO_MAPS, SHARED_MAPS, PER_PARTITION_MAPS };

struct ComboCase {
    const char* what;
    int C, P;
    MapKind maps;
    // Passed as the reconstruction's second constructor argument; the table expects C * P model
    // calls when true and C calls when false.
    bool perPartition;
    // Thread limit given to the reconstruction; the expected team is min(limit, C), so "one
    // channel: copy" runs one thread despite limit 4.
    int limit;
};

// rho_p(i): a different complex value per pixel and partition.
cf rho(long i, long p) { return cf(1.0f + 0.1f * i + p, 0.5f - 0.05f * i * (p + 1)); }
// Coil weight per pixel i, channel c and map partition q; its real part is at least 0.3 for the
// indices used, so only the pixel zeroed below has no sensitivity.
cf sens(long i, long c, long q) { return cf(0.3f + 0.2f * c + 0.01f * i, 0.1f * (q + 1) - 0.02f * c); }

TEST(DirectRecoCombination, ClosedFormsOnAnIdentityModel)
{
    const int N = 4;
    // 16 pixels per channel image.
    const long S = N * N;
    const std::vector<ComboCase> cases = {
        {"one channel: copy", 1, 3, PER_PARTITION_MAPS, false, 4},
        {"sum of squares, frame mode", 3, 2, NO_MAPS, false, 2},
        {"sum of squares, partition mode", 3, 2, NO_MAPS, true, 8},
        {"maps of one partition for 4 frames", 5, 4, SHARED_MAPS, false, 3},
        {"maps per partition, partition mode", 8, 4, PER_PARTITION_MAPS, true, 16},
        {"maps per partition, single thread", 4, 2, PER_PARTITION_MAPS, false, 1},
    };
    for (const ComboCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Shared maps hold a single partition, so the reconstruction must reuse partition 0 for
        // all c.P partitions and warn exactly once.
        const int mapPar = c.maps == SHARED_MAPS ? 1 : c.P;
        OwnedArray k(N, N, c.C, c.P), img(N, N, c.C, c.P), comb(N, N, 1, c.P), maps(N, N, c.C, mapPar);
        // Pixel 5 is zeroed in every channel and partition, so the adjoint combination divides
        // nothing there and must still yield a finite 0.
        for (long p = 0; p < mapPar; ++p)
            for (long ch = 0; ch < c.C; ++ch)
                for (long i = 0; i < S; ++i)
                    maps.view.data((int)ch, (int)p)[i] = i == 5 ? cf(0.0f, 0.0f) : sens(i, ch, p);
        // k_c,p = S_c,q rho_p (identity encoding); without maps S = 1 + c.
        for (long p = 0; p < c.P; ++p)
            for (long ch = 0; ch < c.C; ++ch)
                for (long i = 0; i < S; ++i) {
                    // Without maps the weight is real, for example 3 for channel 2; with shared
                    // maps every partition reads map partition 0.
                    const cf s = c.maps == NO_MAPS ? cf(1.0f + ch, 0.0f) : maps.view.data((int)ch, c.maps == SHARED_MAPS ? 0 : (int)p)[i];
                    k.view.data((int)ch, (int)p)[i] = s * rho(i, p);
                }
        boost::shared_ptr<IdentityModel> model(new IdentityModel(N, N));
        // Starting with density compensation off lets the test see that the reconstruction
        // switched it on for its adjoints and then restored it.
        model->m_useDcf = false;
        if (c.maps != NO_MAPS)
            model->setCoilProfiles(&maps.view);
        DirectReco_OMP reco(model, c.perPartition, c.limit);
        reco.init({&k.view}, {&img.view, &comb.view});
        EXPECT_EQ(reco.numThreads(), std::min(c.limit, c.C));
        std::string out;
        bool ok = false;
        // Captures the console text so the shared-maps warning can be counted.
        quietly([&] { ok = reco.runReco(); }, &out);
        EXPECT_TRUE(ok);
        EXPECT_EQ(countOf(out, "DirectReco_OMP Warning: Using same coil sensitivities for all partitions"),
                  c.maps == SHARED_MAPS ? 1 : 0);
        // Model state as before; adjoints ran with density compensation and
        // without coil weighting.
        EXPECT_FALSE(model->m_useDcf);
        EXPECT_EQ(model->m_coilProfiles, c.maps == NO_MAPS ? nullptr : &maps.view);
        // No adjoint ran with density compensation off and none applied coil weighting, although
        // profiles were set on the model during the run.
        EXPECT_EQ(model->callsWithoutDcf.load(), 0);
        EXPECT_EQ(model->callsWithMaps.load(), 0);
        // Partition mode calls the adjoint once per channel and partition, for example 8 * 4 = 32;
        // frame mode calls it once per channel with all partitions, for example 5.
        EXPECT_EQ(model->calls.load(), c.perPartition ? c.C * c.P : c.C);
        // Channel images are the k-space (identity adjoint without maps).
        EXPECT_EQ(0, std::memcmp(img.buf.data(), k.buf.data(), sizeof(cf) * k.buf.size()));
        EXPECT_STREQ(img.view.getDescription(), "DirectReco_OMP: Individual Channels");
        for (long p = 0; p < c.P; ++p)
            for (long i = 0; i < S; ++i) {
                const cf got = comb.view.data(0, (int)p)[i];
                cf want;
                // A single channel is copied as is, maps or not.
                if (c.C == 1)
                    want = k.view.data(0, (int)p)[i];
                else if (c.maps == NO_MAPS) {
                    // Accumulates in double. With equal rho and weights 1, 2, 3 the magnitude is
                    // sqrt(1 + 4 + 9) |rho| = sqrt(14) |rho|, with zero phase.
                    double ss = 0.0;
                    for (long ch = 0; ch < c.C; ++ch)
                        ss += std::norm(std::complex<double>(k.view.data((int)ch, (int)p)[i]));
                    want = cf((float)std::sqrt(ss), 0.0f);
                } else
                    want = i == 5 ? cf(0.0f, 0.0f) : rho(i, p); // no coil sees pixel 5
                ASSERT_TRUE(std::isfinite(got.real()) && std::isfinite(got.imag())) << "p " << p << " i " << i;
                // The tolerance scales with the magnitude of the expected value.
                EXPECT_NEAR(std::abs(got - want), 0.0, 1e-5 * (1.0 + std::abs(want))) << "p " << p << " i " << i;
            }
        // The combined image is left without a description in the single-channel case.
        const char* desc = c.C == 1 ? "" : c.maps == NO_MAPS ? "DirectReco_OMP: Sum of Squares"
                                                             : "DirectReco_OMP: Adjoint combination";
        EXPECT_STREQ(comb.view.getDescription(), desc);
    }
}

// Runs with channel images only and no combined output. Checks that the model's default density
// compensation setting survives, that clone yields null, and how result sizes are derived.
TEST(DirectRecoCombination, WithoutSecondOutputAndResultDims)
{
    const int N = 4;
    OwnedArray k(N, N, 2, 3), img(N, N, 2, 3);
    k.fillRandom(3);
    boost::shared_ptr<IdentityModel> model(new IdentityModel(N, N));
    DirectReco_OMP reco(model, false, 4);
    reco.init({&k.view}, {&img.view});
    EXPECT_TRUE(reco.runReco());
    EXPECT_EQ(0, std::memcmp(img.buf.data(), k.buf.data(), sizeof(cf) * k.buf.size()));
    // No test code changed m_useDcf here, so the run must leave the model's own value, true, in
    // place.
    EXPECT_TRUE(model->m_useDcf);
    EXPECT_EQ(reco.clone(), nullptr);

    std::map<Data::Dim, long> dims{{Data::DIM_X, 4}, {Data::DIM_Y, 13}, {Data::DIM_CHA, 20}, {Data::DIM_PAR, 28}};
    const std::map<Data::Dim, long> want{{Data::DIM_X, 4}, {Data::DIM_Y, 4}, {Data::DIM_CHA, 20}, {Data::DIM_PAR, 28}};
    // X and Y come from the 4 x 4 model, so Y 13 becomes 4; channels and partitions pass through
    // unchanged.
    EXPECT_EQ(reco.getResultDims(dims), want);
    // With no signal model the size query yields an empty map and prints one warning line on
    // stderr.
    DirectReco_OMP none(boost::shared_ptr<SignalModel>(), true, 2);
    std::string err;
    quietly([&] { EXPECT_TRUE(none.getResultDims(dims).empty()); }, nullptr, &err);
    EXPECT_EQ(err, "DirectReco_OMP::getResultDims: WARNING: No SignalModel set.\n");
}

// Output images too small for the data must be refused before any adjoint runs. The two rows are 2
// channels against 3 in frame mode, and 1 partition against 2 in partition mode.
TEST(DirectRecoRobustness, RefusesWhatWouldBeWrittenPastTheImage)
{
    const int N = 4;
    OwnedArray k(N, N, 3, 2), smallImg(N, N, 2, 2), img(N, N, 3, 1);
    boost::shared_ptr<IdentityModel> model(new IdentityModel(N, N));
    struct Row {
        const char* what;
        Data* image;
        bool perPartition;
    };
    for (const Row& r : {Row{"fewer channels", &smallImg.view, false}, Row{"fewer partitions", &img.view, true}}) {
        SCOPED_TRACE(r.what);
        DirectReco_OMP reco(model, r.perPartition, 2);
        reco.init({&k.view}, {r.image});
        std::string err;
        bool ok = true;
        quietly([&] { ok = reco.runReco(); }, nullptr, &err);
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find("DirectReco_OMP::runReco:"), std::string::npos);
        // The model is shared by both rows, so zero calls after each row shows that no row ran an
        // adjoint.
        EXPECT_EQ(model->calls.load(), 0);
    }
    // Without init the reconstruction has no data and must fail with a runReco message.
    DirectReco_OMP uninitialised(model, false, 2);
    std::string err;
    quietly([&] { EXPECT_FALSE(uninitialised.runReco()); }, nullptr, &err);
    EXPECT_NE(err.find("DirectReco_OMP::runReco:"), std::string::npos);
}

// Frame mode over the multi-frame model: identical bits for 1 and 4 threads,
// and a team capped at the model's buffer sets.
TEST(DirectRecoThreads, FrameModeIdenticalForAnyTeamSize)
{
    const int C = 4;
    // The model's number of buffer sets caps the thread team at min(limit, sets), so 4 threads
    // with one set still run alone.
    for (int sets : {4, 1}) {
        SCOPED_TRACE(sets);
        MultiFrameSetup s(16, 1.5f, 1.0f, {5, 7, 6}, C, sets);
        const int T = 3, N = s.N;
        OwnedArray k(s.N0, s.maxSpokes(), C, T), maps(N, N, C, 1);
        k.fillRandom(11);
        maps.fillRandom(12);
        std::vector<std::vector<cf>> results;
        for (int limit : {1, 4}) {
            boost::shared_ptr<SignalModelRadial2DMultiT_LUT> model(new SignalModelRadial2DMultiT_LUT());
            // The model prints during init; its output is discarded.
            quietly([&] { model->init(); });
            model->setCoilProfiles(&maps.view);
            model->m_useDcf = false;
            OwnedArray img(N, N, C, T), comb(N, N, 1, T);
            DirectReco_OMP reco(model, false, limit);
            reco.init({&k.view}, {&img.view, &comb.view});
            std::string err;
            quietly([&] { EXPECT_TRUE(reco.runReco()); }, nullptr, &err);
            EXPECT_EQ(err, "");
            EXPECT_EQ(reco.numThreads(), std::min(limit, sets));
            EXPECT_FALSE(model->m_useDcf);
            EXPECT_EQ(model->m_coilProfiles, &maps.view);
            // Channel images and the combination are compared together, bit for bit, across the
            // two thread limits.
            std::vector<cf> all(img.buf);
            all.insert(all.end(), comb.buf.begin(), comb.buf.end());
            results.push_back(all);
        }
        ASSERT_EQ(results[0].size(), results[1].size());
        EXPECT_EQ(0, std::memcmp(results[0].data(), results[1].data(), sizeof(cf) * results[0].size()));
        double energy = 0.0;
        for (const cf& v : results[0])
            energy += std::norm(v);
        // A nonzero energy rules out two matching all-zero outputs.
        EXPECT_GT(energy, 0.0);
    }
}

// Partition mode over the single-frame model (the calibration gridding):
// identical bits for 1 and 4 threads.
TEST(DirectRecoThreads, PartitionModeIdenticalForAnyTeamSize)
{
    MultiFrameSetup s(16, 1.5f, 1.0f, {9}, 1, 1);
    const boost::shared_ptr<GriddingContainer2D> container = makeContainer(s, s.angles[0]);
    const int C = 5, P = 2;
    OwnedArray k(s.N0, 9, C, P);
    k.fillRandom(21);
    std::vector<std::vector<cf>> results;
    for (int limit : {1, 4}) {
        boost::shared_ptr<SignalModelRadial2D_LUT> model;
        // Model construction and destruction both print, so each is wrapped in quietly.
        quietly([&] { model.reset(new SignalModelRadial2D_LUT(container, 4)); });
        std::map<Data::Dim, long> dims{{Data::DIM_X, s.N0}, {Data::DIM_Y, 9}, {Data::DIM_CHA, C}, {Data::DIM_PAR, P}};
        DirectReco_OMP reco(model, true, limit);
        // The model sets the image size from the k-space dimensions, so img is allocated from the
        // returned map.
        const std::map<Data::Dim, long> rd = reco.getResultDims(dims);
        OwnedArray img(rd.at(Data::DIM_X), rd.at(Data::DIM_Y), rd.at(Data::DIM_CHA), rd.at(Data::DIM_PAR));
        reco.init({&k.view}, {&img.view});
        std::string err;
        quietly([&] { EXPECT_TRUE(reco.runReco()); }, nullptr, &err);
        EXPECT_EQ(err, "");
        // m_useDcf is not changed before this run and stays true after it.
        EXPECT_TRUE(model->m_useDcf);
        results.push_back(img.buf);
        quietly([&] { model.reset(); });
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    EXPECT_EQ(0, std::memcmp(results[0].data(), results[1].data(), sizeof(cf) * results[0].size()));
}

} // namespace
