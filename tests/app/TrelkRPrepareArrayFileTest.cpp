// The preparation stage end to end on a .data array of simulated radial
// k-space (exact non-uniform DFT of a known phantom and known coil maps).

#include "PrepareSimulation.h"
#include "PrepareTestUtil.h"
#include "TestFiles.h"
#include "reference/RawFileWriter.h"

#include <Eigen/Dense>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

using namespace preparetest;
using trelktest::ScratchDir;

namespace {

int const kRead = 32, kSpokes = 64, kCha = 4, kSlices = 2, kPerFrame = 13;

class TrelkRPrepareArrayFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        input = dir.path() + "/sim.data";
        ASSERT_TRUE(
            writeSimulatedArray(kRead, kSpokes, kCha, kSlices, input, dir.path() + "/angles.txt", kspace, angles));
    }

    // INI text of the run: the base settings, replaced or extended by lines
    // "Section.Key=value" of extra.
    std::string ini(std::string const& extra) const
    {
        std::map<std::string, std::map<std::string, std::string>> v;
        v["System"] = {{"AutoMaxThreads", "false"}, {"MaxThreads", "2"}};
        v["Input"] = {{"SourceType", "1"}};
        v["Preprocessing"] = {{"RadialTrajectory", "4"},
                              {"CustomAnglesFile", dir.path() + "/angles.txt"},
                              {"NoiseDecorrelationMode", "2"},
                              {"SpokesPerFrame1", std::to_string(kPerFrame)}};
        std::istringstream lines(extra);
        std::string line;
        while (std::getline(lines, line)) {
            size_t const dot = line.find('.'), eq = line.find('=');
            if (dot == std::string::npos || eq == std::string::npos || dot > eq)
                continue;
            v[line.substr(0, dot)][line.substr(dot + 1, eq - dot - 1)] = line.substr(eq + 1);
        }
        std::string text;
        for (auto const& section : v) {
            text += "[" + section.first + "]\n";
            for (auto const& kv : section.second)
                text += kv.first + "=" + kv.second + "\n";
        }
        return dir.write("run.ini", text);
    }

    std::complex<float> input_at(long j, long spoke, long c, long z) const
    {
        return kspace[static_cast<size_t>(j + kRead * (spoke + kSpokes * (c + kCha * z)))];
    }

    ScratchDir dir;
    std::vector<float> angles;
    std::vector<std::complex<float>> kspace;
    std::string input;
};

std::string slice(std::string const& tmp, int z, char const* suffix)
{
    char name[64];
    std::snprintf(name, sizeof name, "/sim.slc%02d.%s", z, suffix);
    return tmp + name;
}

TEST_F(TrelkRPrepareArrayFileTest, WritesFramesMapsAndJobFile)
{
    std::string const tmp = dir.path() + "/work/tmp";  // parent does not exist either
    PrepareRun r;
    runPrepare(r, ini("Preprocessing.CompressionQuality=0\n"), input, tmp);
    ASSERT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << r.err;

    // Job file: one line per slice, bare file names.
    EXPECT_EQ(preparedJobText("sim", kSlices), trelktest::readFile(tmp + "/sim.multiT.job.txt"));

    // Angles file: 4 frames of 13 spokes (spokes 52 ... 63 unused), the input angles.
    std::istringstream af(trelktest::readFile(tmp + "/sim.multiTangles.txt"));
    int frames = 0;
    af >> frames;
    ASSERT_EQ(4, frames);
    for (int f = 0; f < frames; ++f) {
        int n = 0;
        af >> n;
        EXPECT_EQ(kPerFrame, n);
    }
    for (int s = 0; s < frames * kPerFrame; ++s) {
        double a = 0;
        af >> a;
        EXPECT_FLOAT_EQ(angles[static_cast<size_t>(s)], static_cast<float>(a)) << s;
    }
    TrelkR::jobParams const& jp = r.driver->getJobParams();
    EXPECT_EQ(std::vector<int>(4, kPerFrame), jp.spokesPerFrame);
    EXPECT_EQ(std::vector<int>{0}, jp.segmentFirstFrame);
    ASSERT_EQ(4u, jp.frameTimes.size());
    EXPECT_FLOAT_EQ(6.5f, jp.frameTimes[0]);  // centre spoke: no scan time, times in spokes
    EXPECT_FLOAT_EQ(45.5f, jp.frameTimes[3]);

    for (int z = 0; z < kSlices; ++z) {
        SCOPED_TRACE(z);
        // Frame f of the slice holds the input spokes 13 f ... 13 f + 12.
        ArrayFile const fr = readArray(slice(tmp, z, "multiT.data"));
        ASSERT_TRUE(fr.ok);
        EXPECT_EQ(kRead, fr.len[0]);
        EXPECT_EQ(kPerFrame, fr.len[1]);
        EXPECT_EQ(kCha, fr.len[2]);
        EXPECT_EQ(4, fr.len[3]);
        long mismatches = 0;
        for (long f = 0; f < 4; ++f)
            for (long c = 0; c < kCha; ++c)
                for (long s = 0; s < kPerFrame; ++s)
                    for (long j = 0; j < kRead; ++j)
                        mismatches += fr.at(j, s, c, f) != input_at(j, f * kPerFrame + s, c, z);
        EXPECT_EQ(0, mismatches);

        ArrayFile const gr = readArray(slice(tmp, z, "gridding.data"));
        ArrayFile const pr = readArray(slice(tmp, z, "profiles.data"));
        ArrayFile const nr = readArray(slice(tmp, z, "normalization.data"));
        ASSERT_TRUE(gr.ok && pr.ok && nr.ok);
        for (ArrayFile const* a : {&gr, &pr, &nr}) {
            EXPECT_EQ(kRead, a->len[0]);
            EXPECT_EQ(kRead, a->len[1]);
            EXPECT_EQ(1, a->len[3]);
        }
        EXPECT_EQ(kCha, gr.len[2]);
        EXPECT_EQ(kCha, pr.len[2]);
        EXPECT_EQ(1, nr.len[2]);

        // The estimated maps point along the true coil vector inside the object.
        double const worst = preparesim::worstMapCorrelation(pr.v.data(), kRead, kCha);
        EXPECT_GT(worst, 0.98);
    }
    // The normalisation images peak at 1 over both slices.
    float peak = 0.0f;
    for (int z = 0; z < kSlices; ++z)
        for (std::complex<float> const& v : readArray(slice(tmp, z, "normalization.data")).v)
            peak = std::max(peak, std::abs(v));
    EXPECT_NEAR(1.0f, peak, 1e-6f);
}

