// Command-line front end of the synthetic raw-file writer: writes one raw
// measurement file in either layout from a few dimensions and protocol values.
// Run without arguments for the usage.

#include "reference/DynamicPhantomSamples.h"
#include "reference/RawFileWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void usage()
{
    // Printed on stderr; every caller then exits with status 1.
    std::fprintf(stderr,
        "Usage: trelk_write_raw OUTPUT [options]\n"
        "  --layout vd|vb          multi- (default) or single-measurement layout\n"
        "  --cols N                readout samples (2 x base resolution), default 32\n"
        "  --channels N            receive channels, default 4\n"
        "  --spokes N              spokes (lines) per partition, default 16\n"
        "  --partitions N          measured partitions, default 4\n"
        "  --par-oversampled N     oversampled partition count (NPaftLen/i3DFTLength)\n"
        "  --partitions-prot N     sKSpace.lPartitions\n"
        "  --images-per-slab N     sKSpace.lImagesPerSlab\n"
        "  --center-partition N    k-space centre partition in the scan headers\n"
        "  --repetitions N         default 1\n"
        "  --order inner|outer     partitions inside (default) or outside the spoke loop\n"
        "  --prepshots N           prep shots before the imaging scans\n"
        "  --prep-after            write the prep shots after the imaging scans\n"
        "  --cartesian             Cartesian trajectory instead of radial\n"
        "  --trajectory CODE       alFree[4] text (0x3 golden angle, 0x2 interleaved, '' none)\n"
        "  --subframes N           NumberOfSubframes header parameter\n"
        "  --sync-packets N        bit-5 packets before the scans (multi-measurement)\n"
        "  --patient-position P    tPatientPosition, default HFS\n"
        "  --prescan               multi-measurement: add a first measurement \"AdjCoilSens\",\n"
        "                          a Cartesian coil-sensitivity prescan (surface coils with the\n"
        "                          measurement's IDs, one body coil, ID 200)\n"
        "  --samples code|phantom  value-coded samples (default) or the radial k-space of\n"
        "                          three Gaussian blobs on golden-angle spokes\n"
        "  --samples dynamic       the exact radial k-space of a dynamic phantom (ellipses\n"
        "                          with contrast-enhancement curves over the acquisition,\n"
        "                          smooth complex coil maps, slices differing a little) on\n"
        "                          golden-angle spokes, readout centre at sample cols/2 - 0.5\n"
        "  --noise F               with --samples dynamic: complex Gaussian noise of\n"
        "                          F x the RMS of the first spoke's samples (default 0.01)\n"
        "  --asc KEY=VALUE         extra ASCCONV line (repeatable)\n"
        "  --param-long KEY=VALUE  extra <ParamLong.\"KEY\"> { VALUE } line (repeatable)\n"
        "  --param-string KEY=TEXT extra <ParamString.\"KEY\"> { \"TEXT\" } line (repeatable)\n"
        "  --param-double KEY=VALUE extra <ParamDouble.\"KEY\"> line (repeatable)\n");
}

bool splitKeyValue(const char* arg, std::string& key, std::string& value)
{
    // The split is at the first '=': "a=b=c" gives key "a" and value "b=c", and "=x" gives an
    // empty key.
    const char* eq = std::strchr(arg, '=');
    // Without '=', the outputs are left untouched and the caller reports the option as malformed.
    if (!eq)
        return false;
    key.assign(arg, eq);
    value.assign(eq + 1);
    return true;
}

