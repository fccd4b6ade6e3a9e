#ifndef TRELK_CORE_DATAHELPER_H
#define TRELK_CORE_DATAHELPER_H

#include "core/Data.h"

// Gives Data views zero-filled buffers from MallocProxy and crops centred
// windows. The caller owns every buffer it gets (release with
// MallocProxy::free_memory_default on the view's m_data); a view's previous
// buffer is not released here. Buffers are not entered in the memory
// accounting.
class DataHelper {
public:
    // Gives d the lengths (L0, L1, L2, L3) and a new zero-filled buffer of
    // L0*L1*L2*L3 samples; m_data and m_slice point at its start, cursor,
    // mask and description stay. Returns the bytes allocated, or 0 with a
    // message when a length is below 1, the byte count overflows, or no
    // memory can be had; d then has no buffer.
    static long allocate(Data& d, long L0, long L1, long L2, long L3);
    // The same with the four lengths (through getLen) of like.
    static long allocate(Data& d, Data& like);
    // dst := a new nx x ny x L2(src) x L3(src) buffer holding the centred
    // nx x ny window of every channel and partition of src.
    static void crop(Data& dst, Data& src, int nx, int ny);
};

#endif