// Pixel by pixel, each slice's normalisation image is (sum over the channels
// of |S_c|)^2 of its written maps (neither compressed nor cropped here)
// divided by the largest such value of all slices. In slice 1 channel 0
// outshines the others, so its maps, unit vectors at every pixel, give a
// far lower peak than those of slice 0, whose coils are balanced at the centre.
TEST_F(TrelkRPrepareArrayFileTest, NormalizationImageFollowsTheMaps)
{
    std::vector<std::complex<float>> k = kspace;
    size_t const perChannel = static_cast<size_t>(kRead) * kSpokes;
    for (size_t i = perChannel * kCha; i < perChannel * (kCha + 1); ++i)
        k[i] *= 5.0f;
    ASSERT_TRUE(writeArray(input, k, kRead, kSpokes, kCha, kSlices));
    std::string const tmp = dir.path() + "/norm";
    PrepareRun r;
    runPrepare(r, ini("Preprocessing.CompressionQuality=0\n"), input, tmp);
    ASSERT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << r.err;

    std::vector<std::vector<double>> squared(kSlices);
    double largest = 0.0;
    for (int z = 0; z < kSlices; ++z) {
        ArrayFile const pr = readArray(slice(tmp, z, "profiles.data"));
        ASSERT_TRUE(pr.ok);
        ASSERT_EQ(kRead, pr.len[0]);
        for (long y = 0; y < kRead; ++y)
            for (long x = 0; x < kRead; ++x) {
                double sum = 0.0;
                for (long c = 0; c < kCha; ++c)
                    sum += std::abs(std::complex<double>(pr.at(x, y, c, 0)));
                squared[static_cast<size_t>(z)].push_back(sum * sum);
                largest = std::max(largest, sum * sum);
            }
    }
    for (int z = 0; z < kSlices; ++z) {
        ArrayFile const nr = readArray(slice(tmp, z, "normalization.data"));
        std::vector<double> const& want = squared[static_cast<size_t>(z)];
        ASSERT_EQ(want.size(), nr.v.size());
        double worst = 0.0;
        for (size_t i = 0; i < want.size(); ++i)
            worst = std::max(worst, std::abs(std::complex<double>(nr.v[i]) - want[i] / largest));
        EXPECT_LT(worst, 1e-5) << "slice " << z;
        std::cout << "slice " << z << ": peak " << *std::max_element(want.begin(), want.end()) / largest << std::endl;
    }
}

