#ifndef TRELK_TESTS_REFERENCE_RAWFILEWRITER_H
#define TRELK_TESTS_REFERENCE_RAWFILEWRITER_H

// Synthetic raw measurement files for the tests, written byte by byte from
// the documented layout of the scanner's two raw formats:
//
//   single-measurement layout: u32 header length N (> 31), the header text,
//     then per scan and channel a 128-byte scan header and the samples;
//   multi-measurement layout: u32 0, u32 measurement count, 152-byte table
//     entries (offset at 8, name at 88), then per measurement u32 header
//     length H, the header text and the scan data: per scan a 192-byte scan
//     header, then per channel a 32-byte channel header and the samples.
//
// A file is described at two levels: RawAcquisition (dimensions, loop order,
// protocol values, prep shots, sample values) expands into a RawFileContents (the
// protocol lines and the exact list of scans), which tests may edit before
// serialising (odd counts, corrupt fields). The writer shares no code with the
// reader.

#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace rawfile {

enum class Layout { VB17, VD };

// PartitionsInner: for every spoke all partitions (partition loop inside);
// PartitionsOuter: all spokes of partition 0, then of partition 1, ...
enum class LoopOrder { PartitionsInner, PartitionsOuter };

// Evaluation-mask bits.
const int kBitAcqEnd = 0;
const int kBitSync = 5;
const int kBitFirstScan = 28;
const int kBitPrepShot = 35;
const int kBitMarker = 38;
inline uint64_t bit(int b) { return uint64_t(1) << b; }

// One scan: one scan header (per channel in the single-measurement layout)
// and the samples of every channel.
struct Scan {
    uint64_t evalMask = 0;
    int line = 0, partition = 0, repetition = 0;
    int centerLine = 0, centerPartition = 0;
    uint32_t timeStamp = 0;
    uint16_t marker = 0;
    int samples = 0;   // header's sample count
    int channels = 0;  // header's channel count
    // Channel blocks written (default: channels). Writing fewer or more than
    // the header claims makes inconsistent files.
    int blocks = -1;
    std::vector<uint16_t> channelIds;   // multi-measurement channel header IDs
    std::vector<int> channelIndex;      // single-measurement per-channel index (default 0..)
    float slicePos[3] = {0, 0, 0};
    float quaternion[4] = {0, 0, 0, 0};
    int32_t measUID = 0;
    // Sync packet (bit 5, multi-measurement): payload bytes after the header;
    // packetLength 0 means 192 + payload.
    int syncPayload = 0;
    uint32_t packetLength = 0;
    std::vector<std::complex<float>> data; // blocks x samples, channel-major
};

struct Measurement {
    std::string name = "Synthetic";
    std::vector<std::string> headerLines;                        // before the ASCCONV block
    std::vector<std::pair<std::string, std::string>> asc;        // "key = value" lines
    bool ascBeginLine = true;
    bool ascEndLine = true;
    std::vector<std::string> trailerLines;                       // after the ASCCONV block
    std::vector<Scan> scans;
};

struct FileContents {
    Layout layout = Layout::VD;
    std::vector<Measurement> measurements;  // single-measurement layout: the first only
};

// Where things landed in the serialised bytes (for byte-level corruption).
struct FileMap {
    std::vector<size_t> tableEntry;        // multi-measurement table entries
    std::vector<size_t> measOffset;        // measurement starts
    std::vector<size_t> dataOffset;        // scan data starts
    std::vector<std::vector<size_t>> scanOffset; // per measurement, per scan: first header
};

// The value-coded sample used by default: the real part codes sample and
// channel, the imaginary part line, partition and repetition, all exact in float.
std::complex<float> valueCode(int rep, int par, int line, int cha, int sample);

