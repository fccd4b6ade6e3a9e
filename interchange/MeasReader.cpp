/*
 * Reads a scanner raw measurement file. It detects the layout (a multi-measurement table or a
 * single measurement), finds the protocol header and the data, and parses the ASCCONV protocol
 * block and further header parameters into ascMap and dims. Then it walks the scan headers with a
 * MeasFileCursor to fill k-space slabs, prep shots and time stamps. The constructor runs
 * readSuperBlock, parseAsc, parseHeaderText, seekFirstScanHeader and deriveProtocolValues in that
 * order, each using the offsets or maps the earlier ones filled. readDataSlab is the main read: it
 * bounds sizes by the file size and the available memory, finds the repetition, reads channels
 * with walkChannels and post-processes them. Every read opens its own QFile on filename.
 */
#include "interchange/MeasReader.h"

#include "core/Data.h"
#include "core/DataHelper.h"
#include "core/FourierWrapper.h"
#include "core/MallocProxy.h"
#include "interchange/MeasFileCursor.h"

#include <QByteArray>
#include <QFileInfo>
#include <QRegExp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <iostream>

// Samples are read straight from the file into the arrays: the file holds
// little-endian float32 pairs, so the host must be little-endian too.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "raw samples are read as host floats");

namespace {

// The measurement header text (protocol and parameters) is read into memory
// whole; real headers are a few megabytes. Larger regions mean a broken file.
const int64_t kMaxHeaderTextBytes = int64_t(256) << 20;
// Buffers sized by the file's protocol: at most this many times the file size
// plus a fixed slack (zero-filled lines and partitions around the measured
// ones), and never more than the memory available.
const int64_t kAllocFileFactor = 4;
// With the factor 4 above, a 100 MiB file allows at most 4 x 100 + 64 = 464 MiB per allocation or
// per bounded read.
const int64_t kAllocSlackBytes = int64_t(64) << 20;
// Line limit of DIM_LIN.
const int kMaxLinesToRead = 8000;
// Read-ahead of the scan walks: sparse (one channel of a packet) and dense.
const int64_t kSparseReadAhead = int64_t(4) << 10;
// Sparse walks fetch 4 KiB per refill; dense walks, which read several channels per pass, fetch 4
// MiB.
const int64_t kDenseReadAhead = int64_t(4) << 20;

// Short local names for the layout sizes used throughout the walks.
const int kVD = MeasLayout::kVDScanHeaderBytes;
const int kVB = MeasLayout::kVBScanHeaderBytes;
const int64_t kChanHdr = MeasLayout::kChannelHeaderBytes;
const int64_t kSample = MeasLayout::kSampleBytes;

// A text that is not a base-10 integer after trimming, such as "0x1A" or an empty value, reads as
// 0.
int toInt(const QString& s)
{
    bool ok = false;
    int v = s.trimmed().toInt(&ok, 10);
    return ok ? v : 0;
}

QString withoutHex(QString s)
{
    // Every "0x" is removed, not only a leading one, so "0x2" becomes "2" and can be compared with
    // decimal codes.
    return s.remove("0x");
}

QString withoutSpace(const QString& s)
{
    QString r;
    r.reserve(s.size());
    for (QChar c : s)
        if (!c.isSpace())
            r += c;
    return r;
}

// Splits the header bytes into lines (LF or CR LF), one Latin-1 character per byte.
QStringList splitLines(const QByteArray& bytes)
{
    QStringList lines;
    int start = 0;
    const int n = bytes.size();
    while (start < n) {
        int end = bytes.indexOf('\n', start);
        if (end < 0)
            end = n;
        int len = end - start;
        // A CR before the LF is dropped, so CR LF lines compare the same as LF lines.
        if (len > 0 && bytes[start + len - 1] == '\r')
            --len;
        lines.append(QString::fromLatin1(bytes.constData() + start, len));
        // A final LF yields no empty last line, because the loop stops at n; empty lines in the
        // middle stay as empty strings.
        start = end + 1;
    }
    return lines;
}

// "key = value" as the pattern (\S+)\s+=\s+(\S+) finds it anywhere in the
// line: the first run of non-blank characters that is followed by blanks, "=",
// blanks and a further run; the value is that run. Linear in the line length.
bool matchAscLine(const QString& line, QString& key, QString& value)
{
    const int n = line.size();
    int i = 0;
    // Each run of non-blanks is tried as the key in turn; when it is not followed by " = value"
    // the next run becomes the candidate, e.g. "a b = 3" gives key "b" and value "3".
    while (i < n) {
        while (i < n && line[i].isSpace())
            ++i;
        if (i >= n)
            return false;
        int keyStart = i;
        while (i < n && !line[i].isSpace())
            ++i;
        int keyEnd = i;
        int j = i;
        while (j < n && line[j].isSpace())
            ++j;
        // Blanks are required on both sides of "=", so "a=3" and "a =3" do not match.
        if (j > keyEnd && j < n && line[j] == '=') {
            int k = j + 1;
            int blanks = k;
            while (k < n && line[k].isSpace())
                ++k;
            if (k > blanks && k < n) {
                int valStart = k;
                while (k < n && !line[k].isSpace())
                    ++k;
                // Only the first run after the blanks is kept, so a value containing blanks is cut
                // at the first one.
                key = line.mid(keyStart, keyEnd - keyStart);
                value = line.mid(valStart, k - valStart);
                return true;
            }
        }
    }
    return false;
}

// Returns the index of the first non-blank character at or after i, or s.size() when there is
// none.
int skipSpace(const QString& s, int i)
{
    while (i < s.size() && s[i].isSpace())
        ++i;
    return i;
}

// The one-line parameter pattern
//   .*<Param(String|Long)\."(key1|key2|...)">\s*\{\s*(\d+|".+"|)\s*\}.*
// matched without backtracking: the greedy lead-in takes the last parameter
// opening that completes the match; the value is a run of digits, a quoted
// text up to the last quote that is followed by the closing brace, or empty.
bool matchOneLineParam(const QString& line, const QStringList& keys, QString& key, QString& value)
{
    if (keys.isEmpty() || !line.contains(QLatin1String("<Param")))
        return false;
    // Last quote that is followed by blanks and a closing brace.
    int lastQuote = -1;
    for (int q = line.size() - 1; q >= 0; --q) {
        if (line[q] != '"')
            continue;
        int t = skipSpace(line, q + 1);
        if (t < line.size() && line[t] == '}') {
            lastQuote = q;
            break;
        }
    }
    static const QLatin1String openers[2] = {QLatin1String("<ParamString.\""),
                                             QLatin1String("<ParamLong.\"")};
    // Each pass takes the rightmost remaining "<ParamString." or "<ParamLong." opener before from,
    // so the last opener that completes a match wins, as a greedy ".*" would.
    int from = line.size();
    while (from > 0) {
        int best = -1, bestLen = 0;
        for (const QLatin1String& op : openers) {
            int p = line.lastIndexOf(op, from - 1);
            if (p > best) {
                best = p;
                bestLen = op.size();
            }
        }
        if (best < 0)
            return false;
        from = best;
        int k = best + bestLen;
        for (const QString& cand : keys) {
            // The key must be followed directly by the closing quote and ">", so a wanted key does
            // not match a longer parameter name that starts with it.
            if (line.midRef(k, cand.size()) != cand || line.midRef(k + cand.size(), 2) != QLatin1String("\">"))
                continue;
            int i = skipSpace(line, k + cand.size() + 2);
            if (i >= line.size() || line[i] != '{')
                continue;
            i = skipSpace(line, i + 1);
            // Digits.
            int d = i;
            while (d < line.size() && line[d].isDigit())
                ++d;
            // Digits count only when blanks and "}" follow them, so "12a}" falls through to the
            // other forms and a leading sign makes no digit match.
            if (d > i) {
                int t = skipSpace(line, d);
                if (t < line.size() && line[t] == '}') {
                    key = cand;
                    value = line.mid(i, d - i);
                    return true;
                }
            }
            // Quoted text.
            if (i < line.size() && line[i] == '"' && lastQuote > i + 1) {
                // The value keeps its quotes; lastQuote > i + 1 needs at least one character
                // between them, so "{ \"\" }" does not match as quoted text.
                key = cand;
                value = line.mid(i, lastQuote - i + 1);
                return true;
            }
            // Empty.
            if (i < line.size() && line[i] == '}') {
                // "{ }" gives an empty value; for NPeftLen the caller keeps the key wanted.
                key = cand;
                value = QString();
                return true;
            }
        }
    }
    return false;
}

// The 32-value array line .*\{((?:\s*\S+\s*){32})\}.* : the text between the
// last "{" and the last "}" after it, when it holds at least 32 non-blank
// characters, split into its blank-separated tokens.
bool matchArrayLine(const QString& line, QStringList& tokens)
{
    int open = line.lastIndexOf('{');
    while (open >= 0) {
        // close is always the last "}" of the line; only the opening brace moves left, so the text
        // taken always ends at that last brace.
        int close = line.lastIndexOf('}');
        if (close > open) {
            QString inner = line.mid(open + 1, close - open - 1);
            int nonBlank = 0;
            for (QChar c : inner)
                if (!c.isSpace())
                    ++nonBlank;
            // This counts non-blank characters, not tokens: 32 one-character tokens just pass, and
            // so do fewer but longer tokens.
            if (nonBlank >= 32) {
                tokens = inner.split(QRegExp("\\s+"), Qt::SkipEmptyParts);
                return true;
            }
        }
        // When the nearer "{" holds too little, the next "{" to the left is tried, which widens
        // the text.
        open = open > 0 ? line.lastIndexOf('{', open - 1) : -1;
    }
    return false;
}

} // namespace

// What a walk over the scans stores for one wanted channel.
struct MeasReader::ChannelTarget
{
    int channel = 0;           // position of the channel within a scan
    int wantedId = -1;         // channel-header ID to match (useChannelIdx), else -1
    Data* array = nullptr;     // destination: DIM_COL x L x (channels) x P
    int arrayChannel = 0;      // channel slot of the destination
    std::vector<int> counters; // readouts stored per partition slot (WalkResult::slotOf)
    std::vector<int64_t> perPlaced; // readouts stored per placed partition
    int partial = 0;           // partitions holding more than 0 and fewer than T readouts
    // The readouts this target stored during the walk; readDataSlab treats 0 as an empty channel
    // when lines were requested.
    int64_t stored = 0;
    // Set when the target stops; the walk ends once every target is done or the scans run out.
    bool done = false;
    // Set only by the line-count rule in decide, as opposed to a walk that ran out of scans.
    bool stoppedByRule = false;
    bool matched = false;      // found by its ID in the current scan
    // After the walk, the smaller of cfg.nLinOut and the fewest readouts of any partition below P
    // that got some; -1 before that.
    int result = -1;
};

struct MeasReader::WalkResult
{
    bool endOfFile = false;  // the file (or its readable scans) ended
    bool takeCentre = false; // take the centre line and partition at the first scan kept
    // Line counters are kept per partition index that actually occurs: slotOf
    // maps a header partition index (u16, so at most 65536 entries) to its
    // slot, indexOf a slot back. Kept across the walks of one read, so that a
    // walk costs what its scans cost.
    std::vector<int> slotOf;
    // indexOf lists the partition indices in the order they were first seen, so a reset touches
    // only those entries of slotOf.
    std::vector<int> indexOf;
};

