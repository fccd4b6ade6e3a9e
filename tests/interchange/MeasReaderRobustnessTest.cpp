#include "tests/interchange/MeasReaderTestUtil.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

using namespace measreader_test;
using rawfile::Layout;

// Every count, length, offset and index of a raw file is outside input: these
// files break one field each and the reader must print, stop the walk and
// stay inside its arrays (the sanitizer build checks the "inside").

namespace {

// Largest single block requested from the memory proxy while installed.
std::atomic<unsigned long> g_largestBlock(0);
void* countingAlloc(unsigned long bytes)
{
    unsigned long prev = g_largestBlock.load();
    while (bytes > prev && !g_largestBlock.compare_exchange_weak(prev, bytes)) {
    }
    void* p = nullptr;
    return posix_memalign(&p, 16, bytes ? bytes : 1) == 0 ? p : nullptr;
}
struct AllocWatch {
    MallocProxy::AllocFunction prev;
    AllocWatch() : prev(MallocProxy::setAllocFunction(countingAlloc)) { g_largestBlock = 0; }
    ~AllocWatch() { MallocProxy::setAllocFunction(prev); }
};

rawfile::Acquisition smallAcq(Layout l)
{
    rawfile::Acquisition a;
    a.layout = l;
    a.cols = 8;
    a.channels = 3;
    a.spokes = 4;
    a.partitions = 3;
    a.prepShots = 2;
    return a;
}

// Construct, read a slab (every channel, all partitions, the file's lines),
// read the prep shots and the time stamps: whatever the file holds, this must
// return. Returns the slab result.
int exercise(const std::string& path, std::string* err = nullptr, std::string* out = nullptr, bool all = true)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = 0;
    {
        MeasReader r(QString::fromStdString(path), false, false);
        ReaderConfig cfg;
        cfg.nLinOut = 4;
        OwnedData slab;
        result = r.readDataSlab(slab.d, 0, std::max(0, r.dims.value(DIM_PAR_MEAS) - 1), 0, {}, cfg);
        OwnedData prep;
        r.readPrepshots(prep.d);
        if (all) {
            OwnedData stamps;
            r.readAllTimeStamps(stamps.d, 0, 0, cfg);
            r.getKspaceCenterPar();
            r.readFirstScanTimestamp();
        }
    }
    const std::string o = testing::internal::GetCapturedStdout();
    const std::string e = testing::internal::GetCapturedStderr();
    if (err)
        *err = e;
    if (out)
        *out = o;
    return result;
}

bool has(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}

// Offset of a scan header field of the first imaging scan (index 2, after the prep shots).
size_t field(const rawfile::FileMap& m, size_t scan, size_t offset)
{
    return m.scanOffset[0][scan] + offset;
}

TEST(MeasReaderRobustness, SyncPacketShorterThanItsHeaderStopsTheWalk)
{
    rawfile::Acquisition a = smallAcq(Layout::VD);
    a.syncPackets = 1;
    rawfile::FileMap m;
    std::vector<unsigned char> b = rawfile::serialize(rawfile::makeFile(a), &m);
    for (uint32_t len : {0u, 100u, 191u}) {
        std::vector<unsigned char> c = b;
        rawfile::putU32(c, field(m, 0, 0), len);
        TempRawFile f("sync.dat");
        f.write(c);
        std::string err;
        EXPECT_EQ(exercise(f.path, &err), 0);
        EXPECT_TRUE(has(err, "packet length " + std::to_string(len) + " below the header size")) << err;
    }
}

TEST(MeasReaderRobustness, ChannelIndexAtOrAboveChannelCountStopsTheWalk)
{
    rawfile::Acquisition a = smallAcq(Layout::VB17);
    rawfile::FileContents contents = rawfile::makeFile(a);
    contents.measurements[0].scans[5].channelIndex = {0, 3, 2}; // second channel claims index 3 of 3
    TempRawFile f("vbindex.dat");
    f.write(contents);
    std::string err;
    const int n = exercise(f.path, &err);
    EXPECT_TRUE(has(err, "channel index 3 not below the channel count 3")) << err;
    EXPECT_LE(n, 4);
}

