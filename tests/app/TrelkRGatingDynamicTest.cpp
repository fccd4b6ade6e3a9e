// Dynamic gating per frame: the per-frame selection and compaction, the
// breathing curve's trend removal and orientation, the refusals, and the
// whole step on a synthetic raw file.

#include "TrelkRGatingTestUtil.h"

#include "core/DataHelper.h"
#include "core/DataIO.h"

#include <QFile>

#include <algorithm>
#include <functional>
#include <numeric>
#include <vector>

using namespace gatingtest;

namespace {

typedef std::complex<float> cf;

std::string silenced(std::function<void()> f)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    f();
    ::testing::internal::GetCapturedStderr();
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace

// Mode 6, tolerance 0.5, frames of 21 spokes: the narrowest window of 10
// values per frame is kept at the front of the frame in acquisition order
// (angles alike), the dropped spokes follow inside the frame, the spokes in no
// frame stay, and the diagnostic holds (value, code).
TEST(TrelkRGatingDynamic, FramesKeepTheirStableWindowAtTheFront)
{
    const int n = 70;
    std::vector<float> curve(n), angles(n);
    for (int i = 0; i < n; ++i) {
        curve[i] = static_cast<float>((i * 37) % 23);  // scattered values
        angles[i] = 0.1f * i;
    }
    const std::vector<float> originalAngles = angles;
    std::vector<int> starts = {0, 21, 42};
    std::vector<int> counts = {21, 21, 21};
    std::vector<float*> frameAngles = {&angles[0], &angles[21], &angles[42]};
    std::vector<float> index;
    Data G;
    DataHelper::allocate(G, 1, n, 1, 1);
    const std::string out = silenced([&] {
        TrelkR::selectDynGating(curve.data(), n, 6, 0.5f, 0.0f, starts, counts, frameAngles, index, &G);
    });
    EXPECT_EQ(counts, (std::vector<int>{10, 10, 10}));
    EXPECT_NE(out.find("Reduced t=2 to 10 spokes"), std::string::npos);
    std::vector<float> sorted = index;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < n; ++i) ASSERT_EQ(sorted[i], float(i));  // a permutation
    for (int i = 63; i < n; ++i) EXPECT_EQ(index[i], float(i));  // in no frame
    for (int J = 0; J < 3; ++J) {
        const int s = starts[J];
        // The kept spokes: code 0 of the frame's stable window.
        std::vector<int> kept;
        for (int k = 0; k < 21; ++k)
            if (G.m_data[s + k].imag() == 0.0f) kept.push_back(k);
        ASSERT_EQ(kept.size(), 10u);
        for (int j = 0; j < 10; ++j) {
            EXPECT_EQ(index[s + kept[j]], float(s + j));
            EXPECT_EQ(angles[s + j], originalAngles[s + kept[j]]);
        }
        for (int k = 0; k < 21; ++k) EXPECT_EQ(G.m_data[s + k].real(), curve[s + k]);
        // The window of 10 is the narrowest range of the frame's values.
        std::vector<float> v(curve.begin() + s, curve.begin() + s + 21);
        std::sort(v.begin(), v.end());
        float narrowest = 1e9f;
        for (int j = 0; j + 9 < 21; ++j) narrowest = std::min(narrowest, v[j + 9] - v[j]);
        float lo = 1e9f, hi = -1e9f;
        for (int k : kept) {
            lo = std::min(lo, curve[s + k]);
            hi = std::max(hi, curve[s + k]);
        }
        EXPECT_EQ(hi - lo, narrowest);
    }
    MallocProxy::free_memory_default(G.m_data);
}

// Tolerance 1 keeps every spoke; a count tolerance above a frame's spokes
// keeps them all (window clamped to the frame); an empty frame keeps none.
TEST(TrelkRGatingDynamic, ToleranceTable)
{
    const int n = 30;
    std::vector<float> curve(n);
    for (int i = 0; i < n; ++i) curve[i] = float((i * 7) % 11);
    struct Case {
        int mode;
        float tolerance;
        std::vector<int> counts, expected;
    } cases[] = {{6, 1.0f, {10, 10, 10}, {10, 10, 10}},
                 {5, 8.0f, {12, 5, 0}, {8, 5, 0}},
                 {7, 8.0f, {0, 20, 5}, {0, 8, 5}},
                 {9, 0.5f, {10, 10, 10}, {5, 5, 5}}};
    for (const Case& c : cases) {
        std::vector<int> counts = c.counts, starts(3);
        starts[0] = 0;
        starts[1] = c.counts[0];
        starts[2] = c.counts[0] + c.counts[1];
        std::vector<float> index;
        silenced([&] {
            TrelkR::selectDynGating(curve.data(), n, c.mode, c.tolerance, 6.0f, starts, counts,
                                    std::vector<float*>(), index, nullptr);
        });
        EXPECT_EQ(counts, c.expected) << c.mode << " " << c.tolerance;
    }
}

