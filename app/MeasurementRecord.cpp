#include "app/MeasurementRecord.h"

#include "app/AccessionNumber.h"
#include "core/AtomicFile.h"
#include "core/RegularFile.h"
#include "interchange/DicomHeaderFill.h"

#include <QCryptographicHash>

#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include <unistd.h>

char const* const MeasurementRecord::FIRST_LINE = "TrelkR measurement record 2";

namespace {

char const* const kLastLine = "end";
char const* const kFirstLinePrefix = "TrelkR measurement record ";
// A record holds one header and one time per frame: far below this.
size_t const kMaxBytes = size_t(64) << 20;

// How a fault of one line begins.
std::string lineText(size_t line)
{
    return "is corrupt: line " + std::to_string(line) + ": ";
}

// Backslash as "\\", every byte outside the printable ASCII range as "\xHH".
std::string escaped(std::string const& value)
{
    static char const hex[] = "0123456789ABCDEF";
    std::string out;
    for (char const ch : value) {
        unsigned char const c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The bytes of an escaped text; false with the reason for an escape that
// escaped() does not write, or a byte it never leaves as it is.
bool unescaped(std::string const& text, std::string& value, std::string& why)
{
    value.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char const c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7F) {
            why = "a text holds an unescaped control or non-ASCII byte";
            return false;
        }
        if (c != '\\') {
            value += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            value += '\\';
            ++i;
            continue;
        }
        int const high = i + 3 < text.size() && text[i + 1] == 'x' ? hexDigit(text[i + 2]) : -1;
        int const low = high >= 0 ? hexDigit(text[i + 3]) : -1;
        if (low < 0) {
            why = "a text holds the unknown escape \"" + text.substr(i, 4) + "\"";
            return false;
        }
        value += static_cast<char>(high * 16 + low);
        i += 3;
    }
    return true;
}

std::vector<std::string> tokens(std::string const& text)
{
    std::vector<std::string> t;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        size_t const start = i;
        while (i < text.size() && text[i] != ' ')
            ++i;
        if (i > start)
            t.push_back(text.substr(start, i - start));
    }
    return t;
}

// The digits of [i, end) from i on; the index after them in *next.
bool digitsAt(std::string const& text, size_t i, size_t* next)
{
    size_t const start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    *next = i;
    return i > start;
}

// A number as the writer writes it: an optional minus, decimal digits, and
// for a float an optional fraction (".digits") and exponent ("e", a sign,
// digits), as std::to_string and "%.9g" give them. No hexadecimal, no
// "inf" or "nan", no plus sign or blank in front.
bool isDecimal(std::string const& token, bool real)
{
    size_t i = !token.empty() && token[0] == '-' ? 1 : 0;
    if (!digitsAt(token, i, &i))
        return false;
    if (real && i < token.size() && token[i] == '.' && !digitsAt(token, i + 1, &i))
        return false;
    if (real && i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-'))
            ++i;
        if (!digitsAt(token, i, &i))
            return false;
    }
    return i == token.size();
}

bool parseInt(std::string const& token, int& v)
{
    if (!isDecimal(token, false))
        return false;
    errno = 0;
    char* end = nullptr;
    long long const n = std::strtoll(token.c_str(), &end, 10);
    // The whole token: a NUL byte inside it must not end the number.
    if (errno != 0 || end != token.c_str() + token.size() || n < INT_MIN || n > INT_MAX)
        return false;
    v = static_cast<int>(n);
    return true;
}

// Exactly the float the text was written from (9 significant digits).
bool parseFloat(std::string const& token, float& v)
{
    // Finite floats only: an infinite or undefined shift, position or time
    // would spoil every image. A number beyond the float range reads as
    // infinity and is refused with them.
    if (!isDecimal(token, true))
        return false;
    char* end = nullptr;
    float const f = std::strtof(token.c_str(), &end);
    if (end != token.c_str() + token.size() || !std::isfinite(f))
        return false;
    v = f;
    return true;
}