// With compression the k-space and the maps take the same virtual channels:
// fitting the channel combination W that turns the uncompressed frames into
// the compressed ones, the compressed maps are the uncompressed maps times W.
TEST_F(TrelkRPrepareArrayFileTest, CompressionTurnsKspaceAndMapsAlike)
{
    std::string const plainDir = dir.path() + "/plain", packedDir = dir.path() + "/packed";
    PrepareRun plain, packed;
    runPrepare(plain, ini("Preprocessing.CompressionQuality=0\n"), input, plainDir);
    runPrepare(packed, ini("Preprocessing.CompressionQuality=3\n"), input, packedDir);
    ASSERT_EQ(TrelkR::RUN_OK, plain.driver->exitStatus()) << plain.err;
    ASSERT_EQ(TrelkR::RUN_OK, packed.driver->exitStatus()) << packed.err;

    for (int z = 0; z < kSlices; ++z) {
        SCOPED_TRACE(z);
        ArrayFile const k0 = readArray(slice(plainDir, z, "multiT.data"));
        ArrayFile const k1 = readArray(slice(packedDir, z, "multiT.data"));
        ArrayFile const s0 = readArray(slice(plainDir, z, "profiles.data"));
        ArrayFile const s1 = readArray(slice(packedDir, z, "profiles.data"));
        ASSERT_TRUE(k0.ok && k1.ok && s0.ok && s1.ok);
        ASSERT_EQ(3, k1.len[2]);
        ASSERT_EQ(3, s1.len[2]);
        // The gridded images are not compressed.
        EXPECT_EQ(kCha, readArray(slice(packedDir, z, "gridding.data")).len[2]);

        long const rows = k0.len[0] * k0.len[1] * k0.len[3];
        Eigen::MatrixXcd A(rows, kCha), B(rows, 3);
        long i = 0;
        for (long f = 0; f < k0.len[3]; ++f)
            for (long s = 0; s < k0.len[1]; ++s)
                for (long j = 0; j < k0.len[0]; ++j, ++i) {
                    for (int c = 0; c < kCha; ++c)
                        A(i, c) = std::complex<double>(k0.at(j, s, c, f));
                    for (int c = 0; c < 3; ++c)
                        B(i, c) = std::complex<double>(k1.at(j, s, c, f));
                }
        Eigen::MatrixXcd const W = A.colPivHouseholderQr().solve(B);
        EXPECT_LT((A * W - B).norm() / B.norm(), 1e-4);

        long const pixels = s0.len[0] * s0.len[1];
        Eigen::MatrixXcd S0(pixels, kCha), S1(pixels, 3);
        for (long p = 0; p < pixels; ++p) {
            for (int c = 0; c < kCha; ++c)
                S0(p, c) = std::complex<double>(s0.v[static_cast<size_t>(p + pixels * c)]);
            for (int c = 0; c < 3; ++c)
                S1(p, c) = std::complex<double>(s1.v[static_cast<size_t>(p + pixels * c)]);
        }
        EXPECT_LT((S0 * W - S1).norm() / S1.norm(), 1e-4);
    }
}

// The intermediate files do not depend on the thread count.
TEST_F(TrelkRPrepareArrayFileTest, FilesIndependentOfTheThreadCount)
{
    PrepareRun one, three;
    runPrepare(one, ini("System.MaxThreads=1\nPreprocessing.CompressionQuality=3\n"), input, dir.path() + "/t1");
    runPrepare(three, ini("System.MaxThreads=3\nPreprocessing.CompressionQuality=3\n"), input, dir.path() + "/t3");
    ASSERT_EQ(TrelkR::RUN_OK, one.driver->exitStatus()) << one.err;
    ASSERT_EQ(TrelkR::RUN_OK, three.driver->exitStatus()) << three.err;
    for (int z = 0; z < kSlices; ++z)
        for (char const* suffix : {"multiT.data", "gridding.data", "profiles.data", "normalization.data"}) {
            std::string const a = trelktest::readFile(slice(dir.path() + "/t1", z, suffix));
            EXPECT_FALSE(a.empty()) << suffix;
            EXPECT_TRUE(a == trelktest::readFile(slice(dir.path() + "/t3", z, suffix))) << z << " " << suffix;
        }
}

// A thread limit far above the machine (an INI typo) sizes no work buffers for
// threads that never run: the run prepares the same files as with one thread.
TEST_F(TrelkRPrepareArrayFileTest, HugeThreadLimitPreparesTheSameFiles)
{
    PrepareRun one, huge;
    runPrepare(one, ini("System.MaxThreads=1\n"), input, dir.path() + "/t1");
    runPrepare(huge, ini("System.MaxThreads=2000000000\n"), input, dir.path() + "/tmax");
    ASSERT_EQ(TrelkR::RUN_OK, one.driver->exitStatus()) << one.err;
    ASSERT_EQ(TrelkR::RUN_OK, huge.driver->exitStatus()) << huge.err;
    for (int z = 0; z < kSlices; ++z) {
        std::string const a = trelktest::readFile(slice(dir.path() + "/t1", z, "gridding.data"));
        EXPECT_FALSE(a.empty());
        EXPECT_TRUE(a == trelktest::readFile(slice(dir.path() + "/tmax", z, "gridding.data"))) << z;
    }
}

// The maps and normalisation images are cropped to the reconstruction
// matrix the models use (rounded): the centred window of the full maps.
TEST_F(TrelkRPrepareArrayFileTest, MapsAreCroppedToTheReconstructionMatrix)
{
    PrepareRun full;
    runPrepare(full, ini("Preprocessing.CompressionQuality=0\n"), input, dir.path() + "/full");
    ASSERT_EQ(TrelkR::RUN_OK, full.driver->exitStatus()) << full.err;
    struct Case {
        char const* settings;
        long size;
    };
    for (Case const& c : std::vector<Case>{{"System.ReconOversampling=0.8\n", 26},
                                           {"System.ReconOversampling=1.5\nSystem.GriddingOversampling=1.5\n", 48}}) {
        SCOPED_TRACE(c.settings);
        std::string const tmp = dir.path() + "/os" + std::to_string(c.size);
        PrepareRun r;
        runPrepare(r, ini(std::string("Preprocessing.CompressionQuality=0\n") + c.settings), input, tmp);
        ASSERT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << r.err;
        for (int z = 0; z < kSlices; ++z) {
            ArrayFile const p = readArray(slice(tmp, z, "profiles.data"));
            ArrayFile const n = readArray(slice(tmp, z, "normalization.data"));
            ASSERT_TRUE(p.ok && n.ok);
            EXPECT_EQ(c.size, p.len[0]);
            EXPECT_EQ(c.size, p.len[1]);
            EXPECT_EQ(c.size, n.len[0]);
            EXPECT_EQ(c.size, n.len[1]);
            if (c.size >= kRead)
                continue;
            ArrayFile const f = readArray(slice(dir.path() + "/full", z, "profiles.data"));
            long const o = (kRead - c.size) / 2;
            long mismatches = 0;
            for (long ch = 0; ch < kCha; ++ch)
                for (long y = 0; y < c.size; ++y)
                    for (long x = 0; x < c.size; ++x)
                        mismatches += p.at(x, y, ch, 0) != f.at(x + o, y + o, ch, 0);
            EXPECT_EQ(0, mismatches);
        }
    }
}

