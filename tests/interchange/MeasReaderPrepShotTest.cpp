/*
 * Writes synthetic files whose prep shots vary in count, position and surrounding sync packets,
 * and reads them back through readPrepshots, readAllTimeStamps, readFirstScanTimestamp and
 * performTaskOnEachScan. Read samples are compared with rawfile::valueCode, which the writer
 * stores for each scan, channel and sample; time stamps are compared with the generated
 * FileContents scans. OwnedData holds the output Data and indexes it as at(sample, line, channel,
 * slice). The stdout and stderr captured around each read are searched for the counts and warnings
 * the reader prints.
 */
#include "tests/interchange/MeasReaderTestUtil.h"

#include <malloc.h>

using namespace measreader_test;
using rawfile::Layout;

namespace {

// One case: how many prep shots the file holds against how many the protocol announces, where they
// sit and how many sync packets come first.
struct PrepCase {
    Layout layout;
    int written;      // prep shots in the file
    int protocol;     // DIM_PREPSHOTS
    bool after;       // written after the imaging scans
    int syncPackets;  // bit-5 packets before everything
};

class PrepShots : public ::testing::TestWithParam<PrepCase> {};

// Prep shots land in file order in lines 0.., missing ones stay zero; they are
// found after imaging scans and after sync packets.
TEST_P(PrepShots, ReadInFileOrder)
{
    const PrepCase pc = GetParam();
    rawfile::Acquisition a;
    a.layout = pc.layout;
    a.cols = 8;
    a.channels = 3;
    a.spokes = 3;
    a.partitions = 2;
    a.prepShots = pc.written;
    a.prepShotsProtocol = pc.protocol;
    a.prepShotsAfter = pc.after;
    // Prep shots have 6 samples against 8 columns for imaging, so DIM_X below shows they keep
    // their own length.
    a.prepSamples = 6;
    a.syncPackets = pc.syncPackets;
    TempRawFile f("prep.dat");
    f.write(rawfile::makeFile(a));
    auto r = f.open();
    OwnedData out;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r->readPrepshots(out.d);
    const std::string so = testing::internal::GetCapturedStdout(), se = testing::internal::GetCapturedStderr();
    EXPECT_NE(so.find("Expecting " + std::to_string(pc.protocol) + " prepshots."), std::string::npos);
    // Shots read are min(written, protocol count floored at 0): e.g. 5 written and 3 announced
    // read 3; 3 written and 0 announced read 0.
    const int read = std::min(pc.written, std::max(pc.protocol, 0));
    EXPECT_NE(so.find(std::to_string(read) + " prepshots read."), std::string::npos);
    // With nothing read no buffer is allocated and m_data stays null.
    if (read == 0) {
        EXPECT_NE(se.find("Warning: no prepshots were read."), std::string::npos);
        EXPECT_EQ(out.d.m_data, nullptr);
        return;
    }
    ASSERT_EQ(out.d.getLen(Data::DIM_X), 6);
    ASSERT_EQ(out.d.getLen(Data::DIM_Y), pc.protocol);
    ASSERT_EQ(out.d.getLen(Data::DIM_CHA), 3);
    for (int j = 0; j < pc.protocol; ++j)
        for (int c = 0; c < 3; ++c)
            for (int x = 0; x < 6; ++x)
                ASSERT_EQ(out.at(x, j, c, 0),
                          j < read ? rawfile::valueCode(-1, 0, j, c, x) : std::complex<float>(0, 0))
                    << j << " " << c << " " << x;
}

// Cases cover fewer written than announced, more written, shots after imaging scans, sync packets
// first, an announced count of 0 and none written.
INSTANTIATE_TEST_SUITE_P(Cases, PrepShots,
                         ::testing::Values(PrepCase{Layout::VD, 4, 8, false, 0}, PrepCase{Layout::VB17, 4, 8, false, 0},
                                           PrepCase{Layout::VD, 5, 3, true, 0}, PrepCase{Layout::VB17, 2, 2, true, 0},
                                           PrepCase{Layout::VD, 3, 3, false, 2}, PrepCase{Layout::VD, 3, 0, false, 0},
                                           PrepCase{Layout::VB17, 0, 4, false, 0}));

// A buffer the output view already holds is released when the prep shots
// replace it (heap in use comes back to where it was; the sanitizer build
// also reports a leak).
TEST(MeasReaderPrepShots, ReplacedBufferIsReleased)
{
    for (Layout l : {Layout::VD, Layout::VB17}) {
        rawfile::Acquisition a;
        a.layout = l;
        a.cols = 8;
        a.channels = 2;
        a.spokes = 2;
        a.partitions = 1;
        a.prepShots = 3;
        TempRawFile f("prep_replace.dat");
        f.write(rawfile::makeFile(a));
        auto r = f.open();
        auto inUse = []() {
            // glibc's bytes in use: uordblks counts ordinary heap chunks, hblkhd blocks taken by
            // mmap, where a block as large as 8 MB usually lands.
            const struct mallinfo2 m = mallinfo2();
            return int64_t(m.uordblks + m.hblkhd);
        };
        const int64_t before = inUse();
        // 8 << 20 = 8388608 bytes, the size of the buffer allocated just below.
        const int64_t held = int64_t(8) << 20;
        OwnedData out;
        // 1024 x 1024 complex floats of 8 bytes each = 8 MB; a nonzero return means the allocation
        // succeeded.
        ASSERT_NE(DataHelper::allocate(out.d, 1024, 1024, 1, 1), 0); // 8 MB
        testing::internal::CaptureStdout();
        r->readPrepshots(out.d);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(out.d.getLen(Data::DIM_X), 8);
        ASSERT_EQ(out.d.getLen(Data::DIM_Y), 3);
        // Last line (2 of 0..2), channel 1 and sample 5 of the 3-shot, 2-channel, 8-sample result.
        EXPECT_EQ(out.at(5, 2, 1, 0), rawfile::valueCode(-1, 0, 2, 1, 5));
        // The prep shot buffer is freed here, so only an unreleased 8 MB block would still count
        // as in use.
        MallocProxy::free_memory_default(out.d.m_data);
        out.d.m_data = nullptr;
        // A leaked 8 MB block would exceed half of it, 4 MB.
        EXPECT_LT(inUse() - before, held / 2);
    }
}

// Time stamps and markers of the first n scans of one partition, in file order.
TEST(MeasReaderTimeStamps, PartitionStampsAndMarkers)
{
    for (Layout l : {Layout::VD, Layout::VB17}) {
        rawfile::Acquisition a;
        a.layout = l;
        a.cols = 4;
        a.channels = 2;
        a.spokes = 12;
        a.partitions = 3;
        a.prepShots = 2;
        // A sync packet is written only in the VD layout.
        a.syncPackets = l == Layout::VD ? 1 : 0;
        rawfile::FileContents contents = rawfile::makeFile(a);
        TempRawFile f("stamps.dat");
        f.write(contents);
        auto r = f.open();
        std::vector<std::complex<float>> expected;
        // Expected stamps are the first 10 scans of partition 2 in file order, skipping prep, sync
        // and acquisition-end scans; the marker is the imaginary part only when its bit is set,
        // else 0.
        for (const rawfile::Scan& s : contents.measurements[0].scans)
            if (!(s.evalMask & (rawfile::bit(rawfile::kBitPrepShot) | rawfile::bit(rawfile::kBitSync) |
                                rawfile::bit(rawfile::kBitAcqEnd))) &&
                s.partition == 2 && expected.size() < 10)
                expected.push_back({float(s.timeStamp),
                                    (s.evalMask & rawfile::bit(rawfile::kBitMarker)) ? float(s.marker) : 0.0f});
        ReaderConfig cfg;
        cfg.nLinOut = 10;
        OwnedData out;
        r->readAllTimeStamps(out.d, 2, 0, cfg);
        ASSERT_EQ(out.d.getLen(Data::DIM_X), 10);
        for (int j = 0; j < 10; ++j)
            EXPECT_EQ(out.d.m_data[j], expected[size_t(j)]) << j;
        // The first scan that is not a prep shot.
        const rawfile::Scan& first = contents.measurements[0].scans[size_t(a.syncPackets + 2)];
        EXPECT_EQ(r->readFirstScanTimestamp(), first.timeStamp);
        // More stamps asked for than scans of the partition: the end is reported.
        cfg.nLinOut = 20;
        OwnedData more;
        testing::internal::CaptureStderr();
        r->readAllTimeStamps(more.d, 2, 0, cfg);
        const std::string err = testing::internal::GetCapturedStderr();
        // The end-of-file message is checked only for VB17.
        if (l == Layout::VB17) {
            EXPECT_NE(err.find("readTimeStamps: unexpectedly reached end of file after reading 12 of 20 lines."),
                      std::string::npos);
        }
    }
}

// A visitor sees every channel of every imaging scan with its channel header.
TEST(MeasReaderTimeStamps, ScanVisitorSeesEveryChannel)
{
    struct Count : ScanTask {
        int calls = 0;
        std::vector<int> ids;
        bool processChannel(sScanHeader& scan, ChannelHeader& ch, int idx, QFile&, boost::shared_ptr<Data>) override
        {
            ++calls;
            if (scan.line == 0 && scan.partition == 0)
                ids.push_back(ch.channelID * 10 + idx);
            return false;
        }
    };
    rawfile::Acquisition a;
    a.cols = 4;
    a.channels = 3;
    a.spokes = 2;
    a.partitions = 2;
    a.channelIds = {5, 6, 7};
    TempRawFile f("visit.dat");
    f.write(rawfile::makeFile(a));
    auto r = f.open();
    boost::shared_ptr<Count> task(new Count);
    r->performTaskOnEachScan(task, boost::shared_ptr<Data>());
    // 2 spokes x 2 partitions x 3 channels = 12 calls.
    EXPECT_EQ(task->calls, 2 * 2 * 3);
    EXPECT_EQ(task->ids, (std::vector<int>{50, 61, 72}));
}

} // namespace