// kspaceCenterPar starts at -1, meaning not yet known (see getKspaceCenterPar); the rotation stays
// the identity until takeRotation finds a usable quaternion.
MeasReader::MeasReader(QString file, bool readPrescan_, bool echoAsc_)
    : rotation{1, 0, 0, 0, 1, 0, 0, 0, 1}, firstSlicePos{0, 0, 0}, filename(file), echoAsc(echoAsc_),
      isVD(false), isCartesian(true), readPrescan(readPrescan_), dataOffset(0), protoOffset(0),
      fovReadout(0), fovPhase(0), slabThickness(0), pfStartPar(0), kspaceCenterLine(0),
      kspaceCenterPar(-1), radialMode(-1),
      availableMemoryKB([]() { return MallocProxy::getUsableMem(); })
{
    // This only warns; readSuperBlock then fails to open the file and the constructor stops there.
    if (!QFileInfo::exists(filename))
        std::cerr << "MeasReader::MeasReader error: invalid filename " << filename.toStdString() << std::endl;
    // Each early return leaves later state at its defaults: isCartesian true, no dims, and an
    // empty ascMap.
    if (!readSuperBlock())
        return;
    std::cout << "parsing ASCII protocol..." << std::endl;
    if (!parseAsc())
        return;
    // Trajectory code "2" (after removing "0x") marks non-Cartesian data; any other value counts
    // as Cartesian. This must come before parseHeaderText, which asks for iNoOfFourierLines only
    // for Cartesian data.
    isCartesian = withoutHex(ascMap["sKSpace.ucTrajectory"]) != "2";
    std::cout << "parsing header text..." << std::endl;
    parseHeaderText();
    // Fills the k-space centre, the first slice position and rotation and, for multi-measurement
    // files, the channel count and channel IDs; the offset it returns is not needed here.
    seekFirstScanHeader();
    deriveProtocolValues();
    std::cout << "Parsing DICOM header information..." << std::endl;
    fillDicomHeader(dcmInfo, INTERP_SLC);
}

MeasReader::~MeasReader() {}

// Read afresh on each call; for a missing file QFileInfo gives 0, so the bounds shrink to the
// fixed slack.
int64_t MeasReader::fileSize() const
{
    return QFileInfo(filename).size();
}

void MeasReader::deriveProtocolValues()
{
    // The key of the WIP block differs in the case of one letter between the two layouts.
    const QString wip = isVD ? "sWipMemBlock" : "sWiPMemBlock";
    const QString traj = ascMap[wip + ".alFree[4]"];
    const QString code = withoutHex(traj);
    // radialMode becomes 0 for Cartesian data or trajectory code "3". For code "2", or no code at
    // all, it is 1 with 8 subframes and 2 with 16. In every other case it keeps its value, -1
    // after construction.
    if (isCartesian) {
        radialMode = 0;
    } else if (code == "3") {
        radialMode = 0;
    } else if (code == "2" || traj.isEmpty()) {
        int sub = dims.value(DIM_SUBFRAMES);
        if (sub == 8)
            radialMode = 1;
        else if (sub == 16)
            radialMode = 2;
        else
            std::cout << "Warning: failed to parse radial trajectory" << std::endl;
    }

    // 2 x base resolution, kept within int (a value that does not fit reads as 0).
    int64_t col = 2 * int64_t(toInt(ascMap["sKSpace.lBaseResolution"]));
    // For example, lBaseResolution 256 gives 512 readout samples; a product outside int gives 0,
    // which checkReadSizes later refuses.
    dims[DIM_COL] = (col > INT_MAX || col < INT_MIN) ? 0 : int(col);
    const char* kind = isCartesian ? "Cartesian" : "Non-Cartesian";
    dims[DIM_LIN_ALL] = toInt(ascMap[isCartesian ? "sKSpace.lPhaseEncodingLines" : "sKSpace.lRadialViews"]);
    std::cout << "DIM_LIN_ALL: " << dims[DIM_LIN_ALL] << " lines (" << kind << " data)" << std::endl;
    dims[DIM_PAR_PROT] = toInt(ascMap["sKSpace.lPartitions"]);
    dims[DIM_SLC] = toInt(ascMap["sKSpace.lImagesPerSlab"]);
    // Cartesian reads use the oversampled line count from the header text; non-Cartesian reads use
    // the number of radial views.
    dims[DIM_LIN] = isCartesian ? dims.value(DIM_LIN_OVERSAMPLED) : dims.value(DIM_LIN_ALL);
    std::cout << "DIM_LIN: " << dims[DIM_LIN] << " lines (" << kind << " data)" << std::endl;
    dims[DIM_PREPSHOTS] = toInt(ascMap[wip + ".alFree[8]"]);
    // DIM_LIN is capped at kMaxLinesToRead whatever the protocol says.
    if (dims[DIM_LIN] > kMaxLinesToRead)
        dims[DIM_LIN] = kMaxLinesToRead;
}

bool MeasReader::workAllowed(int64_t bytes, const char* caller, const char* what) const
{
    // This bounds total work, such as bytes processed over several passes, by the file size only;
    // the available memory is not consulted, and a count of 0 or less is refused.
    const int64_t bound = kAllocFileFactor * fileSize() + kAllocSlackBytes;
    if (bytes <= 0 || bytes > bound) {
        std::cerr << caller << ": refusing to read " << double(bytes) / 1048576.0 << " MB for " << what
                  << " (bound " << double(bound) / 1048576.0 << " MB from the file size)" << std::endl;
        return false;
    }
    return true;
}

bool MeasReader::allocationAllowed(int64_t bytes, const char* caller, const char* what)
{
    const int64_t bound = kAllocFileFactor * fileSize() + kAllocSlackBytes;
    // availableMemoryKB reports kibibytes. A missing function or a result of 0 disables the memory
    // test and leaves only the file bound.
    const double availBytes = (availableMemoryKB ? availableMemoryKB() : 0.0) * 1024.0;
    if (bytes <= 0 || bytes > bound || (availBytes > 0 && double(bytes) > availBytes)) {
        std::cerr << caller << ": refusing to allocate " << double(bytes) / 1048576.0 << " MB for " << what
                  << " (bound " << double(bound) / 1048576.0 << " MB from the file size, "
                  << availBytes / 1048576.0 << " MB available)" << std::endl;
        // A size beyond the bound is the file's fault, whatever the memory.
        if (bytes > 0 && bytes <= bound) {
            // A refusal within the file bound is recorded in memoryRefusal, so a caller can tell a
            // memory shortage from a file whose sizes make no sense.
            memoryRefusal.neededBytes = bytes;
            memoryRefusal.availableBytes = availBytes;
        }
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Layout and offsets
// ---------------------------------------------------------------------------

bool MeasReader::readSuperBlock()
{
    // The first u32 decides the layout. Above kMaxVDFormatTag it is the single-measurement layout
    // and that value is the data offset. Otherwise a measurement count and that many table entries
    // follow; one entry gives the measurement's offset, and the first u32 there is its header
    // length.
    QFile f(filename);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        std::cerr << "MeasReader::readSuperBlock: cannot open " << filename.toStdString() << std::endl;
        return false;
    }
    const int64_t size = f.size();
    unsigned char b4[4];
    if (f.read(reinterpret_cast<char*>(b4), 4) != 4) {
        std::cerr << "First 4 Bytes invalid - aborting." << std::endl;
        return false;
    }
    const uint32_t v = MeasLayout::u32(b4);
    // A first value larger than the file can be neither a data offset nor a format tag; e.g. 2000
    // in a 1000-byte file aborts.
    if (int64_t(v) > size) {
        std::cerr << "First 4 Bytes invalid - aborting." << std::endl;
        return false;
    }
    if (v > MeasLayout::kMaxVDFormatTag) {
        std::cout << "First 4 Bytes = " << v << " --> assuming VB17" << std::endl;
        isVD = false;
        protoOffset = 0;
        dataOffset = v;
    } else {
        std::cout << "Detected file format: VD11/VD13" << std::endl;
        isVD = true;
        uint32_t n = 0;
        if (f.read(reinterpret_cast<char*>(b4), 4) == 4)
            n = MeasLayout::u32(b4);
        std::cout << "Raid file contains " << n << " scans." << std::endl;
        measTable.clear();
        // The table must lie inside the file before anything is allocated for it.
        if (int64_t(MeasLayout::kMeasTableStart) + int64_t(n) * VD11_INFO::kSize > size) {
            std::cerr << "MeasReader::readSuperBlock: measurement table of " << n
                      << " entries runs beyond the end of the file" << std::endl;
            return false;
        }
        // The size was checked first, so a damaged count cannot allocate a huge table; e.g. n = 2
        // needs 8 + 2 x 152 = 312 bytes of file.
        measTable.resize(n);
        for (uint32_t j = 0; j < n; ++j)
            if (f.read(reinterpret_cast<char*>(measTable[j].bytes), VD11_INFO::kSize) != VD11_INFO::kSize) {
                std::cerr << "MeasReader::readSuperBlock: measurement table ends early" << std::endl;
                return false;
            }
        // By default the last measurement of the table is read.
        protoOffset = n > 0 ? int64_t(measTable.back().measOffset()) : 0;
        bool found = false;
        for (uint32_t j = 0; j < n; ++j) {
            std::cout << "Scan " << j << ": " << measTable[j].name() << std::endl;
            // With readPrescan, the first entry whose name is exactly "AdjCoilSens" is taken
            // instead; the 12 compared bytes include the terminating NUL.
            if (readPrescan && std::memcmp(measTable[j].bytes + 88, "AdjCoilSens", 12) == 0) {
                protoOffset = measTable[j].measOffset();
                found = true;
                break;
            }
        }
        if (readPrescan && !found)
            std::cerr << "Error: Could not find prescan adjustment data!" << std::endl;
        // If the seek or the read fails, h stays 0, so the data offset equals the protocol offset
        // and the header text is empty.
        uint32_t h = 0;
        if (protoOffset <= size && f.seek(protoOffset) && f.read(reinterpret_cast<char*>(b4), 4) == 4)
            h = MeasLayout::u32(b4);
        dataOffset = protoOffset + int64_t(h);
        if (protoOffset != 0 && (protoOffset > size || dataOffset > size)) {
            std::cerr << "MeasReader::readSuperBlock: measurement at offset " << protoOffset
                      << " with a header of " << h << " bytes lies beyond the file size " << size << std::endl;
            return false;
        }
    }
    f.close();
    // A multi-measurement file whose chosen offset is 0, for instance one with no table entries,
    // has no protocol to read.
    if (isVD && protoOffset == 0) {
        std::cout << "no valid protocols found" << std::endl;
        return false;
    }
    return true;
}

bool MeasReader::readHeaderBytes(QByteArray& bytes, const char* caller)
{
    bytes.clear();
    // The header text is the bytes from protoOffset up to dataOffset; in the single-measurement
    // layout protoOffset is 0, so the text starts at the file's first byte.
    const int64_t len = dataOffset - protoOffset;
    // An empty region is not an error: the caller gets no lines.
    if (len <= 0)
        return true;
    if (len > kMaxHeaderTextBytes) {
        std::cerr << caller << ": measurement header of " << len << " bytes exceeds "
                  << kMaxHeaderTextBytes << " bytes" << std::endl;
        return false;
    }
    QFile f(filename);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !f.seek(protoOffset)) {
        std::cerr << caller << ": cannot read " << filename.toStdString() << std::endl;
        return false;
    }
    // At the file's end read may return fewer bytes; the shorter text is used as it is.
    bytes = f.read(len);
    f.close();
    return true;
}