std::string floatText(float v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
    return text;
}

// Writes "key value" lines.
class Writer {
public:
    std::string text;

    void flag(char const* key, bool const& v) { line(key, v ? "1" : "0"); }
    void integer(char const* key, int const& v) { line(key, std::to_string(v)); }
    void real(char const* key, float const& v) { line(key, floatText(v)); }
    void reals(char const* key, float const* v, size_t n)
    {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += (i ? " " : "") + floatText(v[i]);
        line(key, s);
    }
    void integerList(char const* key, std::vector<int> const& v)
    {
        list(key, v, [](int x) { return std::to_string(x); });
    }
    void realList(char const* key, std::vector<float> const& v) { list(key, v, floatText); }
    void count(char const* key, int const& v) { integer(key, v); }
    void time(char const* key, float const& v) { real(key, v); }
    void times(char const* key, std::vector<float> const& v) { realList(key, v); }
    void line(std::string const& key, std::string const& value) { text += key + " " + value + "\r\n"; }

private:
    // The count, then the values.
    template <class T, class Text>
    void list(char const* key, std::vector<T> const& v, Text valueText)
    {
        std::string s = std::to_string(v.size());
        for (T const& x : v)
            s += " " + valueText(x);
        line(key, s);
    }
};

// Takes the values of the "key value" lines of a file; each key read is
// struck from `lines`, so that what is left over is unknown.
class Reader {
public:
    // key -> (line number, value text)
    std::map<std::string, std::pair<size_t, std::string>> lines;
    std::string why;

    void flag(char const* key, bool& v)
    {
        int n = 0;
        std::vector<std::string> t;
        if (take(key, t) && (t.size() != 1 || !parseInt(t[0], n) || (n != 0 && n != 1)))
            fail(key, "is not 0 or 1");
        v = n != 0;
    }
    void integer(char const* key, int& v)
    {
        std::vector<std::string> t;
        if (take(key, t) && (t.size() != 1 || !parseInt(t[0], v)))
            fail(key, "is not one integer");
    }
    void real(char const* key, float& v) { reals(key, &v, 1); }
    void reals(char const* key, float* v, size_t n)
    {
        std::vector<std::string> t;
        if (!take(key, t))
            return;
        bool ok = t.size() == n;
        for (size_t i = 0; ok && i < n; ++i)
            ok = parseFloat(t[i], v[i]);
        if (!ok)
            fail(key, "is not " + std::to_string(n) + (n == 1 ? " number" : " numbers"));
    }
    void integerList(char const* key, std::vector<int>& v)
    {
        list(key, v, parseInt, "is not a count followed by that many integers");
    }
    void realList(char const* key, std::vector<float>& v)
    {
        list(key, v, parseFloat, "is not a count followed by that many numbers");
    }
    // A matrix size or slice count: at least 1.
    void count(char const* key, int& v)
    {
        integer(key, v);
        if (v < 1)
            fail(key, "is not a count of at least 1");
    }
    // A time of the measurement: a finite number from 0 to MAX_TIME.
    void time(char const* key, float& v)
    {
        real(key, v);
        if (!isTime(v))
            fail(key, "is not a time from 0 to " + floatText(MeasurementRecord::MAX_TIME));
    }
    void times(char const* key, std::vector<float>& v)
    {
        realList(key, v);
        for (float const t : v)
            if (!isTime(t)) {
                fail(key, "holds a time that is not a number from 0 to " + floatText(MeasurementRecord::MAX_TIME));
                break;
            }
    }

private:
    static bool isTime(float v) { return std::isfinite(v) && v >= 0.0f && v <= MeasurementRecord::MAX_TIME; }
    // The count, then exactly that many values.
    template <class T>
    void list(char const* key, std::vector<T>& v, bool (*parse)(std::string const&, T&), char const* what)
    {
        std::vector<std::string> t;
        int count = -1;
        if (!take(key, t))
            return;
        bool ok = !t.empty() && parseInt(t[0], count) && count >= 0 && t.size() == static_cast<size_t>(count) + 1;
        v.assign(ok ? static_cast<size_t>(count) : 0, T());
        for (size_t i = 0; ok && i < v.size(); ++i)
            ok = parse(t[i + 1], v[i]);
        if (!ok)
            fail(key, what);
    }
    bool take(char const* key, std::vector<std::string>& t)
    {
        auto const it = lines.find(key);
        if (it == lines.end()) {
            if (why.empty())
                why = std::string("is corrupt: no \"") + key + "\" line";
            return false;
        }
        m_line = it->second.first;
        t = tokens(it->second.second);
        lines.erase(it);
        return why.empty();
    }
    void fail(char const* key, std::string const& what)
    {
        if (why.empty())
            why = lineText(m_line) + "\"" + key + "\" " + what;
    }
    size_t m_line = 0;
};

