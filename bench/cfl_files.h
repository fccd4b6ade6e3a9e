#pragma once

// The external toolbox's array files, for the comparison programs: BASE.hdr
// holds "# Dimensions" and up to 16 lengths, BASE.cfl the complex float
// samples, first dimension fastest.
#include <complex>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline bool writeCfl(const std::string& base, const std::vector<long>& dims, const std::complex<float>* data)
{
    std::ofstream h(base + ".hdr");
    h << "# Dimensions\n";
    size_t n = 1;
    for (int d = 0; d < 16; ++d) {
        const long v = d < (int)dims.size() ? dims[d] : 1;
        h << v << " ";
        n *= (size_t)v;
    }
    h << "\n";
    std::ofstream c(base + ".cfl", std::ios::binary);
    c.write(reinterpret_cast<const char*>(data), (std::streamsize)(n * sizeof(std::complex<float>)));
    return (bool)h && (bool)c;
}

// The samples of BASE (empty when it cannot be read); dims receives the lengths.
inline std::vector<std::complex<float>> readCfl(const std::string& base, std::vector<long>& dims)
{
    std::ifstream h(base + ".hdr");
    std::string line;
    std::getline(h, line);
    std::getline(h, line);
    std::istringstream is(line);
    dims.clear();
    size_t n = 1;
    long v;
    while (is >> v) {
        dims.push_back(v);
        n *= (size_t)v;
    }
    std::vector<std::complex<float>> out(dims.empty() ? 0 : n);
    std::ifstream c(base + ".cfl", std::ios::binary);
    c.read(reinterpret_cast<char*>(out.data()), (std::streamsize)(out.size() * sizeof(std::complex<float>)));
    if (!h || !c)
        out.clear();
    return out;
}
