// libFuzzer target for the raw measurement file reader: every input is written
// to a file and opened, then a slab is read twice (plain, and with every
// transform and the oversampled partition placement), followed by the prep
// shots and the time stamps. Crashes, sanitizer reports, hangs (libFuzzer's
// -timeout) and large single allocations (-malloc_limit_mb) are findings.

#include "core/Data.h"
#include "core/MallocProxy.h"
#include "interchange/MeasReader.h"

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string>
#include <unistd.h>

namespace {

std::string inputPath()
{
    const char* dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/trelk_fuzz_meas_" + std::to_string(getpid()) + ".dat";
}

void release(Data& d)
{
    if (d.m_data)
        MallocProxy::free_memory_default(d.m_data);
    d.m_data = d.m_slice = nullptr;
}

// Swallows the reader's messages; sanitizer and fuzzer reports go to the
// stderr descriptor directly and stay visible.
struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static NullBuffer null;
    std::cout.rdbuf(&null);
    std::cerr.rdbuf(&null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    static const std::string path = inputPath();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    if (size)
        std::fwrite(bytes, 1, size, f);
    std::fclose(f);

    MeasReader r(QString::fromStdString(path), false, false);
    const int parMeas = r.dims.value(DIM_PAR_MEAS);
    {
        ReaderConfig cfg;
        cfg.nLinOut = r.dims.value(DIM_LIN);
        Data out;
        r.readDataSlab(out, 0, parMeas > 0 ? parMeas - 1 : 0, 0, std::vector<int>(), cfg);
        release(out);
    }
    {
        ReaderConfig cfg;
        cfg.nLinOut = 2;
        cfg.lineFromHeader = cfg.fftPar = cfg.fftLin = cfg.fftCol = true;
        cfg.parOversampled = cfg.parFromProtocol = cfg.partialFourierFilter = true;
        cfg.removeOversampling = cfg.undoReadoutShift = true;
        Data out;
        r.readDataSlab(out, 0, 0, 0, std::vector<int>{1, 0}, cfg);
        release(out);
    }
    {
        Data prep;
        r.readPrepshots(prep);
        release(prep);
        ReaderConfig cfg;
        cfg.nLinOut = 3;
        Data stamps;
        r.readAllTimeStamps(stamps, 0, 0, cfg);
        release(stamps);
    }
    return 0;
}