// ---------------------------------------------------------------------------
// Protocol text
// ---------------------------------------------------------------------------

bool MeasReader::parseAsc()
{
    ascText.clear();
    ascMap.clear();
    QByteArray bytes;
    if (!readHeaderBytes(bytes, "MeasReader::parseAsc"))
        return false;
    // The search for the block, and the block itself, end at the data offset.
    const QStringList lines = splitLines(bytes);
    int i = 0;
    bool found = false;
    // In multi-measurement files only an "ASCCONV BEGIN" line that also names MrProtDataImpl
    // starts the block; earlier ASCCONV blocks are passed over.
    for (; i < lines.size(); ++i) {
        const QString& l = lines[i];
        if (l.contains(QLatin1String("ASCCONV BEGIN")) &&
            (!isVD || l.contains(QLatin1String("MrProtDataImpl")))) {
            found = true;
            ++i;
            break;
        }
    }
    if (!found) {
        std::cerr << "Couldn't find ASCCONV tag - aborting." << std::endl;
        return false;
    }
    QString key, value;
    for (; i < lines.size(); ++i) {
        const QString& l = lines[i];
        if (echoAsc)
            std::cout << l.toStdString() << std::endl;
        if (l.contains(QLatin1String("ASCCONV END")))
            break;
        // Lines that do not match "key = value" are echoed but neither stored nor added to
        // ascText; a repeated key keeps its last value.
        if (matchAscLine(l, key, value)) {
            ascMap[key] = value;
            ascText += l + "\n";
        }
    }
    return true;
}

void MeasReader::parseHeaderText()
{
    std::cout << "protoOffset: " << protoOffset << ", data offset: " << dataOffset << std::endl;
    QByteArray bytes;
    if (!readHeaderBytes(bytes, "MeasReader::parseHeaderText"))
        return;
    const QStringList lines = splitLines(bytes);

    // oneLine and multiLine work as to-do lists: a key leaves its list when it is found, and the
    // scan stops once both lists are empty or reports the keys left when the text ends.
    QStringList oneLine = {"NParMeas", "NPeftLen", "NPaftLen", "NumberOfSubframes",
                           "ManufacturersModelName", "NRepMeas"};
    if (!isVD)
        oneLine << "PrimaryPATModes";
    QStringList multiLine = {"<ParamString.\"tPatientPosition\">", "<ParamString.\"ManufacturersModelName\">"};
    if (isVD)
        multiLine << "<ParamLong.\"i3DFTLength\">";
    // NPaftLen is also looked for as a line that, without blanks, is just that word, with its
    // value on a later line.
    multiLine << "NPaftLen";
    if (isCartesian)
        multiLine << "<ParamLong.\"iNoOfFourierLines\">";

    const QString baseline = "sProtConsistencyInfo.tMeasuredBaselineString";
    int idx = 0;
    QString key, value;
    for (;;) {
        if (idx >= lines.size()) {
            if (!oneLine.isEmpty() || !multiLine.isEmpty()) {
                std::cerr << "The following parameters could not be parsed from the .dat file: " << std::endl;
                for (const QString& k : oneLine)
                    std::cerr << "<ParamLong." << k.toStdString() << ">" << std::endl;
                for (const QString& k : multiLine)
                    std::cerr << k.toStdString() << std::endl;
            }
            break;
        }
        if (oneLine.isEmpty() && multiLine.isEmpty())
            break;
        const QString line = lines[idx++];
        if (line.size() < 10)
            continue;

        if (matchOneLineParam(line, oneLine, key, value)) {
            const int v = toInt(value);
            bool leaves = true;
            // Each key found sets its dims entry. NParMeas of 1 marks a single-partition
            // measurement: NPaftLen is then no longer wanted and the oversampled partition count
            // is set to 1.
            if (key == "NRepMeas") {
                dims[DIM_REP] = v;
            } else if (key == "NParMeas") {
                dims[DIM_PAR_MEAS] = v;
                if (v == 1) {
                    oneLine.removeAll("NPaftLen");
                    dims[DIM_PAR_OVERSAMPLED] = 1;
                }
            } else if (key == "NumberOfSubframes") {
                dims[DIM_SUBFRAMES] = v;
            } else if (key == "NPaftLen") {
                dims[DIM_PAR_OVERSAMPLED] = v;
            } else if (key == "NPeftLen") {
                // An empty "{ }" value for NPeftLen keeps the key wanted, so a later line with a
                // number can still set DIM_LIN_OVERSAMPLED.
                if (value.isEmpty()) {
                    leaves = false;
                } else {
                    dims[DIM_LIN_OVERSAMPLED] = v;
                    std::cout << "DIM_LIN_OVERSAMPLED = " << v << std::endl;
                }
            } else if (key == "ManufacturersModelName") {
                std::cout << "Model name: " << value.toStdString() << std::endl;
                std::cout << "Baseline: " << ascMap[baseline].toStdString() << std::endl;
            } else if (key == "PrimaryPATModes") {
                // PrimaryPATModes is never settled by a one-line match; only the array block below
                // removes it.
                leaves = false;
            }
            if (leaves)
                oneLine.removeAll(key);
        } else {
            const QString compact = withoutSpace(line);
            // A multi-line parameter is a line that, without blanks, equals the opening tag; its
            // value is the first of the next five lines that holds neither "<" nor "{".
            if (multiLine.contains(compact)) {
                bool found = false;
                QString valueLine;
                // The lines looked at here are consumed: the outer loop continues after them, so
                // they are not tested for other keys.
                for (int t = 0; t < 5 && idx < lines.size(); ++t) {
                    const QString& l = lines[idx++];
                    if (!l.contains('<') && !l.contains('{')) {
                        valueLine = l;
                        found = true;
                        break;
                    }
                }
                if (found) {
                    const int v = toInt(valueLine);
                    if (compact == "<ParamLong.\"i3DFTLength\">" || compact == "NPaftLen") {
                        const int old = dims.value(DIM_PAR_OVERSAMPLED);
                        // Whichever of the one-line and multi-line values comes later wins, and a
                        // change is printed.
                        if (old > 0 && old != v)
                            std::cout << "Overriding old Oversampled Paftlen: " << old
                                      << " with new value: " << v << std::endl;
                        dims[DIM_PAR_OVERSAMPLED] = v;
                    } else if (compact == "<ParamLong.\"iNoOfFourierLines\">") {
                        dims[DIM_LIN_FOURIER] = v;
                    } else if (compact == "<ParamString.\"tPatientPosition\">") {
                        QString p = withoutSpace(valueLine);
                        // This drops the first and last characters, the quotes: "\"abc\"" becomes
                        // abc.
                        if (p.size() >= 2)
                            p = p.mid(1, p.size() - 2);
                        patientPosition = p.toStdString();
                    } else if (compact == "<ParamString.\"ManufacturersModelName\">") {
                        std::cout << "Model name: " << valueLine.toStdString() << std::endl;
                        std::cout << "Baseline: " << ascMap[baseline].toStdString() << std::endl;
                    }
                    multiLine.removeAll(compact);
                }
            }
        }

        // This applies only in the single-measurement layout, and only while PrimaryPATModes is
        // still wanted.
        if (oneLine.contains("PrimaryPATModes")) {
            primaryModes.clear();
            if (line.contains(QLatin1String("<ParamArray.\"alPrimaryPATModes\">"))) {
                // The array values are taken from the tenth line after the tag, and all ten lines
                // are consumed.
                QString tenth;
                for (int t = 0; t < 10 && idx < lines.size(); ++t)
                    tenth = lines[idx++];
                QStringList tokens;
                int count = 0;
                if (matchArrayLine(tenth, tokens)) {
                    for (const QString& tok : tokens) {
                        // Entries of -1 are not counted. Every other entry counts as one channel,
                        // duplicates included, while primaryModes lists each mode once.
                        if (tok == "-1")
                            continue;
                        ++count;
                        const int m = toInt(tok);
                        if (!primaryModes.contains(m))
                            primaryModes.append(m);
                    }
                }
                std::cout << "Primary Modes: ";
                for (int m : primaryModes)
                    std::cout << m << " ";
                std::cout << std::endl;
                // In the multi-measurement layout these counts come from the first scan instead
                // (seekFirstScanHeader_VD11).
                dims[DIM_CHA_USED] = count;
                dims[DIM_CHA_ALL] = count;
                oneLine.removeAll("PrimaryPATModes");
            }
        }
    }
}

QString MeasReader::getSystemType()
{
    // The value keeps its quotes, so the codes are compared with quotes. A listed code gives
    // "Model " and the code, followed by a space except for 099; any other value is returned as
    // read.
    const QString v = withoutHex(ascMap["sProtConsistencyInfo.tSystemType"]);
    if (v == "\"099\"")
        return "Model 099";
    static const char* const codes[] = {"098", "097", "005", "018", "092", "021"};
    for (const char* c : codes)
        if (v == QString("\"%1\"").arg(c))
            return QString("Model %1 ").arg(c);
    return v;
}

QString MeasReader::decodeAscParam(QString key, QString value)
{
    // After "0x" is removed the digits are read as decimal, so "0x10" matches case 10. Keys and
    // codes not listed return the value unchanged.
    if (key == "sPrepPulses.ucFatSat") {
        const int v = toInt(withoutHex(value));
        if (v == 4)
            return "Off";
        if (v == 8)
            return "Quick";
    } else if (key == "sKSpace.ucSlicePartialFourier") {
        switch (toInt(withoutHex(value))) {
        case 1: return "1/2";
        case 2: return "5/8";
        case 4: return "6/8";
        case 8: return "7/8";
        case 10: return "Off";
        default: break;
        }
    }
    return value;
}

// Brace count of a sub-block: a line with "{" adds its "{" count to the
// opening total, a line with only "}" its "}" count to the closing total; the
// block ends when both totals are equal and not 0.
static bool braceBalanced(const QString& line, int& open, int& close)
{
    // A line with both "{" and "}" counts only its "{", so "{ 1 }" opens without closing.
    if (line.contains('{'))
        open += line.count('{');
    else if (line.contains('}'))
        close += line.count('}');
    return open == close && open != 0;
}

// The lines after the first line containing key, each with a line end, until
// the braces balance or the text ends.
QString MeasReader::subTag(QString text, QString key)
{
    // readLine(1024) reads at most 1024 characters, so a longer line comes back in pieces on the
    // following calls.
    QTextStream ts(&text, QIODevice::ReadOnly);
    while (!ts.atEnd())
        if (ts.readLine(1024).contains(key))
            break;
    // When key never occurs, the stream is already at its end and the result is empty.
    QString out;
    int open = 0, close = 0;
    while (!ts.atEnd()) {
        const QString l = ts.readLine(1024);
        out += l + "\n";
        if (braceBalanced(l, open, close))
            break;
    }
    return out;
}

