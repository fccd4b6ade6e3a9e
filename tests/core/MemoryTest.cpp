#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/Data.h"
#include "core/DataHelper.h"
#include "core/MallocProxy.h"
#include "core/ThreadingHelper.h"

namespace {

typedef std::complex<float> cfloat;

// --- allocation seams --------------------------------------------------------

std::atomic<int> g_seamCalls(0);

// Hands out blocks full of 0xFF bytes, so a missing zero-fill shows.
void* dirtyAlloc(unsigned long bytes) {
    ++g_seamCalls;
    void* p = nullptr;
    if (posix_memalign(&p, 16, bytes == 0 ? 1 : bytes) != 0) return nullptr;
    std::memset(p, 0xFF, bytes);
    return p;
}

void* failingAlloc(unsigned long) {
    ++g_seamCalls;
    return nullptr;
}

// Installs an allocation function for the scope of a test.
struct AllocSeam {
    MallocProxy::AllocFunction previous;
    explicit AllocSeam(MallocProxy::AllocFunction f) : previous(MallocProxy::setAllocFunction(f)) {
        g_seamCalls = 0;
    }
    ~AllocSeam() { MallocProxy::setAllocFunction(previous); }
};

// --- MallocProxy ---------------------------------------------------------------

TEST(MallocProxy, BlocksAreAlignedAndNullReleaseIsHarmless) {
    for (unsigned long bytes : {1ul, 7ul, 16ul, 100ul, 4096ul, 1000003ul}) {
        void* p = MallocProxy::allocate_memory_default(bytes);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << bytes;
        std::memset(p, 0xAB, bytes);  // the whole block is usable
        MallocProxy::free_memory_default(p);
    }
    MallocProxy::free_memory_default(nullptr);
    FREEfunction(nullptr);
    void* q = MallocProxy::allocate_memory_default(64);
    FREEfunction(q);
}

// The report lists tags in the order of their addresses; the expectation is
// derived from the pointers rather than assumed.
std::string reportFor(std::vector<std::pair<const char*, double> > rows) {
    std::sort(rows.begin(), rows.end(),
              [](const std::pair<const char*, double>& a, const std::pair<const char*, double>& b) {
                  return std::less<const char*>()(a.first, b.first);
              });
    std::ostringstream s;
    double total = 0;
    s << "Memory usage: \n---------------\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        s << rows[i].first << " : " << rows[i].second << " MB\n";
        total += rows[i].second;
    }
    s << "[Total: " << total << " MB.]\n---------------\n";
    return s.str();
}

std::string dump() {
    testing::internal::CaptureStdout();
    MallocProxy::trackMemoryDump();
    return testing::internal::GetCapturedStdout();
}

TEST(MallocProxy, MemoryReport) {
    static const char tagDataIO[] = "DataIO";
    static const char tagRollOff[] = "Roll-off";
    MallocProxy::trackMemoryClear();
    EXPECT_EQ(dump(), "Memory usage: \n---------------\n[Total: 0 MB.]\n---------------\n");

    MallocProxy::trackMemoryAdd(tagDataIO, 1048576);
    MallocProxy::trackMemoryAdd(tagDataIO, 1048576);
    MallocProxy::trackMemoryAdd(tagRollOff, 524288);
    const std::string text = dump();
    EXPECT_EQ(text, reportFor({{tagDataIO, 2.0}, {tagRollOff, 0.5}}));
    EXPECT_NE(text.find("DataIO : 2 MB\n"), std::string::npos);
    EXPECT_NE(text.find("Roll-off : 0.5 MB\n"), std::string::npos);
    EXPECT_NE(text.find("[Total: 2.5 MB.]\n"), std::string::npos);
    // The report does not clear the table.
    EXPECT_EQ(dump(), text);

    MallocProxy::trackMemoryClear();
    EXPECT_EQ(dump(), "Memory usage: \n---------------\n[Total: 0 MB.]\n---------------\n");
}

TEST(MallocProxy, TagsAreToldApartByAddressNotText) {
    static const char first[] = "Same";
    static const char second[] = "Same";
    MallocProxy::trackMemoryClear();
    MallocProxy::trackMemoryAdd(first, 3 * 1048576L);
    MallocProxy::trackMemoryAdd(second, 1234567);
    EXPECT_EQ(dump(), reportFor({{first, 3.0}, {second, 1234567.0 / 1048576.0}}));
    MallocProxy::trackMemoryClear();
}