TEST_F(TrelkRPrepareArrayFileTest, ReducedFieldOfView)
{
    std::string const tmp = dir.path() + "/fov";
    PrepareRun r;
    runPrepare(r, ini("Preprocessing.CompressionQuality=0\nPreprocessing.ReducedFOV=1\n"), input, tmp);
    ASSERT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Cropping FOV!\n"));
    // Three quarters of the readout, and maps of the same width.
    EXPECT_EQ(24, readArray(slice(tmp, 0, "multiT.data")).len[0]);
    EXPECT_EQ(24, readArray(slice(tmp, 0, "profiles.data")).len[0]);
    EXPECT_EQ(24, readArray(slice(tmp, 0, "gridding.data")).len[0]);
    EXPECT_EQ(24, readArray(slice(tmp, 0, "normalization.data")).len[1]);

    // With a reconstruction oversampling above 1 the maps would be too narrow.
    PrepareRun refused;
    runPrepare(refused, ini("Preprocessing.CompressionQuality=0\nPreprocessing.ReducedFOV=1\nSystem.ReconOversampling=1.25\n"
                   "System.GriddingOversampling=1.5\n"),
               input, dir.path() + "/fov2");
    EXPECT_EQ(TrelkR::RUN_FAILED, refused.driver->exitStatus());
    EXPECT_NE(std::string::npos, refused.err.find("Preprocessing.ReducedFOV")) << refused.err;
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir.path() + "/fov2/sim.multiT.job.txt")));
}

// With the field of view cropped, one readout sample of the cropped k-space
// spans L0/L original samples, so the gradient delay and readout shift (given
// in original samples) must reach the reconstruction in the cropped units.
// Truth: the central part of the uncropped reconstruction of the same
// measurement, once with a known delay corrected and once without a delay.
TEST_F(TrelkRPrepareArrayFileTest, ReducedFieldOfViewKeepsTheDelayCorrection)
{
    double const dRead = 1.5, dPhase = -1.0;
    preparesim::Geometry g;
    g.nRead = kRead;
    g.channels = kCha;
    g.slices = kSlices;
    g.shiftX = static_cast<float>(dRead);
    g.shiftY = static_cast<float>(dPhase);
    g.angles = angles;
    std::vector<std::complex<float>> delayed = preparesim::simulate(g);
    std::string const delayedInput = dir.path() + "/delayed.data";
    ASSERT_TRUE(writeArray(delayedInput, delayed, kRead, kSpokes, kCha, kSlices));

    // Slice 0 of a whole run (prepare and direct reconstruction of all
    // spokes as one frame).
    auto reconstruct = [&](std::string const& in, std::string const& extra, std::string const& name) {
        std::string const tmp = dir.path() + "/" + name;
        PrepareRun r;
        runPrepare(r, ini("Preprocessing.CompressionQuality=0\nPreprocessing.SpokesPerFrame1=" +
                          std::to_string(kSpokes) +
                          "\nSystem.GriddingOversampling=1.5\nSystem.ReconOversampling=1\n"
                          "PostProcessing.DeleteTmpFiles=false\nPostProcessing.CropReadoutOversampling=false\n" +
                          extra),
                   in, tmp);
        EXPECT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << r.err;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        r.driver->run((tmp + "/dicom").c_str());
        ::testing::internal::GetCapturedStdout();
        std::string const err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << err;
        std::string const base = in.substr(in.rfind('/'), in.rfind('.') - in.rfind('/'));
        return readArray(tmp + base + ".slc00.reco.data");
    };
    // ||a u - v|| / ||v|| over the central n x n pixels of both images, a the
    // least-squares complex scale.
    auto distance = [](ArrayFile const& u, ArrayFile const& v, long n) {
        std::complex<double> uv = 0.0;
        double uu = 0.0, vv = 0.0;
        std::vector<std::pair<std::complex<double>, std::complex<double>>> p;
        for (long y = 0; y < n; ++y)
            for (long x = 0; x < n; ++x) {
                std::complex<double> const a(u.at(x + (u.len[0] - n) / 2, y + (u.len[1] - n) / 2, 0, 0));
                std::complex<double> const b(v.at(x + (v.len[0] - n) / 2, y + (v.len[1] - n) / 2, 0, 0));
                uv += std::conj(a) * b;
                uu += std::norm(a);
                vv += std::norm(b);
                p.emplace_back(a, b);
            }
        std::complex<double> const s = uu > 0.0 ? uv / uu : 0.0;
        double e = 0.0;
        for (auto const& ab : p)
            e += std::norm(s * ab.first - ab.second);
        return vv > 0.0 ? std::sqrt(e / vv) : 1.0;
    };

    std::string const shifts = "System.GradientShiftX=" + std::to_string(dRead) +
                               "\nSystem.GradientShiftY=" + std::to_string(dPhase) + "\n";
    ArrayFile const whole = reconstruct(input, "", "whole");
    ASSERT_TRUE(whole.ok);
    ASSERT_EQ(kRead, whole.len[0]);
    ArrayFile const wholeCorrected = reconstruct(delayedInput, shifts, "wholeCorrected");
    ASSERT_TRUE(wholeCorrected.ok);
    // Bounds well below what the uncropped units give (about 0.13 and 0.24
    // for the delay, 0.13 and 0.28 for the readout shift).
    struct Case {
        int fov;
        long L;
        double delayBound, shiftBound;
    };
    for (Case const& c : {Case{1, kRead * 3 / 4, 0.05, 0.11}, Case{2, kRead / 2, 0.12, 0.11}}) {
        SCOPED_TRACE("ReducedFOV " + std::to_string(c.fov));
        std::string const crop = "Preprocessing.ReducedFOV=" + std::to_string(c.fov) + "\n";
        ArrayFile const clean = reconstruct(input, crop, "clean" + std::to_string(c.fov));
        ArrayFile const corrected = reconstruct(delayedInput, crop + shifts, "corrected" + std::to_string(c.fov));
        ASSERT_TRUE(clean.ok);
        ASSERT_TRUE(corrected.ok);
        ASSERT_EQ(c.L, clean.len[0]);
        ASSERT_EQ(c.L, corrected.len[0]);
        EXPECT_LT(distance(corrected, wholeCorrected, c.L), c.delayBound);
        EXPECT_LT(distance(clean, whole, c.L), c.shiftBound);
    }
}