// Every value of the record but the header tags, in the file's order; one
// list for writing and reading, so that the two cannot drift apart.
template <class Record, class Visitor>
void visitValues(Record& r, Visitor& v)
{
    v.flag("measurementHeader", r.headerFromMeasurement);
    v.integer("orientation", r.dcmInfo.orientation);
    v.integer("readoutFOV", r.dcmInfo.readoutFOV);
    v.integer("phaseFOV", r.dcmInfo.phaseFOV);
    v.integer("thickness", r.dcmInfo.thickness);
    v.count("baseResolution", r.dcmInfo.baseResolution);
    v.count("phaseEncodingLines", r.dcmInfo.phaseEncodingLines);
    v.count("nSlices", r.dcmInfo.nSlices);
    v.reals("scanRegionPos", r.dcmInfo.scanRegionPos, 3);
    v.reals("slicePosition", r.dcmInfo.slicePosition, 3);
    v.reals("sliceNormal", r.dcmInfo.sliceNormal, 3);
    v.real("inPlaneRotation", r.dcmInfo.inPlaneRotation);
    v.reals("rotMatrix", r.dcmInfo.rotMatrix, 9);
    v.times("frameTimes", r.frameTimes);
    v.time("bolusArrivalSec", r.bolusArrivalSec);
    v.integerList("firstSpokeInSegment", r.firstSpokeInSegment);
    v.integerList("spokesPerFrameInSegment", r.spokesPerFrameInSegment);
    v.integerList("segmentFirstFrame", r.segmentFirstFrame);
    v.flag("gated", r.gated);
    v.integer("firstPartition", r.firstPartition);
    v.integer("interpolation", r.interpolation);
    v.flag("slidingWindow", r.slidingWindow);
    v.integer("slidingWindowSize", r.slidingWindowSize);
    v.integer("undersampling", r.undersampling);
    v.integer("gatingMode", r.gatingMode);
    v.real("gatingTolerance", r.gatingTolerance);
    v.integer("reducedFov", r.reducedFov);
    v.real("gradientShiftX", r.gradientShiftX);
    v.real("gradientShiftY", r.gradientShiftY);
    v.real("readoutShift", r.readoutShift);
    v.flag("preWeighted", r.preWeighted);
    v.flag("protocol", r.protocol.known);
    v.integer("linesAll", r.protocol.linesAll);
    v.real("scanTimeSec", r.protocol.scanTimeSec);
    v.integer("partitionsOversampled", r.protocol.partitionsOversampled);
    v.integer("partitionsProtocol", r.protocol.partitionsProtocol);
    v.integer("imagesPerSlab", r.protocol.imagesPerSlab);
    v.integer("partitionsMeasured", r.protocol.partitionsMeasured);
}

// "gggg,eeee": four hexadecimal digits each.
bool parseTag(std::string const& text, DcmTagKey& tag)
{
    if (text.size() != 9 || text[4] != ',')
        return false;
    unsigned v[2] = {0, 0};
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < 4; ++i) {
            int const d = hexDigit(text[static_cast<size_t>(k * 5 + i)]);
            if (d < 0)
                return false;
            v[k] = v[k] * 16 + static_cast<unsigned>(d);
        }
    tag = DcmTagKey(static_cast<Uint16>(v[0]), static_cast<Uint16>(v[1]));
    return true;
}