void MeasReader::seekAfterNextOccurence(QTextStream& stream, QStringList keys)
{
    // Each key is searched after the line where the previous one was found, so the list is an
    // ordered path. The stream stops just after the last key's line, at the stream's end, or once
    // its position reaches dataOffset.
    for (const QString& key : keys)
        while (!stream.atEnd() && stream.pos() < dataOffset)
            if (stream.readLine(2048).contains(key))
                break;
}

// As subTag on a stream, the lines joined without line ends, ending at the data offset.
QString MeasReader::readTag(QTextStream& stream, QString key)
{
    seekAfterNextOccurence(stream, QStringList() << key);
    QString out;
    int open = 0, close = 0;
    // Unlike subTag, the lines are joined without line ends, and the scan also stops at
    // dataOffset.
    while (!stream.atEnd() && stream.pos() < dataOffset) {
        const QString l = stream.readLine(1024);
        out += l;
        if (braceBalanced(l, open, close))
            break;
    }
    return out;
}

std::vector<float> MeasReader::parseFloatTag(QString text)
{
    std::vector<float> v;
    // Each line that reads as a number after trimming adds one value; other lines, such as brace
    // lines, are skipped.
    for (const QString& l : text.split('\n')) {
        bool ok = false;
        float f = l.trimmed().toFloat(&ok);
        if (ok)
            v.push_back(f);
    }
    return v;
}

// ---------------------------------------------------------------------------
// Scan walks
// ---------------------------------------------------------------------------

// Reads and checks the next scan header. A header whose counts cannot be
// walked (a sync packet shorter than its header, a channel index at or above
// the scan's channel count) ends the walk like the end of the file, with one
// line naming its offset.
bool MeasReader::readScan(MeasFileCursor& cur, sScanHeader& h, const char* caller)
{
    // The buffer fits the larger (192-byte) header; n picks 192 or 128 bytes by the layout.
    unsigned char b[kVD];
    const int n = MeasLayout::scanHeaderBytes(isVD);
    const int64_t at = cur.pos();
    if (!cur.read(b, n))
        return false;
    h = MeasLayout::decodeScanHeader(b, isVD);
    if (isVD) {
        // Sync packets are skipped by their packet length, which includes the header; a length
        // below 192 would give skipScanRest a negative count.
        if (MeasLayout::hasBit(h, MeasLayout::kBitSyncData) && h.packetLength < uint32_t(kVD)) {
            std::cerr << caller << ": packet length " << h.packetLength << " below the header size at offset "
                      << at << " - stopping." << std::endl;
            return false;
        }
    } else if (h.channelIndex >= h.ushUsedChannels) {
        // Both skipScanRest and walkChannels count the rest of the scan from channelIndex + 1 up
        // to the channel count.
        std::cerr << caller << ": channel index " << h.channelIndex << " not below the channel count "
                  << h.ushUsedChannels << " at offset " << at << " - stopping." << std::endl;
        return false;
    }
    return true;
}

// Moves the cursor from just after the header h to the next scan, by h's own
// counts (single-measurement layout: by each following channel's own header).
bool MeasReader::skipScanRest(MeasFileCursor& cur, const sScanHeader& h, const char* caller)
{
    if (isVD) {
        // The packet length of a sync packet includes the header that has already been read.
        if (MeasLayout::hasBit(h, MeasLayout::kBitSyncData))
            return cur.skip(int64_t(h.packetLength) - kVD);
        // For example, 4 channels of 256 samples take 4 x (32 + 256 x 8) = 8320 bytes.
        return cur.skip(int64_t(h.ushUsedChannels) * (kChanHdr + int64_t(h.ushSamplesInScan) * kSample));
    }
    // In the single-measurement layout the rest is this channel's samples, then each later
    // channel's header and samples.
    if (!cur.skip(int64_t(h.ushSamplesInScan) * kSample))
        return false;
    for (int c = h.channelIndex + 1; c < h.ushUsedChannels; ++c) {
        sScanHeader next;
        if (!readScan(cur, next, caller))
            return false;
        // The result of this skip is not checked; a cursor beyond the end makes the next readScan
        // fail.
        cur.skip(int64_t(next.ushSamplesInScan) * kSample);
    }
    return true;
}

void MeasReader::takeRotation(const sScanHeader& h)
{
    // Non-finite positions read as 0.
    for (int i = 0; i < 3; ++i)
        firstSlicePos[i] = std::isfinite(h.slicePos[i]) ? double(h.slicePos[i]) : 0.0;
    const double a = h.quaternion[0], b = h.quaternion[1], c = h.quaternion[2], d = h.quaternion[3];
    // An all-zero quaternion leaves the previous rotation, which is the identity after
    // construction.
    if (a == 0 && b == 0 && c == 0 && d == 0)
        return;
    // s = 2 / |q|^2 normalises a quaternion of any length; e.g. (1, 0, 0, 0) gives s = 2 and the
    // identity matrix.
    const double s = 2.0 / (a * a + b * b + c * c + d * d);
    const double r[9] = {1 - s * (c * c + d * d), s * (a * d + b * c), s * (b * d - a * c),
                         s * (b * c - a * d), 1 - s * (b * b + d * d), s * (a * b + c * d),
                         s * (b * d + a * c), s * (c * d - a * b), 1 - s * (b * b + c * c)};
    // A very large or very small norm can make s or the products non-finite; the rotation is then
    // left unchanged.
    for (double v : r)
        if (!std::isfinite(v)) {
            // A rotation that cannot be computed counts as missing.
            std::cerr << "MeasReader: non-finite slice rotation in the first scan header ignored" << std::endl;
            return;
        }
    std::copy(r, r + 9, rotation);
}

long long MeasReader::seekFirstScanHeader()
{
    return isVD ? seekFirstScanHeader_VD11() : seekFirstScanHeader_VB17();
}

long long MeasReader::seekFirstScanHeader_VB17()
{
    QFile f(filename);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        std::cerr << "MeasReader::seekFirstScanHeader: cannot open " << filename.toStdString() << std::endl;
        return dataOffset;
    }
    MeasFileCursor cur(f, dataOffset, kSparseReadAhead);
    // last is the offset of the last header read, returned when no header carries the first-scan
    // bit.
    long long last = dataOffset;
    sScanHeader h;
    for (;;) {
        const int64_t at = cur.pos();
        if (!readScan(cur, h, "MeasReader::seekFirstScanHeader"))
            break;
        last = at;
        if (MeasLayout::hasBit(h, MeasLayout::kBitFirstScan)) {
            kspaceCenterLine = h.centerLine;
            kspaceCenterPar = h.centerPartition;
            takeRotation(h);
            return at;
        }
        // Here each header belongs to one channel, so skipping its samples reaches the next
        // header.
        cur.skip(int64_t(h.ushSamplesInScan) * kSample);
    }
    return last;
}

long long MeasReader::seekFirstScanHeader_VD11()
{
    channelIDs.clear();
    dims[DIM_CHA_USED] = 0;
    QFile f(filename);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        std::cerr << "MeasReader::seekFirstScanHeader: cannot open " << filename.toStdString() << std::endl;
        return dataOffset;
    }
    // With readPrescan, two first-scan headers are taken, and the channel IDs from the second get
    // 256 added (taken * 256); readers mask the IDs with 0xFF.
    const int wanted = readPrescan ? 2 : 1;
    int taken = 0;
    long long result = dataOffset;
    MeasFileCursor cur(f, dataOffset, kSparseReadAhead);
    sScanHeader h;
    while (taken < wanted) {
        if (!readScan(cur, h, "MeasReader::seekFirstScanHeader"))
            break;
        if (MeasLayout::hasBit(h, MeasLayout::kBitSyncData)) {
            skipScanRest(cur, h, "MeasReader::seekFirstScanHeader");
            // result ends as the offset just past the last scan skipped; when one header is
            // wanted, that is where the first-scan header starts.
            result = cur.pos();
        } else if (MeasLayout::hasBit(h, MeasLayout::kBitFirstScan)) {
            kspaceCenterLine = h.centerLine;
            kspaceCenterPar = h.centerPartition;
            takeRotation(h);
            // Channels count as far as their blocks are in the file.
            for (int c = 0; c < h.ushUsedChannels; ++c) {
                unsigned char ch[kChanHdr];
                if (!cur.read(ch, kChanHdr)) {
                    std::cerr << "seekFirstScanHeader: unexpected end of datafile" << std::endl;
                    break;
                }
                // The count was reset to 0 above and grows by one per channel block present in the
                // file; with the prescan it adds up the blocks of both headers.
                dims[DIM_CHA_USED] += 1;
                dims[DIM_CHA_ALL] = dims[DIM_CHA_USED];
                channelIDs.push_back(
                    static_cast<unsigned short>(taken * 256 + MeasLayout::decodeChannelHeader(ch).channelID));
                cur.skip(int64_t(h.ushSamplesInScan) * kSample);
            }
            ++taken;
        } else {
            skipScanRest(cur, h, "MeasReader::seekFirstScanHeader");
            result = cur.pos();
        }
    }
    return result;
}

long long MeasReader::seekFirstRepData(QFile& file, int repetition)
{
    // The block ends the cursor's life before returning; its destructor leaves file at the found
    // header (after cur.seek(at)) or where the walk stopped.
    long long found = -1;
    {
        MeasFileCursor cur(file, file.pos(), kSparseReadAhead);
        sScanHeader h;
        for (;;) {
            const int64_t at = cur.pos();
            if (!readScan(cur, h, "MeasReader::seekFirstRepData"))
                break;
            // Only a header with the requested repetition and the first-scan bit counts; the
            // result is -1 when none follows the file's current position.
            if (int(h.repetition) == repetition && MeasLayout::hasBit(h, MeasLayout::kBitFirstScan)) {
                found = at;
                cur.seek(at);
                break;
            }
            if (!skipScanRest(cur, h, "MeasReader::seekFirstRepData"))
                break;
        }
    }
    if (found < 0)
        std::cerr << "Error: couldn't find data for repetition #" << repetition << std::endl;
    return found;
}

int MeasReader::getKspaceCenterPar()
{
    // -1 means no first-scan header has been seen yet; the walk fills the value if it finds one.
    if (kspaceCenterPar == -1)
        seekFirstScanHeader();
    return kspaceCenterPar;
}

// ---------------------------------------------------------------------------
// K-space slabs
// ---------------------------------------------------------------------------

int MeasReader::partitionCount(const ReaderConfig& cfg) const
{
    // With cfg.parFromProtocol, the protocol's count is used (oversampled or not); otherwise the
    // measured count.
    if (cfg.parFromProtocol)
        return cfg.parOversampled ? dims.value(DIM_PAR_OVERSAMPLED) : dims.value(DIM_PAR_PROT);
    return dims.value(DIM_PAR_MEAS);
}

