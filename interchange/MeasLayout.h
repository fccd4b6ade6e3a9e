#ifndef TRELK_INTERCHANGE_MEASLAYOUT_H
#define TRELK_INTERCHANGE_MEASLAYOUT_H

#include <cstdint>
#include <string>

// Byte layout of the scanner's raw measurement files and the decoded records
// the reader works with. All values in the file are little-endian; the
// decoders read them byte by byte, so they work on any host and never depend
// on struct packing.

// One entry of the measurement table of a multi-measurement file (152 bytes,
// kept whole). The reader uses the measurement's file offset and its name.
struct VD11_INFO
{
    static const int kSize = 152;
    unsigned char bytes[kSize];

    // Byte offset of the measurement in the file (low 32 bits, offset 8).
    uint32_t measOffset() const;
    // NUL-terminated name at offset 88 (at most the 64 bytes to the entry's end).
    std::string name() const;
};

// Scan header fields the reader uses, decoded from either layout (192 bytes
// in multi-measurement files, 128 bytes per channel in single-measurement files).
struct sScanHeader
{
    uint32_t packetLength = 0;     // low 25 bits, header included (multi-measurement only)
    int32_t lMeasUID = 0;          // multi-measurement only
    uint32_t timeStamp = 0;
    uint64_t evalMask = 0;
    uint16_t ushSamplesInScan = 0; // samples per channel
    uint16_t ushUsedChannels = 0;  // channels of the scan
    uint16_t line = 0;
    uint16_t partition = 0;
    uint16_t repetition = 0;
    uint16_t centerLine = 0;
    uint16_t centerPartition = 0;
    uint16_t markerValue = 0;
    float slicePos[3] = {0, 0, 0};
    float quaternion[4] = {0, 0, 0, 0};
    uint16_t channelIndex = 0;     // single-measurement only: this channel's index in the scan
};

// The 32-byte header before every channel's samples in multi-measurement files.
struct ChannelHeader
{
    uint16_t channelID = 0;        // offset 24
};

class MeasLayout
{
public:
    static const int kVDScanHeaderBytes = 192;
    static const int kVBScanHeaderBytes = 128;
    static const int kChannelHeaderBytes = 32;
    static const int kSampleBytes = 8;      // complex float32 pair
    static const int kMeasTableStart = 8;   // multi-measurement: entries follow two u32
    static const uint32_t kMaxVDFormatTag = 31; // first u32 <= 31: multi-measurement layout

    // Evaluation-mask bits (bit 0 least significant).
    static const int kBitAcqEnd = 0;
    static const int kBitSyncData = 5;
    static const int kBitFirstScan = 28;
    static const int kBitPrepShot = 35;
    static const int kBitMarkerValid = 38;

    static bool hasBit(const sScanHeader& h, int bit) { return (h.evalMask >> bit) & 1u; }

    static uint16_t u16(const unsigned char* p);
    static uint32_t u32(const unsigned char* p);
    static uint64_t u64(const unsigned char* p);
    static float f32(const unsigned char* p);

    // Decodes a scan header of the multi-measurement (isVD) or single-measurement layout.
    static sScanHeader decodeScanHeader(const unsigned char* bytes, bool isVD);
    static ChannelHeader decodeChannelHeader(const unsigned char* bytes);
    static int scanHeaderBytes(bool isVD) { return isVD ? kVDScanHeaderBytes : kVBScanHeaderBytes; }
};

#endif