// k-space of three Gaussian blobs (positions and widths in pixels of the
// base resolution) on golden-angle spokes; coil c weighs it by a constant
// complex factor. k in cycles per pixel: (x - cols/2) / cols.
std::complex<float> phantomSample(int cols, int rep, int par, int line, int cha, int x)
{
    // A negative rep ignores everything but x and returns the real ramp 1 + 0.01x.
    if (rep < 0)
        return std::complex<float>(1.0f + 0.01f * float(x), 0.0f);
    const double golden = 1.9416110387254664;
    const double pi = 3.14159265358979323846;
    // The spoke angle grows by the fixed step per line and wraps into [0, 2*pi).
    double theta = std::fmod(double(line) * golden, 2.0 * pi);
    // For cols=32: x=0 gives -0.5, x=16 gives 0, x=31 gives 0.46875.
    double k = (double(x) - cols / 2.0) / double(cols);
    double kx = k * std::cos(theta), ky = k * std::sin(theta);
    // Each row holds x position, y position, width and amplitude; positions and widths are scaled
    // by cols/16.
    const double blobs[3][4] = {{0, 0, 6, 1.0}, {5, -3, 2, 0.6}, {-6, 4, 3, 0.4}};
    std::complex<double> v = 0;
    for (const auto& b : blobs) {
        double s = b[2] * double(cols) / 16.0;
        // A Gaussian of width s has the 2-D transform 2*pi*s^2 * exp(-2*pi^2*s^2*k^2), which
        // depends only on |k|.
        double amp = b[3] * 2.0 * pi * s * s * std::exp(-2.0 * pi * pi * s * s * k * k);
        // The blob's offset becomes a linear phase, by the shift theorem.
        double ph = -2.0 * pi * (kx * b[0] + ky * b[1]) * double(cols) / 16.0;
        v += amp * std::complex<double>(std::cos(ph), std::sin(ph));
    }
    // Coil c scales by 1 + 0.1c at phase 0.3c rad (c=2: 1.2 at 0.6 rad), and each partition adds
    // 5%.
    v *= (1.0 + 0.1 * cha) * std::polar(1.0, 0.3 * cha) * (1.0 + 0.05 * par);
    return std::complex<float>(float(v.real()), float(v.imag()));
}

// Coil-sensitivity prescan of the measurement's volume and surface coils:
// half the readout samples as lines, four partitions, a uniform body coil and
// surface coils whose sensitivities fall off from points spread around the
// volume.
rawfile::CoilSensPrescan prescanFor(const rawfile::Acquisition& a)
{
    rawfile::CoilSensPrescan p;
    p.cols = a.cols;
    // Odd or small cols still give at least 2 lines; cols=3 gives 2.
    p.lines = std::max(2, a.cols / 2);
    p.partitions = 4;
    p.surfaceIds = a.channelIds;
    // Without measurement channel IDs, the surface coils get IDs 0..channels-1.
    if (p.surfaceIds.empty())
        for (int c = 0; c < a.channels; ++c)
            p.surfaceIds.push_back(uint16_t(c));
    p.patientPosition = a.patientPosition;
    std::memcpy(p.quaternion, a.quaternion, sizeof p.quaternion);
    const int nSurface = int(p.surfaceIds.size());
    const int cols = p.cols, lines = p.lines;
    // Captures by value, so the returned prescan does not depend on a or on the locals here.
    p.image = [nSurface, cols, lines](int cha, int x, int y, int z) {
        // Channels past the surface coils are the uniform body coil.
        if (cha >= nSurface)
            return std::complex<float>(1.0f, 0.0f);
        const double pi = 3.14159265358979323846;
        const double phi = 2.0 * pi * double(cha) / double(nSurface);
        // Coil centres sit 0.4 from the volume centre at angle phi; for 4 coils, coil 1 peaks at
        // x/cols=0.5, y/lines=0.9.
        const double u = (double(x) / cols - 0.5) - 0.4 * std::cos(phi);
        const double v = (double(y) / lines - 0.5) - 0.4 * std::sin(phi);
        // Gaussian fall-off of scale 0.18, rising 5% per partition; the coil's phase is phi.
        const double mag = std::exp(-(u * u + v * v) / 0.18) * (1.0 + 0.05 * z);
        return std::complex<float>(float(mag * std::cos(phi)), float(mag * std::sin(phi)));
    };
    return p;
}

} // namespace

