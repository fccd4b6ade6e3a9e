// Prescan normalisation path of the driver: the coil-sensitivity prescan read
// from a multi-measurement raw file, the body/surface intensity field and its
// mapping into the measurement's slices.

#include "app/TrelkConfig.h"
#include "app/TrelkR.h"
#include "TestFiles.h"
#include "core/DataHelper.h"
#include "core/DataIO.h"
#include "core/MallocProxy.h"
#include "interchange/MeasReader.h"
#include "nufft/RadialGridding2D.h"
#include "reference/OwnedArray.h"
#include "reference/RawFileWriter.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <complex>
#include <functional>
#include <string>
#include <vector>

namespace {

using trelktest::ScratchDir;
typedef std::complex<float> cf;

// Geometry of the synthetic files. The measurement: 32 readout samples, 3
// channels, 4 partitions, fields of view 300 mm, slab 12 mm, slice position
// (1.5, 0, 0) (the writer's), identity rotation. The prescan: 16 x 8 x 4.
struct Geometry {
    std::string patientPosition = "FFP";
    std::vector<uint16_t> rawIds = {0, 1, 2};
    std::vector<uint16_t> surfaceIds = {0, 1, 2};
    float preFovRead = 300.0f, preFovPhase = 300.0f, preThickness = 120.0f;
    std::function<cf(int, int, int, int)> image;
};

class TrelkRPrescanTest : public ::testing::Test {
protected:
    void TearDown() override { RadialGridding2D::setOSFactors(1.0f, 1.0f); }

    // Writes the prescan and the measurement into one file and configures a
    // driver on it with the prescan switch on; the prescan reader is open.
    boost::shared_ptr<TrelkR> driverFor(Geometry const& g, std::string const& ini = "")
    {
        rawfile::Acquisition acq;
        acq.cols = 32;
        acq.channels = int(g.rawIds.size());
        acq.channelIds = g.rawIds;
        acq.spokes = 16;
        acq.partitions = 4;
        acq.patientPosition = g.patientPosition;
        float const identity[4] = {1.0f, 0.0f, 0.0f, 0.0f};
        std::copy(identity, identity + 4, acq.quaternion);
        rawfile::CoilSensPrescan pre;
        pre.cols = 16;
        pre.lines = 8;
        pre.partitions = 4;
        pre.surfaceIds = g.surfaceIds;
        pre.fovReadout = g.preFovRead;
        pre.fovPhase = g.preFovPhase;
        pre.thickness = g.preThickness;
        pre.patientPosition = g.patientPosition;
        std::copy(identity, identity + 4, pre.quaternion);
        pre.image = g.image;
        std::string const path = dir.path() + "/meas_MID00007_prescan.dat";
        EXPECT_TRUE(rawfile::writeFile(path, rawfile::makeFile(acq, {rawfile::makeCoilSensPrescan(pre)})));

        cfg.reset(new TrelkConfig());
        std::string const file =
            dir.write("run.ini", "[System]\nAutoMaxThreads=false\nMaxThreads=2\n" + ini);
        cfg->parseConfigFile(file.c_str());
        cfg->usePrescan = true;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        boost::shared_ptr<TrelkR> driver(new TrelkR());
        driver->configure(cfg.get(), path.c_str(), path.c_str());
        driver->update_gridding_parameters();
        bool const opened = driver->openPrescanReader();
        ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(opened) << err;
        return driver;
    }

