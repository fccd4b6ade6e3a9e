#pragma once

#include <cstddef>
#include <cstdint>

// One pairing of a radial k-space sample with a Cartesian grid cell.
struct RadialGriddingLUTEntry {
    int32_t sampleIdx; // spoke * nRead + sample, index into the k-space slice
    int32_t gridIdx;   // row * G + column, index into the G x G grid slice
    float weight;      // Kaiser-Bessel weight (product of the two 1-D weights)
    float dcf;         // density-compensation value of the sample
};
static_assert(sizeof(RadialGriddingLUTEntry) == 16, "gridding table entries are 16 bytes");

// One gridding table: a block sized for the worst case ((W+1)^2 entries per
// sample) so that builders append without bounds checks. The block is
// interleaved over the NUMA nodes when the machine has NUMA support, else it
// comes from the memory service. The table does not free itself: its owner
// calls clearAll(). Copies share the block (tables live in vectors).
class RadialGriddingLUT {
public:
    RadialGriddingLUTEntry* m_entries = nullptr;
    long m_count = 0;

    // Block bookkeeping, so that clearAll() releases exactly what alloc() took.
    size_t m_capacity = 0;   // entries the block holds
    size_t m_blockBytes = 0; // bytes requested
    bool m_numaBlock = false;
    // True once a builder has filled the table (also with zero entries, e.g.
    // for a frame without spokes); an unbuilt table warns when it is used.
    bool m_built = false;

    // Bytes of the block alloc(W, nSamples) takes; products in 64 bits,
    // saturated (core/ByteCount).
    static int64_t blockBytes(int W, int64_t nSamples);

    // Sets m_count to 0 and allocates room for nSamples * (W+1)^2 entries.
    // Sizes are computed in 64 bits. Returns false (after one message) when
    // the block could not be allocated; m_entries is then null.
    bool alloc(int W, int nSamples);

    // Releases the block (if any) in full, forgets it, m_count := 0, unbuilt.
    void clearAll();
};