// Elements the preparation puts into the header record: the record's own
// defaults, what the raw file's header fills in (the dates a measurement
// without them is given among them) and the accession number in force. Any
// other element would be written into every image: a SOP Instance UID that
// all images share, a file meta element that makes the files unreadable.
bool isPreparedTag(DcmTagKey const& tag)
{
    static std::set<DcmTagKey> const tags = [] {
        std::set<DcmTagKey> t;
        for (auto const& entry : DcmInfo().tags)
            t.insert(entry.first);
        for (DcmTagKey const& filled : DicomHeaderFill::tagsFilled())
            t.insert(filled);
        t.insert(AccessionNumber::tag());
        return t;
    }();
    return tags.count(tag) != 0;
}

// Gradient shifts and the readout shift are given in readout samples; a
// scan header counts a readout's samples in 16 bits, so no shift of a real
// readout is larger.
float const kMaxShift = 65535.0f;
// Segments of one measurement, as its settings allow (a record of no
// preparation, the placeholders', has none).
size_t const kMaxSegments = 65536;
// Gating modes: 0 off, 1 ... 10 (named only when the spokes were gated).
int const kMaxGatingMode = 10;
// Readout crop: 0 none, 1 three quarters, 2 half.
int const kMaxReducedFov = 2;
// Slice interpolation: 0 ... 3 (Input.Interpolate3d).
int const kMaxInterpolation = 3;

// The partitions the slab was read from in the record's slice interpolation
// (0 when the protocol is not known).
int slabPartitions(MeasurementRecord const& r)
{
    if (!r.protocol.known)
        return 0;
    switch (r.interpolation) {
    case 1:
        return r.protocol.partitionsProtocol;
    case 2:
        return r.protocol.imagesPerSlab;
    default:
        return r.protocol.partitionsMeasured;
    }
}

// Every value within what the preparation writes for it: the bounds its
// setting has, the segments as the frames were cut. False with the line of
// the first value outside them in why.
bool valuesInBounds(MeasurementRecord const& r, std::map<std::string, size_t> const& lineOf, std::string& why)
{
    auto check = [&lineOf, &why](char const* key, bool inBounds, std::string const& what) {
        if (inBounds || !why.empty())
            return;
        auto const at = lineOf.find(key);
        why = lineText(at == lineOf.end() ? 0 : at->second) + "\"" + key + "\" " + what;
    };
    auto within = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
    auto shift = [](float v) { return std::fabs(v) <= kMaxShift; };
    check("orientation", within(r.dcmInfo.orientation, 0, 2), "is not 0, 1 or 2");

    size_t const segments = r.firstSpokeInSegment.size();
    bool firstOk = segments <= kMaxSegments;
    for (size_t s = 0; firstOk && s < segments; ++s)
        firstOk = r.firstSpokeInSegment[s] >= 0 && (s == 0 || r.firstSpokeInSegment[s] >= r.firstSpokeInSegment[s - 1]);
    check("firstSpokeInSegment", firstOk,
          "is not at most " + std::to_string(kMaxSegments) + " first spokes from 0 up, in ascending order");
    bool perFrameOk = r.spokesPerFrameInSegment.size() == segments;
    for (size_t s = 0; perFrameOk && s < segments; ++s)
        perFrameOk = r.spokesPerFrameInSegment[s] >= 1;
    check("spokesPerFrameInSegment", perFrameOk, "is not one count of at least 1 per segment");

    check("interpolation", within(r.interpolation, 0, kMaxInterpolation),
          "is not a slice interpolation from 0 to " + std::to_string(kMaxInterpolation));
    // The slab is read from its first partition on; the slices interpolated
    // after the reconstruction always start at the first.
    int const partitions = slabPartitions(r);
    int const lastFirst = r.interpolation == kMaxInterpolation ? 0 : partitions - 1;
    check("firstPartition", r.firstPartition == 0 || within(r.firstPartition, 0, lastFirst),
          "is not a partition of the slab (0 to " + std::to_string(std::max(0, lastFirst)) + ")");
    // Its slices, one per job line, run from the first partition on and end
    // inside the slab: a slice beyond it would be placed outside the slab.
    int64_t const lastSlice = int64_t(r.firstPartition) + int64_t(r.jobLines.size()) - 1;
    check("firstPartition",
          partitions == 0 || r.interpolation == kMaxInterpolation || r.jobLines.empty() || lastSlice < partitions,
          "and the " + std::to_string(r.jobLines.size()) + " job lines pass the " + std::to_string(partitions) +
              " partitions of the slab");
    check("slidingWindowSize", !r.slidingWindow || r.slidingWindowSize >= 1,
          "is not a window step of at least 1 spoke");
    check("undersampling", r.undersampling >= 1, "is not a factor of at least 1");
    check("gatingMode", within(r.gatingMode, r.gated ? 1 : 0, kMaxGatingMode),
          r.gated ? "is not a gating mode from 1 to 10" : "is not a gating mode from 0 to 10");
    check("reducedFov", within(r.reducedFov, 0, kMaxReducedFov), "is not 0, 1 or 2");
    std::string const shiftBound = "is not a shift of at most " + floatText(kMaxShift) + " samples";
    check("gradientShiftX", shift(r.gradientShiftX), shiftBound);
    check("gradientShiftY", shift(r.gradientShiftY), shiftBound);
    check("readoutShift", shift(r.readoutShift), shiftBound);
    return why.empty();
}