std::string tempFile(const std::string& name, const std::string& content) {
    const std::string path = std::string(TRELK_BINARY_DIR) + "/mallocproxy_" + name;
    std::ofstream out(path.c_str());
    out << content;
    return path;
}

TEST(MallocProxy, AvailableMemoryFromMeminfo) {
    const std::string fixture =
        std::string(TRELK_SOURCE_DIR) + "/tests/core/fixtures/meminfo_sample.txt";
    // MemFree 1000 + Buffers 500 + Cached 2000; SwapCached, a longer name
    // ending in MemFree and a line without a number do not count.
    EXPECT_EQ(MallocProxy::getAvailMem(fixture.c_str()), 3500.0);

    EXPECT_EQ(MallocProxy::getAvailMem(
                  (std::string(TRELK_BINARY_DIR) + "/no/such/meminfo").c_str()),
              0.0);

    // Figures beyond 32 bits are counted in full.
    const std::string big = tempFile("big.txt", "MemFree: 5000000000 kB\nCached: 1 kB\n");
    EXPECT_EQ(MallocProxy::getAvailMem(big.c_str()), 5000000001.0);

    // A line longer than 255 characters ends the reading.
    const std::string longLine = tempFile(
        "long.txt", "MemFree: 10 kB\n" + std::string(300, 'x') + "\nCached: 20 kB\n");
    EXPECT_EQ(MallocProxy::getAvailMem(longLine.c_str()), 10.0);
    std::remove(big.c_str());
    std::remove(longLine.c_str());

    // The machine's own file gives a positive figure.
    EXPECT_GT(MallocProxy::getAvailMem(), 0.0);
}

// --- DataHelper ------------------------------------------------------------------

TEST(DataHelper, AllocateGivesZeroFilledBufferAndKeepsCursor) {
    AllocSeam seam(dirtyAlloc);
    Data d;
    d.create(Data::DIM_X, 4, Data::DIM_Y, 4, Data::DIM_CHA, 3, Data::DIM_PAR, 5);
    d.setCha(2);
    d.setPar(4);
    d.setDescription("kept");
    const long bytes = DataHelper::allocate(d, 256, 256, 1, 10);
    EXPECT_EQ(bytes, 256L * 256 * 10 * 8);
    EXPECT_EQ(g_seamCalls.load(), 1);
    ASSERT_NE(d.m_data, nullptr);
    EXPECT_EQ(d.m_data, d.m_slice);
    EXPECT_EQ(d.m_cha, 2);
    EXPECT_EQ(d.m_par, 4);
    EXPECT_STREQ(d.getDescription(), "kept");
    const long lens[4] = {256, 256, 1, 10};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(d.getLen(static_cast<Data::Dim>(k)), lens[k]);
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(d.m_data);
    EXPECT_TRUE(std::all_of(raw, raw + bytes, [](unsigned char b) { return b == 0; }));
    MallocProxy::free_memory_default(d.m_data);
}

TEST(DataHelper, AllocateLikeReadsLengthsThroughGetLen) {
    Data like;
    like.create(Data::DIM_X, 64, Data::DIM_Y, 32, Data::DIM_Y, 7, Data::DIM_X, 9);
    Data d;
    EXPECT_EQ(DataHelper::allocate(d, like), 64L * 32 * 8);
    EXPECT_EQ(d.getLen(Data::DIM_X), 64);
    EXPECT_EQ(d.getLen(Data::DIM_Y), 32);
    EXPECT_EQ(d.m_dims.at(Data::DIM_CHA), 1);
    EXPECT_EQ(d.m_dims.at(Data::DIM_PAR), 1);
    MallocProxy::free_memory_default(d.m_data);
}