    ScratchDir dir;
    std::string err;
    std::unique_ptr<TrelkConfig> cfg;
};

void release(Data& d)
{
    if (d.m_data)
        MallocProxy::free_memory_default(d.m_data);
    d.m_data = d.m_slice = nullptr;
}

cf at(Data const& d, long x, long y, long c, long p)
{
    return d.data(int(c), int(p))[x + d.getLen(Data::DIM_X) * y];
}

// The prescan comes back in image space: surface coils in the order of the
// measurement's channels (matched by ID), then the body coil.
TEST_F(TrelkRPrescanTest, PrescanIsReadSurfaceCoilsByIdThenBodyCoil)
{
    Geometry g;
    g.rawIds = {5, 3, 9};
    g.surfaceIds = {9, 5, 3};
    // Channel c of the file (surface 9, 5, 3, then body) with a distinct ramp.
    g.image = [](int c, int x, int y, int z) {
        return cf(float(1 + c) + 0.25f * float(x), 0.5f * float(y) - 0.75f * float(z));
    };
    boost::shared_ptr<TrelkR> driver = driverFor(g);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    bool const read = driver->readPrescanData();
    std::string const out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(read) << out << err;
    EXPECT_EQ((std::vector<int>{1, 2, 0, 3}), driver->getMeasParams().prescanChannels);
    EXPECT_EQ(0, cfg->prescanFirstLine);
    EXPECT_EQ(7, cfg->prescanLastLine);
    EXPECT_EQ(0, cfg->prescanFirstSlice);
    EXPECT_EQ(3, cfg->prescanLastSlice);
    Data const& P = driver->getPrescanData();
    ASSERT_EQ(16, P.getLen(Data::DIM_X));
    ASSERT_EQ(8, P.getLen(Data::DIM_Y));
    ASSERT_EQ(4, P.getLen(Data::DIM_CHA));
    ASSERT_EQ(4, P.getLen(Data::DIM_PAR));
    int const fileChannel[4] = {1, 2, 0, 3};
    double worst = 0;
    for (int c = 0; c < 4; ++c)
        for (int z = 0; z < 4; ++z)
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 16; ++x)
                    worst = std::max(worst, double(std::abs(at(P, x, y, c, z) - g.image(fileChannel[c], x, y, z))));
    EXPECT_LT(worst, 1e-4);
    // The preparation stage releases the prescan buffer; the driver's
    // destructor does not, and this test ends here.
    MallocProxy::free_memory_default(P.m_data);

    // A measurement channel the prescan does not have ends the read.
    Geometry missing;
    missing.surfaceIds = {0, 1, 4};
    driver = driverFor(missing);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(driver->readPrescanData());
    EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStdout().find("iChannelId=2 not found\n"));
}

// Constant coils: the field is 1 / sqrt(1.03) whatever the coil values, and a
// constant field maps to the same constant everywhere, also outside the
// prescan volume. A body coil varying alone gives |body| / max |body| / sqrt(1.03).
TEST_F(TrelkRPrescanTest, ConstantCoilsGiveTheClosedFormField)
{
    boost::shared_ptr<TrelkR> driver = driverFor(Geometry());
    float const expected = 1.0f / std::sqrt(1.03f);
    for (int varyingBody = 0; varyingBody < 2; ++varyingBody) {
        OwnedArray P(16, 8, 4, 4);
        for (int p = 0; p < 4; ++p)
            for (int i = 0; i < 128; ++i) {
                cf* d = P.view.data(0, p);
                d[i] = cf(0.5f, 1.0f);
                d[128 + i] = cf(-2.0f, 0.0f);
                d[256 + i] = cf(0.0f, 3.0f);
                d[384 + i] = varyingBody ? cf(0.0f, 0.1f * float(1 + i % 16 + p)) : cf(7.0f, -1.0f);
            }
        Data S;
        driver->extractSurfaceCoils(P.view, S);
        ASSERT_TRUE(S.m_data);
        ASSERT_EQ(3, S.getLen(Data::DIM_CHA));
        EXPECT_EQ(cf(0.0f, 3.0f), at(S, 5, 6, 2, 3));
        ASSERT_TRUE(driver->extractNormalizingField(P.view, S));
        ASSERT_EQ(1, S.getLen(Data::DIM_CHA));
        ASSERT_EQ(4, S.getLen(Data::DIM_PAR));
        for (int p = 0; p < 4; ++p)
            for (int i = 0; i < 128; ++i) {
                float const want = varyingBody ? expected * float(1 + i % 16 + p) / 19.0f : expected;
                ASSERT_NEAR(S.data(0, p)[i].real(), want, 1e-6f) << p << " " << i;
                ASSERT_EQ(S.data(0, p)[i].imag(), 0.0f);
            }
        if (!varyingBody) {
            OwnedArray N(16, 16, 1, 4), sens(16, 16, 3, 4);
            ::testing::internal::CaptureStdout();
            bool const mapped = driver->computePrescanNormalization(&P.view, S, sens.view, N.view);
            std::string const out = ::testing::internal::GetCapturedStdout();
            ASSERT_TRUE(mapped);
            EXPECT_NE(std::string::npos, out.find("--- start ---\n")) << out;
            for (cf v : N.buf)
                ASSERT_NEAR(v.real(), expected, 1e-6f);
        }
        release(S);
    }
}

