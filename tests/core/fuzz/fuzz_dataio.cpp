// libFuzzer target for the .data reader: every input is written to a file
// and read into a fresh view; a successful read must give a buffer and mask
// of exactly the sizes its lengths describe (touched end to end here, so the
// address sanitizer sees any shortfall), and is written back out and read
// again with the same result. Crashes, sanitizer reports, hangs and large
// single allocations (-malloc_limit_mb) are findings.

#include "core/Data.h"
#include "core/DataIO.h"
#include "core/MallocProxy.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>

namespace {

std::string tempPath(const char* tag) {
    const char* dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/trelk_fuzz_dataio_" + tag + "_" +
           std::to_string(getpid()) + ".data";
}

void release(Data& d) {
    MallocProxy::free_memory_default(d.m_data);
    MallocProxy::free_memory_default(d.m_mask);
    d.m_data = d.m_slice = nullptr;
    d.m_mask = nullptr;
}

// Swallows the reader's messages; sanitizer reports use the descriptor.
struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static NullBuffer sink;
    static bool quiet = false;
    if (!quiet) {
        std::cerr.rdbuf(&sink);
        std::cout.rdbuf(&sink);
        quiet = true;
    }
    const std::string in = tempPath("in"), out = tempPath("out");
    FILE* f = std::fopen(in.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(bytes, 1, size, f);
    std::fclose(f);

    Data d;
    if (DataIO::importData(&d, in.c_str(), false)) {
        const long L0 = d.getLen(Data::DIM_X), L1 = d.getLen(Data::DIM_Y);
        const long L2 = d.getLen(Data::DIM_CHA), L3 = d.getLen(Data::DIM_PAR);
        // Every byte the lengths describe must be there.
        volatile unsigned sum = 0;
        if (d.m_data) {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(d.m_data);
            const size_t n = static_cast<size_t>(L0 * L1 * L2 * L3) * 8;
            sum = sum + p[0] + p[n - 1];
        }
        if (d.m_mask) sum = sum + d.m_mask[0] + d.m_mask[static_cast<size_t>(L0 * L1 * L3) - 1];
        if (DataIO::exportData(&d, out.c_str(), false)) {
            Data again;
            if (!DataIO::importData(&again, out.c_str(), false)) abort();
            if (again.m_dims != d.m_dims || (again.m_data == nullptr) != (d.m_data == nullptr) ||
                (again.m_mask == nullptr) != (d.m_mask == nullptr))
                abort();
            if (d.m_data &&
                std::memcmp(again.m_data, d.m_data, static_cast<size_t>(L0 * L1 * L2 * L3) * 8) != 0)
                abort();
            release(again);
        }
        release(d);
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return 0;
}
