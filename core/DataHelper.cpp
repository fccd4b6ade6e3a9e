/*
 * Allocates zeroed buffers for views and builds cropped copies. allocate checks the four lengths
 * and the byte count before asking MallocProxy for the block, then sets the view's lengths and
 * pointers and clears the samples; crop allocates its destination and copies a centred block into
 * it through Data::SetSub.
 */
#include "core/DataHelper.h"

#include <iostream>
#include <limits>

#include "core/MallocProxy.h"

long DataHelper::allocate(Data& d, long L0, long L1, long L2, long L3) {
    // A length below 1 would size the block smaller than the rest of the
    // array type reads it (0 reads as 1), and a byte count beyond 64 bits
    // would wrap: refuse both before anything is allocated.
    if (L0 < 1 || L1 < 1 || L2 < 1 || L3 < 1) {
        std::cerr << "DataHelper::allocate: invalid lengths " << L0 << " x " << L1 << " x " << L2
                  << " x " << L3 << std::endl;
        // On refusal the pointers are nulled but the stored lengths are left as they were.
        d.m_data = nullptr;
        d.m_slice = nullptr;
        return 0;
    }
    const unsigned long long lens[4] = {static_cast<unsigned long long>(L0),
                                        static_cast<unsigned long long>(L1),
                                        static_cast<unsigned long long>(L2),
                                        static_cast<unsigned long long>(L3)};
    unsigned long long bytes = 8;  // one complex single-precision sample
    for (int i = 0; i < 4; ++i) {
        // Each factor is tested before the multiply so the product cannot wrap; 256 x 256 x 8 x 1
        // samples give 8 * 524288 = 4194304 bytes.
        if (bytes > std::numeric_limits<unsigned long long>::max() / lens[i]) {
            std::cerr << "DataHelper::allocate: size of " << L0 << " x " << L1 << " x " << L2
                      << " x " << L3 << " samples overflows" << std::endl;
            d.m_data = nullptr;
            d.m_slice = nullptr;
            return 0;
        }
        bytes *= lens[i];
    }
    // The result is a signed byte count: refuse what it cannot hold.
    if (bytes > static_cast<unsigned long long>(std::numeric_limits<long>::max())) {
        std::cerr << "DataHelper::allocate: size of " << L0 << " x " << L1 << " x " << L2 << " x "
                  << L3 << " samples overflows" << std::endl;
        d.m_data = nullptr;
        d.m_slice = nullptr;
        return 0;
    }

    std::complex<float>* block =
        static_cast<std::complex<float>*>(MallocProxy::allocate_memory_default(bytes));
    // Lengths are set before the null check, so a failed allocation leaves a view with the
    // requested shape but no buffer.
    d.create(Data::DIM_X, L0, Data::DIM_Y, L1, Data::DIM_CHA, L2, Data::DIM_PAR, L3);
    d.m_data = block;
    d.m_slice = block;
    if (block == nullptr) {
        std::cerr << "DataHelper: ERROR: failed to allocate "
                  << static_cast<double>(bytes) * (1.0 / 1024.0) * (1.0 / 1024.0)
                  << " MB of memory." << std::endl;
        return 0;
    }
    // preset(0, 0) takes its memset path and clears every byte of the block.
    d.preset(0.0f, 0.0f);
    return static_cast<long>(bytes);
}

// Lengths come through getLen, so a dimension that like leaves unstored is allocated with length
// 1.
long DataHelper::allocate(Data& d, Data& like) {
    return allocate(d, like.getLen(Data::DIM_X), like.getLen(Data::DIM_Y),
                    like.getLen(Data::DIM_CHA), like.getLen(Data::DIM_PAR));
}

void DataHelper::crop(Data& dst, Data& src, int nx, int ny) {
    const long l2 = src.getLen(Data::DIM_CHA);
    const long l3 = src.getLen(Data::DIM_PAR);
    // allocate sets these same lengths again.
    dst.create(Data::DIM_X, nx, Data::DIM_Y, ny, Data::DIM_CHA, l2, Data::DIM_PAR, l3);
    // Nothing is copied when allocation fails; dst then has null pointers.
    if (allocate(dst, nx, ny, l2, l3) == 0) return;
    // Only nx and ny are given: partitions and channels take src's full lengths, dst's offsets
    // centre to 0 and src's centre the window, so nx = 128 from a width of 256 starts at x = 64; a
    // window wider than src is refused and dst stays zero.
    Data::SetSub(dst, src, nx, ny, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
}