// A field of a job line: escaped, its blanks (which separate the fields)
// as "\x20", an empty field as kEmptyField.
char const* const kEmptyField = "\\-";

std::string jobFieldText(std::string const& field)
{
    if (field.empty())
        return kEmptyField;
    std::string out;
    for (char const c : escaped(field))
        out += c == ' ' ? std::string("\\x20") : std::string(1, c);
    return out;
}

std::string jobLineText(MeasurementRecord::JobLine const& line)
{
    std::string text = std::to_string(line.slice);
    for (std::string const& f : line.fields)
        text += " " + jobFieldText(f);
    return text;
}

// The rest of a "job" line: the slice, then five fields.
bool parseJobLine(std::string const& rest, MeasurementRecord::JobLine& line, std::string& why)
{
    std::vector<std::string> const t = tokens(rest);
    if (t.size() != 6 || !parseInt(t[0], line.slice) || t[0].find_first_not_of("0123456789") != std::string::npos) {
        why = "a job line is not a slice followed by five fields";
        return false;
    }
    for (size_t k = 0; k < 5; ++k) {
        std::string const& text = t[k + 1];
        if (text == kEmptyField) {
            line.fields[k].clear();
        } else if (!unescaped(text, line.fields[k], why)) {
            return false;
        } else if (line.fields[k].empty()) {
            why = "a job line holds a field the writer writes as \"" + std::string(kEmptyField) + "\"";
            return false;
        }
    }
    return true;
}

// The job lines hold the slices 0 ... lines-1, each once, as the preparation
// writes them; numbers[i] is the file's line of lines[i].
bool checkJobLines(std::vector<MeasurementRecord::JobLine> const& lines, std::vector<size_t> const& numbers,
                   std::string& why)
{
    std::vector<char> seen(lines.size(), 0);
    for (size_t i = 0; i < lines.size(); ++i) {
        int const s = lines[i].slice;
        if (s < 0 || static_cast<size_t>(s) >= lines.size()) {
            why = lineText(numbers[i]) + "the job line of slice " + std::to_string(s) + " lies outside the " +
                  std::to_string(lines.size()) + " slices of its job lines";
            return false;
        }
        if (seen[static_cast<size_t>(s)]) {
            why = lineText(numbers[i]) + "slice " + std::to_string(s) + " has more than one job line";
            return false;
        }
        seen[static_cast<size_t>(s)] = 1;
    }
    return true;
}

}  // namespace