// A contrast ramp under the breathing is removed; the breathing (bulk at the
// low end, positive skew) is not flipped, its inverse is.
TEST(TrelkRGatingDynamic, CurveLosesItsContrastRampAndIsOriented)
{
    const int n = 600;
    const float sps = 5.0f;
    for (int sign : {1, -1}) {
        std::vector<float> curve(n);
        std::vector<double> b(n);
        for (int i = 0; i < n; ++i) {
            b[i] = std::pow(std::sin(M_PI * 0.25 * i / sps), 4.0);
            const double ramp = i < 200 ? 0.0 : (i > 260 ? 1.0 : (i - 200) / 60.0);
            curve[i] = static_cast<float>(sign * b[i] + 4.0 * ramp);
        }
        Data view;
        DataHelper::allocate(view, 1, n, 1, 1);
        const std::string out = silenced([&] { TrelkR::prepareDynCurve(curve.data(), n, sps, 6, view); });
        std::vector<double> c(curve.begin(), curve.end());
        EXPECT_GT(correlation(c, b), 0.9) << sign;
        EXPECT_NE(out.find(sign > 0 ? "NOT flipping" : "==> flipping signal"), std::string::npos) << out;
        EXPECT_EQ(view.m_data[123].real(), curve[123]);
        // Cycle normalisation (mode 7): crests 1, troughs 0.
        silenced([&] { TrelkR::prepareDynCurve(curve.data(), n, sps, 7, view); });
        EXPECT_NEAR(*std::max_element(curve.begin() + 20, curve.end() - 20), 1.0f, 1e-6);
        EXPECT_NEAR(*std::min_element(curve.begin() + 20, curve.end() - 20), 0.0f, 1e-6);
        MallocProxy::free_memory_default(view.m_data);
    }
}

// After retrospective undersampling, with overlapping frames (sliding window
// step below the frame's spokes) or with a frame beyond the spokes, dynamic
// gating is refused with a warning and nothing changes.
TEST(TrelkRGatingDynamic, RefusalsLeaveFramesUnchanged)
{
    Fixture f;
    f.setUp("");
    f.cfg.Preprocessing.SelfGating = 6;
    f.cfg.Preprocessing.GatingTolerance = 0.5f;
    Data k;
    DataHelper::allocate(k, 2, kSpokes, 1, 1);
    for (long i = 0; i < 2 * kSpokes; ++i) k.m_data[i] = cf(float(i), 0.0f);
    const std::vector<cf> original(k.m_data, k.m_data + 2 * kSpokes);
    float* a = f.cfg.Preprocessing.angles.get();
    struct Case {
        int undersampling;
        std::vector<int> starts, counts;
        std::string message;
    } cases[] = {{2, {0, 50}, {50, 50}, "cannot follow retrospective undersampling"},
                 {1, {0, 25, 50}, {50, 50, 50}, "frames overlap"},
                 {1, {0, 280}, {50, 50}, "lies outside"}};
    for (const Case& c : cases) {
        f.cfg.Preprocessing.RetrospectiveUndersampling = c.undersampling;
        TrelkR::jobParams& job = TrelkRGatingSeam::job(*f.driver);
        job.spokesPerFrame = c.counts;
        job.frameAngles.clear();
        for (int s : c.starts) job.frameAngles.push_back(a + s);
        f.capture();
        f.driver->applyDynGating(k, c.starts);
        f.release();
        EXPECT_NE(f.err.find(c.message), std::string::npos) << f.err;
        EXPECT_EQ(job.spokesPerFrame, c.counts);
        EXPECT_TRUE(std::equal(original.begin(), original.end(), k.m_data));
    }
    MallocProxy::free_memory_default(k.m_data);
}

// The whole step on the raw file: six frames of 50 spokes, every dynamic mode
// with tolerance 0.5 keeps 25 spokes each, moved with their angles to the
// front of their frame in acquisition order; the diagnostics are written.
// The kept spokes are those of the breathing's lower half (end-expiration),
// found under the term that follows the spoke angle.
TEST(TrelkRGatingDynamic, RawFileFramesKeepTheirStableSpokes)
{
    for (int mode : {5, 6, 7, 8, 9, 10}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Fixture f;
        f.setUp("");
        f.cfg.Preprocessing.SelfGating = mode;
        f.cfg.Preprocessing.GatingTolerance = 0.5f;
        const int L0 = 2;
        Data k;
        DataHelper::allocate(k, L0, kSpokes, 1, 1);
        for (int y = 0; y < kSpokes; ++y)
            for (int x = 0; x < L0; ++x) k.m_data[y * L0 + x] = cf(float(y), float(x));
        const std::vector<float> angles(f.cfg.Preprocessing.angles.get(), f.cfg.Preprocessing.angles.get() + kSpokes);
        std::vector<int> starts;
        TrelkR::jobParams& job = TrelkRGatingSeam::job(*f.driver);
        job.spokesPerFrame.assign(6, 50);
        job.frameAngles.clear();
        for (int J = 0; J < 6; ++J) {
            starts.push_back(50 * J);
            job.frameAngles.push_back(f.cfg.Preprocessing.angles.get() + 50 * J);
        }
        f.capture();
        f.driver->applyDynGating(k, starts);
        f.release();
        ASSERT_EQ(job.spokesPerFrame, std::vector<int>(6, 25)) << f.out << f.err;
        for (int J = 0; J < 6; ++J) {
            int previous = -1;
            for (int j = 0; j < 50; ++j) {
                const int spoke = static_cast<int>(k.m_data[(50 * J + j) * L0].real());
                EXPECT_EQ(k.m_data[(50 * J + j) * L0 + 1], cf(float(spoke), 1.0f));
                EXPECT_GE(spoke, 50 * J);
                EXPECT_LT(spoke, 50 * J + 50);
                if (j == 25) previous = -1;  // the dropped spokes follow, in order too
                EXPECT_GT(spoke, previous);
                previous = spoke;
                if (j < 25) {
                    EXPECT_EQ(f.cfg.Preprocessing.angles.get()[50 * J + j], angles[spoke]);
                    EXPECT_LT(breath(spoke), 0.5) << "frame " << J << " keeps spoke " << spoke;
                }
            }
        }
        for (const char* name : {"bestSGS-all", "bestSGS-raw", "bestDynSGS", "gating"})
            EXPECT_TRUE(QFile::exists(QString::fromStdString(f.dir.path() + "/MID42." + name + ".data"))) << name;
        MallocProxy::free_memory_default(k.m_data);
    }
}
