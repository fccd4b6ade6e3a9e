// A synthetic dynamic measurement read back by the raw-file reader (partition
// transform on) against an independent truth: the exact non-uniform DFT of the
// coil-weighted phantom sampled on a fine pixel grid, on the trajectory the
// program assumes (golden-angle spokes, readout centre at cols/2 - 1/2).
#include "MeasReaderTestUtil.h"
#include "reference/DynamicPhantomSamples.h"
#include "reference/ExactNudft.h"

#include <cmath>

using namespace measreader_test;

TEST(DynamicPhantomRawFile, ReadSlicesMatchExactTransformOfThePhantom)
{
    rawfile::Acquisition a;
    a.cols = 32;
    a.channels = 2;
    a.spokes = 5;
    a.partitions = 2;
    DynamicPhantomSamples::install(a, 0.0);
    TempRawFile f("dynamic.dat");
    f.write(rawfile::makeFile(a));
    auto r = f.open();
    ReaderConfig cfg;
    cfg.nLinOut = a.spokes;
    cfg.fftPar = true;
    OwnedData out;
    ASSERT_EQ(r->readDataSlab(out.d, 0, 1, 0, {0, 1}, cfg), a.spokes);

    const DynamicPhantomSamples ref(a, 0.0);
    const int n = 512;
    const double base = a.cols / 2.0;
    for (int line = 0; line < a.spokes; ++line) {
        const double th = DynamicPhantomSamples::spokeAngle(line), t = ref.spokeTime(0, line);
        ExactNudft::Geometry g;
        g.nx = g.ny = n;
        g.xc = g.yc = n / 2;
        for (int x = 0; x < a.cols; ++x) {
            const double k = 0.5 * (x - a.cols / 2 + 0.5); // cycles per field of view
            g.kx.push_back(-k * std::cos(th) / n);
            g.ky.push_back(k * std::sin(th) / n);
        }
        for (int s = 0; s < 2; ++s) {
            const std::vector<double> img = ref.phantom().pixels(s, t, n);
            for (int c = 0; c < 2; ++c) {
                std::vector<std::complex<double>> w(img.size()), got;
                for (int y = 0; y < n; ++y)
                    for (int x = 0; x < n; ++x)
                        w[size_t(x) + size_t(n) * y] =
                            img[size_t(x) + size_t(n) * y] * ref.phantom().coil(c, double(x - n / 2) / n, double(y - n / 2) / n);
                const auto exact = ExactNudft::forward(g, w, base * base / (double(n) * n));
                for (int x = 0; x < a.cols; ++x)
                    got.push_back(std::complex<double>(out.at(x, line, c, s)));
                const double err = ExactNudft::relativeError(got, exact);
                EXPECT_LT(err, 2.0 / n) << "spoke " << line << " slice " << s << " channel " << c << ": error " << err;
            }
        }
    }
}