int main(int argc, char** argv)
{
    // The output path must come first; an argument starting with '-' there counts as a missing
    // path.
    if (argc < 2 || argv[1][0] == '-') {
        usage();
        return 1;
    }
    const std::string out = argv[1];
    rawfile::Acquisition a;
    bool prescan = false;
    bool dynamic = false;
    double noise = 0.01;
    for (int i = 2; i < argc; ++i) {
        std::string opt = argv[i];
        // Consumes the following argument; an option that needs a value but comes last exits with
        // status 1.
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "trelk_write_raw: %s needs a value\n", opt.c_str());
                std::exit(1);
            }
            return argv[++i];
        };
        // atoi yields 0 for non-numeric text; only the counts checked after the loop catch that.
        auto nextInt = [&]() { return std::atoi(next()); };
        std::string key, value;
        if (opt == "--layout") {
            std::string v = next();
            // Any value other than "vb" selects the multi-measurement layout.
            a.layout = v == "vb" ? rawfile::Layout::VB17 : rawfile::Layout::VD;
        } else if (opt == "--cols") a.cols = nextInt();
        else if (opt == "--channels") a.channels = nextInt();
        else if (opt == "--spokes") a.spokes = nextInt();
        else if (opt == "--partitions") a.partitions = nextInt();
        else if (opt == "--par-oversampled") a.parOversampled = nextInt();
        else if (opt == "--partitions-prot") a.partitionsProt = nextInt();
        else if (opt == "--images-per-slab") a.imagesPerSlab = nextInt();
        else if (opt == "--center-partition") a.centerPartition = nextInt();
        else if (opt == "--repetitions") a.repetitions = nextInt();
        else if (opt == "--order") a.order = std::string(next()) == "outer" ? rawfile::LoopOrder::PartitionsOuter
                                                                           : rawfile::LoopOrder::PartitionsInner;
        else if (opt == "--prepshots") a.prepShots = nextInt();
        else if (opt == "--prep-after") a.prepShotsAfter = true;
        else if (opt == "--cartesian") a.cartesian = true;
        else if (opt == "--trajectory") a.trajectoryCode = next();
        else if (opt == "--subframes") a.subframes = nextInt();
        else if (opt == "--sync-packets") a.syncPackets = nextInt();
        else if (opt == "--patient-position") a.patientPosition = next();
        else if (opt == "--prescan") prescan = true;
        else if (opt == "--samples") {
            const std::string kind = next();
            // Any kind other than "phantom" or "dynamic" keeps the writer's default samples.
            // "dynamic" is only noted here and installed after parsing, so it sees the final
            // dimensions and noise.
            dynamic = kind == "dynamic";
            if (kind == "phantom")
                a.sample = [&a](int rep, int par, int line, int cha, int x) {
                    return phantomSample(a.cols, rep, par, line, cha, x);
                };
        } else if (opt == "--noise") noise = std::atof(next());
        else if (opt == "--asc" && splitKeyValue(next(), key, value)) a.extraAsc.push_back({key, value});
        else if (opt == "--param-long" && splitKeyValue(next(), key, value))
            a.extraHeaderLines.push_back(rawfile::paramLong(key, value));
        else if (opt == "--param-string" && splitKeyValue(next(), key, value))
            a.extraHeaderLines.push_back(rawfile::paramString(key, "\"" + value + "\""));
        else if (opt == "--param-double" && splitKeyValue(next(), key, value))
            a.extraHeaderLines.push_back(rawfile::paramDouble(key, value));
        else {
            std::fprintf(stderr, "trelk_write_raw: unknown or malformed option %s\n", opt.c_str());
            usage();
            return 1;
        }
    }
    // Checked only after all options are parsed, so the order of options does not matter.
    if (a.cols < 2 || a.channels < 1 || a.spokes < 1 || a.partitions < 1 || a.repetitions < 1) {
        std::fprintf(stderr, "trelk_write_raw: cols >= 2, channels, spokes, partitions, repetitions >= 1\n");
        return 1;
    }
    if (dynamic)
        DynamicPhantomSamples::install(a, noise);
    std::vector<rawfile::Measurement> before;
    // --prescan is silently ignored for the single-measurement layout.
    if (prescan && a.layout == rawfile::Layout::VD)
        before.push_back(rawfile::makeCoilSensPrescan(prescanFor(a)));
    // The prescan measurements in before are passed along with the imaging acquisition; the usage
    // text describes the prescan as the first measurement.
    rawfile::FileContents contents = rawfile::makeFile(a, before);
    if (!rawfile::writeFile(out, contents)) {
        std::fprintf(stderr, "trelk_write_raw: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