// Measurement count, table, offsets and header length that point outside the
// file (or would wrap 32 bits) stop the construction before anything is read.
TEST(MeasReaderRobustness, MeasurementTableFieldsOutsideTheFile)
{
    rawfile::Acquisition a = smallAcq(Layout::VD);
    rawfile::FileMap m;
    std::vector<unsigned char> b = rawfile::serialize(rawfile::makeFile(a), &m);
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        const char* message;
    };
    const Case cases[] = {
        {"count", 4, 0x7FFFFFFFu, "measurement table of 2147483647 entries"},
        {"count", 4, 0xFFFFFFFFu, "measurement table of 4294967295 entries"},
        {"offset", m.tableEntry[0] + 8, uint32_t(b.size() + 1), "lies beyond the file size"},
        {"offset", m.tableEntry[0] + 8, 0xFFFFFF00u, "lies beyond the file size"},
        {"header length", m.measOffset[0], 0xFFFFFFF0u, "lies beyond the file size"},
        {"header length", m.measOffset[0], uint32_t(b.size()), "lies beyond the file size"},
    };
    AllocWatch watch;
    for (const Case& c : cases) {
        std::vector<unsigned char> x = b;
        rawfile::putU32(x, c.at, c.value);
        TempRawFile f("table.dat");
        f.write(x);
        std::string err;
        EXPECT_EQ(exercise(f.path, &err), 0) << c.what;
        EXPECT_TRUE(has(err, c.message)) << c.what << ": " << err;
    }
    EXPECT_EQ(g_largestBlock.load(), 0u);
}

// Line, partition, centre-line and centre-partition indices that have no
// place in the array are passed over; the other readouts stay in place.
TEST(MeasReaderRobustness, IndicesOutsideTheArrayArePassedOver)
{
    struct Case {
        const char* what;
        bool cartesian;
        bool lineFromHeader;
        bool parFromProtocol;
        int vdOffset, vbOffset; // field in the scan header
        uint16_t value;
    };
    const Case cases[] = {
        {"line", false, true, false, 52, 32, 40000},
        {"partition", false, false, false, 58, 38, 65535},
        {"partition", false, false, true, 58, 38, 9},
        {"centre line", true, false, false, 96, 76, 60000},
        {"centre partition", false, false, true, 98, 78, 65535},
    };
    for (Layout l : {Layout::VD, Layout::VB17})
        for (const Case& c : cases) {
            rawfile::Acquisition a = smallAcq(l);
            a.cartesian = c.cartesian;
            a.parOversampled = 4;
            a.partitionsProt = 4;
            rawfile::FileMap m;
            std::vector<unsigned char> b = rawfile::serialize(rawfile::makeFile(a), &m);
            // Break the first imaging scan (all its channel headers in the single-measurement layout).
            const size_t block = 128 + 8 * 8;
            for (int ch = 0; ch < (l == Layout::VB17 ? 3 : 1); ++ch)
                rawfile::putU16(b, field(m, 2, 0) + ch * block + (l == Layout::VD ? c.vdOffset : c.vbOffset),
                                c.value);
            TempRawFile f("index.dat");
            f.write(b);
            auto r = f.open();
            ReaderConfig cfg;
            cfg.nLinOut = 4;
            cfg.lineFromHeader = c.lineFromHeader;
            cfg.parFromProtocol = c.parFromProtocol;
            OwnedData out;
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            const int P = c.parFromProtocol ? 4 : 3;
            r->readDataSlab(out.d, 0, P - 1, 0, {}, cfg);
            testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
            ASSERT_NE(out.d.m_data, nullptr) << c.what;
            // A later readout (line 1 of partition 1) is where it belongs.
            if (!c.cartesian && !(c.parFromProtocol && std::string(c.what) == "centre partition")) {
                const int shift = c.parFromProtocol ? 4 / 2 - 1 : 0;
                EXPECT_EQ(out.at(3, c.lineFromHeader ? 1 : 1, 2, 1 + shift), rawfile::valueCode(0, 1, 1, 2, 3))
                    << c.what << " " << int(l);
            }
        }
}