// Trilinear interpolation reproduces an affine field exactly, inside the
// prescan volume and extrapolated beyond it. With position FFP and the
// identity rotation the output-to-prescan map is, by hand:
//   row    y = -(sx / py) (j - (w-1)/2) + (L1-1)/2
//   column x =  (sz / px) (k - (Q-1)/2) + (L0-1)/2
//   plane  z = (sy (i - (h-1)/2) + 1.5) / pz + (L3-1)/2
// with sy = sx = FOV / w * c, c = 2 round(r n) / n, sz = slab / Q, and the
// prescan's py = FOV / L1, px = 2 FOV / L0, pz = slab / L3. r = 1.25, n = 32
// gives c = 2.5 (an integer division would give 2).
TEST_F(TrelkRPrescanTest, AffineFieldIsReproducedExactly)
{
    boost::shared_ptr<TrelkR> driver = driverFor(Geometry(), "GriddingOversampling=1.5\nReconOversampling=1.25\n");
    ASSERT_FLOAT_EQ(1.25f, RadialGridding2D::getReconOSFactor());
    struct Case {
        long L0, L1, L3;  // prescan lengths
    };
    // Full volume, a single partition, a single line.
    for (Case const& cs : {Case{16, 8, 4}, Case{16, 8, 1}, Case{16, 1, 4}}) {
        // f = a + bx x + by y + bz z; an axis of length 1 has no slope.
        cf const a(0.5f, -1.0f), bx(0.25f, 0.0f);
        cf const by = cs.L1 > 1 ? cf(-0.5f, 0.125f) : cf(0.0f, 0.0f);
        cf const bzUsed = cs.L3 > 1 ? cf(2.0f, 1.0f) : cf(0.0f, 0.0f);
        OwnedArray P(cs.L0, cs.L1, 4, cs.L3), S(cs.L0, cs.L1, 1, cs.L3);
        for (long z = 0; z < cs.L3; ++z)
            for (long y = 0; y < cs.L1; ++y)
                for (long x = 0; x < cs.L0; ++x)
                    S.view.data(0, int(z))[x + cs.L0 * y] = a + bx * float(x) + by * float(y) + bzUsed * float(z);
        long const w = 20, Q = 4;
        OwnedArray N(w, w, 1, Q), sens(1, 1);
        ::testing::internal::CaptureStdout();
        bool const mapped = driver->computePrescanNormalization(&P.view, S.view, sens.view, N.view);
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(mapped) << cs.L1 << " " << cs.L3;

        double const c = 2.0 * 40.0 / 32.0;
        double const sxy = 300.0 / double(w) * c, sz = 12.0 / double(Q);
        double const py = 300.0 / double(cs.L1), px = 600.0 / double(cs.L0), pz = 120.0 / double(cs.L3);
        double worst = 0, largest = 0;
        for (long k = 0; k < Q; ++k)
            for (long i = 0; i < w; ++i)
                for (long j = 0; j < w; ++j) {
                    double const y = -(sxy / py) * (double(j) - (w - 1) / 2.0) + (cs.L1 - 1) / 2.0;
                    double const x = (sz / px) * (double(k) - (Q - 1) / 2.0) + (cs.L0 - 1) / 2.0;
                    double const z = (sxy * (double(i) - (w - 1) / 2.0) + 1.5) / pz + (cs.L3 - 1) / 2.0;
                    std::complex<double> const want = std::complex<double>(a) + std::complex<double>(bx) * x +
                                                      std::complex<double>(by) * y + std::complex<double>(bzUsed) * z;
                    std::complex<double> const got(at(N.view, j, i, 0, k));
                    worst = std::max(worst, std::abs(got - want));
                    largest = std::max(largest, std::abs(want));
                }
        EXPECT_LT(worst, 1e-5 * largest) << "prescan " << cs.L0 << "x" << cs.L1 << "x" << cs.L3;
    }
}

