#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// A machine's memory files laid out in a scratch directory: "meminfo",
// "cgroup" (the process's list) and the cgroup mount under "fs/".
class MemoryFiles {
public:
    MemoryFiles() {
        std::string templ = std::string(TRELK_BINARY_DIR) + "/usablemem_XXXXXX";
        if (mkdtemp(&templ[0]) != nullptr) m_dir = templ;
    }
    ~MemoryFiles() {
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    }
    bool ok() const { return !m_dir.empty(); }
    // Writes a file under the scratch directory, making its folders.
    void write(const std::string& relative, const std::string& content) const {
        const std::filesystem::path path = std::filesystem::path(m_dir) / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path.string().c_str(), std::ios::binary) << content;
    }
    std::string path(const std::string& relative) const { return m_dir + "/" + relative; }
    double usable() const {
        return MallocProxy::getUsableMem(path("meminfo").c_str(), path("cgroup").c_str(), path("fs").c_str());
    }

private:
    std::string m_dir;
};

// A server whose free memory is mostly reclaimable outside the page cache:
// MemFree 150 MB, Cached 200 MB, MemAvailable 4.4 GB.
const char* const kServerMeminfo =
    "MemTotal:       16777216 kB\n"
    "MemFree:          153600 kB\n"
    "MemAvailable:    4613734 kB\n"
    "Buffers:               0 kB\n"
    "Cached:           204800 kB\n"
    "SReclaimable:    4300000 kB\n";