// A run of the job file a reduced-field-of-view run wrote, with the same
// settings, grids the cropped k-space with the same gradient-delay and
// readout shifts and so gives the same result files.
TEST_F(TrelkRPrepareArrayFileTest, JobFileRunOfAReducedFieldOfViewGivesTheSameResults)
{
    auto execute = [](PrepareRun& r, std::string const& dicom) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        r.driver->run(dicom.c_str());
        r.out += ::testing::internal::GetCapturedStdout();
        r.err += ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << r.err;
    };
    for (int fov : {1, 2}) {
        SCOPED_TRACE("ReducedFOV " + std::to_string(fov));
        std::string const tmp = dir.path() + "/fov" + std::to_string(fov);
        std::string const settings = "Preprocessing.CompressionQuality=0\nPreprocessing.ReducedFOV=" +
                                     std::to_string(fov) +
                                     "\nSystem.GradientShiftX=0.4\nSystem.GradientShiftY=-0.2\n"
                                     "System.ReadoutShift=0.5\nPostProcessing.DeleteTmpFiles=false\n";
        PrepareRun whole;
        runPrepare(whole, ini(settings), input, tmp);
        ASSERT_EQ(TrelkR::RUN_OK, whole.driver->exitStatus()) << whole.err;
        execute(whole, tmp + "/dicom-whole");
        std::vector<std::string> results;
        for (int z = 0; z < kSlices; ++z) {
            results.push_back(trelktest::readFile(slice(tmp, z, "reco.data")));
            ASSERT_FALSE(results.back().empty());
            ASSERT_EQ(0, std::remove(slice(tmp, z, "reco.data").c_str()));
        }

        PrepareRun job;
        runPrepare(job, ini(settings + "Input.SourceType=2\n"), tmp + "/sim.multiT.job.txt", tmp);
        ASSERT_EQ(TrelkR::RUN_OK, job.driver->exitStatus()) << job.err;
        execute(job, tmp + "/dicom-job");
        for (int z = 0; z < kSlices; ++z)
            EXPECT_TRUE(results[static_cast<size_t>(z)] == trelktest::readFile(slice(tmp, z, "reco.data")))
                << "slice " << z;
        // The shifts the gridding used, in both runs.
        float const f = fov == 1 ? 0.75f : 0.5f;
        std::ostringstream shifts;
        shifts << "Gridding shift: " << 0.4f * f << "," << -0.2f * f << "; RO shift: " << 0.5f * f << "\n";
        EXPECT_NE(std::string::npos, whole.out.find(shifts.str())) << whole.out;
        EXPECT_NE(std::string::npos, job.out.find(shifts.str())) << job.out;
    }
}

