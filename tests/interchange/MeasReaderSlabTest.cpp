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