// The protocol numbers that size the channel array of a read.
bool MeasReader::checkReadSizes(const ReaderConfig& cfg, const char* caller)
{
    const int col = dims.value(DIM_COL);
    const int L = cfg.nLinOut >= 0 ? cfg.nLinOut : dims.value(DIM_LIN);
    const int P = partitionCount(cfg);
    if (col <= 0 || L <= 0 || P <= 0) {
        std::cerr << caller << ": cannot read with " << col << " readout samples, " << L << " lines and " << P
                  << " partitions" << std::endl;
        return false;
    }
    // For example, 512 samples, 256 lines and 64 partitions need 512 x 256 x 64 x 8 bytes = 64 MiB
    // for one channel array.
    return allocationAllowed(int64_t(col) * L * P * kSample, caller, "the channel array");
}

// Walks the scans from `position` (the first scan of the repetition) and
// stores the readouts of every target channel, each target deciding with line
// counters of its own exactly as a walk for that channel alone would. With
// one target this is the per-channel read; with several, one pass serves them
// all. Readouts go to row `line` of placed partition q of the target's array
// (row stride DIM_COL), at most DIM_COL samples each.
int MeasReader::walkChannels(QFile& file, long long position, std::vector<ChannelTarget>& targets,
                             const ReaderConfig& cfg, WalkResult& res)
{
    // Messages carry the per-channel read's name whichever caller started the walk.
    const char* caller = "MeasReader::readSingleCha";
    const int col = dims.value(DIM_COL);
    const int L = cfg.nLinOut >= 0 ? cfg.nLinOut : dims.value(DIM_LIN);
    // T is the number of readouts per partition after which a target stops; L is the line count of
    // the array. They differ unless nLinOut is given.
    const int T = cfg.nLinOut >= 0 ? cfg.nLinOut : dims.value(DIM_LIN_FOURIER);
    const int P = partitionCount(cfg);
    const int parMeas = dims.value(DIM_PAR_MEAS);
    const int chaUsed = dims.value(DIM_CHA_USED);

    // Only the slots used by the previous walk are reset, not the whole slotOf vector, so the
    // reuse costs the number of partitions seen, not 65536.
    for (int n : res.indexOf)
        res.slotOf[size_t(n)] = -1;
    res.indexOf.clear();
    for (ChannelTarget& t : targets) {
        t.counters.clear();
        t.perPlaced.assign(size_t(P), 0);
        t.partial = 0;
        t.stored = 0;
        t.done = false;
        t.stoppedByRule = false;
    }
    size_t remaining = targets.size();
    res.endOfFile = false;
    // One target walks sparsely with 4 KiB refills; several targets walk densely, since most of
    // each scan is read.
    MeasFileCursor cur(file, position, targets.size() > 1 ? kDenseReadAhead : kSparseReadAhead);
    bool firstThisCall = true;
    std::vector<ChannelTarget*> here;
    here.reserve(targets.size());

    // Placement decision for one target and the scan header h.
    enum Decision { STORE, SKIP, STOP };
    // Gives the header's partition a slot on first sight. Once this target has T readouts there,
    // it stops, unless another partition is still partly filled, in which case this readout is
    // skipped. Otherwise the header maps to array partition q and a line; readouts that are
    // skipped do not raise the counters.
    auto decide = [&](ChannelTarget& t, const sScanHeader& h, int64_t& q, int64_t& line) {
        const int n = h.partition;
        if (size_t(n) >= res.slotOf.size())
            res.slotOf.resize(size_t(n) + 1, -1);
        int& slot = res.slotOf[size_t(n)];
        if (slot < 0) {
            slot = int(res.indexOf.size());
            res.indexOf.push_back(n);
        }
        if (size_t(slot) >= t.counters.size())
            t.counters.resize(size_t(slot) + 1, 0);
        const int cnt = t.counters[size_t(slot)];
        if (cnt >= T) {
            if (t.partial > 0)
                return SKIP;
            t.done = true;
            t.stoppedByRule = true;
            --remaining;
            return STOP;
        }
        line = cfg.lineFromHeader ? int64_t(h.line) : int64_t(cnt);
        // The shift centres the measured partitions when P differs from the measured count; e.g. P
        // = 64 with centre partition 20 puts measured partition 20 at q = 32.
        q = n + (P != parMeas ? int64_t(P / 2) - kspaceCenterPar : 0);
        if (isCartesian)
            line += int64_t(L / 2) - kspaceCenterLine;
        // Readouts the array has no place for are passed over.
        if (q < 0 || q >= P || line < 0 || line >= L)
            return SKIP;
        return STORE;
    };
    // Reads one block's samples into the rows of every target in `here`.
    auto storeBlock = [&](const sScanHeader& h, int samples) -> bool {
        // The samples are read once, into the first storing target's row, and copied to the
        // others; samples beyond col are skipped.
        const int64_t keep = std::min<int64_t>(samples, col);
        std::complex<float>* first = nullptr;
        for (ChannelTarget* t : here) {
            int64_t q = 0, line = 0;
            if (decide(*t, h, q, line) != STORE)
                continue;
            std::complex<float>* row = t->array->data(t->arrayChannel, int(q)) + line * col;
            if (!first) {
                // After a short read the row is zeroed and the walk ends as if at the file's end.
                if (!cur.read(row, keep * kSample)) {
                    std::fill(row, row + keep, std::complex<float>(0, 0));
                    return false;
                }
                first = row;
            } else {
                std::copy(first, first + keep, row);
            }
            const int before = t->counters[size_t(res.slotOf[h.partition])]++;
            // partial counts the partitions with 0 < count < T. With T = 3, the first readout adds
            // 1, the second changes nothing and the third removes 1; with T = 1 nothing changes.
            t->partial += int(before + 1 < T) - int(before > 0 && before < T);
            ++t->perPlaced[size_t(q)];
            ++t->stored;
        }
        // The cursor ends after the block's samples whether or not anything was stored.
        return cur.skip((samples - (first ? keep : 0)) * kSample);
    };

    sScanHeader h;
    while (remaining > 0) {
        const int64_t start = cur.pos();
        if (!readScan(cur, h, caller)) {
            res.endOfFile = true;
            break;
        }
        // The acquisition-end bit ends the walk in the multi-measurement layout, and endOfFile
        // stays false.
        if (isVD && MeasLayout::hasBit(h, MeasLayout::kBitAcqEnd))
            break;
        // Sync packets and prep shots hold no k-space readouts, so they are skipped and not
        // counted.
        if ((isVD && MeasLayout::hasBit(h, MeasLayout::kBitSyncData)) ||
            MeasLayout::hasBit(h, MeasLayout::kBitPrepShot)) {
            if (!skipScanRest(cur, h, caller)) {
                res.endOfFile = true;
                break;
            }
            continue;
        }
        // First scan kept: the channel array, the centre line and partition.
        for (ChannelTarget& t : targets) {
            // At the first kept scan, a target without an array gets one allocated. With
            // takeCentre, the centre line and partition are taken from this scan; the first target
            // to pass clears the flag, so later targets and later scans leave the centre alone.
            if (t.array->m_data && !res.takeCentre)
                continue;
            if (int(h.ushUsedChannels) != chaUsed)
                std::cerr << "Warning: Number of channels in scan header does not match number of channels "
                             "parsed from ASCII protocol:"
                          << std::endl
                          << "\t" << h.ushUsedChannels << " vs. " << chaUsed << std::endl;
            if (!t.array->m_data) {
                std::cout << "Allocating " << (int64_t(col) * L * P * kSample >> 20) << " MB of memory for data ("
                          << col << "x" << L << "x" << P << ")." << std::endl;
                // A refused or failed allocation ends the walk with -1, which both readers pass on
                // as a failure.
                if (!allocationAllowed(int64_t(col) * L * P * kSample, caller, "the channel array") ||
                    DataHelper::allocate(*t.array, col, L, 1, P) == 0)
                    return -1;
            }
            res.takeCentre = false;
            kspaceCenterLine = h.centerLine;
            kspaceCenterPar = h.centerPartition;
            // pfStartPar is the first partition of the partial-Fourier window, placing the centre
            // partition at P / 2.
            pfStartPar = P / 2 - kspaceCenterPar;
            std::cout << "k-space center partition: " << kspaceCenterPar << std::endl;
        }
        if (firstThisCall) {
            firstThisCall = false;
            if (h.ushSamplesInScan != col)
                std::cout << "Warning: unexpected number of readout samples (expected: " << col
                          << ", got: " << h.ushSamplesInScan << ")." << std::endl;
        }

        const int channels = h.ushUsedChannels;
        const int samples = h.ushSamplesInScan;
        bool ok = true;
        if (isVD) {
            const int64_t block = kChanHdr + int64_t(samples) * kSample;
            const int64_t body = start + kVD;
            // Each channel header is read and matched by ID; matched keeps a target from storing
            // twice in one scan when two blocks carry its ID.
            if (cfg.useChannelIdx) {
                // Channel found by the ID in its channel header: the first match in the scan.
                for (int c = 0; c < channels && ok; ++c) {
                    unsigned char ch[kChanHdr];
                    cur.seek(body + c * block);
                    if (!cur.read(ch, kChanHdr)) {
                        ok = false;
                        break;
                    }
                    const int id = MeasLayout::decodeChannelHeader(ch).channelID;
                    here.clear();
                    for (ChannelTarget& t : targets)
                        if (!t.done && t.wantedId == id && !t.matched) {
                            here.push_back(&t);
                            t.matched = true;
                        }
                    if (!here.empty())
                        ok = storeBlock(h, samples);
                }
                for (ChannelTarget& t : targets)
                    t.matched = false;
            } else {
                // Channel found by its place in the scan; targets come sorted by place.
                size_t i = 0;
                // Targets that share a place are stored from one read; a place at or beyond the
                // scan's channel count stores nothing.
                while (i < targets.size() && ok) {
                    const int k = targets[i].channel;
                    here.clear();
                    for (; i < targets.size() && targets[i].channel == k; ++i)
                        if (!targets[i].done)
                            here.push_back(&targets[i]);
                    if (here.empty() || k >= channels)
                        continue;
                    cur.seek(body + k * block + kChanHdr);
                    ok = storeBlock(h, samples);
                }
            }
            // The cursor moves past the whole scan by its own counts, whatever the blocks read.
            cur.seek(body + int64_t(channels) * block);
        } else {
            // One header per channel: walk the scan's channels by their own headers.
            sScanHeader b = h;
            // The walk starts at the header's channelIndex and reads later channels by their own
            // headers. A target whose channel lies before the first one found gets this first
            // channel's block, with the error printed.
            for (int p = h.channelIndex; p < channels && ok; ++p) {
                if (p > h.channelIndex && !readScan(cur, b, caller)) {
                    ok = false;
                    break;
                }
                here.clear();
                for (ChannelTarget& t : targets) {
                    if (t.done || t.channel >= channels)
                        continue;
                    if (t.channel < h.channelIndex && p == h.channelIndex) {
                        std::cerr << "Error in MeasReader::readSingleCha(): Found channel " << h.channelIndex
                                  << " before desired channel " << t.channel << std::endl;
                        here.push_back(&t);
                    } else if (t.channel == p) {
                        here.push_back(&t);
                    }
                }
                // Placement uses the scan's first header h; only the sample count comes from this
                // channel's own header b.
                if (here.empty())
                    ok = cur.skip(int64_t(b.ushSamplesInScan) * kSample);
                else
                    ok = storeBlock(h, b.ushSamplesInScan);
            }
        }
        if (!ok) {
            res.endOfFile = true;
            break;
        }
    }

    for (ChannelTarget& t : targets) {
        if (!t.array->m_data)
            std::cerr << "Warning: no samples read." << std::endl;
        int r = cfg.nLinOut;
        int minCount = INT_MAX;
        // Slots whose partition index is P or above are left out of the minimum.
        for (size_t slot = 0; slot < t.counters.size(); ++slot)
            if (res.indexOf[slot] < P && t.counters[slot] > 0)
                minCount = std::min(minCount, t.counters[slot]);
        // For example, nLinOut 256 and a last partition that got only 200 readouts give a result
        // of 200.
        if (minCount != INT_MAX)
            r = std::min(r, minCount);
        t.result = r;
        // expected is measured partitions times T, the number of readouts a full walk stores.
        const int64_t expected = int64_t(parMeas) * T;
        if (res.endOfFile && t.stored < expected)
            std::cerr << "readSingleCha: unexpectedly reached end of file after reading " << t.stored << " of "
                      << expected << " measurements." << std::endl
                      << "\t--> " << r << " lines." << std::endl;
    }
    return 0;
}