// Sample and channel counts that differ from the protocol or change between
// headers: each scan is skipped by its own counts, at most one row is stored,
// the walk stays in step.
TEST(MeasReaderRobustness, OddSampleAndChannelCounts)
{
    for (Layout l : {Layout::VD, Layout::VB17}) {
        rawfile::Acquisition a = smallAcq(l);
        rawfile::FileContents contents = rawfile::makeFile(a);
        auto& scans = contents.measurements[0].scans;
        // First imaging scan: twice the samples of a row.
        rawfile::Scan& wide = scans[2];
        wide.samples = 16;
        wide.data.clear();
        for (int c = 0; c < 3; ++c)
            for (int x = 0; x < 16; ++x)
                wide.data.push_back(rawfile::valueCode(0, wide.partition, wide.line, c, x));
        // Another scan: five channels instead of three.
        rawfile::Scan& many = scans[5];
        many.channels = 5;
        for (int c = 3; c < 5; ++c)
            for (int x = 0; x < 8; ++x)
                many.data.push_back(std::complex<float>(-1, -1));
        // Another: fewer samples than a row.
        rawfile::Scan& narrow = scans[7];
        narrow.samples = 4;
        narrow.data.resize(0);
        for (int c = 0; c < 3; ++c)
            for (int x = 0; x < 4; ++x)
                narrow.data.push_back(rawfile::valueCode(0, narrow.partition, narrow.line, c, x));
        TempRawFile f("counts.dat");
        f.write(contents);
        auto r = f.open();
        ReaderConfig cfg;
        cfg.nLinOut = 4;
        OwnedData out;
        testing::internal::CaptureStdout();
        EXPECT_EQ(r->readDataSlab(out.d, 0, 2, 0, {}, cfg), 4);
        const std::string so = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(has(so, "Warning: unexpected number of readout samples (expected: 8, got: 16)."));
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < 4; ++y)
                for (int c = 0; c < 3; ++c)
                    for (int x = 0; x < 8; ++x) {
                        const bool cut = p == narrow.partition && y == narrow.line && x >= 4;
                        ASSERT_EQ(out.at(x, y, c, p), cut ? std::complex<float>(0, 0)
                                                          : rawfile::valueCode(0, p, y, c, x))
                            << int(l) << " " << p << " " << y << " " << c << " " << x;
                    }
    }
}

// Protocol numbers that size the read: 0, negative, or beyond the bound.
TEST(MeasReaderRobustness, ProtocolSizesAreChecked)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> asc;
        int partitions;     // NParMeas
        int prepProtocol;
        const char* message;
    };
    const Case cases[] = {
        {"no readout", {{"sKSpace.lBaseResolution", "0"}}, 3, 2, "cannot read with 0 readout samples"},
        {"negative readout", {{"sKSpace.lBaseResolution", "-8"}}, 3, 2, "cannot read with -16 readout samples"},
        {"readout beyond int", {{"sKSpace.lBaseResolution", "2000000000"}}, 3, 2, "cannot read with 0 readout"},
        {"huge readout", {{"sKSpace.lBaseResolution", "100000000"}}, 3, 2, "refusing to allocate"},
        {"huge partitions", {}, 100000000, 2, "refusing to allocate"},
        {"huge prep shots", {}, 3, 1000000000, "refusing to allocate"},
    };
    AllocWatch watch;
    for (Layout l : {Layout::VD, Layout::VB17})
        for (const Case& c : cases) {
            rawfile::Acquisition a = smallAcq(l);
            a.extraAsc = c.asc;
            a.prepShotsProtocol = c.prepProtocol;
            rawfile::Measurement meas = rawfile::makeMeasurement(a);
            for (auto& line : meas.headerLines)
                if (line.find("\"NParMeas\"") != std::string::npos)
                    line = rawfile::paramLong("NParMeas", std::to_string(c.partitions));
            rawfile::FileContents contents;
            contents.layout = l;
            contents.measurements.push_back(meas);
            TempRawFile f("sizes.dat");
            f.write(contents);
            auto r = f.open();
            ReaderConfig cfg;
            cfg.nLinOut = 4;
            OwnedData out, prep;
            testing::internal::CaptureStderr();
            const int n = r->readDataSlab(out.d, 0, 2, 0, {}, cfg);
            // Beyond the bound the file is at fault, however short memory is.
            EXPECT_EQ(r->memoryRefusal.neededBytes, 0) << c.what;
            r->readPrepshots(prep.d);
            const std::string err = testing::internal::GetCapturedStderr();
            if (std::string(c.what) != "huge prep shots") {
                EXPECT_EQ(n, 0) << c.what;
                EXPECT_EQ(out.d.m_data, nullptr) << c.what;
            }
            EXPECT_TRUE(has(err, c.message)) << c.what << ": " << err;
        }
    EXPECT_LT(g_largestBlock.load(), 64ul << 20);
}

