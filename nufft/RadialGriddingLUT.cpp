/*
 * Manages the entry block of one gridding table. alloc sizes it for the worst case of (W+1)^2
 * entries per sample. It takes the block NUMA-interleaved when the library reports NUMA support
 * and from MallocProxy otherwise, and records the source and byte count that clearAll needs to
 * release it.
 */
#include "nufft/RadialGriddingLUT.h"

#include "core/ByteCount.h"
#include "core/MallocProxy.h"

#include <iostream>
#include <numa.h>

int64_t RadialGriddingLUT::blockBytes(int W, int64_t nSamples)
{
    return ByteCount::product((int64_t)(W + 1) * (W + 1), nSamples, (int64_t)sizeof(RadialGriddingLUTEntry));
}

bool RadialGriddingLUT::alloc(int W, int nSamples)
{
    m_count = 0;
    m_built = false;
    if ((int64_t)W * (int64_t)nSamples <= 0)
        std::cerr << "RadialGriddingLUT::alloc(): invalid usage - W and nSamples must be > 0" << std::endl;

    const int64_t perSample = (int64_t)(W + 1) * (int64_t)(W + 1);
    // Entries fall to 0 when nSamples <= 0 or W < 0, so alloc returns false with no block; W = 6
    // and nSamples = 1000 give 49 x 1000 entries, 784,000 bytes.
    const int64_t entries = nSamples > 0 && W >= 0 ? perSample * (int64_t)nSamples : 0;
    const size_t bytes = (size_t)entries * sizeof(RadialGriddingLUTEntry);

    m_entries = nullptr;
    m_capacity = 0;
    m_blockBytes = 0;
    m_numaBlock = false;
    if (bytes == 0)
        return false;

    void* block = nullptr;
    if (numa_available() >= 0) {
        block = numa_alloc_interleaved(bytes);
        m_numaBlock = block != nullptr;
    }
    if (block == nullptr)
        block = MallocProxy::allocate_memory_default((unsigned long)bytes);
    if (block == nullptr) {
        std::cerr << "Critical Error: Failed to allocate " << (double)bytes / 1024.0 / 1024.0
                  << " MB for gridding LUT!" << std::endl;
        return false;
    }
    m_entries = static_cast<RadialGriddingLUTEntry*>(block);
    m_capacity = (size_t)entries;
    m_blockBytes = bytes;
    return true;
}

void RadialGriddingLUT::clearAll()
{
    if (m_entries != nullptr) {
        // numa_free needs the byte count stored by alloc; blocks from the fallback go back to
        // MallocProxy.
        if (m_numaBlock)
            numa_free(m_entries, m_blockBytes);
        else
            MallocProxy::free_memory_default(m_entries);
    }
    m_entries = nullptr;
    m_capacity = 0;
    m_blockBytes = 0;
    m_numaBlock = false;
    m_count = 0;
    m_built = false;
}