int MeasReader::readSingleCha(Data& out, QFile& file, long long position, int channel, ReaderConfig cfg)
{
    const char* caller = "MeasReader::readSingleCha";
    if (cfg.useChannelIdx) {
        std::cout << "MeasReader: using ChannelIdx" << std::endl;
        if (!isVD) {
            std::cout << "Channel Ix not implemented for VB17A!!!!: " << std::endl;
            return -1;
        }
    }
    if (!checkReadSizes(cfg, caller))
        return -1;
    // With useChannelIdx, channel indexes channelIDs (filled from the first scan), so it must be
    // below their count.
    if (channel < 0 || (cfg.useChannelIdx && size_t(channel) >= channelIDs.size())) {
        std::cerr << caller << ": channel " << channel << " is not in the measurement" << std::endl;
        return -1;
    }
    const int L = cfg.nLinOut >= 0 ? cfg.nLinOut : dims.value(DIM_LIN);
    // An existing array must already have the read's shape, because the walk writes rows by col, L
    // and P.
    if (out.m_data && (out.getLen(Data::DIM_X) != dims.value(DIM_COL) || out.getLen(Data::DIM_Y) != L ||
                       out.getLen(Data::DIM_PAR) != partitionCount(cfg))) {
        std::cerr << caller << ": the channel array does not have the read's shape" << std::endl;
        return -1;
    }
    std::vector<ChannelTarget> targets(1);
    targets[0].channel = channel;
    // The low 8 bits remove the 256 added to prescan channel IDs.
    targets[0].wantedId = cfg.useChannelIdx ? (channelIDs[size_t(channel)] & 0xFF) : -1;
    targets[0].array = &out;
    targets[0].arrayChannel = 0;
    WalkResult res;
    if (walkChannels(file, position, targets, cfg, res) < 0)
        return -1;
    return targets[0].result;
}

// Steps after a channel's walk: partial-Fourier window, FFTs, readout shift,
// oversampling removal, and the copy of the wanted partitions and columns
// into channel slot outChannel of out.
void MeasReader::processChannelArray(Data& chan, Data& out, int outChannel, int parFrom, int parTo,
                                     int offset, int nColOut, const ReaderConfig& cfg)
{
    const long P = chan.getLen(Data::DIM_PAR);
    const long L = chan.getLen(Data::DIM_Y);
    chan.setCha(0);
    // The partial-Fourier window applies only when the partitions are counted from the protocol,
    // where the window starts at pfStartPar.
    if (cfg.partialFourierFilter && (cfg.parFromProtocol || cfg.parOversampled))
        applyPaFTfilter(chan, pfStartPar);
    if (cfg.fftPar)
        FourierWrapper::fft1d(Data::DIM_PAR, chan, chan, true);
    if (cfg.fftLin)
        for (long p = 0; p < P; ++p) {
            chan.setPar(p);
            FourierWrapper::fft1d(Data::DIM_Y, chan, chan, true);
        }
    if (cfg.fftCol)
        for (long p = 0; p < P; ++p) {
            chan.setPar(p);
            FourierWrapper::fft1d(Data::DIM_X, chan, chan, true);
        }
    if (cfg.undoReadoutShift)
        undoROshift(chan);
    // Only the partitions that are copied out get this forward transform along the readout; the
    // output slot gets the backward one after the copy of nColOut columns.
    if (cfg.removeOversampling)
        for (long p = parFrom + offset; p <= parTo + offset; ++p) {
            chan.setPar(p);
            FourierWrapper::fft1d(Data::DIM_X, chan, chan, true);
        }
    chan.setPar(0);
    const long S = parTo - parFrom + 1;
    // Partitions parFrom + offset to parTo + offset of chan become partitions 0 to S - 1 of the
    // output's channel slot.
    Data::SetSub(out, chan, nColOut, L, S, 1, 0, 0, 0, outChannel, -1, 0, parFrom + offset, 0);
    if (cfg.removeOversampling) {
        out.setCha(outChannel);
        for (long p = 0; p < S; ++p) {
            out.setPar(p);
            FourierWrapper::fft1d(Data::DIM_X, out, out, false);
        }
        out.setPar(0);
        out.setCha(0);
    }
}

