#include "nufft/SignalModelRadial2D_LUT.h"
#include "core/MallocProxy.h"
#include "nufft/SignalModelTestUtil.h"
#include "reference/InnerProduct.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

double maxRelDiff(const std::complex<float>* a, const std::complex<float>* b, size_t n)
{
    double m = 0.0, scale = 0.0;
    for (size_t i = 0; i < n; ++i) {
        m = std::max(m, (double)std::abs(a[i] - b[i]));
        scale = std::max(scale, (double)std::abs(b[i]));
    }
    return m / scale;
}

// The single-frame model over its own table of frame 0 of s and a
// multi-frame instance of one buffer set, with their names; progress lines
// are swallowed.
struct BothModels {
    std::unique_ptr<SignalModel> single;
    std::unique_ptr<SignalModelRadial2DMultiT_LUT> multi;
    explicit BothModels(const MultiFrameSetup& s)
    {
        boost::shared_ptr<GriddingContainer2D> container = makeContainer(s, s.angles[0]);
        testing::internal::CaptureStdout();
        single.reset(new SignalModelRadial2D_LUT(container, 1));
        multi.reset(new SignalModelRadial2DMultiT_LUT());
        multi->init();
        testing::internal::GetCapturedStdout();
    }
    std::vector<std::pair<const char*, SignalModel*>> all() const
    {
        return {{"single-frame", single.get()}, {"multi-frame", multi.get()}};
    }
};

TEST(SignalModelSingleFrame, ComputesTheSameOperatorAsTheMultiFrameModel)
{
    for (float os : {2.0f, 1.5f}) {
        SCOPED_TRACE(os);
        MultiFrameSetup s(24, os, 1.0f, {21}, 1, 1, 0.3f, -0.4f);
        const int N = s.N, N0 = s.N0;
        boost::shared_ptr<GriddingContainer2D> container = makeContainer(s, s.angles[0]);
        testing::internal::CaptureStdout();
        SignalModelRadial2D_LUT single(container, 1);
        SignalModelRadial2DMultiT_LUT multi;
        multi.init();
        testing::internal::GetCapturedStdout();
        single.m_useDcf = multi.m_useDcf = false;

        OwnedData img(N, N), coil(N, N), k1(N0, 21), k2(N0, 21), b1(N, N), b2(N, N);
        img.randomise(91);
        coil.randomise(92);
        for (Data* prof : {(Data*)nullptr, &coil.d}) {
            single.transformForward(img.d, k1.d, prof);
            multi.transformForward(img.d, k2.d, prof);
            EXPECT_LT(maxRelDiff(k1.d.m_data, k2.d.m_data, k1.size()), 1e-5);
            single.transformAdjoint(k2.d, b1.d, prof);
            multi.transformAdjoint(k2.d, b2.d, prof);
            EXPECT_LT(maxRelDiff(b1.d.m_data, b2.d.m_data, b1.size()), 1e-5);
        }
        // The direct adjoint with density compensation agrees as well.
        single.m_useDcf = multi.m_useDcf = true;
        single.transformAdjoint(k2.d, b1.d, nullptr);
        multi.transformAdjoint(k2.d, b2.d, nullptr);
        EXPECT_LT(maxRelDiff(b1.d.m_data, b2.d.m_data, b1.size()), 1e-5);
        EXPECT_STREQ(b1.d.getDescription(), "Gridded");
    }
}