// The per-channel walk fills and transforms one channel array per channel:
// a protocol partition count that keeps one array small but all of them
// together beyond the bound refuses the read before any walk.
TEST(MeasReaderRobustness, ChannelArraysOfAllChannelsAreBounded)
{
    rawfile::Acquisition a = smallAcq(Layout::VD);
    a.partitionsProt = 200000; // 8 x 4 x 200000 x 8 bytes = 51 MB per channel
    TempRawFile f("work.dat");
    f.write(rawfile::makeFile(a));
    auto r = f.open();
    ReaderConfig cfg;
    cfg.nLinOut = 4;
    cfg.parFromProtocol = true;
    OwnedData out;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(r->readDataSlab(out.d, 0, 0, 0, {}, cfg), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(has(err, "refusing to read")) << err;
    EXPECT_TRUE(has(err, "the channel arrays of all channels")) << err;
    EXPECT_EQ(out.d.m_data, nullptr);
}

// The memory bound counts what exists at once: the output and one channel
// array. A one-partition read of 8 channels (output 8 kB, channel arrays 8 kB
// each, 64 kB for all) is accepted with 20 kB available and refused with 12 kB;
// the refusal records the 16 kB needed and the 12 kB available, and the next
// read that succeeds clears it.
TEST(MeasReaderRobustness, MemoryBoundCountsOneChannelArray)
{
    rawfile::Acquisition a;
    a.layout = Layout::VD;
    a.cols = 8;
    a.channels = 8;
    a.spokes = 16;
    a.partitions = 8;
    TempRawFile f("memory.dat");
    f.write(rawfile::makeFile(a));
    auto r = f.open();
    for (double availableKB : {12.0, 20.0}) {
        int probes = 0;
        r->availableMemoryKB = [&]() { ++probes; return availableKB; };
        ReaderConfig cfg;
        cfg.nLinOut = 16;
        OwnedData out;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const int n = r->readDataSlab(out.d, 4, 4, 0, {}, cfg);
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_GT(probes, 0);
        if (availableKB < 16.0) {
            EXPECT_EQ(n, 0);
            EXPECT_TRUE(has(err, "refusing to allocate")) << err;
            EXPECT_EQ(out.d.m_data, nullptr);
            EXPECT_EQ(r->memoryRefusal.neededBytes, 16384);
            EXPECT_EQ(r->memoryRefusal.availableBytes, 12288.0);
            continue;
        }
        EXPECT_EQ(r->memoryRefusal.neededBytes, 0);
        EXPECT_EQ(n, 16) << err;
        ASSERT_NE(out.d.m_data, nullptr);
        ASSERT_EQ(out.d.getLen(Data::DIM_CHA), 8);
        ASSERT_EQ(out.d.getLen(Data::DIM_PAR), 1);
        for (int c = 0; c < 8; ++c)
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 8; ++x)
                    ASSERT_EQ(out.at(x, y, c, 0), rawfile::valueCode(0, 4, y, c, x)) << c << " " << y << " " << x;
    }
}

// Rotation and position values that are not finite count as missing.
TEST(MeasReaderRobustness, NonFiniteGeometryFallsBack)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (Layout l : {Layout::VD, Layout::VB17})
        for (float bad : {nan, inf, 1e-30f}) {
            rawfile::Acquisition a = smallAcq(l);
            a.quaternion[0] = bad;
            a.quaternion[1] = bad == 1e-30f ? 0.0f : 0.5f;
            a.quaternion[2] = a.quaternion[3] = 0;
            a.slicePos[1] = nan;
            TempRawFile f("nan.dat");
            f.write(rawfile::makeFile(a));
            testing::internal::CaptureStderr();
            auto r = f.open();
            testing::internal::GetCapturedStderr();
            for (int i = 0; i < 9; ++i)
                EXPECT_EQ(r->rotation[i], (i % 4 == 0) ? 1.0 : 0.0) << bad;
            EXPECT_EQ(r->firstSlicePos[1], 0.0);
            EXPECT_EQ(r->firstSlicePos[2], 30.0);
            for (float v : r->dcmInfo.rotMatrix)
                EXPECT_TRUE(std::isfinite(v));
        }
}