TEST(DataHelper, RefusesLengthsBelowOneAndOverflowingSizes) {
    AllocSeam seam(dirtyAlloc);
    struct Case {
        long l[4];
    } cases[] = {
        {{0, 4, 1, 1}},
        {{4, 0, 1, 1}},
        {{4, 4, 0, 1}},
        {{4, 4, 1, 0}},
        {{-1, 4, 1, 1}},
        {{4, 4, -8, 2}},
        {{1L << 31, 1L << 31, 1L << 31, 1}},   // product beyond 64 bits
        {{1L << 20, 1L << 20, 1L << 20, 1}},   // 2^60 samples * 8 bytes = 2^63
    };
    std::vector<cfloat> old(4);
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.l[0] << " " << k.l[1] << " " << k.l[2] << " "
                                        << k.l[3]);
        Data d(old.data());
        testing::internal::CaptureStderr();
        const long r = DataHelper::allocate(d, k.l[0], k.l[1], k.l[2], k.l[3]);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(d.m_data, nullptr);
        EXPECT_EQ(d.m_slice, nullptr);
        EXPECT_EQ(err.rfind("DataHelper::allocate: ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    EXPECT_EQ(g_seamCalls.load(), 0);
}

TEST(DataHelper, FailedAllocationIsReportedInMegabytes) {
    AllocSeam seam(failingAlloc);
    Data d;
    testing::internal::CaptureStderr();
    // 2^37 samples of 8 bytes: 2^40 bytes.
    const long r = DataHelper::allocate(d, 1L << 20, 1L << 17, 1, 1);
    // 1048576 MB in the default notation of 6 significant digits.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "DataHelper: ERROR: failed to allocate 1.04858e+06 MB of memory.\n");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(g_seamCalls.load(), 1);
    EXPECT_EQ(d.m_data, nullptr);
    EXPECT_EQ(d.m_slice, nullptr);
    EXPECT_EQ(d.getLen(Data::DIM_X), 1L << 20);
    EXPECT_EQ(d.getLen(Data::DIM_Y), 1L << 17);
}

TEST(DataHelper, CropTakesTheCentredWindowOfEveryChannel) {
    Data src;
    ASSERT_GT(DataHelper::allocate(src, 8, 8, 2, 1), 0);
    for (long c = 0; c < 2; ++c)
        for (long y = 0; y < 8; ++y)
            for (long x = 0; x < 8; ++x)
                src[static_cast<unsigned>(x + 8 * y + 64 * c)] =
                    cfloat(static_cast<float>(x + 10 * y), static_cast<float>(c));
    Data dst;
    DataHelper::crop(dst, src, 4, 4);
    ASSERT_NE(dst.m_data, nullptr);
    EXPECT_EQ(dst.getLen(Data::DIM_X), 4);
    EXPECT_EQ(dst.getLen(Data::DIM_Y), 4);
    EXPECT_EQ(dst.getLen(Data::DIM_CHA), 2);
    EXPECT_EQ(dst.getLen(Data::DIM_PAR), 1);
    for (long c = 0; c < 2; ++c)
        for (long y = 0; y < 4; ++y)
            for (long x = 0; x < 4; ++x)
                EXPECT_EQ(dst[static_cast<unsigned>(x + 4 * y + 16 * c)],
                          cfloat(static_cast<float>(x + 2 + 10 * (y + 2)), static_cast<float>(c)));

    // A window larger than src: the SetSub message, dst allocated and zero.
    Data big;
    testing::internal::CaptureStderr();
    DataHelper::crop(big, src, 10, 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error (SetSub): Invalid source range defined, aborting.\n");
    ASSERT_NE(big.m_data, nullptr);
    for (unsigned i = 0; i < 10 * 4 * 2; ++i) EXPECT_EQ(big[i], cfloat(0, 0));

    MallocProxy::free_memory_default(src.m_data);
    MallocProxy::free_memory_default(dst.m_data);
    MallocProxy::free_memory_default(big.m_data);
}

// --- ThreadingHelper ---------------------------------------------------------------

TEST(ThreadingHelper, ThreadCounts) {
    EXPECT_GE(ThreadingHelper::getMaxThreads(), 1);
    const int before = ThreadingHelper::getThreadsUsed();
    ThreadingHelper::setThreadsUsed(6);
    EXPECT_EQ(ThreadingHelper::getThreadsUsed(), 6);
    ThreadingHelper::setThreadsUsed(before);
}

}  // namespace