TEST(SignalModelRadialBoth, MatchTheExactTransformWhenGridOversamplingGivesAnOddProduct)
{
    // 1.5 x nRead is odd for nRead = 2 mod 4 (45, 375): the grid must still
    // be a whole number of half periods for the half swap of the tables and
    // the (-1)^(x+y) centring. Forward model without density compensation,
    // and the density-compensated adjoint (the direct reconstruction), both
    // against the exact non-uniform DFT with the table's own weights.
    struct Case {
        int nRead, spokes;
    };
    for (const Case& c : {Case{30, 13}, Case{250, 5}}) {
        SCOPED_TRACE(c.nRead);
        MultiFrameSetup s(c.nRead, 1.5f, 1.0f, {c.spokes}, 1, 1, 0.3f, -0.2f);
        ASSERT_TRUE(SignalModelRadial2DMultiT_LUT::m_isInitialized);
        EXPECT_EQ(s.G % 2, 0);
        const int N = s.N, N0 = s.N0;
        const ExactNudft::Geometry geo = s.geometry(0);
        float* dcf = RadialGridding2D::calcDensityCompensation(N0, c.spokes, s.angles[0].data());
        ASSERT_NE(dcf, nullptr);
        const std::vector<double> w(dcf, dcf + (size_t)N0 * c.spokes);
        MallocProxy::free_memory_default(dcf);

        OwnedData img(N, N), ksp(N0, c.spokes), k(N0, c.spokes), back(N, N);
        img.randomise(41);
        k.randomise(42);
        const auto fRef = ExactNudft::forward(geo, toDouble(img.d.m_data, img.size()), 1.0 / N0);
        const auto aRef = ExactNudft::adjoint(geo, toDouble(k.d.m_data, k.size()), 1.0 / N0, w);

        BothModels models(s);
        for (const auto& named : models.all()) {
            const char* name = named.first;
            SignalModel* m = named.second;
            m->m_useDcf = false;
            m->transformForward(img.d, ksp.d, nullptr);
            const double ef = ExactNudft::relativeError(toDouble(ksp.d.m_data, ksp.size()), fRef);
            m->m_useDcf = true;
            m->transformAdjoint(k.d, back.d, nullptr);
            const double ea = ExactNudft::relativeError(toDouble(back.d.m_data, back.size()), aRef);
            std::cout << "[ accuracy ] nRead " << c.nRead << ", G " << s.G << ", " << name << ": forward " << ef
                      << ", compensated adjoint " << ea << std::endl;
            EXPECT_LT(ef, 3e-3) << name;
            EXPECT_LT(ea, 3e-3) << name;
        }
    }
}

// Sub-pixel offset of a Gaussian peak from the middle of three samples: the
// logarithm of a Gaussian is a parabola, so the vertex is exact.
double gaussianVertex(double left, double mid, double right)
{
    const double a = std::log(left), b = std::log(mid), c = std::log(right);
    return 0.5 * (a - c) / (a - 2.0 * b + c);
}