std::string MeasurementRecord::text() const
{
    Writer w;
    w.text = std::string(FIRST_LINE) + "\r\n";
    char tag[16];
    for (auto const& entry : dcmInfo.tags) {
        std::snprintf(tag, sizeof tag, "%04x,%04x", static_cast<unsigned>(entry.first.getGroup()),
                      static_cast<unsigned>(entry.first.getElement()));
        w.line("tag", std::string(tag) + " " + escaped(entry.second));
    }
    for (JobFile const& f : jobFiles)
        w.line("file", std::to_string(f.size) + " " + f.sha256 + " " + escaped(f.name));
    for (JobLine const& l : jobLines)
        w.line("job", jobLineText(l));
    visitValues(*this, w);
    w.text += std::string(kLastLine) + "\r\n";
    return w.text;
}

bool MeasurementRecord::parse(std::string const& bytes, std::string* problem)
{
    auto refuse = [problem](std::string const& why) {
        if (problem)
            *problem = why;
        return false;
    };
    // Lines end in LF, CR LF as written; the CR of a value is always escaped.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    if (lines.empty())
        return refuse("is empty");
    if (lines.front() != FIRST_LINE) {
        if (lines.front().compare(0, std::strlen(kFirstLinePrefix), kFirstLinePrefix) == 0)
            return refuse("is of another version (\"" + escaped(lines.front().substr(0, 60)) +
                          "\"; this program reads \"" + FIRST_LINE + "\")");
        return refuse(std::string("is not a measurement record (its first line is not \"") + FIRST_LINE + "\")");
    }
    if (lines.size() < 2 || lines.back() != kLastLine)
        return refuse(std::string("is incomplete (its last line is not \"") + kLastLine + "\")");

    MeasurementRecord r;
    r.dcmInfo.tags.clear();
    Reader reader;
    std::vector<size_t> jobLineNumbers;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        std::string const& line = lines[i];
        size_t const blank = line.find(' ');
        std::string const key = line.substr(0, blank);
        std::string const rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (key == "tag") {
            // "gggg,eeee", then a blank and the value (an empty one may have
            // lost its blank).
            DcmTagKey tag;
            std::string value, why;
            if (!parseTag(rest.substr(0, 9), tag) || (rest.size() > 9 && rest[9] != ' '))
                return refuse(lineText(i + 1) + "the tag is not \"gggg,eeee\" in hexadecimal digits");
            if (!unescaped(rest.size() > 10 ? rest.substr(10) : std::string(), value, why))
                return refuse(lineText(i + 1) + why);
            if (!isPreparedTag(tag))
                return refuse(lineText(i + 1) + "the tag " + rest.substr(0, 9) + " is not one the preparation writes");
            QString const accessionProblem =
                tag == AccessionNumber::tag() ? AccessionNumber::problem(QString::fromUtf8(value.c_str(), static_cast<int>(value.size())))
                                              : QString();
            if (!accessionProblem.isEmpty())
                return refuse(lineText(i + 1) + "the accession number is not one the settings take (" +
                              accessionProblem.toStdString() + ")");
            if (!r.dcmInfo.tags.emplace(tag, value).second)
                return refuse(lineText(i + 1) + "the tag " + rest.substr(0, 9) + " appears twice");
        } else if (key == "file") {
            // Size, SHA-256, then the name (blanks in it included).
            size_t const hashAt = rest.find(' ');
            size_t const nameAt = hashAt == std::string::npos ? hashAt : rest.find(' ', hashAt + 1);
            std::string const sizeText = rest.substr(0, hashAt);
            std::string const sha = nameAt == std::string::npos ? std::string()
                                                                : rest.substr(hashAt + 1, nameAt - hashAt - 1);
            JobFile f;
            std::string why;
            long long size = -1;
            if (!sizeText.empty() && sizeText.find_first_not_of("0123456789") == std::string::npos) {
                errno = 0;
                char* end = nullptr;
                size = std::strtoll(sizeText.c_str(), &end, 10);
                if (errno != 0 || end != sizeText.c_str() + sizeText.size())
                    size = -1;
            }
            if (size < 0 || sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos)
                return refuse(lineText(i + 1) + "a file entry is not \"size sha256 name\"");
            if (!unescaped(rest.substr(nameAt + 1), f.name, why))
                return refuse(lineText(i + 1) + why);
            if (f.name.empty() || f.name.find('/') != std::string::npos)
                return refuse(lineText(i + 1) + "a file entry's name is empty or holds a directory");
            if (r.jobFile(f.name))
                return refuse(lineText(i + 1) + "the file \"" + escaped(f.name.substr(0, 40)) + "\" appears twice");
            f.size = size;
            f.sha256 = sha;
            r.jobFiles.push_back(f);
        } else if (key == "job") {
            JobLine l;
            std::string why;
            if (!parseJobLine(rest, l, why))
                return refuse(lineText(i + 1) + why);
            r.jobLines.push_back(l);
            jobLineNumbers.push_back(i + 1);
        } else if (key == kLastLine) {
            return refuse(lineText(i + 1) + "lines follow the last line \"end\"");
        } else if (!reader.lines.emplace(key, std::make_pair(i + 1, rest)).second) {
            return refuse(lineText(i + 1) + "\"" + escaped(key.substr(0, 40)) + "\" appears twice");
        }
    }
    std::map<std::string, size_t> lineOf;
    for (auto const& entry : reader.lines)
        lineOf[entry.first] = entry.second.first;
    visitValues(r, reader);
    if (!reader.why.empty())
        return refuse(reader.why);
    std::string jobLinesWhy;
    if (!checkJobLines(r.jobLines, jobLineNumbers, jobLinesWhy))
        return refuse(jobLinesWhy);
    if (!reader.lines.empty()) {
        auto const& first = *reader.lines.begin();
        return refuse(lineText(first.second.first) + "unknown entry \"" + escaped(first.first.substr(0, 40)) + "\"");
    }
    std::string outside;
    if (!valuesInBounds(r, lineOf, outside))
        return refuse(outside);
    *this = r;
    return true;
}