// The calibration gridding is checked against the available memory before
// its table, roll-off map, grids and images are allocated: a machine with too
// little refuses it with one line naming both figures, and the stage fails
// without a job file. An unknown figure (0) refuses nothing.
TEST_F(TrelkRPrepareArrayFileTest, CalibrationGriddingBeyondTheAvailableMemoryIsRefused)
{
    struct Row {
        double kB;
        bool refused;
    };
    for (Row const row : {Row{1024.0, true}, Row{64.0 * 1048576.0, false}, Row{0.0, false}}) {
        SCOPED_TRACE(row.kB);
        std::string const tmp = dir.path() + "/mem" + std::to_string(static_cast<long>(row.kB));
        PrepareRun r;
        runPrepare(r, ini("Preprocessing.CompressionQuality=0\n"), input, tmp,
                   boost::shared_ptr<TrelkEnvironment>(new MemoryFigureEnvironment(row.kB)));
        bool const gridded = r.out.find("Computing LUT") != std::string::npos;
        bool const job = QFile::exists(QString::fromStdString(tmp + "/sim.multiT.job.txt"));
        if (!row.refused) {
            EXPECT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << r.err;
            EXPECT_TRUE(gridded && job);
            continue;
        }
        EXPECT_EQ(TrelkR::RUN_FAILED, r.driver->exitStatus());
        size_t const at = r.err.find("TrelkR::performSingleGridding: the calibration gridding needs ");
        ASSERT_NE(std::string::npos, at) << r.err;
        EXPECT_EQ(r.err.find(" MB of memory, but only 1 MB are available\n", at), r.err.find(" MB", at)) << r.err;
        EXPECT_EQ(0, r.driver->failureSummary().indexOf(QString::fromLatin1("the calibration gridding needs ")))
            << r.driver->failureSummary().toStdString();
        EXPECT_FALSE(gridded);
        EXPECT_FALSE(job);
    }
}

// The calibration gridding is refused by, and the thread count of the coil
// sensitivities is chosen by, the memory the kernel can give (MemAvailable,
// bounded by the headroom of the memory cgroup), not by the MemFree + Cached
// + Buffers sum: the machine's memory files are given to the environment. A
// machine whose free memory is mostly reclaimable outside the page cache
// runs the stage; one with little MemAvailable, or whose cgroup leaves 1 MB,
// refuses it.
TEST_F(TrelkRPrepareArrayFileTest, CalibrationGriddingIsRefusedByTheMemoryTheKernelCanGive)
{
    struct Row {
        char const* name;
        char const* meminfo;
        char const* rootLimit;  // memory.max of the mount's root; null: none
        bool refused;
    };
    Row const rows[] = {
        {"MemAvailable beyond the page cache", "MemFree: 1 kB\nMemAvailable: 67108864 kB\nBuffers: 0 kB\nCached: 1023 kB\n",
         nullptr, false},
        {"page cache beyond MemAvailable", "MemFree: 1 kB\nMemAvailable: 1024 kB\nBuffers: 0 kB\nCached: 67108863 kB\n",
         nullptr, true},
        {"cgroup headroom", "MemFree: 67108864 kB\nMemAvailable: 67108864 kB\nBuffers: 0 kB\nCached: 0 kB\n",
         "2097152\n", true},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        std::string const name = "machine-" + std::to_string(&row - rows);
        std::string const machine = dir.path() + "/" + name;
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(machine + "/fs/run")));
        std::string const meminfo = dir.write(name + "/meminfo", row.meminfo);
        std::string const cgroups = dir.write(name + "/cgroup", "0::/run\n");
        if (row.rootLimit != nullptr) {
            // 1 MiB of the root's 2 MiB is anonymous; the group itself has no limit.
            dir.write(name + "/fs/memory.max", row.rootLimit);
            dir.write(name + "/fs/memory.stat", "anon 1048576\nfile 1073741824\n");
            dir.write(name + "/fs/run/memory.max", "max\n");
        }
        std::string const tmp = machine + "/tmp";
        PrepareRun r;
        runPrepare(r, ini("Preprocessing.CompressionQuality=0\n"), input, tmp,
                   boost::shared_ptr<TrelkEnvironment>(new TrelkEnvironment(meminfo, cgroups, machine + "/fs")));
        bool const gridded = r.out.find("Computing LUT") != std::string::npos;
        if (row.refused) {
            EXPECT_EQ(TrelkR::RUN_FAILED, r.driver->exitStatus());
            size_t const at = r.err.find("TrelkR::performSingleGridding: the calibration gridding needs ");
            ASSERT_NE(std::string::npos, at) << r.err;
            EXPECT_EQ(r.err.find(" MB of memory, but only 1 MB are available\n", at), r.err.find(" MB", at)) << r.err;
            EXPECT_FALSE(gridded);
            continue;
        }
        EXPECT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << r.err;
        EXPECT_TRUE(gridded);
        std::ostringstream sensitivities;
        sensitivities << "Adaptive coil sensitivities (2 threads, available memory: " << 67108864.0 * std::ldexp(1.0, -20)
                      << ")\n";
        EXPECT_NE(std::string::npos, r.out.find(sensitivities.str())) << r.out;
    }
}

