/*
 * Decodes little-endian fields at fixed byte offsets of the raw measurement layouts into the
 * records of MeasLayout.h. u32 is the base reader: u64 joins two u32 reads and f32 reinterprets a
 * u32's bits. decodeScanHeader picks one of two offset tables by the isVD flag.
 */
#include "interchange/MeasLayout.h"

#include <cstring>

uint32_t VD11_INFO::measOffset() const
{
    return MeasLayout::u32(bytes + 8);
}

std::string VD11_INFO::name() const
{
    const char* p = reinterpret_cast<const char*>(bytes + 88);
    size_t n = 0;
    // The name stops at the first NUL or at the entry's end, so a name without a terminator yields
    // all 64 bytes.
    while (n < size_t(kSize - 88) && p[n] != '\0')
        ++n;
    return std::string(p, n);
}

uint16_t MeasLayout::u16(const unsigned char* p)
{
    // The bytes are put together in little-endian order whatever the host's byte order.
    return uint16_t(p[0] | (p[1] << 8));
}

uint32_t MeasLayout::u32(const unsigned char* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint64_t MeasLayout::u64(const unsigned char* p)
{
    return uint64_t(u32(p)) | (uint64_t(u32(p + 4)) << 32);
}

float MeasLayout::f32(const unsigned char* p)
{
    uint32_t bits = u32(p);
    float f;
    // memcpy reinterprets the bits as a float without a pointer cast, so no aliasing rule is
    // broken.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

sScanHeader MeasLayout::decodeScanHeader(const unsigned char* b, bool isVD)
{
    sScanHeader h;
    if (isVD) {
        // Only the low 25 bits hold the length; the higher bits of this word are masked off.
        h.packetLength = u32(b + 0) & 0x1FFFFFFu;
        h.lMeasUID = int32_t(u32(b + 4));
        h.timeStamp = u32(b + 12);
        h.evalMask = u64(b + 40);
        h.ushSamplesInScan = u16(b + 48);
        h.ushUsedChannels = u16(b + 50);
        h.line = u16(b + 52);
        h.partition = u16(b + 58);
        h.repetition = u16(b + 64);
        h.centerLine = u16(b + 96);
        h.centerPartition = u16(b + 98);
        for (int i = 0; i < 3; ++i)
            h.slicePos[i] = f32(b + 100 + 4 * i);
        for (int i = 0; i < 4; ++i)
            h.quaternion[i] = f32(b + 112 + 4 * i);
        h.markerValue = u16(b + 136);
    } else {
        // This layout has no packet length or measurement UID, so those fields keep their default
        // of 0.
        h.timeStamp = u32(b + 12);
        h.evalMask = u64(b + 20);
        h.ushSamplesInScan = u16(b + 28);
        h.ushUsedChannels = u16(b + 30);
        h.line = u16(b + 32);
        h.partition = u16(b + 38);
        h.repetition = u16(b + 44);
        h.centerLine = u16(b + 76);
        h.centerPartition = u16(b + 78);
        h.markerValue = u16(b + 88);
        for (int i = 0; i < 3; ++i)
            h.slicePos[i] = f32(b + 96 + 4 * i);
        for (int i = 0; i < 4; ++i)
            h.quaternion[i] = f32(b + 108 + 4 * i);
        h.channelIndex = u16(b + 124);
    }
    return h;
}

ChannelHeader MeasLayout::decodeChannelHeader(const unsigned char* b)
{
    ChannelHeader c;
    // Only the channel ID at offset 24 is decoded; callers move past the rest of the 32 bytes
    // themselves.
    c.channelID = u16(b + 24);
    return c;
}