MeasurementRecord::JobFile const* MeasurementRecord::jobFile(std::string const& name) const
{
    for (JobFile const& f : jobFiles)
        if (f.name == name)
            return &f;
    return nullptr;
}

bool MeasurementRecord::describeFile(std::string const& path, JobFile& file, std::string* reason)
{
    RegularFile::State refused = RegularFile::MISSING;
    int const fd = RegularFile::open(path, &refused);
    if (fd < 0) {
        if (reason)
            *reason = RegularFile::reason(refused);
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> buffer(size_t(1) << 20);
    int64_t size = 0;
    for (;;) {
        ssize_t const n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (reason)
                *reason = std::string("cannot be read: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        hash.addData(buffer.data(), static_cast<int>(n));
        size += n;
    }
    ::close(fd);
    size_t const slash = path.rfind('/');
    file.name = slash == std::string::npos ? path : path.substr(slash + 1);
    file.size = size;
    file.sha256 = hash.result().toHex().toStdString();
    return true;
}

bool MeasurementRecord::write(std::string const& path, std::string* reason) const
{
    return AtomicFile::writeAll(path, text(), reason);
}

bool MeasurementRecord::read(std::string const& path, std::string* problem)
{
    RegularFile::State refused = RegularFile::MISSING;
    int const fd = RegularFile::open(path, &refused);
    if (fd < 0) {
        if (problem)
            *problem = RegularFile::reason(refused);
        return false;
    }
    std::string bytes;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (problem)
                *problem = std::string("cannot be read: ") + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (bytes.size() + static_cast<size_t>(n) > kMaxBytes) {
            if (problem)
                *problem = "is too large for a measurement record";
            ok = false;
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok && parse(bytes, problem);
}
