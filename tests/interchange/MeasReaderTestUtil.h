#ifndef TRELK_TESTS_INTERCHANGE_MEASREADERTESTUTIL_H
#define TRELK_TESTS_INTERCHANGE_MEASREADERTESTUTIL_H

// Shared helpers of the raw-file reader tests: temporary files written by the
// synthetic writer, readers opened on them, and an exact centred DFT.

#include "core/Data.h"
#include "core/DataHelper.h"
#include "core/MallocProxy.h"
#include "interchange/MeasReader.h"
#include "reference/RawFileWriter.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace measreader_test {

inline std::string tempPath(const std::string& name)
{
    return std::string(TRELK_BINARY_DIR) + "/meas_test_" + std::to_string(getpid()) + "_" + name;
}

// A raw file on disk for the lifetime of the object.
struct TempRawFile {
    std::string path;
    explicit TempRawFile(const std::string& name) : path(tempPath(name)) {}
    ~TempRawFile() { std::remove(path.c_str()); }
    void write(const std::vector<unsigned char>& bytes) { ASSERT_TRUE(rawfile::writeFile(path, bytes)); }
    void write(const rawfile::FileContents& contents, rawfile::FileMap* map = nullptr)
    {
        ASSERT_TRUE(rawfile::writeFile(path, contents, map));
    }
    std::unique_ptr<MeasReader> open(bool prescan = false) const
    {
        return std::unique_ptr<MeasReader>(new MeasReader(QString::fromStdString(path), prescan, false));
    }
};

// Owns the buffer of a Data view filled by the reader.
struct OwnedData {
    Data d;
    ~OwnedData()
    {
        if (d.m_data)
            MallocProxy::free_memory_default(d.m_data);
    }
    std::complex<float> at(long x, long y, long c, long p) const
    {
        return d.m_data[x + d.getLen(Data::DIM_X) *
                                (y + d.getLen(Data::DIM_Y) * (c + d.getLen(Data::DIM_CHA) * p))];
    }
};

// Centred unitary DFT in double: X[k] = (-1)^k / sqrt(N) * sum_n (-1)^n x[n] exp(-+2 pi i n k / N).
inline std::vector<std::complex<double>> centredDft(const std::vector<std::complex<double>>& x, bool forward)
{
    const size_t N = x.size();
    const double sign = forward ? -1.0 : 1.0;
    std::vector<std::complex<double>> X(N);
    for (size_t k = 0; k < N; ++k) {
        std::complex<double> s = 0;
        for (size_t n = 0; n < N; ++n) {
            double ph = sign * 2.0 * M_PI * double(n * k % N) / double(N);
            s += (n % 2 ? -1.0 : 1.0) * x[n] * std::complex<double>(std::cos(ph), std::sin(ph));
        }
        X[k] = s * ((k % 2 ? -1.0 : 1.0) / std::sqrt(double(N)));
    }
    return X;
}

} // namespace measreader_test

#endif