// Settings an array file cannot run with end the stage with one clear line,
// no job file (not even one of an earlier run) and a recorded failure.
TEST_F(TrelkRPrepareArrayFileTest, WrongSettingsGiveNoJob)
{
    std::string const tmp = dir.path() + "/tmp";
    struct Case {
        char const* settings;
        char const* message;
    };
    std::vector<Case> const cases = {
        {"Preprocessing.SpokesPerFrame1=65\n", "no frame fits"},
        {"Preprocessing.SpokesPerFrame1=0\n", "spokes per frame"},
        {"Preprocessing.NSegments=2\nPreprocessing.FirstSpokeInSegment2=70\n", "outside the 64 spokes"},
        {"Preprocessing.NSegments=2\nPreprocessing.FirstSpokeInSegment1=30\n"
         "Preprocessing.FirstSpokeInSegment2=10\n", "before segment"},
        {"Preprocessing.SlidingWindow=true\n", "sliding window"},
        {"Preprocessing.RadialTrajectory=0\nPreprocessing.CustomAnglesFile=\n", "Preprocessing.RadialTrajectory"},
        {"Preprocessing.CustomAnglesFile=/nonexistent/angles.txt\n", "trajectory computation failed"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.settings);
        QDir().mkpath(QString::fromStdString(tmp));
        std::string const stale = tmp + "/sim.multiT.job.txt";
        { std::ofstream(stale) << "old.data,old.txt,old.p,old.n,old.reco\r\n"; }
        PrepareRun r;
        runPrepare(r, ini(std::string("Preprocessing.CompressionQuality=0\n") + c.settings), input, tmp);
        EXPECT_EQ(TrelkR::RUN_FAILED, r.driver->exitStatus());
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
        EXPECT_FALSE(QFile::exists(QString::fromStdString(stale)));
    }
}

// Results an earlier run left under this job's result names are removed by
// the preparation, so none stands beside inputs it was not made from; files
// the new job file does not name stay.
TEST_F(TrelkRPrepareArrayFileTest, EarlierResultsOfTheJobAreRemoved)
{
    std::string const tmp = dir.path() + "/tmp";
    QDir().mkpath(QString::fromStdString(tmp));
    std::vector<std::string> const removed = {slice(tmp, 0, "reco.data"), slice(tmp, 1, "reco.data")};
    std::vector<std::string> const kept = {slice(tmp, 2, "reco.data"), tmp + "/other.slc00.reco.data"};
    for (auto const* list : {&removed, &kept})
        for (std::string const& name : *list)
            std::ofstream(name) << "an earlier result\n";
    PrepareRun r;
    runPrepare(r, ini("Preprocessing.CompressionQuality=0\n"), input, tmp);
    ASSERT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << r.err;
    for (std::string const& name : removed)
        EXPECT_FALSE(QFile::exists(QString::fromStdString(name))) << name;
    for (std::string const& name : kept)
        EXPECT_EQ("an earlier result\n", trelktest::readFile(name)) << name;
}

// Correlated channel noise is whitened: afterwards the channel covariance of
// the noise is the identity. 256 samples per readout give 2 x 6 noise
// samples at the ends of each of 200 spokes for the calibration; a strong
// signal, the same in every channel up to a weight, lies in the central
// samples only, so the covariance is measured on the outer quarters. The same
// data as an array file (calibrated on its middle slice) and as a raw file
// (calibrated on spokes read from the file's centre partition, the step in
// its default mode); without compression the written channels are the
// whitened ones.
TEST_F(TrelkRPrepareArrayFileTest, NoiseStepWhitensCorrelatedNoise)
{
    long const L0 = 256, L1 = 200;
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 1.0f);
    // Channel mixing: x = A w with w white.
    float const A[kCha][kCha] = {{1.0f, 0, 0, 0}, {0.8f, 0.6f, 0, 0}, {0.3f, -0.5f, 2.0f, 0}, {0.1f, 0.2f, 0.4f, 0.5f}};
    long const samples = L0 * L1;
    std::vector<std::complex<float>> noise(static_cast<size_t>(samples * kCha));
    for (long i = 0; i < samples; ++i) {
        std::complex<float> w[kCha];
        for (auto& v : w)
            v = std::complex<float>(g(rng), g(rng)) * std::sqrt(0.5f);
        for (int c = 0; c < kCha; ++c) {
            std::complex<float> x = 0;
            for (int k = 0; k < kCha; ++k)
                x += A[c][k] * w[k];
            noise[static_cast<size_t>(i + samples * c)] = x;
        }
    }
    std::complex<float> const weight[kCha] = {{1.0f, 0.0f}, {0.5f, 0.5f}, {-0.8f, 0.0f}, {0.0f, 0.3f}};
    for (long y = 0; y < L1; ++y)
        for (long x = 0; x < L0; ++x) {
            float const d = static_cast<float>(x - L0 / 2);
            // Every spoke of the same energy: no first spoke is damped.
            std::complex<float> const peak =
                std::polar(20.0f * std::exp(-d * d / 128.0f), 0.1f * static_cast<float>(y));
            for (int c = 0; c < kCha; ++c)
                noise[static_cast<size_t>(x + L0 * y + samples * c)] += peak * weight[c];
        }
    std::string const noisy = dir.path() + "/noise.data";
    ASSERT_TRUE(writeArray(noisy, noise, L0, L1, kCha, 1));
    rawfile::Acquisition acq;
    acq.cols = static_cast<int>(L0);
    acq.channels = kCha;
    acq.spokes = static_cast<int>(L1);
    acq.partitions = 1;
    acq.sample = [&](int, int, int line, int cha, int x) {
        return noise[static_cast<size_t>(x + L0 * (line + L1 * static_cast<long>(cha)))];
    };
    std::string const raw = dir.path() + "/noise.dat";
    ASSERT_TRUE(rawfile::writeFile(raw, rawfile::makeFile(acq)));

    struct Row {
        char const* what;
        std::string input, settings;
    };
    Row const rows[] = {
        {"array file", noisy,
         ini("Preprocessing.CompressionQuality=0\nPreprocessing.NoiseDecorrelationMode=0\n"
             "Preprocessing.SpokesPerFrame1=200\nPreprocessing.RadialTrajectory=1\n")},
        {"raw file", raw,
         dir.write("raw.ini", "[System]\nAutoMaxThreads=false\nMaxThreads=2\n[Preprocessing]\nCompressionQuality=0\n"
                              "SpokesPerFrame1=200\n")},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        std::string const tmp = dir.path() + "/white-" + row.what;
        PrepareRun r;
        runPrepare(r, row.settings, row.input, tmp);
        ASSERT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << r.err;
        ArrayFile const f = readArray(tmp + "/noise.slc00.multiT.data");
        ASSERT_TRUE(f.ok);
        ASSERT_EQ(L0, f.len[0]);
        ASSERT_EQ(L1, f.len[1]);
        ASSERT_EQ(kCha, f.len[2]);
        for (int a = 0; a < kCha; ++a)
            for (int b = 0; b < kCha; ++b) {
                std::complex<double> cov = 0;
                long count = 0;
                for (long y = 0; y < L1; ++y)
                    for (long x = 0; x < L0; ++x)
                        if (x < L0 / 4 || x >= L0 - L0 / 4) {
                            cov += std::complex<double>(f.at(x, y, a, 0)) * std::conj(std::complex<double>(f.at(x, y, b, 0)));
                            ++count;
                        }
                cov /= static_cast<double>(count);
                EXPECT_NEAR(a == b ? 1.0 : 0.0, std::abs(cov), 0.08) << a << "," << b;
            }
    }
}

