#include "tests/interchange/MeasReaderTestUtil.h"

using namespace measreader_test;
using rawfile::Layout;
using rawfile::LoopOrder;

namespace {

struct PlacementCase {
    Layout layout;
    LoopOrder order;
    bool lineFromHeader;
    int parFrom, parTo;
    std::vector<int> channels;
};

class SlabPlacement : public ::testing::TestWithParam<PlacementCase> {};

// Every sample of the slab is the value-coded sample of its channel,
// partition, line and column, for both layouts and both loop orders.
TEST_P(SlabPlacement, ValueCodedSamplesLandInPlace)
{
    const PlacementCase pc = GetParam();
    rawfile::Acquisition a;
    a.layout = pc.layout;
    a.order = pc.order;
    a.cols = 16;
    a.channels = 4;
    a.spokes = 6;
    a.partitions = 5;
    TempRawFile f("placement.dat");
    f.write(rawfile::makeFile(a));
    auto r = f.open();
    ASSERT_EQ(r->dims.value(DIM_COL), 16);
    ReaderConfig cfg;
    cfg.lineFromHeader = pc.lineFromHeader;
    cfg.nLinOut = 6;
    OwnedData out;
    EXPECT_EQ(r->readDataSlab(out.d, pc.parFrom, pc.parTo, 0, pc.channels, cfg), 6);
    std::vector<int> chans = pc.channels;
    if (chans.empty())
        chans = {0, 1, 2, 3};
    const int lo = std::min(pc.parFrom, pc.parTo), hi = std::max(pc.parFrom, pc.parTo);
    ASSERT_EQ(out.d.getLen(Data::DIM_X), 16);
    ASSERT_EQ(out.d.getLen(Data::DIM_Y), 6);
    ASSERT_EQ(out.d.getLen(Data::DIM_CHA), long(chans.size()));
    ASSERT_EQ(out.d.getLen(Data::DIM_PAR), hi - lo + 1);
    int bad = 0;
    for (int p = lo; p <= hi; ++p)
        for (size_t c = 0; c < chans.size(); ++c)
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 16; ++x)
                    if (out.at(x, y, long(c), p - lo) != rawfile::valueCode(0, p, y, chans[c], x) && bad++ < 5)
                        ADD_FAILURE() << "p " << p << " c " << chans[c] << " y " << y << " x " << x << ": "
                                      << out.at(x, y, long(c), p - lo);
    EXPECT_EQ(bad, 0);
}

INSTANTIATE_TEST_SUITE_P(
    LayoutsAndOrders, SlabPlacement,
    ::testing::Values(PlacementCase{Layout::VD, LoopOrder::PartitionsInner, false, 0, 4, {}},
                      PlacementCase{Layout::VD, LoopOrder::PartitionsOuter, true, 0, 4, {}},
                      PlacementCase{Layout::VD, LoopOrder::PartitionsInner, true, 3, 1, {2, 0}},
                      PlacementCase{Layout::VB17, LoopOrder::PartitionsInner, false, 0, 4, {}},
                      PlacementCase{Layout::VB17, LoopOrder::PartitionsOuter, false, 2, 2, {3}},
                      PlacementCase{Layout::VB17, LoopOrder::PartitionsOuter, true, 4, 1, {1, 3, 1}}));

} // namespace