int MeasReader::readDataSlab(Data& out, int parFrom, int parTo, int repetition, std::vector<int> channels,
                             ReaderConfig cfg)
{
    const char* caller = "MeasReader::readDataSlab";
    // memoryRefusal is cleared, so after a failed read it describes only this read.
    memoryRefusal = MemoryRefusal();
    // Reversed bounds are accepted: 5 to 2 reads 2 to 5.
    if (parTo < parFrom)
        std::swap(parFrom, parTo);
    // With no channels given, every channel counted from the first scan or the protocol is read.
    if (channels.empty())
        for (int c = 0; c < dims.value(DIM_CHA_USED); ++c)
            channels.push_back(c);
    const long long first = seekFirstScanHeader();

    const int col = dims.value(DIM_COL);
    // C defaults to the full readout, or to half of it with oversampling removal; e.g. col 512
    // gives 256.
    const int C = cfg.nColOut != -1 ? cfg.nColOut : (cfg.removeOversampling ? col / 2 : col);
    const int L = cfg.nLinOut >= 0 ? cfg.nLinOut : dims.value(DIM_LIN);
    const int64_t S = int64_t(parTo) - parFrom + 1;
    const int64_t nCha = int64_t(channels.size());
    const int P = partitionCount(cfg);
    const int parOS = dims.value(DIM_PAR_OVERSAMPLED), slc = dims.value(DIM_SLC);
    // e is the slab's offset within the oversampled partitions; e.g. 72 oversampled partitions and
    // 64 slices give 4, so slice 0 is partition 4.
    const int e = (cfg.parOversampled && parOS > slc) ? int((int64_t(parOS) - slc) / 2) : 0;

    std::cout << "MeasReader: nColOut=" << C << ", nLinOut=" << L << ", nSlices=" << S << std::endl;
    std::cout << "MeasReader: allocating " << double(nCha) * 8.0 * double(S) * C * L / 1048576.0
              << " MB for raw data object." << std::endl;
    // The sizes above are printed before any check runs.
    if (nCha == 0) {
        std::cerr << caller << ": no channel to read" << std::endl;
        return 0;
    }
    if (!checkReadSizes(cfg, caller))
        return 0;
    // The channel array is filled and transformed once per channel: the work
    // of a read is bounded by the file size. Only one channel array exists at
    // a time, so the memory bound counts one.
    const int64_t channelBytes = int64_t(col) * L * P * kSample;
    // Each channel array is filled and transformed once, so the sum over all channels must stay
    // within the file bound, even though memory holds only one array at a time.
    if (!workAllowed(channelBytes * nCha, caller, "the channel arrays of all channels"))
        return 0;
    if (C <= 0 || C > col) {
        std::cerr << caller << ": " << C << " output samples per line do not fit the " << col
                  << " readout samples" << std::endl;
        return 0;
    }
    // The slab after the offset must lie within the P partitions; e.g. P = 72 and e = 4 allow
    // parTo of at most 67.
    if (parFrom < 0 || int64_t(parTo) + e >= P) {
        std::cerr << caller << ": partitions " << parFrom << " to " << parTo << " (offset " << e
                  << ") are not within the " << P << " partitions of the read" << std::endl;
        return 0;
    }
    // Negative places and places above 0xFFFF are refused; with useChannelIdx in the
    // multi-measurement layout, a channel must also be below the number of channel IDs.
    for (int ch : channels)
        if (ch < 0 || ch > 0xFFFF || (cfg.useChannelIdx && isVD && size_t(ch) >= channelIDs.size())) {
            std::cerr << caller << ": channel " << ch << " is not in the measurement" << std::endl;
            return 0;
        }
    // The output slab and one channel array exist at the same time, so both count towards the
    // memory bound.
    if (!allocationAllowed(int64_t(C) * L * nCha * S * kSample + channelBytes, caller,
                           "the k-space slab and one channel array") ||
        DataHelper::allocate(out, C, L, long(nCha), long(S)) == 0)
        return 0;

    QFile file(filename);
    // The repetition search starts at the offset seekFirstScanHeader returned.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !file.seek(first)) {
        std::cerr << caller << ": cannot open " << filename.toStdString() << std::endl;
        return 0;
    }
    // A missing repetition fails the read, although out stays allocated.
    const long long pos = seekFirstRepData(file, repetition);
    if (pos < 0) {
        file.close();
        return 0;
    }
    std::cout << "Reading repetition " << repetition << std::endl;
    std::cout << "Offset: " << pos << std::endl;

    std::vector<int64_t> emptyRequested;
    std::vector<int> emptyChannels;
    // After a walk, this collects two failures: channels that stored no readout although lines
    // were requested, and requested partitions that got nothing because the target stopped by the
    // line-count rule.
    auto noteEmpty = [&](const ChannelTarget& t) {
        // A channel that stored no readout although lines were asked for
        // holds no data: the read must not pass for a complete one.
        if (cfg.nLinOut > 0 && t.stored == 0)
            emptyChannels.push_back(t.channel);
        // A target of 0 lines (radial files read without a line count) stores
        // nothing by design; only a stop after readouts were stored counts here.
        if (!t.stoppedByRule || t.stored == 0)
            return;
        // Partitions of the requested range that measured readouts map to.
        const int64_t shift = (P != dims.value(DIM_PAR_MEAS)) ? int64_t(P / 2) - kspaceCenterPar : 0;
        // shift repeats the partition mapping of decide, so only partitions that some measured
        // index maps to are checked.
        for (int64_t q = int64_t(parFrom) + e; q <= int64_t(parTo) + e; ++q) {
            const int64_t n = q - shift;
            if (n >= 0 && n < dims.value(DIM_PAR_MEAS) && t.perPlaced[size_t(q)] == 0 &&
                std::find(emptyRequested.begin(), emptyRequested.end(), q) == emptyRequested.end())
                emptyRequested.push_back(q);
        }
    };

    int r = 0;
    Data chan;
    // One pass over the file for all channels when the output is exactly the
    // channel arrays side by side (all partitions, full readout): the readouts
    // go straight into the output, and any per-channel processing runs on one
    // channel array copied out and back, so the arrays equal those of the
    // per-channel walk bit for bit.
    const bool onePass = nCha > 1 && !cfg.removeOversampling && C == col && e == 0 && parFrom == 0 &&
                         S == P && !(cfg.useChannelIdx && !isVD);
    // One pass also needs the channel lookup to work, so useChannelIdx on the single-measurement
    // layout takes the per-channel path.
    if (onePass) {
        std::cout << "Reading " << nCha << " channels in one pass" << std::endl;
        std::vector<ChannelTarget> targets(static_cast<size_t>(nCha));
        for (size_t i = 0; i < targets.size(); ++i) {
            targets[i].channel = channels[i];
            targets[i].wantedId = cfg.useChannelIdx ? (channelIDs[size_t(channels[i])] & 0xFF) : -1;
            targets[i].array = &out;
            targets[i].arrayChannel = int(i);
        }
        // Sorted by place in the scan; equal places keep their order.
        std::stable_sort(targets.begin(), targets.end(),
                         [](const ChannelTarget& a, const ChannelTarget& b) { return a.channel < b.channel; });
        // A stable sort by place keeps arrayChannel on each target, so the results map back to the
        // output slots.
        WalkResult res;
        // takeCentre makes the first kept scan set the centre, as the first per-channel walk does
        // when it allocates its array.
        res.takeCentre = true;
        if (cfg.useChannelIdx)
            std::cout << "MeasReader: using ChannelIdx" << std::endl;
        if (walkChannels(file, pos, targets, cfg, res) < 0) {
            file.close();
            return 0;
        }
        std::vector<int> results(static_cast<size_t>(nCha));
        for (const ChannelTarget& t : targets) {
            results[size_t(t.arrayChannel)] = t.result;
            noteEmpty(t);
        }
        const bool process = cfg.partialFourierFilter || cfg.fftPar || cfg.fftLin || cfg.fftCol ||
                             cfg.undoReadoutShift;
        // One scratch channel array is needed only when there is processing; each slot is copied
        // into it and processed back into the same slot.
        if (process && DataHelper::allocate(chan, col, L, 1, P) == 0) {
            file.close();
            return 0;
        }
        for (int64_t i = 0; i < nCha; ++i) {
            std::cout << "Reading channel " << i + 1 << " of " << nCha << " (" << channels[size_t(i)] << ")"
                      << std::endl;
            r = results[size_t(i)];
            if (r != cfg.nLinOut)
                std::cout << "MeasReader::readDataSlab(): Warning: Only " << r << " lines read (Expected: "
                          << cfg.nLinOut << ")" << std::endl;
            std::cout << "..finished reading." << std::endl;
            if (process) {
                // Copies slot i of out, all P partitions at full readout, into chan before the
                // processing writes it back.
                Data::SetSub(chan, out, col, L, P, 1, 0, 0, 0, 0, 0, 0, 0, long(i));
                processChannelArray(chan, out, int(i), parFrom, parTo, e, C, cfg);
            }
        }
    } else {
        // res is shared by the per-channel walks, so the slot vectors are allocated once.
        WalkResult res;
        for (int64_t i = 0; i < nCha; ++i) {
            const int ch = channels[size_t(i)];
            std::cout << "Reading channel " << i + 1 << " of " << nCha << " (" << ch << ")" << std::endl;
            // chan keeps its allocation across channels; zeroing it keeps readouts a walk skips at
            // 0 instead of the previous channel's values.
            if (chan.m_data)
                chan.preset(0, 0);
            std::vector<ChannelTarget> targets(1);
            targets[0].channel = ch;
            targets[0].wantedId = cfg.useChannelIdx && isVD ? (channelIDs[size_t(ch)] & 0xFF) : -1;
            targets[0].array = &chan;
            if (cfg.useChannelIdx) {
                std::cout << "MeasReader: using ChannelIdx" << std::endl;
                if (!isVD)
                    std::cout << "Channel Ix not implemented for VB17A!!!!: " << std::endl;
            }
            // Nothing is walked for this combination, so the channel counts as -1 lines read.
            if (cfg.useChannelIdx && !isVD) {
                r = -1;
            } else {
                if (walkChannels(file, pos, targets, cfg, res) < 0) {
                    if (chan.m_data)
                        MallocProxy::free_memory_default(chan.m_data);
                    file.close();
                    return 0;
                }
                r = targets[0].result;
                noteEmpty(targets[0]);
            }
            if (r != cfg.nLinOut)
                std::cout << "MeasReader::readDataSlab(): Warning: Only " << r << " lines read (Expected: "
                          << cfg.nLinOut << ")" << std::endl;
            std::cout << "..finished reading." << std::endl;
            if (chan.m_data)
                processChannelArray(chan, out, int(i), parFrom, parTo, e, C, cfg);
        }
    }

    // r here is the last channel's result. When it is a positive count below L and differs from
    // nLinOut, the first r rows of every channel and partition are copied into a C x r x nCha x S
    // array that replaces out's buffer; e.g. C = 256, r = 200 keeps rows 0 to 199.
    if (r != cfg.nLinOut && r > 0 && r < L) {
        std::cerr << "MeasReader::readDataSlab(): Truncating to " << r << " lines." << std::endl;
        Data cut;
        if (DataHelper::allocate(cut, C, r, long(nCha), long(S)) != 0) {
            for (int64_t p = 0; p < S; ++p)
                for (int64_t c = 0; c < nCha; ++c)
                    std::copy(out.data(int(c), int(p)), out.data(int(c), int(p)) + int64_t(C) * r,
                              cut.data(int(c), int(p)));
            MallocProxy::free_memory_default(out.m_data);
            out.create(Data::DIM_X, C, Data::DIM_Y, r, Data::DIM_CHA, long(nCha), Data::DIM_PAR, long(S));
            // out takes over the new buffer, with channel and partition 0 current and m_slice at
            // the buffer's start.
            out.m_data = cut.m_data;
            out.setCha(0);
            out.setPar(0);
            out.m_slice = out.m_data;
        }
    }
    file.close();
    if (chan.m_data)
        MallocProxy::free_memory_default(chan.m_data);
    std::cout << "Raw data imported." << std::endl;

    // An empty channel or partition makes the read return 0 lines, although out keeps what was
    // read.
    if (!emptyChannels.empty()) {
        std::cerr << "MeasReader::readDataSlab(): Error: no readout found for channel";
        for (int c : emptyChannels)
            std::cerr << " " << c;
        std::cerr << std::endl;
        return 0;
    }
    // The partitions listed are requested ones that only fewer requested lines than the file holds
    // left empty.
    if (!emptyRequested.empty()) {
        std::sort(emptyRequested.begin(), emptyRequested.end());
        std::cerr << "MeasReader::readDataSlab(): Warning: the read stopped before partitions";
        for (int64_t q : emptyRequested)
            std::cerr << " " << q;
        std::cerr << " received any readout (fewer lines requested than the file holds per partition)"
                  << std::endl;
        return 0;
    }
    return r;
}

void MeasReader::applyPaFTfilter(Data& data, int start)
{
    // The window length is the measured partition count.
    applyPaFTfilter(data, start, dims.value(DIM_PAR_MEAS));
}

// Partial-Fourier window along the partitions: with n = measured (the
// reader's DIM_PAR_MEAS) and k = n/8, w = 1 except for rising and falling
// sine edges of k partitions, w[i-1] = sin(i*pi/D) and w[n-i] = sin(i*pi/D)
// for i = 1..k, D = 2(k+1). Partitions of the window outside the array are
// left out.
void MeasReader::applyPaFTfilter(Data& data, int start, int64_t measured)
{
    const int64_t n = measured;
    // For n = 48: k = 6 and D = 14; partition 0 gets sin(pi/14), about 0.22, partition 5 gets
    // sin(6pi/14), about 0.97, and the last six mirror them.
    const int64_t k = n / 8;
    const double D = 2.0 * double(k + 1);
    std::cout << "Applying Partial Fourier filter..." << std::endl;
    const int64_t P = data.getLen(Data::DIM_PAR);
    if (n > 0 && (start < 0 || int64_t(start) + n > P))
        std::cerr << "MeasReader::applyPaFTfilter: window of " << n << " partitions from " << start
                  << " exceeds the " << P << " partitions; only the part inside is applied" << std::endl;
    // The warning above can also appear for an array without data, which is then left unchanged.
    if (!data.m_data)
        return;
    // i starts where start + i reaches 0 and stops at the array's end, so only the part of the
    // window inside the array is scaled.
    for (int64_t i = std::max<int64_t>(0, -int64_t(start)); i < n && start + i < P; ++i) {
        float w = 1.0f;
        if (k > 0 && i < k)
            w = float(std::sin(double(i + 1) * M_PI / D));
        else if (k > 0 && i >= n - k)
            w = float(std::sin(double(n - i) * M_PI / D));
        // A view without a partition length has a single partition, so setPar is called only when
        // the view stores that length.
        if (data.m_dims.count(Data::DIM_PAR))
            data.setPar(start + i);
        Data::MulSlice(data, data, std::complex<float>(w, 0.0f));
    }
    if (data.m_dims.count(Data::DIM_PAR))
        data.setPar(0);
}

// Half-sample readout shift: for every channel and partition, the readout is
// taken to image space (backward centred FFT), multiplied by
// r[j] = exp(i*theta_j), theta_j = (j - N/2)*pi/N, and transformed back.
void MeasReader::undoROshift(Data& data)
{
    if (!data.m_data)
        return;
    // N is the readout length, and the ramp's phase runs over it.
    const int64_t N = data.getLen(Data::DIM_X);
    const int64_t lines = data.getLen(Data::DIM_Y);
    const int64_t C = data.getLen(Data::DIM_CHA);
    const int64_t P = data.getLen(Data::DIM_PAR);
    Data ramp;
    if (DataHelper::allocate(ramp, long(N), long(lines), 1, 1) == 0)
        return;
    for (int64_t j = 0; j < N; ++j) {
        const float theta = float((double(j) - double(N) / 2.0) * M_PI / double(N));
        // For N = 4 the phases are -pi/2, -pi/4, 0 and pi/4; every line of the ramp gets the same
        // factors.
        const std::complex<float> r(std::cos(theta), std::sin(theta));
        for (int64_t y = 0; y < lines; ++y)
            ramp.m_data[y * N + j] = r;
    }
    // The cursor moves only along lengths the view stores (a view shaped with
    // fewer dimensions has one channel and one partition).
    const bool hasCha = data.m_dims.count(Data::DIM_CHA) != 0;
    const bool hasPar = data.m_dims.count(Data::DIM_PAR) != 0;
    for (int64_t c = 0; c < C; ++c) {
        if (hasCha)
            data.setCha(c);
        for (int64_t p = 0; p < P; ++p) {
            if (hasPar)
                data.setPar(p);
            FourierWrapper::fft1d(Data::DIM_X, data, data, false);
        }
        Data::Mul(data, ramp.m_data);
        for (int64_t p = 0; p < P; ++p) {
            if (hasPar)
                data.setPar(p);
            FourierWrapper::fft1d(Data::DIM_X, data, data, true);
        }
    }
    if (hasPar)
        data.setPar(0);
    if (hasCha)
        data.setCha(0);
    MallocProxy::free_memory_default(ramp.m_data);
}

