/*
 * Builds synthetic measurement raw files in two layouts, VB17 and VD. makeMeasurement turns an
 * Acquisition description into header lines, an ASCCONV key/value list and Scan records whose
 * samples come from a.sample or valueCode. makeCoilSensPrescan builds a Cartesian calibration
 * measurement the same way, with samples from a centred inverse DFT. makeFile gathers measurements
 * into a FileContents. emit lays out the bytes with all offsets computed first, hands the file to
 * a sink piece by piece and records the offsets in a FileMap; serialize keeps the pieces in memory
 * and writeFile streams them to disk.
 */
#include "reference/RawFileWriter.h"

#include "reference/NaiveDFT.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace rawfile {

namespace {

// Little-endian, low byte first; e.g. 0x01020304 becomes 04 03 02 01.
void appendU32(std::vector<unsigned char>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

void appendF32(std::vector<unsigned char>& b, float f)
{
    // The float's bit pattern is copied with memcpy and written as an unsigned 32-bit value.
    uint32_t v;
    std::memcpy(&v, &f, 4);
    appendU32(b, v);
}

void appendZeros(std::vector<unsigned char>& b, size_t n)
{
    b.insert(b.end(), n, 0);
}

// The text goes in this order: header lines, an optional begin marker, one line per ASCCONV pair,
// an optional end marker, then trailer lines. Each line ends in a newline.
std::string headerText(const Measurement& m, Layout layout)
{
    std::string t;
    for (const std::string& l : m.headerLines)
        t += l + "\n";
    if (m.ascBeginLine)
        t += layout == Layout::VD
                 ? "### ASCCONV BEGIN object=MrProtDataImpl@MrProtocolData version=51130001 ###\n"
                 : "### ASCCONV BEGIN ###\n";
    for (const auto& kv : m.asc) {
        std::string key = kv.first;
        // Keys shorter than 40 characters are padded with blanks so the '=' lines up; longer keys
        // are written as they are.
        if (key.size() < 40)
            key.resize(40, ' ');
        t += key + " = " + kv.second + "\n";
    }
    if (m.ascEndLine)
        t += "### ASCCONV END ###\n";
    for (const std::string& l : m.trailerLines)
        t += l + "\n";
    return t;
}

std::complex<float> scanSample(const Scan& s, int block, int i)
{
    size_t at = size_t(block) * size_t(s.samples) + size_t(i);
    // Positions past s.data read as zero, so a scan with empty data writes all-zero samples.
    return at < s.data.size() ? s.data[at] : std::complex<float>(0, 0);
}

void appendSamples(std::vector<unsigned char>& b, const Scan& s, int block)
{
    for (int i = 0; i < s.samples; ++i) {
        std::complex<float> v = scanSample(s, block, i);
        appendF32(b, v.real());
        appendF32(b, v.imag());
    }
}

int blockCount(const Scan& s)
{
    // A negative blocks writes one block per channel; otherwise blocks sets the count, which may
    // differ from the channel field written in the header.
    return s.blocks < 0 ? s.channels : s.blocks;
}

void appendVBScan(std::vector<unsigned char>& b, const Scan& s)
{
    // In VB17 every block carries its own 128-byte header followed by its samples. The first field
    // is the block length; e.g. 256 samples give 128 + 2048 = 2176.
    for (int c = 0; c < blockCount(s); ++c) {
        size_t h = b.size();
        appendZeros(b, 128);
        putU32(b, h + 0, uint32_t(128 + 8 * s.samples));
        putU32(b, h + 4, uint32_t(s.measUID));
        putU32(b, h + 12, s.timeStamp);
        putU64(b, h + 20, s.evalMask);
        putU16(b, h + 28, uint16_t(s.samples));
        putU16(b, h + 30, uint16_t(s.channels));
        putU16(b, h + 32, uint16_t(s.line));
        putU16(b, h + 38, uint16_t(s.partition));
        putU16(b, h + 44, uint16_t(s.repetition));
        putU16(b, h + 76, uint16_t(s.centerLine));
        putU16(b, h + 78, uint16_t(s.centerPartition));
        putU16(b, h + 88, s.marker);
        for (int i = 0; i < 3; ++i)
            putF32(b, h + 96 + 4 * i, s.slicePos[i]);
        for (int i = 0; i < 4; ++i)
            putF32(b, h + 108 + 4 * i, s.quaternion[i]);
        // Channels without a channelIndex entry use their block number.
        int idx = c < int(s.channelIndex.size()) ? s.channelIndex[c] : c;
        putU16(b, h + 124, uint16_t(idx));
        appendSamples(b, s, c);
    }
}

void appendVDScan(std::vector<unsigned char>& b, const Scan& s)
{
    size_t h = b.size();
    appendZeros(b, 192);
    bool sync = (s.evalMask & bit(kBitSync)) != 0;
    // VD writes one 192-byte scan header, then a 32-byte channel header and samples for each
    // block; e.g. 4 blocks of 256 samples give a body of 4 * 2080 = 8320 and a length of 8512.
    uint32_t body = sync ? uint32_t(s.syncPayload)
                         : uint32_t(blockCount(s)) * uint32_t(32 + 8 * s.samples);
    // A non-zero packetLength replaces the computed length; either value is masked to its low 25
    // bits.
    uint32_t len = s.packetLength ? s.packetLength : 192 + body;
    putU32(b, h + 0, len & 0x1FFFFFFu);
    putU32(b, h + 4, uint32_t(s.measUID));
    putU32(b, h + 12, s.timeStamp);
    putU64(b, h + 40, s.evalMask);
    putU16(b, h + 48, uint16_t(s.samples));
    putU16(b, h + 50, uint16_t(s.channels));
    putU16(b, h + 52, uint16_t(s.line));
    putU16(b, h + 58, uint16_t(s.partition));
    putU16(b, h + 64, uint16_t(s.repetition));
    putU16(b, h + 96, uint16_t(s.centerLine));
    putU16(b, h + 98, uint16_t(s.centerPartition));
    for (int i = 0; i < 3; ++i)
        putF32(b, h + 100 + 4 * i, s.slicePos[i]);
    for (int i = 0; i < 4; ++i)
        putF32(b, h + 112 + 4 * i, s.quaternion[i]);
    putU16(b, h + 136, s.marker);
    // Sync packets carry filler bytes derived from the byte index instead of channel data, so no
    // channel blocks follow.
    if (sync) {
        for (int i = 0; i < s.syncPayload; ++i)
            b.push_back(uint8_t(0xA5 ^ i));
        return;
    }
    for (int c = 0; c < blockCount(s); ++c) {
        size_t ch = b.size();
        appendZeros(b, 32);
        putU32(b, ch + 0, uint32_t(32 + 8 * s.samples));
        putU32(b, ch + 4, uint32_t(s.measUID));
        // Channels without a channelIds entry use their block number.
        uint16_t id = c < int(s.channelIds.size()) ? s.channelIds[c] : uint16_t(c);
        putU16(b, ch + 24, id);
        appendSamples(b, s, c);
    }
}

std::string num(long v)
{
    return std::to_string(v);
}

} // namespace

std::complex<float> valueCode(int rep, int par, int line, int cha, int sample)
{
    float re = float(sample + 4096 * cha);
    float im = rep < 0 ? -float(1 + line) : float(line + 8192 * par + 1048576 * rep);
    return std::complex<float>(re, im);
}

void putU16(std::vector<unsigned char>& b, size_t at, uint16_t v)
{
    // The put helpers overwrite bytes already in the buffer, so the range must exist first (the
    // callers append zeros before them).
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

void putU32(std::vector<unsigned char>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

void putU64(std::vector<unsigned char>& b, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

void putF32(std::vector<unsigned char>& b, size_t at, float f)
{
    uint32_t v;
    std::memcpy(&v, &f, 4);
    putU32(b, at, v);
}

std::string paramLong(const std::string& key, const std::string& value)
{
    return "      <ParamLong.\"" + key + "\">  { " + value + "  }";
}

std::string paramString(const std::string& key, const std::string& quotedValue)
{
    return "      <ParamString.\"" + key + "\">  { " + quotedValue + "  }";
}

std::string paramDouble(const std::string& key, const std::string& value, int precision)
{
    return "      <ParamDouble.\"" + key + "\">  { <Precision> " + num(precision) + "  " + value + "  }";
}

std::vector<std::string> paramMultiLine(const std::string& kind, const std::string& key,
                                        const std::string& valueLine)
{
    // Four header lines: the name line, an opening brace, the indented value, and a closing brace.
    return {"    <Param" + kind + ".\"" + key + "\"> ", "    {", "      " + valueLine, "    }"};
}

Measurement makeMeasurement(const Acquisition& a)
{
    Measurement m;
    const bool vd = a.layout == Layout::VD;
    // A zero or negative override falls back to the acquisition's own dimension; e.g.
    // parOversampled 0 with 8 partitions writes 8 as the partition length.
    const int parOS = a.parOversampled > 0 ? a.parOversampled : a.partitions;
    const int parProt = a.partitionsProt > 0 ? a.partitionsProt : a.partitions;
    const int images = a.imagesPerSlab > 0 ? a.imagesPerSlab : a.partitions;
    const int centerPar = a.centerPartition >= 0 ? a.centerPartition : a.partitions / 2;
    const int centerLin = a.centerLine >= 0 ? a.centerLine : a.spokes / 2;
    const int prepSamples = a.prepSamples >= 0 ? a.prepSamples : a.cols;
    const int prepProt = a.prepShotsProtocol >= 0 ? a.prepShotsProtocol : a.prepShots;
    // The key's spelling differs between the two layouts.
    const std::string wip = vd ? "sWipMemBlock" : "sWiPMemBlock";

    // Header parameters (the XML-like part of the measurement header).
    std::vector<std::string>& h = m.headerLines;
    h.push_back("<XProtocol> ");
    h.push_back("{ ");
    h.push_back("  <Name> \"PhoenixMetaProtocol\" ");
    h.push_back(paramLong("NRepMeas", num(a.repetitions)));
    h.push_back(paramLong("NParMeas", num(a.partitions)));
    // With paftMultiLine, VD writes only the multi-line i3DFTLength entry, while VB17 writes the
    // multi-line form with its name line replaced by a bare NPaftLen.
    if (a.paftMultiLine) {
        auto ml = paramMultiLine("Long", vd ? "i3DFTLength" : "NPaftLen", num(parOS));
        if (!vd)
            ml[0] = "    NPaftLen ";
        h.insert(h.end(), ml.begin(), ml.end());
    } else {
        h.push_back(paramLong("NPaftLen", num(parOS)));
        if (vd) {
            auto ml = paramMultiLine("Long", "i3DFTLength", num(parOS));
            h.insert(h.end(), ml.begin(), ml.end());
        }
    }
    h.push_back(paramLong("NPeftLen", num(a.spokes)));
    if (a.subframes > 0)
        h.push_back(paramLong("NumberOfSubframes", num(a.subframes)));
    h.push_back(paramString("ManufacturersModelName", "\"" + a.modelName + "\""));
    {
        auto ml = paramMultiLine("String", "tPatientPosition", "\"" + a.patientPosition + "\"");
        h.insert(h.end(), ml.begin(), ml.end());
    }
    if (a.cartesian) {
        auto ml = paramMultiLine("Long", "iNoOfFourierLines",
                                 num(a.fourierLines >= 0 ? a.fourierLines : a.spokes));
        h.insert(h.end(), ml.begin(), ml.end());
    }
    if (!vd) {
        // VB17 only: if no modes are given, each channel gets 1. The list is then padded or cut to
        // 32 entries, padding with -1; e.g. 4 channels give four 1s followed by twenty-eight -1s.
        std::vector<int> modes = a.primaryModes;
        if (modes.empty())
            modes.assign(size_t(a.channels), 1);
        modes.resize(32, -1);
        h.push_back("    <ParamArray.\"alPrimaryPATModes\"> ");
        h.push_back("    {");
        h.push_back("      <Default> <ParamLong.\"\"> ");
        h.push_back("      {");
        h.push_back("        <Limit> { -1 1 2 4 }");
        h.push_back("      }");
        h.push_back("      <Comment> \"primary modes\"");
        h.push_back("      <MinSize> 1 ");
        h.push_back("      <MaxSize> 1000000000 ");
        h.push_back("      <Visible> \"true\" ");
        std::string values = "      { ";
        for (int v : modes)
            values += num(v) + " ";
        h.push_back(values + "}");
        h.push_back("    }");
    }
    h.insert(h.end(), a.extraHeaderLines.begin(), a.extraHeaderLines.end());
    h.push_back("}");

    // ASCCONV protocol.
    auto& asc = m.asc;
    asc.push_back({"ulVersion", "51130001"});
    asc.push_back({"tProtocolName", "\"synthetic radial\""});
    asc.push_back({"sProtConsistencyInfo.tMeasuredBaselineString", "\"synthetic\""});
    asc.push_back({"sProtConsistencyInfo.tSystemType", "\"099\""});
    // The base resolution is half the readout length, because the readout is oversampled twice.
    asc.push_back({"sKSpace.lBaseResolution", num(a.cols / 2)});
    asc.push_back({"sKSpace.lPhaseEncodingLines", num(a.spokes)});
    asc.push_back({"sKSpace.lRadialViews", num(a.spokes)});
    asc.push_back({"sKSpace.lPartitions", num(parProt)});
    asc.push_back({"sKSpace.lImagesPerSlab", num(images)});
    asc.push_back({"sKSpace.ucTrajectory", a.cartesian ? "0x1" : "0x2"});
    if (!a.trajectoryCode.empty())
        asc.push_back({wip + ".alFree[4]", a.trajectoryCode});
    asc.push_back({wip + ".alFree[8]", num(prepProt)});
    asc.push_back({"sSliceArray.asSlice[0].sPosition.dSag", "1.5"});
    asc.push_back({"sSliceArray.asSlice[0].sNormal.dTra", "1"});
    // Each image in the slab adds 3 to the thickness.
    asc.push_back({"sSliceArray.asSlice[0].dThickness", num(3 * images)});
    asc.push_back({"sSliceArray.asSlice[0].dPhaseFOV", "300"});
    asc.push_back({"sSliceArray.asSlice[0].dReadoutFOV", "300"});
    asc.push_back({"alTR[0]", "4800"});
    asc.push_back({"alTE[0]", "2130"});
    asc.push_back({"adFlipAngleDegree[0]", "12"});
    asc.push_back({"lScanTimeSec", "60"});
    asc.insert(asc.end(), a.extraAsc.begin(), a.extraAsc.end());

    // Scans.
    auto sampleFn = a.sample ? a.sample : valueCode;
    uint32_t scanNo = 0;
    // Every scan made here draws from one shared counter, so sync, prep, imaging and end packets
    // are numbered in the order they are created. Timestamps step by 10 from 1000. Every third
    // scan (numbers 0, 3, 6, ...) gets the marker bit with marker scanNo % 5 + 1; e.g. scan 3 gets
    // marker 4.
    auto base = [&](uint64_t mask, int line, int par, int rep, int samples) {
        Scan s;
        s.evalMask = mask;
        s.line = line;
        s.partition = par;
        s.repetition = rep;
        s.centerLine = centerLin;
        s.centerPartition = centerPar;
        s.samples = samples;
        s.channels = a.channels;
        s.channelIds = a.channelIds;
        std::memcpy(s.slicePos, a.slicePos, sizeof s.slicePos);
        std::memcpy(s.quaternion, a.quaternion, sizeof s.quaternion);
        s.timeStamp = 1000 + 10 * scanNo;
        if (scanNo % 3 == 0) {
            s.evalMask |= bit(kBitMarker);
            s.marker = uint16_t(scanNo % 5 + 1);
        }
        s.measUID = 77;
        ++scanNo;
        return s;
    };
    auto addPrep = [&]() {
        for (int j = 0; j < a.prepShots; ++j) {
            // Prep shots use line j, partition 0, and rep -1 when their samples are requested.
            Scan s = base(bit(kBitPrepShot), j, 0, 0, prepSamples);
            for (int c = 0; c < a.channels; ++c)
                for (int i = 0; i < prepSamples; ++i)
                    s.data.push_back(sampleFn(-1, 0, j, c, i));
            m.scans.push_back(s);
        }
    };
    // Only VD gets sync packets; they have no channels and payloads of 64, 72, 80 ... bytes.
    if (vd)
        for (int k = 0; k < a.syncPackets; ++k) {
            Scan s = base(bit(kBitSync), 0, 0, 0, 0);
            s.channels = 0;
            s.syncPayload = 64 + 8 * k;
            m.scans.push_back(s);
        }
    if (!a.prepShotsAfter)
        addPrep();
    for (int rep = 0; rep < a.repetitions; ++rep) {
        bool first = true;
        // PartitionsInner runs all partitions of one spoke before moving to the next spoke;
        // otherwise it runs all spokes of one partition before the next partition. The first scan
        // of each repetition gets the first-scan bit.
        const int outer = a.order == LoopOrder::PartitionsInner ? a.spokes : a.partitions;
        const int inner = a.order == LoopOrder::PartitionsInner ? a.partitions : a.spokes;
        for (int o = 0; o < outer; ++o)
            for (int i = 0; i < inner; ++i) {
                int line = a.order == LoopOrder::PartitionsInner ? o : i;
                int par = a.order == LoopOrder::PartitionsInner ? i : o;
                Scan s = base(first ? bit(kBitFirstScan) : 0, line, par, rep, a.cols);
                first = false;
                // Without fillSamples the data stays empty, and scanSample writes zeros for it.
                if (a.fillSamples)
                    for (int c = 0; c < a.channels; ++c)
                        for (int x = 0; x < a.cols; ++x)
                            s.data.push_back(sampleFn(rep, par, line, c, x));
                m.scans.push_back(s);
            }
    }
    if (a.prepShotsAfter)
        addPrep();
    // Only VD gets the end packet; it has no channels or samples.
    if (vd && a.endPacket) {
        Scan s = base(bit(kBitAcqEnd), 0, 0, 0, 0);
        s.channels = 0;
        m.scans.push_back(s);
    }
    return m;
}

FileContents makeFile(const Acquisition& acq, const std::vector<Measurement>& before)
{
    FileContents f;
    f.layout = acq.layout;
    // Earlier measurements are kept only for VD; emit writes just the first measurement of a VB17
    // file.
    if (acq.layout == Layout::VD)
        f.measurements = before;
    f.measurements.push_back(makeMeasurement(acq));
    return f;
}

namespace {

// The centred unitary inverse DFT of one axis of a cols x lines x 1 x
// partitions array: v[n] = (-1)^n / sqrt(N) sum_k (-1)^k V[k] exp(+2 pi i k n / N).
void centredInverse(std::vector<std::complex<double>>& v, const int64_t len[4], int axis)
{
    const int64_t stride[4] = {1, len[0], len[0] * len[1], len[0] * len[1] * len[2]};
    // The sign comes from the parity of the element's coordinate along the axis.
    auto sign = [&](size_t i) { return ((int64_t(i) / stride[axis]) % len[axis]) % 2 ? -1.0 : 1.0; };
    for (size_t i = 0; i < v.size(); ++i)
        v[i] *= sign(i);
    v = NaiveDFT::dftAlong(v, len, axis, +1);
    const double scale = 1.0 / std::sqrt(double(len[axis]));
    for (size_t i = 0; i < v.size(); ++i)
        v[i] *= sign(i) * scale;
}

void setAsc(Measurement& m, const std::string& key, const std::string& value)
{
    // The first entry with this key is overwritten; a new key is appended at the end.
    for (auto& kv : m.asc)
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    m.asc.push_back({key, value});
}

} // namespace

Measurement makeCoilSensPrescan(const CoilSensPrescan& p)
{
    std::vector<uint16_t> surface = p.surfaceIds;
    // Without surface ids, four surface channels with ids 0 to 3 are used.
    if (surface.empty())
        surface = {0, 1, 2, 3};
    const int nSurface = int(surface.size());
    const int nBody = int(p.bodyIds.size());

    Acquisition a;
    a.layout = Layout::VD;
    a.cols = p.cols;
    a.channels = nSurface;
    a.channelIds = surface;
    a.spokes = p.lines;
    a.partitions = p.partitions;
    a.cartesian = true;
    a.trajectoryCode = "";
    a.patientPosition = p.patientPosition;
    std::memcpy(a.quaternion, p.quaternion, sizeof a.quaternion);
    a.fillSamples = false;
    a.endPacket = false;
    // makeMeasurement supplies the header and protocol with samples switched off; its scans are
    // then discarded and rebuilt from the calibration images.
    Measurement m = makeMeasurement(a);
    m.name = "AdjCoilSens";
    m.scans.clear();
    setAsc(m, "sSliceArray.asSlice[0].dReadoutFOV", std::to_string(p.fovReadout));
    setAsc(m, "sSliceArray.asSlice[0].dPhaseFOV", std::to_string(p.fovPhase));
    setAsc(m, "sSliceArray.asSlice[0].dThickness", std::to_string(p.thickness));

    // k-space of every channel, readout fastest.
    const int64_t len[4] = {p.cols, p.lines, 1, p.partitions};
    const size_t n = size_t(p.cols) * size_t(p.lines) * size_t(p.partitions);
    std::vector<std::vector<std::complex<double>>> k(size_t(nSurface + nBody));
    for (int c = 0; c < nSurface + nBody; ++c) {
        std::vector<std::complex<double>>& v = k[size_t(c)];
        v.resize(n);
        for (int z = 0; z < p.partitions; ++z)
            for (int y = 0; y < p.lines; ++y)
                for (int x = 0; x < p.cols; ++x) {
                    // Without p.image, surface channel c is the constant 1 + 0.5 c and body
                    // channels are 1.
                    std::complex<float> val = p.image ? p.image(c, x, y, z)
                                                      : std::complex<float>(c < nSurface ? 1.0f + 0.5f * c : 1.0f, 0.0f);
                    v[size_t(x) + size_t(p.cols) * (size_t(y) + size_t(p.lines) * size_t(z))] = val;
                }
        // Axis 2 has length 1, so only readout, line and partition are transformed.
        for (int axis : {0, 1, 3})
            centredInverse(v, len, axis);
    }

    uint32_t scanNo = 0;
    for (int z = 0; z < p.partitions; ++z)
        for (int y = 0; y < p.lines; ++y)
            for (int body = 0; body < 2; ++body) {
                Scan s;
                s.evalMask = scanNo < 2 ? bit(kBitFirstScan) : 0;
                s.line = y;
                s.partition = z;
                s.centerLine = p.lines / 2;
                s.centerPartition = p.partitions / 2;
                s.samples = p.cols;
                s.channels = body ? nBody : nSurface;
                s.channelIds = body ? p.bodyIds : surface;
                std::memcpy(s.quaternion, p.quaternion, sizeof s.quaternion);
                s.timeStamp = 500 + 10 * scanNo;
                s.measUID = 76;
                for (int c = 0; c < s.channels; ++c) {
                    // Body channels are stored after the surface channels in k.
                    const std::vector<std::complex<double>>& v = k[size_t(body ? nSurface + c : c)];
                    for (int x = 0; x < p.cols; ++x) {
                        const std::complex<double> d =
                            v[size_t(x) + size_t(p.cols) * (size_t(y) + size_t(p.lines) * size_t(z))];
                        s.data.push_back(std::complex<float>(float(d.real()), float(d.imag())));
                    }
                }
                m.scans.push_back(s);
                ++scanNo;
            }
    // The closing packet is a default Scan with only the end bit set.
    Scan end;
    end.evalMask = bit(kBitAcqEnd);
    m.scans.push_back(end);
    return m;
}

namespace {

// These sizes must match exactly what appendVBScan and appendVDScan append. Otherwise the
// precomputed starts, table lengths and padding no longer agree with the bytes actually written.
size_t scanBytes(const Scan& s, Layout layout)
{
    if (layout == Layout::VB17)
        return size_t(blockCount(s)) * size_t(128 + 8 * s.samples);
    if (s.evalMask & bit(kBitSync))
        return 192 + size_t(s.syncPayload);
    return 192 + size_t(blockCount(s)) * size_t(32 + 8 * s.samples);
}

// Emits the file in pieces to sink(bytes), so that large files never sit in
// memory whole; offsets are computed up front.
template <class Sink>
void emit(const FileContents& contents, FileMap& fm, Sink&& sink)
{
    // The map is reset, so it describes only the file emitted now.
    fm = FileMap();
    std::vector<unsigned char> b;
    size_t pos = 0;
    auto flush = [&]() {
        // pos is the absolute offset of the next unwritten byte; scan offsets are read from it
        // before each scan is appended.
        pos += b.size();
        sink(b);
        b.clear();
    };
    if (contents.layout == Layout::VB17) {
        // An empty measurement list produces no bytes.
        if (contents.measurements.empty())
            return;
        const Measurement& m = contents.measurements[0];
        std::string text = headerText(m, contents.layout);
        // The length field counts its own 4 bytes plus the header text; the scan data starts right
        // after the text.
        appendU32(b, uint32_t(4 + text.size()));
        b.insert(b.end(), text.begin(), text.end());
        fm.measOffset.push_back(0);
        fm.dataOffset.push_back(b.size());
        fm.scanOffset.emplace_back();
        flush();
        for (const Scan& s : m.scans) {
            fm.scanOffset.back().push_back(pos);
            appendVBScan(b, s);
            flush();
        }
        return;
    }
    const size_t n = contents.measurements.size();
    std::vector<std::string> texts;
    std::vector<size_t> starts, lengths;
    // The file starts with two 32-bit fields and a 152-byte table entry per measurement. Each
    // measurement then starts on the next multiple of 512; e.g. n = 1 puts it at 512 instead of
    // 160.
    size_t at = 8 + 152 * n;
    for (const Measurement& m : contents.measurements) {
        // The outer % 512 gives no padding when at is already aligned.
        at += (512 - at % 512) % 512;
        texts.push_back(headerText(m, contents.layout));
        starts.push_back(at);
        size_t len = 4 + texts.back().size();
        for (const Scan& s : m.scans)
            len += scanBytes(s, contents.layout);
        lengths.push_back(len);
        at += len;
    }
    appendU32(b, 0);
    appendU32(b, uint32_t(n));
    for (size_t i = 0; i < n; ++i) {
        size_t e = b.size();
        fm.tableEntry.push_back(e);
        appendZeros(b, 152);
        putU32(b, e + 0, uint32_t(i + 1));
        putU32(b, e + 4, uint32_t(100 + i));
        // The 64-bit start is split into low and high 32-bit halves.
        putU32(b, e + 8, uint32_t(starts[i]));
        putU32(b, e + 12, uint32_t(uint64_t(starts[i]) >> 32));
        putU64(b, e + 16, uint64_t(lengths[i]));
        const std::string& name = contents.measurements[i].name;
        // Names are cut to 63 bytes; the entry was zeroed, so a terminating zero byte always
        // follows.
        std::memcpy(&b[e + 88], name.data(), std::min<size_t>(name.size(), 63));
    }
    flush();
    for (size_t i = 0; i < n; ++i) {
        // This pads up to the precomputed start, which the scanBytes totals guarantee is at or
        // past pos.
        appendZeros(b, starts[i] - pos);
        const std::string& text = texts[i];
        appendU32(b, uint32_t(4 + text.size()));
        b.insert(b.end(), text.begin(), text.end());
        fm.measOffset.push_back(starts[i]);
        fm.dataOffset.push_back(starts[i] + 4 + text.size());
        fm.scanOffset.emplace_back();
        flush();
        for (const Scan& s : contents.measurements[i].scans) {
            fm.scanOffset.back().push_back(pos);
            appendVDScan(b, s);
            flush();
        }
    }
}

} // namespace

std::vector<unsigned char> serialize(const FileContents& contents, FileMap* map)
{
    FileMap local;
    std::vector<unsigned char> out;
    // The map is optional; a local map takes the offsets when map is null.
    emit(contents, map ? *map : local, [&](const std::vector<unsigned char>& piece) {
        out.insert(out.end(), piece.begin(), piece.end());
    });
    return out;
}

bool writeFile(const std::string& path, const std::vector<unsigned char>& bytes)
{
    // The file is truncated, and false is returned when it cannot be opened or a write fails.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        return false;
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(f);
}

bool writeFile(const std::string& path, const FileContents& contents, FileMap* map)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        return false;
    FileMap local;
    // The pieces go straight to the stream, so the whole file never sits in memory.
    emit(contents, map ? *map : local, [&](const std::vector<unsigned char>& piece) {
        f.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(piece.size()));
    });
    return bool(f);
}

} // namespace rawfile