namespace {

rawfile::Acquisition slabAcq(Layout layout, LoopOrder order)
{
    rawfile::Acquisition a;
    a.layout = layout;
    a.order = order;
    a.cols = 8;
    a.channels = 3;
    a.spokes = 4;
    a.partitions = 3;
    return a;
}

struct SlabRead {
    OwnedData out;
    int result = 0;
    std::string out_, err;
};

void readSlab(const rawfile::FileContents& contents, int parFrom, int parTo, int rep, std::vector<int> chans,
              ReaderConfig cfg, SlabRead& s)
{
    TempRawFile f("slab.dat");
    f.write(contents);
    auto r = f.open();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    s.result = r->readDataSlab(s.out.d, parFrom, parTo, rep, chans, cfg);
    s.out_ = testing::internal::GetCapturedStdout();
    s.err = testing::internal::GetCapturedStderr();
}

bool has(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}

// Fewer lines in the file than asked for: warnings and a cut to the lines read.
TEST(MeasReaderSlab, TruncatesToTheLinesRead)
{
    for (Layout l : {Layout::VD, Layout::VB17}) {
        ReaderConfig cfg;
        cfg.nLinOut = 6;
        SlabRead s;
        readSlab(rawfile::makeFile(slabAcq(l, LoopOrder::PartitionsInner)), 0, 2, 0, {}, cfg, s);
        EXPECT_EQ(s.result, 4);
        EXPECT_TRUE(has(s.out_, "MeasReader::readDataSlab(): Warning: Only 4 lines read (Expected: 6)"));
        EXPECT_TRUE(has(s.err, "MeasReader::readDataSlab(): Truncating to 4 lines."));
        // The multi-measurement file ends with its end-of-measurement packet, not with the file.
        EXPECT_EQ(has(s.err, "readSingleCha: unexpectedly reached end of file after reading 12 of 18"),
                  l == Layout::VB17);
        ASSERT_EQ(s.out.d.getLen(Data::DIM_Y), 4);
        EXPECT_EQ(s.out.at(5, 3, 2, 1), rawfile::valueCode(0, 1, 3, 2, 5));
    }
}

// Radial files with nLinOut -1: the per-partition target is the Fourier line
// count, which radial files do not have, so nothing is stored.
TEST(MeasReaderSlab, RadialWithoutLineCountStoresNothing)
{
    SlabRead s;
    readSlab(rawfile::makeFile(slabAcq(Layout::VD, LoopOrder::PartitionsInner)), 0, 2, 0, {}, ReaderConfig(), s);
    EXPECT_EQ(s.result, -1);
    EXPECT_FALSE(has(s.err, "Truncating"));
    ASSERT_NE(s.out.d.m_data, nullptr);
    for (long i = 0; i < 8 * 4 * 3 * 3; ++i)
        ASSERT_EQ(s.out.d.m_data[i], std::complex<float>(0, 0));
}

TEST(MeasReaderSlab, RepetitionsAndFillingFromTheNextRepetition)
{
    rawfile::Acquisition a = slabAcq(Layout::VD, LoopOrder::PartitionsInner);
    a.repetitions = 2;
    ReaderConfig cfg;
    cfg.nLinOut = 4;
    {
        SlabRead s;
        readSlab(rawfile::makeFile(a), 0, 2, 1, {1}, cfg, s);
        EXPECT_EQ(s.result, 4);
        EXPECT_EQ(s.out.at(3, 2, 0, 2), rawfile::valueCode(1, 2, 2, 1, 3));
    }
    {
        SlabRead s;
        readSlab(rawfile::makeFile(a), 0, 2, 2, {1}, cfg, s);
        EXPECT_EQ(s.result, 0);
        EXPECT_TRUE(has(s.err, "Error: couldn't find data for repetition #2"));
        ASSERT_NE(s.out.d.m_data, nullptr);
        EXPECT_EQ(s.out.at(3, 2, 0, 2), std::complex<float>(0, 0));
    }
    // Partitions still short at the end of repetition 0 take the readouts of repetition 1.
    {
        cfg.nLinOut = 6;
        SlabRead s;
        readSlab(rawfile::makeFile(a), 0, 2, 0, {0}, cfg, s);
        EXPECT_EQ(s.result, 6);
        EXPECT_EQ(s.out.at(1, 3, 0, 1), rawfile::valueCode(0, 1, 3, 0, 1));
        EXPECT_EQ(s.out.at(1, 4, 0, 1), rawfile::valueCode(1, 1, 0, 0, 1));
        EXPECT_EQ(s.out.at(1, 5, 0, 2), rawfile::valueCode(1, 2, 1, 0, 1));
    }
}

// Partitions as the outer loop and fewer lines asked for than the file holds:
// the first partition fills up and the next readout for it ends the channel
// read. The read keeps what it read, names the empty partitions and fails.
TEST(MeasReaderSlab, StopRuleLeavingRequestedPartitionsEmptyFails)
{
    for (Layout l : {Layout::VD, Layout::VB17}) {
        ReaderConfig cfg;
        cfg.nLinOut = 2;
        SlabRead s;
        readSlab(rawfile::makeFile(slabAcq(l, LoopOrder::PartitionsOuter)), 0, 2, 0, {0, 2}, cfg, s);
        EXPECT_EQ(s.result, 0);
        EXPECT_TRUE(has(s.err, "the read stopped before partitions 1 2 received any readout")) << s.err;
        EXPECT_EQ(s.out.at(4, 1, 1, 0), rawfile::valueCode(0, 0, 1, 2, 4));
        EXPECT_EQ(s.out.at(4, 1, 1, 1), std::complex<float>(0, 0));
        // Partitions inside the spoke loop fill evenly: nothing is left empty.
        SlabRead inner;
        readSlab(rawfile::makeFile(slabAcq(l, LoopOrder::PartitionsInner)), 0, 2, 0, {0, 2}, cfg, inner);
        EXPECT_EQ(inner.result, 2);
        EXPECT_EQ(inner.out.at(4, 1, 1, 2), rawfile::valueCode(0, 2, 1, 2, 4));
    }
}

// With the oversampled partition count the measured partitions are placed
// around the centre partition and the copy is offset by (oversampled - images)/2.
TEST(MeasReaderSlab, OversampledPartitionsArePlacedAndOffset)
{
    rawfile::Acquisition a = slabAcq(Layout::VD, LoopOrder::PartitionsInner);
    a.partitions = 6;       // measured, header indices 0..5
    a.parOversampled = 10;  // channel array
    a.imagesPerSlab = 6;    // offset (10 - 6) / 2 = 2
    a.centerPartition = 2;  // placed partition q = n + 10/2 - 2 = n + 3
    ReaderConfig cfg;
    cfg.nLinOut = 4;
    cfg.parFromProtocol = true;
    cfg.parOversampled = true;
    SlabRead s;
    readSlab(rawfile::makeFile(a), 0, 5, 0, {1}, cfg, s);
    EXPECT_EQ(s.result, 4);
    // Output partition j holds channel-array partition j + 2, i.e. header partition j - 1.
    EXPECT_EQ(s.out.at(0, 0, 0, 0), std::complex<float>(0, 0));
    for (int j = 1; j < 6; ++j)
        EXPECT_EQ(s.out.at(2, 3, 0, j), rawfile::valueCode(0, j - 1, 3, 1, 2)) << j;
}

// Channels found by the IDs of their channel headers, also when later scans
// list the channels in another order.
TEST(MeasReaderSlab, ChannelsByHeaderId)
{
    rawfile::Acquisition a = slabAcq(Layout::VD, LoopOrder::PartitionsInner);
    a.channelIds = {7, 3, 12};
    rawfile::FileContents contents = rawfile::makeFile(a);
    // From the second scan on the blocks carry the IDs {12, 7, 3}.
    for (size_t i = 1; i < contents.measurements[0].scans.size(); ++i)
        contents.measurements[0].scans[i].channelIds = {12, 7, 3};
    ReaderConfig cfg;
    cfg.nLinOut = 4;
    cfg.useChannelIdx = true;
    for (std::vector<int> chans : {std::vector<int>{2}, std::vector<int>{2, 0, 1}}) {
        SlabRead s;
        readSlab(contents, 0, 2, 0, chans, cfg, s);
        EXPECT_EQ(s.result, 4);
        // Channel 2 has ID 12: block 2 in the first scan, block 0 afterwards.
        EXPECT_EQ(s.out.at(5, 0, 0, 0), rawfile::valueCode(0, 0, 0, 2, 5));
        EXPECT_EQ(s.out.at(5, 0, 0, 1), rawfile::valueCode(0, 1, 0, 0, 5));
        EXPECT_EQ(s.out.at(5, 3, 0, 2), rawfile::valueCode(0, 2, 3, 0, 5));
        if (chans.size() == 3) {
            EXPECT_EQ(s.out.at(5, 3, 1, 2), rawfile::valueCode(0, 2, 3, 1, 5)); // ID 7
        }
    }
    // Single-measurement files have no channel IDs.
    SlabRead vb;
    readSlab(rawfile::makeFile(slabAcq(Layout::VB17, LoopOrder::PartitionsInner)), 0, 2, 0, {1}, cfg, vb);
    EXPECT_TRUE(has(vb.out_, "Channel Ix not implemented for VB17A!!!!: "));
    EXPECT_EQ(vb.result, -1);
    EXPECT_EQ(vb.out.at(5, 3, 0, 2), std::complex<float>(0, 0));
}

} // namespace