struct Acquisition {
    Layout layout = Layout::VD;
    int cols = 32;            // samples per readout (DIM_COL = 2 * base resolution)
    int channels = 4;
    int spokes = 16;          // lines per partition and repetition
    int partitions = 4;       // measured partitions (NParMeas)
    int parOversampled = 0;   // NPaftLen / i3DFTLength; 0: same as partitions
    int partitionsProt = 0;   // sKSpace.lPartitions; 0: same as partitions
    int imagesPerSlab = 0;    // sKSpace.lImagesPerSlab; 0: same as partitions
    int centerPartition = -1; // header centre partition; -1: partitions / 2
    int centerLine = -1;      // header centre line; -1: spokes / 2
    int repetitions = 1;
    LoopOrder order = LoopOrder::PartitionsInner;
    int prepShots = 0;        // prep-shot scans written
    int prepShotsProtocol = -1; // alFree[8]; -1: prepShots
    int prepSamples = -1;     // -1: cols
    bool prepShotsAfter = false; // prep shots after the imaging scans
    bool cartesian = false;
    int fourierLines = -1;    // iNoOfFourierLines (Cartesian); -1: spokes
    // alFree[4]: trajectory code text ("0x3" golden angle, "0x2" interleaved,
    // empty: not written); NumberOfSubframes (0: not written).
    std::string trajectoryCode = "0x3";
    int subframes = 0;
    int syncPackets = 0;      // bit-5 packets before the scans (multi-measurement)
    bool endPacket = true;    // bit-0 packet after the scans (multi-measurement)
    bool paftMultiLine = false; // NPaftLen as a multi-line parameter
    std::string patientPosition = "HFS";
    std::string modelName = "Synthetic";
    float slicePos[3] = {1.5f, -2.0f, 30.0f};
    float quaternion[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    std::vector<uint16_t> channelIds; // empty: 0 .. channels-1
    std::vector<int> primaryModes;    // single-measurement alPrimaryPATModes (32); empty: channels x 1
    std::function<std::complex<float>(int rep, int par, int line, int cha, int sample)> sample;
    // false: imaging scans carry no sample list and are written as zeros, so
    // that multi-gigabyte files can be described without holding their samples.
    bool fillSamples = true;
    std::vector<std::pair<std::string, std::string>> extraAsc;
    std::vector<std::string> extraHeaderLines;
};

// The protocol, header parameters and scans of one acquisition.
Measurement makeMeasurement(const Acquisition& acq);
// A file holding that one measurement (multi-measurement layout: preceded by
// the measurements in `before`).
FileContents makeFile(const Acquisition& acq, const std::vector<Measurement>& before = {});

// Header parameter lines.
std::string paramLong(const std::string& key, const std::string& value);
std::string paramString(const std::string& key, const std::string& quotedValue);
std::string paramDouble(const std::string& key, const std::string& value, int precision = 6);
// "<ParamLong."key">", "{", value, "}" on four lines.
std::vector<std::string> paramMultiLine(const std::string& kind, const std::string& key,
                                        const std::string& valueLine);

// Coil-sensitivity prescan ("AdjCoilSens"): a Cartesian 3-D measurement in
// which every line of every partition is recorded twice, first by the surface
// coils, then by the body coil, each scan with its own channel IDs. The first
// scan of each kind carries the first-scan bit (the prescan reader takes two
// first scans). The samples are the centred unitary inverse DFT (along
// readout, lines and partitions) of the given images, so that the centred
// forward transforms of a read give the images back.
struct CoilSensPrescan {
    int cols = 32;                     // readout samples (readout oversampled twice)
    int lines = 16;                    // phase-encoding lines (iNoOfFourierLines)
    int partitions = 4;                // partitions (below 8: no partial-Fourier window)
    std::vector<uint16_t> surfaceIds;  // surface-coil IDs; empty: 0, 1, 2, 3
    // Body-coil IDs; their low 8 bits must differ from every surface ID,
    // because channels are matched by the low 8 bits.
    std::vector<uint16_t> bodyIds = {200};
    float fovReadout = 300.0f, fovPhase = 300.0f, thickness = 120.0f;  // mm
    std::string patientPosition = "HFS";
    float quaternion[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    // Image value of channel `cha` (surface coils first, then body coils) at
    // readout sample x, line y, partition z. Empty: surface coil c is 1 + c/2,
    // body coils 1, everywhere.
    std::function<std::complex<float>(int cha, int x, int y, int z)> image;
};

// The prescan measurement, already named "AdjCoilSens"; put it before the
// imaging measurement of a multi-measurement file (makeFile's `before`).
Measurement makeCoilSensPrescan(const CoilSensPrescan& prescan);

std::vector<unsigned char> serialize(const FileContents& contents, FileMap* map = nullptr);
bool writeFile(const std::string& path, const std::vector<unsigned char>& bytes);
bool writeFile(const std::string& path, const FileContents& contents, FileMap* map = nullptr);

// Little-endian patching of serialised bytes.
void putU16(std::vector<unsigned char>& b, size_t at, uint16_t v);
void putU32(std::vector<unsigned char>& b, size_t at, uint32_t v);
void putU64(std::vector<unsigned char>& b, size_t at, uint64_t v);
void putF32(std::vector<unsigned char>& b, size_t at, float v);

} // namespace rawfile

#endif
