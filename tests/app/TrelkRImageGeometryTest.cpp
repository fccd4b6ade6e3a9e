// Where the written images lie in the patient: a raw measurement of one
// small off-centre blob is run through the whole program with every image
// size the settings give (readout oversampling kept or cropped, field of view
// cropped, reconstruction oversampling, odd sizes), and the blob is found in
// patient coordinates from the files' own Image Position, Orientation and
// Pixel Spacing. Truth: where the phantom put it, the slab centre plus its
// offset in the field of view along the image's row and column directions.

#include "TestFiles.h"
#include "interchange/DicomReadback.h"
#include "reference/DynamicPhantomSamples.h"
#include "reference/RawFileWriter.h"
#include "reference/TestTools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A Gaussian blob of width sigma centred at (px, py), both in units of the
// readout field of view (which spans [-1/2, 1/2)). Its transform, with the
// forward sign of the signal model, at k cycles per field of view:
//   2 pi sigma^2 exp(-2 pi^2 sigma^2 |k|^2) exp(+2 pi i k.p),
// scaled by base^2 as the sum over the pixels of the base-resolution image.
// Sample x of a spoke at angle theta lies at radius r = x - cols/2 + 1/2, at
// k = (-(r/2) cos theta, +(r/2) sin theta): the readout is oversampled twice.
struct Blob {
    double px = 0.17, py = -0.11, sigma = 0.03;
    std::complex<float> sample(int cols, int line, int x) const
    {
        double const theta = DynamicPhantomSamples::spokeAngle(line);
        double const r = x - cols / 2 + 0.5;
        double const kx = -0.5 * r * std::cos(theta), ky = 0.5 * r * std::sin(theta);
        double const base = cols / 2.0, pi = 3.14159265358979323846;
        double const a = base * base * 2.0 * pi * sigma * sigma * std::exp(-2.0 * pi * pi * sigma * sigma * (kx * kx + ky * ky));
        double const ph = 2.0 * pi * (kx * px + ky * py);
        return std::complex<float>(static_cast<float>(a * std::cos(ph)), static_cast<float>(a * std::sin(ph)));
    }
};

std::vector<double> numbers(std::string const& text)
{
    std::vector<double> v;
    std::string t = text;
    for (char& c : t)
        if (c == '\\')
            c = ' ';
    std::istringstream in(t);
    double d;
    while (in >> d)
        v.push_back(d);
    return v;
}

struct Case {
    int cols;            // readout samples of the measurement (twice the base resolution)
    char const* reconOS; // System.ReconOversampling
    char const* gridOS;  // System.GriddingOversampling
    int reducedFov;      // Preprocessing.ReducedFOV
    bool crop;           // PostProcessing.CropReadoutOversampling
    int size;            // image size written
};