// A prescan slab a thousandth of a millimetre thick puts every output row
// about 10^5 planes outside it: the border cell extrapolates, nothing is read
// outside the array, a field constant along the planes stays exact.
TEST_F(TrelkRPrescanTest, PointsFarOutsideExtrapolateFromTheBorderCell)
{
    Geometry g;
    g.preThickness = 0.001f;
    boost::shared_ptr<TrelkR> driver = driverFor(g);
    OwnedArray P(16, 8, 4, 4), S(16, 8, 1, 4);
    for (long z = 0; z < 4; ++z)
        for (long y = 0; y < 8; ++y)
            for (long x = 0; x < 16; ++x)
                S.view.data(0, int(z))[x + 16 * y] = cf(1.0f + 0.5f * float(y), 0.0f);
    OwnedArray N(16, 16, 1, 4), sens(1, 1);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(driver->computePrescanNormalization(&P.view, S.view, sens.view, N.view));
    ::testing::internal::GetCapturedStdout();
    // Row y = 11 - j of the prescan (w = 16, c = 2 gives sx / py = 1).
    for (long k = 0; k < 4; ++k)
        for (long i = 0; i < 16; ++i)
            for (long j = 0; j < 16; ++j)
                ASSERT_NEAR(at(N.view, j, i, 0, k).real(), 1.0f + 0.5f * float(11 - j), 1e-4f) << i << " " << j;
}

// Steps that cannot make a finite field or map skip the prescan
// normalisation with a warning and leave their outputs as they were.
TEST_F(TrelkRPrescanTest, FieldIsNotMadeWithoutBodyCoilOrOnMismatch)
{
    boost::shared_ptr<TrelkR> driver = driverFor(Geometry());
    // No body-coil channel: as many prescan channels as selected ones.
    {
        OwnedArray P(16, 8, 3, 4);
        P.view.preset(1.0f, 0.0f);
        Data S;
        driver->extractSurfaceCoils(P.view, S);
        ASSERT_TRUE(S.m_data);
        cf* const before = S.m_data;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(driver->extractNormalizingField(P.view, S));
        std::string const e = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, e.find("no body-coil channel")) << e;
        EXPECT_EQ(before, S.m_data);
        EXPECT_EQ(3, S.getLen(Data::DIM_CHA));
        release(S);
    }
    // A silent body coil (the field would be 0/0).
    {
        OwnedArray P(16, 8, 4, 4), S(16, 8, 3, 4);
        S.view.preset(1.0f, 0.0f);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(driver->extractNormalizingField(P.view, S.view));
        EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find("body coil received no signal"));
        EXPECT_EQ(S.buf.data(), S.view.m_data);
        EXPECT_EQ(3, S.view.getLen(Data::DIM_CHA));
    }
    // Surface and body data of different sizes: the message, S unchanged,
    // nothing allocated (the sanitizer build checks for leaks).
    for (long L3 : {4L, 3L}) {
        OwnedArray P(16, 8, 4, 4), S(L3 == 4 ? 8 : 16, 8, 3, L3);
        P.view.preset(1.0f, 0.0f);
        S.view.preset(1.0f, 0.0f);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(driver->extractNormalizingField(P.view, S.view));
        EXPECT_EQ("TrelkR::createMultiT: Error: data format of body and surface coils do not match!\n",
                  ::testing::internal::GetCapturedStderr());
        EXPECT_EQ(S.buf.data(), S.view.m_data);
        EXPECT_EQ(3, S.view.getLen(Data::DIM_CHA));
    }
}