TEST(SignalModelRadialBoth, BlobIsReconstructedAtItsPhysicalPositionOnEveryGridSize)
{
    // A Gaussian blob of width sigma pixels, centred p pixels from the image
    // centre, has the spectrum (pixel pitch FOV / nRead, k in cycles/pixel)
    //   F(k) = 2 pi sigma^2 exp(-2 pi^2 sigma^2 |k|^2) exp(+2 pi i k.p).
    // Sample j of a spoke at angle theta lies at radius r = j - nRead/2 +
    // readoutShift - delay in steps of 1/FOV, i.e. at
    //   k = (-r cos theta, +r sin theta) / nRead.
    // The density-compensated adjoint must put the blob back at centre + p,
    // also where the grid side is not exactly 1.5 x nRead (250 -> 376,
    // 30 -> 46): the grid size must not scale the image. 256 is the control.
    struct Case {
        int nRead, spokes;
        double sigma, px, py;
    };
    for (const Case& c : {Case{256, 200, 3.0, 100.0, -90.0}, Case{250, 200, 3.0, 100.0, -90.0},
                          Case{30, 48, 1.5, 10.0, -9.0}}) {
        SCOPED_TRACE(c.nRead);
        MultiFrameSetup s(c.nRead, 1.5f, 1.0f, {c.spokes}, 1, 1, 0.3f, -0.2f);
        ASSERT_TRUE(SignalModelRadial2DMultiT_LUT::m_isInitialized);
        const int N = s.N, N0 = s.N0;
        const int centre = N / 2;
        OwnedData k(N0, c.spokes), img(N, N);
        const double pi = 3.141592653589793;
        for (int i = 0; i < c.spokes; ++i) {
            const double th = s.angles[0][i];
            const double d = 0.3 * std::cos(th) * std::cos(th) - 0.2 * std::sin(th) * std::sin(th);
            for (int j = 0; j < N0; ++j) {
                const double r = 0.5 - N0 / 2.0 + j - d;
                const double kx = -r * std::cos(th) / N0, ky = r * std::sin(th) / N0;
                const double mag = 2.0 * pi * c.sigma * c.sigma *
                                   std::exp(-2.0 * pi * pi * c.sigma * c.sigma * (kx * kx + ky * ky)) / N0;
                k.d.m_data[j + (size_t)N0 * i] = std::polar((float)mag, (float)(2.0 * pi * (kx * c.px + ky * c.py)));
            }
        }

        BothModels models(s);
        for (const auto& named : models.all()) {
            const char* name = named.first;
            SignalModel* m = named.second;
            m->m_useDcf = true;
            m->transformAdjoint(k.d, img.d, nullptr);
            // Largest magnitude within 3 pixels of the true position, then
            // the vertex of the Gaussian through it and its neighbours.
            const int x0 = centre + (int)c.px, y0 = centre + (int)c.py;
            auto at = [&](int x, int y) { return (double)std::abs(img.d.m_data[x + (size_t)N * y]); };
            int bx = x0, by = y0;
            for (int y = y0 - 3; y <= y0 + 3; ++y)
                for (int x = x0 - 3; x <= x0 + 3; ++x)
                    if (at(x, y) > at(bx, by)) {
                        bx = x;
                        by = y;
                    }
            const double ex = bx + gaussianVertex(at(bx - 1, by), at(bx, by), at(bx + 1, by)) - (centre + c.px);
            const double ey = by + gaussianVertex(at(bx, by - 1), at(bx, by), at(bx, by + 1)) - (centre + c.py);
            std::cout << "[ position ] nRead " << c.nRead << ", G " << s.G << ", " << name << ": off by (" << ex
                      << ", " << ey << ") pixels at (" << c.px << ", " << c.py << ") from the centre" << std::endl;
            EXPECT_LT(std::fabs(ex), 0.02) << name;
            EXPECT_LT(std::fabs(ey), 0.02) << name;
            EXPECT_NEAR(at(bx, by), 1.0, 0.05) << name; // unit gain of the compensated adjoint
        }
    }
}

// A single-frame model of one buffer set over its own table for the frame
// of s; its progress lines are swallowed.
std::unique_ptr<SignalModelRadial2D_LUT> singleFrameModel(const MultiFrameSetup& s)
{
    boost::shared_ptr<GriddingContainer2D> container = makeContainer(s, s.angles[0]);
    testing::internal::CaptureStdout();
    std::unique_ptr<SignalModelRadial2D_LUT> m(new SignalModelRadial2D_LUT(container, 1));
    testing::internal::GetCapturedStdout();
    return m;
}

TEST(SignalModelSingleFrame, KSpaceOfFewerSpokesThanTheTableIsRefusedAndZeroed)
{
    // Exactly sized buffers: the sanitizer build catches any read or write
    // past the end of the short k-space.
    MultiFrameSetup s(16, 2.0f, 1.0f, {8}, 1, 1);
    std::unique_ptr<SignalModelRadial2D_LUT> model = singleFrameModel(s);
    GriddingContainer2D* container = model->m_container.get();
    OwnedData img(16, 16), shortK(16, 5), wideK(17, 8), grid(s.G, s.G);
    img.randomise(7);
    shortK.randomise(8);
    wideK.randomise(9);
    testing::internal::CaptureStderr();
    model->transformForward(img.d, shortK.d, nullptr);
    model->transformAdjoint(shortK.d, img.d, nullptr);
    model->transformAdjoint(wideK.d, img.d, nullptr);
    grid.randomise(10);
    container->performGridding(&shortK.d, &grid.d, true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("does not match the table"), std::string::npos) << err;
    EXPECT_TRUE(shortK.allZero());
    EXPECT_TRUE(img.allZero());
    EXPECT_TRUE(grid.allZero());
}