// A construction that stops early leaves every member defined and every
// operation harmless.
TEST(MeasReaderRobustness, EarlyStopLeavesDefinedReader)
{
    TempRawFile missing("missing.dat");
    for (int variant = 0; variant < 3; ++variant) {
        std::unique_ptr<MeasReader> r;
        TempRawFile f("early.dat");
        if (variant == 1)
            f.write(std::vector<unsigned char>{1, 2});
        if (variant == 2) {
            rawfile::Measurement m = rawfile::makeMeasurement(smallAcq(Layout::VD));
            m.ascBeginLine = false;
            rawfile::FileContents s;
            s.measurements.push_back(m);
            f.write(s);
        }
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        r = variant == 0 ? missing.open() : f.open();
        EXPECT_TRUE(r->dims.isEmpty() || r->dims.value(DIM_COL) == 0);
        EXPECT_EQ(r->kspaceCenterPar, -1);
        EXPECT_EQ(r->radialMode, -1);
        EXPECT_EQ(r->pfStartPar, 0);
        EXPECT_EQ(r->fovReadout, 0.0f);
        EXPECT_EQ(r->rotation[0], 1.0);
        OwnedData out, prep;
        EXPECT_EQ(r->readDataSlab(out.d, 0, 0, 0, {}, ReaderConfig()), 0);
        r->readPrepshots(prep.d);
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        if (variant == 0) {
            EXPECT_TRUE(has(err, "MeasReader::MeasReader error: invalid filename"));
        }
        EXPECT_EQ(out.d.m_data, nullptr);
    }
}

// A small valid file cut at every 16-byte step: construct, read a slab, read
// the prep shots. Nothing may crash, hang or allocate without bound.
TEST(MeasReaderRobustness, TruncationSweep)
{
    AllocWatch watch;
    for (Layout l : {Layout::VD, Layout::VB17}) {
        rawfile::Acquisition a = smallAcq(l);
        a.cols = 4;
        a.channels = 2;
        a.spokes = 3;
        a.partitions = 2;
        a.syncPackets = 1;
        std::vector<unsigned char> full = rawfile::serialize(rawfile::makeFile(a));
        TempRawFile f("sweep.dat");
        for (size_t cut = 0; cut < full.size(); cut += 16) {
            f.write(std::vector<unsigned char>(full.begin(), full.begin() + long(cut)));
            EXPECT_LE(exercise(f.path, nullptr, nullptr, false), 3) << cut;
        }
        f.write(full);
        EXPECT_EQ(exercise(f.path), 3);
    }
    EXPECT_LT(g_largestBlock.load(), 64ul << 20);
}

} // namespace

namespace {

// Channels that no scan holds leave the slab empty: the read fails instead of
// passing an all-zero channel off as data; negative channel numbers are refused.
TEST(MeasReaderRobustness, ChannelsWithoutReadoutsFailTheRead)
{
    for (Layout l : {Layout::VD, Layout::VB17}) {
        TempRawFile f("nochan.dat");
        f.write(rawfile::makeFile(smallAcq(l)));
        auto r = f.open();
        ReaderConfig cfg;
        cfg.nLinOut = 4;
        for (std::vector<int> chans : {std::vector<int>{1, 5}, std::vector<int>{-1}}) {
            OwnedData out;
            testing::internal::CaptureStderr();
            testing::internal::CaptureStdout();
            EXPECT_EQ(r->readDataSlab(out.d, 0, 2, 0, chans, cfg), 0);
            const std::string err = testing::internal::GetCapturedStderr();
            testing::internal::GetCapturedStdout();
            EXPECT_TRUE(has(err, chans[0] < 0 ? "channel -1 is not in the measurement"
                                              : "Error: no readout found for channel 5"))
                << err;
        }
    }
}

} // namespace