TEST_F(TrelkRPrescanTest, UnmappableGeometryKeepsTheNormalisationImage)
{
    struct Case {
        std::string position;
        float preFovPhase;
        char const* message;
    };
    for (Case const& cs : {Case{"XYZ", 300.0f, "unknown patient position \"XYZ\""},
                           Case{"FFP", 0.0f, "cannot be inverted"}}) {
        Geometry g;
        g.patientPosition = cs.position;
        g.preFovPhase = cs.preFovPhase;
        boost::shared_ptr<TrelkR> driver = driverFor(g);
        OwnedArray P(16, 8, 4, 4), S(16, 8, 1, 4), N(16, 16, 1, 4), sens(1, 1);
        S.view.preset(2.0f, 0.0f);
        N.view.preset(0.25f, 0.0f);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(driver->computePrescanNormalization(&P.view, S.view, sens.view, N.view));
        ::testing::internal::GetCapturedStdout();
        std::string const e = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, e.find(cs.message)) << e;
        EXPECT_NE(std::string::npos, e.find("prescan normalisation skipped")) << e;
        for (cf v : N.buf)
            ASSERT_EQ(cf(0.25f, 0.0f), v);
    }
}

// The whole preparation and execution stages on one multi-measurement file
// holding the measurement and its coil-sensitivity prescan. Constant coil
// images give the field 1 / sqrt(1.03) everywhere: it becomes every slice's
// normalisation image, and the images of the run equal those of a run
// without the prescan and without normalisation, times that factor.
TEST_F(TrelkRPrescanTest, PreparationAndExecutionApplyThePrescanField)
{
    rawfile::Acquisition acq;
    acq.cols = 32;
    acq.channels = 3;
    acq.spokes = 32;
    acq.partitions = 4;
    acq.patientPosition = "HFS";
    // A rotationally symmetric blob in partition 0 of k-space: every slice
    // holds the same image; coil c weighs it by its own complex factor.
    acq.sample = [](int rep, int par, int, int cha, int x) {
        if (rep < 0 || par != 0)
            return cf(0.0f, 0.0f);
        double const k = (x - 16) / 32.0;
        return cf(std::polar(float((1.0 + 0.2 * cha) * std::exp(-60.0 * k * k)), float(0.3 * cha)));
    };
    rawfile::CoilSensPrescan pre;
    pre.cols = 16;
    pre.lines = 8;
    pre.surfaceIds = {0, 1, 2};
    std::string const path = dir.path() + "/meas_MID00011_FID3_prescan.dat";
    ASSERT_TRUE(rawfile::writeFile(path, rawfile::makeFile(acq, {rawfile::makeCoilSensPrescan(pre)})));

    struct Run {
        std::string tmp, dcm, out, err;
        int status = -1;
    };
    auto runStages = [&](bool prescan, std::string const& name) {
        Run r;
        r.tmp = dir.path() + "/" + name + "-tmp";
        r.dcm = dir.path() + "/" + name + "-dcm";
        QDir().mkpath(QString::fromStdString(r.dcm));
        TrelkConfig c;
        std::string const ini = dir.write(
            name + ".ini", std::string("[System]\nAutoMaxThreads=false\nMaxThreads=2\n[Preprocessing]\n"
                                       "NoiseDecorrelationMode=2\nCompressionQuality=0\nSpokesPerFrame1=8\n"
                                       "[PostProcessing]\nDeleteTmpFiles=false\nNormalization=") +
                               (prescan ? "true" : "false") + "\n");
        c.parseConfigFile(ini.c_str());
        c.usePrescan = prescan;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        {
            TrelkR driver;
            driver.configure(&c, path.c_str(), prescan ? path.c_str() : nullptr);
            driver.prepare(r.tmp.c_str());
            driver.run(r.dcm.c_str());
            r.status = driver.exitStatus();
        }
        r.out = ::testing::internal::GetCapturedStdout();
        r.err = ::testing::internal::GetCapturedStderr();
        return r;
    };
    Run const with = runStages(true, "prescan");
    ASSERT_EQ(TrelkR::RUN_OK, with.status) << with.err;
    EXPECT_NE(std::string::npos, with.out.find("normalisation image replaced by the prescan field")) << with.out;
    Run const without = runStages(false, "plain");
    ASSERT_EQ(TrelkR::RUN_OK, without.status) << without.err;

    float const field = 1.0f / std::sqrt(1.03f);
    for (int s = 0; s < 4; ++s) {
        char name[64];
        std::snprintf(name, sizeof name, "/MID00011.slc%02d.normalization.data", s);
        Data n;
        ASSERT_TRUE(DataIO::importData(&n, (with.tmp + name).c_str(), false)) << name;
        long const count = n.getLen(Data::DIM_X) * n.getLen(Data::DIM_Y) * n.getLen(Data::DIM_CHA) * n.getLen(Data::DIM_PAR);
        for (long i = 0; i < count; ++i)
            ASSERT_NEAR(n.m_data[i].real(), field, 1e-5f) << name << " " << i;
        release(n);
        MallocProxy::free_memory_default(n.m_mask);

        std::snprintf(name, sizeof name, "/MID00011.slc%02d.reco.data", s);
        Data a, b;
        ASSERT_TRUE(DataIO::importData(&a, (with.tmp + name).c_str(), false)) << name;
        ASSERT_TRUE(DataIO::importData(&b, (without.tmp + name).c_str(), false)) << name;
        long const m = a.getLen(Data::DIM_X) * a.getLen(Data::DIM_Y) * a.getLen(Data::DIM_CHA) * a.getLen(Data::DIM_PAR);
        ASSERT_EQ(m, b.getLen(Data::DIM_X) * b.getLen(Data::DIM_Y) * b.getLen(Data::DIM_CHA) * b.getLen(Data::DIM_PAR));
        float largest = 0.0f;
        for (long i = 0; i < m; ++i)
            largest = std::max(largest, std::abs(b.m_data[i]));
        ASSERT_GT(largest, 0.0f);
        for (long i = 0; i < m; ++i)
            ASSERT_LT(std::abs(a.m_data[i] - field * b.m_data[i]), 1e-5f * largest) << name << " " << i;
        release(a);
        release(b);
        MallocProxy::free_memory_default(a.m_mask);
        MallocProxy::free_memory_default(b.m_mask);
    }
    // The series is written: one file per frame and slice.
    QStringList const dcm = QDir(QString::fromStdString(with.dcm)).entryList(QStringList() << "*.dcm", QDir::Files);
    EXPECT_EQ(16, dcm.size()) << with.out;
}

