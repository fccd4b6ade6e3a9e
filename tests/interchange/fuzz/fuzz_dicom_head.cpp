// libFuzzer target for the look at foreign .dcm files before the PACS
// transfer: every input is written to a file and its head is walked. Crashes,
// sanitizer reports, hangs (libFuzzer's -timeout) and a read beyond the
// head's bound are findings.

#include "interchange/DicomFileHead.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string inputPath()
{
    const char* dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/trelk_fuzz_head_" + std::to_string(getpid()) + ".dcm";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = inputPath();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    const bool written = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written)
        return 0;
    DicomFileHead head;
    const bool storable = head.read(path);
    if (head.bytesRead() > DicomFileHead::kMaxBytes)
        std::abort();
    if (storable && (head.sopClassUID().empty() || head.sopInstanceUID().empty()))
        std::abort();
    return 0;
}