// How the slab lies: patient position, slab normal key, the scan header's
// quaternion and the in-plane rotation (radians).
struct Slab {
    char const* position = "HFS";
    char const* normal = "dTra";
    float quaternion[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    double inPlane = 0.0;
};

double const kFov = 300.0;                            // readout and phase field of view of the file, mm
double const kCentre[3] = {1.5, -20.0, 12.0};         // slab centre: sPosition (sag, cor, tra)

// What a run of one case wrote: the blob's centroid in patient coordinates
// (from the file's own position, orientation and spacing), the image's row
// and column directions and its pixel spacing.
struct Found {
    double patient[3] = {0.0, 0.0, 0.0};
    std::vector<double> iop;
    std::vector<double> spacing;
};

// Writes the raw file of the blob for the slab, runs the program on it with
// the case's settings and locates the blob in frame 0 of slice 0.
void locateBlob(trelktest::ScratchDir& work, std::string const& name, Case const& c, Slab const& slab,
                Blob const& blob, Found& out)
{
    std::string const settings = std::string("[System]\nReconOversampling=") + c.reconOS +
                                 "\nGriddingOversampling=" + c.gridOS +
                                 "\nMaxThreads=2\nAutoMaxThreads=false\nReadoutShift=0.5\n[Preprocessing]\n"
                                 "ReducedFOV=" + std::to_string(c.reducedFov) +
                                 "\nNoiseDecorrelationMode=2\nCompressionQuality=0\nSpokesPerFrame1=96\n"
                                 "[PostProcessing]\nCropReadoutOversampling=" + (c.crop ? "1" : "0") +
                                 "\n[Reconstruction]\nRecoAlgo=0\n";
    SCOPED_TRACE(std::to_string(c.cols) + " samples, " + settings);
    rawfile::Acquisition acq;
    acq.cols = c.cols;
    acq.channels = 1;
    acq.spokes = 96;
    acq.partitions = 1;
    acq.patientPosition = slab.position;
    acq.extraHeaderLines = {rawfile::paramString("PatientPosition", std::string("\"") + slab.position + "\"")};
    for (int i = 0; i < 4; ++i)
        acq.quaternion[i] = slab.quaternion[i];
    acq.extraAsc = {{"sSliceArray.asSlice[0].sPosition.dCor", "-20"},
                    {"sSliceArray.asSlice[0].sPosition.dTra", "12"}};
    if (slab.inPlane != 0.0) {
        char text[64];
        std::snprintf(text, sizeof text, "%.10f", slab.inPlane);
        acq.extraAsc.push_back({"sSliceArray.asSlice[0].dInPlaneRot", text});
    }
    int const cols = c.cols;
    acq.sample = [blob, cols](int, int, int line, int, int x) { return blob.sample(cols, line, x); };
    rawfile::FileContents file = rawfile::makeFile(acq);
    for (auto& entry : file.measurements.back().asc)
        if (entry.first == "sSliceArray.asSlice[0].sNormal.dTra")
            entry.first = std::string("sSliceArray.asSlice[0].sNormal.") + slab.normal;
    std::string const raw = work.path() + "/meas_MID00011_FID1_" + name + ".dat";
    ASSERT_TRUE(rawfile::writeFile(raw, file));
    std::string const ini = work.write(name + ".ini", settings);
    std::string const dcm = work.path() + "/" + name + "-dcm";
    trelktest::ProgramResult const r =
        trelktest::runProgram(trelktest::trelkBinary(), {raw, ini, dcm, work.path() + "/" + name + "-tmp"}, work);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string const path = dcm + "/reco.000.000.dcm";
    readback::File const f = readback::readOne(path);
    ASSERT_TRUE(f.has("7fe0,0010")) << path;
    ASSERT_EQ(f.value("0028,0010"), std::to_string(c.size));
    ASSERT_EQ(f.value("0028,0011"), std::to_string(c.size));
    std::vector<double> const pixels = numbers(f.value("7fe0,0010"));
    std::vector<double> const ipp = numbers(f.value("0020,0032"));
    out.iop = numbers(f.value("0020,0037"));
    out.spacing = numbers(f.value("0028,0030"));
    ASSERT_EQ(pixels.size(), static_cast<size_t>(c.size * c.size));
    ASSERT_EQ(ipp.size(), 3u);
    ASSERT_EQ(out.iop.size(), 6u);
    ASSERT_EQ(out.spacing.size(), 2u);

    // Centroid of the blob: the pixels above a third of the peak within
    // four protocol pixels of it, weighted by their excess.
    int const N = c.size;
    size_t peak = 0;
    for (size_t i = 0; i < pixels.size(); ++i)
        if (pixels[i] > pixels[peak])
            peak = i;
    int const pi = static_cast<int>(peak % static_cast<size_t>(N)), pj = static_cast<int>(peak / static_cast<size_t>(N));
    double const floorLevel = pixels[peak] / 3.0;
    double sw = 0.0, si = 0.0, sj = 0.0;
    for (int j = pj - 4; j <= pj + 4; ++j)
        for (int i = pi - 4; i <= pi + 4; ++i) {
            if (i < 0 || j < 0 || i >= N || j >= N)
                continue;
            double const w = pixels[static_cast<size_t>(i + N * j)] - floorLevel;
            if (w <= 0.0)
                continue;
            sw += w;
            si += w * i;
            sj += w * j;
        }
    ASSERT_GT(sw, 0.0);
    si /= sw;
    sj /= sw;
    // DICOM: pixel (column i, row j) lies at IPP + i * column spacing * row
    // direction + j * row spacing * column direction.
    for (int k = 0; k < 3; ++k)
        out.patient[k] = ipp[k] + si * out.spacing[1] * out.iop[k] + sj * out.spacing[0] * out.iop[3 + k];
}

}  // namespace