TEST(SignalModelSingleFrame, AdjointDimsRoundTheImageSizeAsItsBuffersDo)
{
    // 1.5 x 25 = 37.5: the image (and its buffers) are 38 x 38.
    MultiFrameSetup s(25, 2.0f, 1.5f, {9}, 1, 1);
    ASSERT_EQ(s.N, 38);
    boost::shared_ptr<GriddingContainer2D> container = makeContainer(s, s.angles[0]);
    testing::internal::CaptureStdout();
    SignalModelRadial2D_LUT single(container, 1);
    SignalModelRadial2DMultiT_LUT multi;
    multi.init();
    testing::internal::GetCapturedStdout();
    const auto dims = single.getDimsAdjoint({{Data::DIM_X, 25}, {Data::DIM_Y, 9}, {Data::DIM_CHA, 1}});
    ASSERT_EQ(dims.at(Data::DIM_X), 38);
    ASSERT_EQ(dims.at(Data::DIM_Y), 38);
    // An image of those dims gets the whole adjoint, roll-off included.
    OwnedData k(25, 9), b1(dims.at(Data::DIM_X), dims.at(Data::DIM_Y)), b2(38, 38);
    k.randomise(3);
    single.m_useDcf = multi.m_useDcf = true;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    single.transformAdjoint(k.d, b1.d, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    multi.transformAdjoint(k.d, b2.d, nullptr);
    EXPECT_LT(maxRelDiff(b1.d.m_data, b2.d.m_data, b1.size()), 1e-5);
}

TEST(SignalModelSingleFrame, ThreadWithoutBuffersIsRefusedOnce)
{
    MultiFrameSetup s(16, 2.0f, 1.0f, {8}, 1, 1);
    std::unique_ptr<SignalModelRadial2D_LUT> owned = singleFrameModel(s);
    SignalModelRadial2D_LUT& model = *owned;
    OwnedData k(16, 8), ref(16, 16);
    k.randomise(5);
    model.transformAdjoint(k.d, ref.d, nullptr);
    std::vector<std::unique_ptr<OwnedData>> out;
    for (int t = 0; t < 3; ++t)
        out.emplace_back(new OwnedData(16, 16));
    testing::internal::CaptureStderr();
#pragma omp parallel num_threads(3)
    {
        const int t = omp_get_thread_num();
        Data kv = k.d;
        for (int rep = 0; rep < 2; ++rep)
            if (t == 0 || omp_get_num_threads() > 1)
                model.transformAdjoint(kv, out[t]->d, nullptr);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    if (omp_get_max_threads() > 1 && out.size() == 3) {
        // Threads 1 and 2 have no buffer set: one message for the instance.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("has no work buffers"), std::string::npos);
    }
    EXPECT_EQ(std::memcmp(out[0]->d.m_data, ref.d.m_data, ref.size() * 8), 0);
}

TEST(SignalModelSingleFrame, DimsCloneAndLifecycle)
{
    MultiFrameSetup s(16, 1.5f, 1.5f, {10}, 1, 1);
    boost::shared_ptr<GriddingContainer2D> container = makeContainer(s, s.angles[0]);
    testing::internal::CaptureStdout();
    std::unique_ptr<SignalModelRadial2D_LUT> model(new SignalModelRadial2D_LUT(container, 2));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("baseresolution: 16x 1.5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("SignalModelRadial2D_LUT initialized (ready for 2 threads): using density compensation.\n"),
              std::string::npos)
        << out;

    const auto a = model->getDimsAdjoint({{Data::DIM_X, 256}, {Data::DIM_Y, 400}, {Data::DIM_CHA, 8}});
    EXPECT_EQ(a, (std::map<Data::Dim, long>{{Data::DIM_X, 384}, {Data::DIM_Y, 384}, {Data::DIM_CHA, 1},
                                            {Data::DIM_PAR, 0}}));
    const auto f = model->getDimsForward({{Data::DIM_X, 24}, {Data::DIM_PAR, 3}});
    EXPECT_EQ(f, (std::map<Data::Dim, long>{{Data::DIM_X, 16}, {Data::DIM_Y, 10}, {Data::DIM_CHA, 1},
                                            {Data::DIM_PAR, 3}}));

    const long before = container.use_count();
    model->m_useDcf = false;
    testing::internal::CaptureStdout();
    std::unique_ptr<SignalModel> copy(model->clone());
    const std::string copyOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(copyOut.find("initialized in copy constructor (ready for 2 threads): NOT using density compensation."),
              std::string::npos);
    EXPECT_EQ(container.use_count(), before + 1);
    auto* c = static_cast<SignalModelRadial2D_LUT*>(copy.get());
    EXPECT_NE(c->m_gridBuffers[0].m_data, model->m_gridBuffers[0].m_data);
    model->init(); // nothing
    copy.reset();
    EXPECT_EQ(container.use_count(), before);
}

} // namespace

namespace {

// Every block the memory service hands out while installed, counted.
std::atomic<int64_t> g_allocated(0);
void* countingAlloc(unsigned long bytes)
{
    g_allocated += (int64_t)bytes;
    void* block = nullptr;
    return posix_memalign(&block, 16, bytes == 0 ? 1 : bytes) == 0 ? block : nullptr;
}

// Bytes the memory service hands out while f runs (a NUMA table block is
// not among them; the caller adds it).
template <typename F>
int64_t allocatedBy(F f)
{
    g_allocated = 0;
    MallocProxy::AllocFunction const previous = MallocProxy::setAllocFunction(countingAlloc);
    f();
    MallocProxy::setAllocFunction(previous);
    return g_allocated;
}

} // namespace

// The memory estimates the driver checks before it builds anything count
// what the builders then allocate, and saturate instead of wrapping for
// sizes no machine holds.
TEST(SignalModelRadialBoth, MemoryEstimatesCountWhatTheModelsAllocate)
{
    const std::vector<int> spokes = {13, 21, 8};
    MultiFrameSetup s(40, 1.5f, 1.25f, spokes, 3, 2);
    ASSERT_TRUE(SignalModelRadial2DMultiT_LUT::m_isInitialized);
    const int64_t c = (int64_t)sizeof(std::complex<float>);
    const int64_t map = (int64_t)s.N * s.N * c, grid = (int64_t)s.G * s.G * c;

    // Class-wide state: the roll-off map with its temporary while it is
    // computed, then the map with the tables.
    int64_t tables = 0;
    for (const RadialGriddingLUT& lut : SignalModelRadial2DMultiT_LUT::m_griddingLUT)
        tables += (int64_t)lut.m_blockBytes;
    const int64_t classWide = SignalModelRadial2DMultiT_LUT::tableBytes(s.N0, spokes);
    EXPECT_GE(classWide, map + grid);
    EXPECT_GE(classWide, map + tables);

    // One instance: its buffer sets (two threads over three channels).
    SignalModelRadial2DMultiT_LUT multi;
    testing::internal::CaptureStdout();
    EXPECT_EQ(allocatedBy([&] { multi.init(); }),
              SignalModelRadial2DMultiT_LUT::modelBytes(s.N0, 3, (int)spokes.size(), 2, false));
    testing::internal::GetCapturedStdout();

    // The single-frame container over frame 1 and a model of three threads.
    boost::shared_ptr<GriddingContainer2D> container;
    const int64_t built = allocatedBy([&] { container = makeContainer(s, s.angles[1]); });
    const int64_t numa = container->m_lut.m_numaBlock ? (int64_t)container->m_lut.m_blockBytes : 0;
    EXPECT_EQ(built + numa, GriddingContainer2D::requiredBytes(s.N0, spokes[1]));
    std::unique_ptr<SignalModelRadial2D_LUT> single;
    testing::internal::CaptureStdout();
    EXPECT_EQ(allocatedBy([&] { single.reset(new SignalModelRadial2D_LUT(container, 3)); }),
              SignalModelRadial2D_LUT::requiredBytes(s.N0, 3));
    testing::internal::GetCapturedStdout();

    // A grid of 2^31 cells a side: (2^31)^2 complex samples wrap 64 bits.
    RadialGridding2D::setOSFactors(2147483647.0f, 1.0f);
    EXPECT_EQ(SignalModelRadial2DMultiT_LUT::tableBytes(64, spokes), INT64_MAX);
    EXPECT_EQ(SignalModelRadial2DMultiT_LUT::modelBytes(64, 3, 3, 2, true), INT64_MAX);
    EXPECT_EQ(GriddingContainer2D::requiredBytes(64, 16), INT64_MAX);
    EXPECT_EQ(SignalModelRadial2D_LUT::requiredBytes(64, 1), INT64_MAX);
}