TEST_F(TrelkRPrepareArrayFileTest, UnknownNoiseModeLeavesTheKspace)
{
    std::string const tmp = dir.path() + "/mode7";
    PrepareRun r;
    runPrepare(r, ini("Preprocessing.CompressionQuality=0\nPreprocessing.NoiseDecorrelationMode=7\n"), input, tmp);
    ASSERT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("NoiseDecorrelationMode 7")) << r.err;
    ArrayFile const f = readArray(slice(tmp, 0, "multiT.data"));
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(input_at(5, 3, 2, 0), f.at(5, 3, 2, 0));
}

// A compression that cannot run (no signal: every singular value is 0)
// leaves k-space and maps with the same, uncompressed channels.
TEST_F(TrelkRPrepareArrayFileTest, FailedCompressionKeepsAllChannels)
{
    std::vector<std::complex<float>> zeros(kspace.size());
    std::string const empty = dir.path() + "/zero.data";
    ASSERT_TRUE(writeArray(empty, zeros, kRead, kSpokes, kCha, kSlices));
    std::string const tmp = dir.path() + "/zero";
    PrepareRun r;
    runPrepare(r, ini("Preprocessing.CompressionQuality=95\n"), empty, tmp);
    ASSERT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("compression failed")) << r.err;
    EXPECT_EQ(kCha, readArray(tmp + "/zero.slc00.multiT.data").len[2]);
    EXPECT_EQ(kCha, readArray(tmp + "/zero.slc00.profiles.data").len[2]);
}

// An array file may bring a sampling mask along; the steps that replace the
// k-space (field-of-view crop, compression) must not lose it unreleased (the
// sanitizer build's leak check sees that).
TEST_F(TrelkRPrepareArrayFileTest, MaskOfTheArrayFileIsReleased)
{
    std::vector<unsigned int> mask(static_cast<size_t>(kRead) * kSpokes * kSlices, 1u);
    Data d(kspace.data());
    d.create(Data::DIM_X, kRead, Data::DIM_Y, kSpokes, Data::DIM_CHA, kCha, Data::DIM_PAR, kSlices);
    d.m_mask = mask.data();
    std::string const masked = dir.path() + "/masked.data";
    ASSERT_TRUE(DataIO::exportData(&d, masked.c_str(), false));
    std::string const tmp = dir.path() + "/masked";
    PrepareRun r;
    runPrepare(r, ini("Preprocessing.CompressionQuality=3\nPreprocessing.ReducedFOV=1\n"), masked, tmp);
    ASSERT_EQ(TrelkR::RUN_OK, r.driver->exitStatus()) << r.err;
    EXPECT_EQ(nullptr, r.driver->getRawData().m_mask);
    EXPECT_EQ(3, readArray(tmp + "/masked.slc00.multiT.data").len[2]);
}

}  // namespace