TEST(ImageGeometry, BlobLiesAtItsPatientPositionWhateverTheImageSize)
{
    if (!readback::pydicomAvailable())
        TRELK_MISSING_TOOL("pydicom not installed");
    Blob const blob;
    // Image size R = roundf(ReconOversampling x readout length after the
    // field-of-view crop, 3/4 for ReducedFOV 1, 1/2 for 2), or half the
    // readout when the oversampling is cropped and the field of view is not.
    std::vector<Case> const cases = {
        {64, "1", "1.5", 0, true, 32},    {64, "1", "1.5", 0, false, 64},   {64, "1.25", "1.5", 0, false, 80},
        {64, "1.25", "1.5", 0, true, 32}, {64, "1.5", "1.5", 0, false, 96}, {64, "2", "2", 0, false, 128},
        {64, "2", "2", 0, true, 32},      {64, "0.8", "1.5", 0, false, 51}, {64, "0.8", "1.5", 0, true, 32},
        {64, "1", "1.5", 1, true, 48},    {64, "1", "1.5", 1, false, 48},   {64, "1", "1.5", 2, false, 32},
        {64, "1", "1.5", 2, true, 32},    {64, "0.9", "1.5", 1, false, 43}, {44, "1", "1.5", 1, false, 33},
        {44, "1", "1.5", 0, true, 22},    {42, "1", "1.5", 0, true, 21},    {42, "1", "1.5", 0, false, 42},
    };
    trelktest::ScratchDir work;
    int n = 0;
    for (Case const& c : cases) {
        Found f;
        locateBlob(work, "g" + std::to_string(n++), c, Slab(), blob, f);
        if (HasFatalFailure())
            return;
        double const pixel = kFov / (c.cols / 2);
        for (int k = 0; k < 3; ++k) {
            double const truth = kCentre[k] + blob.px * kFov * f.iop[k] + blob.py * kFov * f.iop[3 + k];
            EXPECT_NEAR(f.patient[k], truth, 0.25 * pixel) << "component " << k << ", " << c.size << " pixels";
        }
        // The spacing is that of the protocol's pixels in every case.
        EXPECT_NEAR(f.spacing[0], pixel, 1e-4);
        EXPECT_NEAR(f.spacing[1], pixel, 1e-4);
    }
}

// Sagittal and coronal images are turned and mirrored for the patient
// position; a blob at the slab centre must stay at the slab centre, for even
// and odd image sizes (the truth needs no convention of the turns).
TEST(ImageGeometry, CentredBlobLiesAtTheSlabCentreInEveryOrientation)
{
    if (!readback::pydicomAvailable())
        TRELK_MISSING_TOOL("pydicom not installed");
    Blob centred;
    centred.px = 0.0;
    centred.py = 0.0;
    float const h = 0.70710678f;
    struct Row {
        char const* what;
        Slab slab;
    };
    Row const rows[] = {
        {"HFS transversal", {"HFS", "dTra", {0.0f, 0.0f, 0.0f, 1.0f}, 0.0}},
        {"HFS sagittal", {"HFS", "dSag", {0.5f, 0.5f, 0.5f, 0.5f}, 0.0}},
        {"HFS sagittal, rotated in plane", {"HFS", "dSag", {0.5f, 0.5f, 0.5f, 0.5f}, 1.5707963267948966}},
        {"HFS coronal", {"HFS", "dCor", {h, -h, 0.0f, 0.0f}, 0.0}},
        {"FFS coronal", {"FFS", "dCor", {h, -h, 0.0f, 0.0f}, 0.0}},
        {"HFP sagittal", {"HFP", "dSag", {0.5f, 0.5f, 0.5f, 0.5f}, 0.0}},
    };
    std::vector<Case> const sizes = {{64, "1", "1.5", 0, true, 32}, {64, "1", "1.5", 0, false, 64},
                                      {42, "1", "1.5", 0, true, 21}, {64, "0.8", "1.5", 0, false, 51}};
    trelktest::ScratchDir work;
    int n = 0;
    for (Row const& row : rows)
        for (Case const& c : sizes) {
            SCOPED_TRACE(std::string(row.what) + ", " + std::to_string(c.size) + " pixels");
            Found f;
            locateBlob(work, "o" + std::to_string(n++), c, row.slab, centred, f);
            if (HasFatalFailure())
                return;
            double const pixel = kFov / (c.cols / 2);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(f.patient[k], kCentre[k], 0.1 * pixel) << "component " << k;
        }
}