// The diagnostic bin writer: one file per bin in the temporary directory,
// numbered from 1 with two digits from 10 bins on; only with self-gating on.
TEST_F(TrelkRPrescanTest, BinsAreSavedAsNumberedFiles)
{
    boost::shared_ptr<TrelkR> driver = driverFor(Geometry());
    std::string const tmp = dir.path() + "/bins";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    driver->prepare(tmp.c_str());
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    QDir const d(QString::fromStdString(tmp));
    for (long bins : {12L, 3L}) {
        OwnedArray V(4, 3, bins, 2);
        for (size_t i = 0; i < V.buf.size(); ++i)
            V.buf[i] = cf(float(i), 0.0f);
        cfg->Preprocessing.SelfGating = TrelkConfig::TRELK_GATING(0);
        driver->saveVolumes(V.view);
        EXPECT_TRUE(d.entryList(QStringList() << "T*.data", QDir::Files).isEmpty());
        cfg->Preprocessing.SelfGating = TrelkConfig::TRELK_GATING(1);
        ::testing::internal::CaptureStdout();
        driver->saveVolumes(V.view);
        EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStdout().find("Saving bins to " + tmp + "\n"));
        QStringList const files = d.entryList(QStringList() << "T*.data", QDir::Files, QDir::Name);
        ASSERT_EQ(int(bins), files.size());
        EXPECT_EQ(bins == 12 ? "T01.data" : "T1.data", files.first().toStdString());
        EXPECT_EQ(bins == 12 ? "T12.data" : "T3.data", files.last().toStdString());
        // The last bin, both partitions.
        Data b;
        ASSERT_TRUE(DataIO::importData(&b, (tmp + "/" + files.last().toStdString()).c_str(), false));
        ASSERT_EQ(1, b.getLen(Data::DIM_CHA));
        ASSERT_EQ(2, b.getLen(Data::DIM_PAR));
        EXPECT_EQ(at(V.view, 3, 2, bins - 1, 1), at(b, 3, 2, 0, 1));
        release(b);
        MallocProxy::free_memory_default(b.m_mask);
        for (QString const& f : files)
            QFile::remove(d.filePath(f));
    }
}

} // namespace