// The memory the kernel can give: MemAvailable (the MemFree + Cached +
// Buffers sum where there is no such line), bounded by the smallest
// limit - unreclaimable memory of the process's cgroup and its ancestors
// under the mount; files that cannot be read or parsed bound nothing.
TEST(MallocProxy, UsableMemoryIsMemAvailableBoundedByTheCgroupHeadroom) {
    const double MB = 1024.0;  // in kB
    const std::string GiB = "1073741824";
    const std::string v1NoLimit = "9223372036854771712\n";
    struct Case {
        const char* name;
        std::string meminfo;  // empty: no meminfo file
        std::string cgroups;  // empty: no cgroup list
        std::vector<std::pair<std::string, std::string>> files;  // under the mount
        double expectedKB;
    };
    const std::vector<Case> cases = {
        {"MemAvailable, no cgroup limit", kServerMeminfo, "0::/\n", {}, 4613734.0},
        {"no MemAvailable line: MemFree + Cached + Buffers",
         "MemFree: 153600 kB\nBuffers: 1000 kB\nCached: 204800 kB\n", "0::/\n", {}, 359400.0},
        {"MemAvailable that does not parse: the sum", "MemFree: 10 kB\nMemAvailable: lots kB\nCached: 20 kB\n", "",
         {}, 30.0},
        // 1 GiB limit, 100 MB anonymous; the 700 MB of page cache in the
        // group's usage can be reclaimed and is not subtracted.
        {"v2 limit less anon",
         kServerMeminfo,
         "0::/job\n",
         {{"job/memory.max", GiB + "\n"},
          {"job/memory.current", "943718400\n"},
          {"job/memory.stat", "anon_thp 0\nanon 104857600\nfile 734003200\nshmem 0\n"}},
         924.0 * MB},
        {"v2 max", kServerMeminfo, "0::/job\n", {{"job/memory.max", "max\n"}, {"job/memory.stat", "anon 5\n"}},
         4613734.0},
        // Hybrid layout: the memory controller is in the v1 hierarchy, the
        // unified one has none of its files.
        {"v1 limit less total_rss",
         kServerMeminfo,
         "9:name=systemd:/job\n4:cpu,memory:/job\n0::/job\n",
         {{"memory/job/memory.limit_in_bytes", "2147483648\n"},
          {"memory/job/memory.usage_in_bytes", "1300000000\n"},
          {"memory/job/memory.stat",
           "cache 1\nrss 2\ntotal_cache 734003200\ntotal_rss_huge 0\ntotal_rss 524288000\n"},
          {"memory/memory.limit_in_bytes", v1NoLimit}},
         1548.0 * MB},
        {"v1 no limit at any level",
         kServerMeminfo,
         "4:memory:/a/b\n",
         {{"memory/memory.limit_in_bytes", v1NoLimit},
          {"memory/a/memory.limit_in_bytes", v1NoLimit},
          {"memory/a/b/memory.limit_in_bytes", "9223372036854710272\n"},
          {"memory/a/b/memory.stat", "total_rss 1048576\n"}},
         4613734.0},
        // The parent's 512 MiB limit (64 MB anonymous, its child's included)
        // binds before the child's 4 GiB.
        {"nested: the parent's limit is the smaller",
         kServerMeminfo,
         "0::/a/b\n",
         {{"a/memory.max", "536870912\n"},
          {"a/memory.stat", "anon 67108864\n"},
          {"a/b/memory.max", "4294967296\n"},
          {"a/b/memory.stat", "anon 67108864\n"}},
         448.0 * MB},
        // In a cgroup namespace the process's group is the mount's root.
        {"namespace root", kServerMeminfo, "0::/\n",
         {{"memory.max", GiB + "\n"}, {"memory.stat", "file 1\nanon 209715200\n"}}, 824.0 * MB},
        {"v1 namespace root", kServerMeminfo, "3:memory:/\n",
         {{"memory/memory.limit_in_bytes", GiB + "\n"}, {"memory/memory.stat", "total_rss 209715200\n"}},
         824.0 * MB},
        {"v1 and v2 limits: the smaller",
         kServerMeminfo,
         "4:memory:/j\n0::/j\n",
         {{"memory/j/memory.limit_in_bytes", GiB + "\n"},
          {"memory/j/memory.stat", "total_rss 0\n"},
          {"j/memory.max", "536870912\n"},
          {"j/memory.stat", "anon 0\n"}},
         512.0 * MB},
        {"anonymous memory beyond the limit: 1 kB (0 would read as unknown), not a wrapped count", kServerMeminfo,
         "0::/\n", {{"memory.max", "1048576\n"}, {"memory.stat", "anon 2097152\n"}}, 1.0},
        {"no meminfo: the cgroup headroom", "", "0::/\n",
         {{"memory.max", GiB + "\n"}, {"memory.stat", "anon 0\n"}}, 1024.0 * MB},
        {"limit without a stat file: the limit", kServerMeminfo, "0::/\n", {{"memory.max", GiB}}, 1024.0 * MB},
        // Files without newlines, long lines and junk.
        {"no final newlines",
         "MemFree: 1 kB\n" + std::string(4000, 'x') + "\nMemAvailable: 2097152 kB", "0::/",
         {{"memory.max", GiB}, {"memory.stat", "anon 1048576"}}, 1023.0 * MB},
        {"malformed cgroup files limit nothing",
         kServerMeminfo,
         std::string(5000, ':') + "\n\n0::/a\n4:memory\ngarbage\n" + std::string(3, '\0') + "\n",
         {{"a/memory.max", "12junk\n"},
          {"memory.max", "-1\n"},
          {"memory/memory.limit_in_bytes", GiB + "\n"}},
         4613734.0},
        {"limit beyond 64 bits limits nothing", kServerMeminfo, "0::/\n",
         {{"memory.max", "99999999999999999999999\n"}}, 4613734.0},
        {"junk anon: the limit alone", kServerMeminfo, "0::/\n",
         {{"memory.max", GiB + "\n"}, {"memory.stat", std::string(100000, 'z') + "\nanon x\n"}}, 1024.0 * MB},
        // A group outside the namespace's root has no ancestors under the
        // mount; the mount's root does not limit it.
        {"group outside the namespace", kServerMeminfo, "0::/../other\n",
         {{"memory.max", "1048576\n"}, {"other/memory.max", "1048576\n"}}, 4613734.0},
        {"no cgroup list", kServerMeminfo, "", {{"memory.max", "1048576\n"}}, 4613734.0},
        {"nothing readable", "", "", {}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFiles files;
        ASSERT_TRUE(files.ok());
        if (!c.meminfo.empty()) files.write("meminfo", c.meminfo);
        if (!c.cgroups.empty()) files.write("cgroup", c.cgroups);
        for (const auto& f : c.files) files.write("fs/" + f.first, f.second);
        EXPECT_EQ(files.usable(), c.expectedKB);
    }

    // The server of the first row runs a job of 515 MB, beyond the sum the
    // thread counts take.
    MemoryFiles server;
    ASSERT_TRUE(server.ok());
    server.write("meminfo", kServerMeminfo);
    const double needKB = 515.0 * MB;
    EXPECT_GE(server.usable(), needKB);
    EXPECT_LT(MallocProxy::getAvailMem(server.path("meminfo").c_str()), needKB);

    // The machine's own files give a positive figure.
    EXPECT_GT(MallocProxy::getUsableMem(), 0.0);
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