// ---------------------------------------------------------------------------
// Prep shots and time stamps
// ---------------------------------------------------------------------------

void MeasReader::readPrepshots(Data& out)
{
    const char* caller = "MeasReader::readPrepshots";
    QFile f(filename);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        std::cerr << caller << ": cannot open " << filename.toStdString() << std::endl;
        return;
    }
    // N comes from the protocol's WIP entry; nothing is read when it is 0 or less.
    const int N = dims.value(DIM_PREPSHOTS);
    std::cout << "Expecting " << N << " prepshots." << std::endl;
    int j = 0;
    int s = 0, c = 0;
    Data shots;
    {
        MeasFileCursor cur(f, dataOffset, kSparseReadAhead);
        sScanHeader h;
        bool ok = true;
        while (N > 0 && j < N && ok) {
            if (!readScan(cur, h, caller))
                break;
            if (isVD && MeasLayout::hasBit(h, MeasLayout::kBitSyncData)) {
                ok = skipScanRest(cur, h, caller);
                continue;
            }
            if (!MeasLayout::hasBit(h, MeasLayout::kBitPrepShot)) {
                // Single-measurement layout: one channel at a time.
                ok = isVD ? skipScanRest(cur, h, caller)
                          : cur.skip(int64_t(h.ushSamplesInScan) * kSample);
                continue;
            }
            // The sizes come from the first prep shot (s samples, c channels); later shots keep
            // only what fits those sizes.
            if (!shots.m_data) {
                s = h.ushSamplesInScan;
                c = h.ushUsedChannels;
                if (!allocationAllowed(int64_t(s) * N * c * kSample, caller, "the prep shots") ||
                    DataHelper::allocate(shots, s, N, c, 1) == 0)
                    break;
            }
            // Every channel block by its own counts; at most one row stored.
            sScanHeader b = h;
            for (int k = 0; k < int(h.ushUsedChannels) && ok; ++k) {
                if (isVD) {
                    unsigned char ch[kChanHdr];
                    ok = cur.read(ch, kChanHdr);
                } else if (k > 0) {
                    ok = readScan(cur, b, caller);
                }
                if (!ok)
                    break;
                const int samples = isVD ? h.ushSamplesInScan : b.ushSamplesInScan;
                // keep is the number of samples stored; a channel at or beyond c stores none, and
                // its row pointer only stands in for channel 0.
                const int64_t keep = k < c ? std::min(samples, s) : 0;
                std::complex<float>* row = shots.data(k < c ? k : 0, 0) + int64_t(j) * s;
                if (keep > 0 && !cur.read(row, keep * kSample)) {
                    std::fill(row, row + keep, std::complex<float>(0, 0));
                    ok = false;
                    break;
                }
                ok = cur.skip((samples - keep) * kSample);
            }
            // j counts only complete shots: a failure midway leaves that shot's rows partly filled
            // and uncounted.
            if (ok)
                ++j;
        }
    }
    f.close();
    std::cout << j << " prepshots read." << std::endl;
    if (!shots.m_data) {
        if (!out.m_data)
            std::cerr << "Warning: no prepshots were read." << std::endl;
        return;
    }
    // The new array replaces any buffer the view held.
    if (out.m_data && out.m_data != shots.m_data)
        MallocProxy::free_memory_default(out.m_data);
    // The array is shaped s x N x c x 1 even when fewer than N shots were read; the rows not read
    // stay as allocated.
    out.create(Data::DIM_X, s, Data::DIM_Y, N, Data::DIM_CHA, c, Data::DIM_PAR, 1);
    out.m_data = shots.m_data;
    out.setCha(0);
    out.setPar(0);
    out.m_slice = out.m_data;
}

void MeasReader::readAllTimeStamps(Data& out, int partition, int repetition, ReaderConfig cfg)
{
    // The repetition search starts at the first scan header found in the file.
    const long long first = seekFirstScanHeader();
    QFile f(filename);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !f.seek(first)) {
        std::cerr << "MeasReader::readAllTimeStamps: cannot open " << filename.toStdString() << std::endl;
        return;
    }
    const long long pos = seekFirstRepData(f, repetition);
    if (pos >= 0) {
        std::cout << "Reading repetition " << repetition << std::endl;
        // An existing array is zeroed, so entries not reached stay 0.
        if (out.m_data)
            out.preset(0, 0);
        readTimeStamps(out, f, pos, partition, repetition, cfg);
        std::cout << "..finished reading." << std::endl;
    }
    f.close();
}

void MeasReader::readTimeStamps(Data& out, QFile& file, long long position, int partition, int repetition,
                                ReaderConfig cfg)
{
    (void)repetition;
    const char* caller = "MeasReader::readTimeStamps";
    // n = cfg.nLinOut stamps of one partition are stored in file order as (time stamp, marker)
    // pairs.
    const int n = cfg.nLinOut;
    if (n <= 0) {
        std::cerr << caller << ": cannot read " << n << " time stamps" << std::endl;
        return;
    }
    // An existing array must hold at least n elements, counted over all four lengths.
    if (out.m_data && out.getLen(Data::DIM_X) * out.getLen(Data::DIM_Y) * out.getLen(Data::DIM_CHA) *
                              out.getLen(Data::DIM_PAR) < n) {
        std::cerr << caller << ": the array holds fewer than " << n << " elements" << std::endl;
        return;
    }
    int j = 0;
    bool ended = false;
    {
        MeasFileCursor cur(file, position, kSparseReadAhead);
        sScanHeader h;
        while (j < n) {
            if (!readScan(cur, h, caller)) {
                ended = true;
                break;
            }
            if ((isVD && MeasLayout::hasBit(h, MeasLayout::kBitSyncData)) ||
                MeasLayout::hasBit(h, MeasLayout::kBitPrepShot)) {
                if (!skipScanRest(cur, h, caller)) {
                    ended = true;
                    break;
                }
                continue;
            }
            // Without an array, one of n x 1 x 1 x 1 is allocated at the first data scan.
            if (!out.m_data) {
                if (!allocationAllowed(int64_t(n) * kSample, caller, "the time stamps") ||
                    DataHelper::allocate(out, n, 1, 1, 1) == 0)
                    return;
            }
            // Only the partition is compared; the repetition is not, so the walk goes on from
            // position until n stamps are found.
            if (int(h.partition) == partition) {
                float marker = 0.0f;
                // The marker is the header's marker value only when the marker-valid bit is set;
                // otherwise it is 0.
                if (MeasLayout::hasBit(h, MeasLayout::kBitMarkerValid)) {
                    marker = float(h.markerValue);
                    if (isVD)
                        std::cout << h.markerValue << std::endl;
                }
                out.m_data[j] = std::complex<float>(float(h.timeStamp), marker);
                ++j;
            }
            if (!skipScanRest(cur, h, caller)) {
                ended = true;
                break;
            }
        }
    }
    if (!out.m_data)
        std::cerr << "Warning: no samples read." << std::endl;
    if (ended && j < n)
        std::cerr << "readTimeStamps: unexpectedly reached end of file after reading " << j << " of " << n
                  << " lines." << std::endl;
}

unsigned int MeasReader::readFirstScanTimestamp()
{
    // Returns the time stamp of the first scan after that offset that is neither a sync packet nor
    // a prep shot; 0 when there is none or the file cannot be opened.
    const long long first = seekFirstScanHeader();
    QFile f(filename);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        std::cerr << "MeasReader::readFirstScanTimestamp: cannot open " << filename.toStdString() << std::endl;
        return 0;
    }
    MeasFileCursor cur(f, first, kSparseReadAhead);
    sScanHeader h;
    while (readScan(cur, h, "MeasReader::readFirstScanTimestamp")) {
        if ((isVD && MeasLayout::hasBit(h, MeasLayout::kBitSyncData)) ||
            MeasLayout::hasBit(h, MeasLayout::kBitPrepShot)) {
            if (!skipScanRest(cur, h, "MeasReader::readFirstScanTimestamp"))
                break;
            continue;
        }
        return h.timeStamp;
    }
    return 0;
}

// The visitor gets the file opened read-only: the raw data of a measurement
// is never written to.
void MeasReader::performTaskOnEachScan(boost::shared_ptr<ScanTask> task, boost::shared_ptr<Data> data)
{
    const char* caller = "MeasReader::performTaskOnEachScan";
    if (!isVD) {
        std::cerr << caller << ": only multi-measurement files are supported" << std::endl;
        return;
    }
    const long long first = seekFirstScanHeader();
    QFile f(filename);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(first)) {
        std::cerr << caller << ": cannot open " << filename.toStdString() << std::endl;
        return;
    }
    // n data scans are visited: lines times measured partitions. Sync packets do not count towards
    // n.
    const int64_t n = int64_t(dims.value(DIM_LIN)) * dims.value(DIM_PAR_MEAS);
    unsigned char hb[kVD];
    for (int64_t i = 0; i < n && task;) {
        const int64_t at = f.pos();
        if (f.read(reinterpret_cast<char*>(hb), kVD) != kVD)
            break;
        sScanHeader h = MeasLayout::decodeScanHeader(hb, true);
        if (MeasLayout::hasBit(h, MeasLayout::kBitSyncData)) {
            if (h.packetLength < uint32_t(kVD)) {
                std::cerr << caller << ": packet length " << h.packetLength << " below the header size at offset "
                          << at << " - stopping." << std::endl;
                break;
            }
            // Jumps past the whole packet; a seek beyond the end makes the next header read fail,
            // which ends the loop.
            f.seek(at + h.packetLength);
            continue;
        }
        const int64_t block = kChanHdr + int64_t(h.ushSamplesInScan) * kSample;
        bool ok = true;
        for (int c = 0; c < h.ushUsedChannels && ok; ++c) {
            const int64_t blockStart = at + kVD + c * block;
            unsigned char cb[kChanHdr];
            if (!f.seek(blockStart) || f.read(reinterpret_cast<char*>(cb), kChanHdr) != kChanHdr) {
                ok = false;
                break;
            }
            ChannelHeader ch = MeasLayout::decodeChannelHeader(cb);
            // The task gets the file positioned just after the channel header, together with the
            // block's index c in the scan.
            task->processChannel(h, ch, c, f, data);
            // Whatever the task consumed, the next block starts where the layout says.
            f.seek(blockStart + block);
        }
        if (!ok)
            break;
        ++i;
    }
    f.close();
    std::cout << "MeasReader::performTaskOnEachScan finished." << std::endl;
}

void MeasReader::printScanHeader(sScanHeader& header)
{
    // Prints three of the decoded fields to standard output.
    std::cout << "lMeasUID = " << header.lMeasUID << std::endl;
    std::cout << "ushUsedChannels = " << header.ushUsedChannels << std::endl;
    std::cout << "ushSamplesInScan = " << header.ushSamplesInScan << std::endl;
}
