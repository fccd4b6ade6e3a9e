#include "app/TrelkConfig.h"

#include "interchange/DicomText.h"

#include <QByteArray>
#include <QFile>

#include <boost/optional.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

typedef boost::property_tree::ptree Ptree;

std::string readRaw(Ptree const& pt, char const* key, std::string const& def)
{
    return pt.get<std::string>(key, def);
}

QString readText(Ptree const& pt, char const* key)
{
    return TrelkConfig::decodeText(readRaw(pt, key, std::string()));
}

// A file name is bytes, kept as the file system names them (QFile's own
// encoding) rather than read as text.
QString readName(Ptree const& pt, char const* key)
{
    return QFile::decodeName(QByteArray::fromStdString(readRaw(pt, key, std::string())));
}

// The INI file into pt, a leading UTF-8 byte-order mark skipped. Errors are
// the INI reader's, naming the file.
void readIniFile(char const* path, Ptree& pt)
{
    typedef boost::property_tree::ini_parser::ini_parser_error Error;
    // Only a regular file: opening a pipe would wait for a writer.
    struct stat st;
    if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode))
        throw Error("not a regular file", path, 0);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Error("cannot open file", path, 0);
    char bom[3] = {0, 0, 0};
    in.read(bom, 3);
    if (!(in.gcount() == 3 && bom[0] == '\xEF' && bom[1] == '\xBB' && bom[2] == '\xBF')) {
        in.clear();
        in.seekg(0);
    }
    try {
        boost::property_tree::ini_parser::read_ini(in, pt);
    } catch (Error const& e) {
        throw Error(e.message(), path, e.line());
    }
}

std::string formatFloat(float v)
{
    // Nine significant digits bring every float back bit for bit.
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os.precision(9);
    os << v;
    return os.str();
}

typedef boost::property_tree::ini_parser::ini_parser_error SettingsError;

// A setting the run cannot use: refused while the settings are read, before
// anything is sized or started by it. The program entry turns the error into
// one line naming the file.
[[noreturn]] void refuse(char const* path, std::string const& what)
{
    throw SettingsError(what, path, 0);
}

// What the typed reads accept, as the refusal states it.
const char* const kAcceptsBool = "0, 1, true or false";
const char* const kAcceptsInt = "a decimal integer in -2147483648 .. 2147483647";
// The largest float below 2^31 is 2147483520.
const char* const kAcceptsFloatAsInt = "a decimal number in -2147483648 .. 2147483520 (a fraction is cut off)";
const char* const kAcceptsFloat = "a decimal number of at most 3.40282347e+38 in size";

// Text from the file as a message shows it: control characters as '?', so the
// line cannot act on the terminal that shows it.
std::string printable(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f')
            c = '?';
    return text;
}

// A value that does not convert to its key's type: refused, naming the key,
// the value (printable) and what the key accepts.
[[noreturn]] void refuseUnconverted(char const* path, char const* key, std::string const& value,
                                    std::string const& accepted)
{
    std::string what = std::string(key) + " \"" + printable(value) + "\" is not " + accepted;
    // The INI reader knows no comment after a value: it becomes part of it.
    if (value.find_first_of(";#") != std::string::npos)
        what += "; a comment stands on a line of its own";
    refuse(path, what);
}

// The typed read of every number and boolean setting. An absent key and an
// empty value leave `value` as it is (the caller's default) and give false.
// Any other value converts through boost's stream translator in the classic
// locale (a decimal point, no trailing text) into `value`, or is refused with
// `accepted` saying what the key takes. The value is handed out only once it
// has converted: no empty optional leaves this function, whose copy would read
// its unset storage.
template <typename T>
bool lookup(Ptree const& pt, char const* path, char const* key, std::string const& accepted, T& value)
{
    boost::optional<std::string> const text = pt.get_optional<std::string>(key);
    if (!text || text->empty())
        return false;
    boost::optional<T> const v = pt.get_optional<T>(key);
    if (!v)
        refuseUnconverted(path, key, *text, accepted);
    value = *v;
    return true;
}

int readInt(Ptree const& pt, char const* path, char const* key, int def)
{
    int v = def;
    lookup(pt, path, key, kAcceptsInt, v);
    return v;
}

float readFloat(Ptree const& pt, char const* path, char const* key, float def)
{
    float v = def;
    lookup(pt, path, key, kAcceptsFloat, v);
    return v;
}

// Read as a float and truncate toward zero (1.9 gives 1, -0.5 gives 0). A value
// whose truncation does not fit an int is refused like one that is no number.
int readFloatAsInt(Ptree const& pt, char const* path, char const* key, int def)
{
    float v = 0.0f;
    if (!lookup(pt, path, key, kAcceptsFloatAsInt, v))
        return def;
    float const t = std::trunc(v);
    if (!(t >= -2147483648.0f && t < 2147483648.0f))
        refuseUnconverted(path, key, readRaw(pt, key, std::string()), kAcceptsFloatAsInt);
    return static_cast<int>(t);
}

bool readBool(Ptree const& pt, char const* path, char const* key, bool def)
{
    bool v = def;
    lookup(pt, path, key, kAcceptsBool, v);
    return v;
}

[[noreturn]] void refuseValue(Ptree const& pt, char const* path, char const* key, std::string const& range,
                              char const* note)
{
    std::string what = std::string(key) + " " + readRaw(pt, key, std::string()) + " is outside " + range;
    if (note)
        what += std::string(" (") + note + ")";
    refuse(path, what);
}

// readFloatAsInt for a count that must lie in lo ... hi: an absent key or an
// empty value gives the default; a value that is no number, and a number
// outside the range, infinity included, are refused.
int readCount(Ptree const& pt, char const* path, char const* key, int def, int lo, int hi, char const* note = nullptr)
{
    std::string const range = std::to_string(lo) + " .. " + std::to_string(hi);
    std::string accepted = "a decimal number in " + range;
    if (note)
        accepted += std::string(" (") + note + ")";
    double d = 0.0;
    if (!lookup(pt, path, key, accepted, d))
        return def;
    // A number beyond the float range (1e39, say) does not convert as a
    // float; it is refused like any other number outside the range.
    boost::optional<float> const v = pt.get_optional<float>(key);
    if (!v)
        refuseValue(pt, path, key, range, note);
    double const t = std::trunc(static_cast<double>(*v));
    if (!(t >= lo && t <= hi))
        refuseValue(pt, path, key, range, note);
    return static_cast<int>(t);
}

// readFloat for a factor that must lie in lo ... hi, with readCount's rules.
// With unusedUpToZero a value of 0 or less is taken as it stands (the key is
// then unused).
float readFactor(Ptree const& pt, char const* path, char const* key, float def, float lo, float hi,
                 bool unusedUpToZero = false)
{
    std::string const range = formatFloat(lo) + " .. " + formatFloat(hi);
    std::string const accepted =
        unusedUpToZero ? "a decimal number, 0 or less (unused) or in " + range : "a decimal number in " + range;
    double d = 0.0;
    if (!lookup(pt, path, key, accepted, d))
        return def;
    boost::optional<float> const v = pt.get_optional<float>(key);  // beyond the float range, as in readCount
    if (unusedUpToZero && d <= 0.0)
        return v ? *v : def;
    if (!v || !(*v >= lo && *v <= hi))
        refuseValue(pt, path, key, range, nullptr);
    return *v;
}

std::string formatBool(bool v)
{
    return v ? "true" : "false";
}

std::string toUtf8(QString const& s)
{
    QByteArray const b = s.toUtf8();
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

std::string numberedKey(char const* fmt, int i)
{
    char buf[96];
    std::snprintf(buf, sizeof(buf), fmt, i);
    return std::string(buf);
}

// A segment holds at least one spoke, and a scan header numbers the spokes of
// a partition in 16 bits: no measurement fills more segments than this per
// repetition. The count sizes two vectors, so a larger one is refused before
// anything is allocated.
const int kMaxSegments = 65536;

// Optimiser iterations (and Bregman steps, each a whole optimiser run). One
// iteration transforms every frame and channel of a slice forward and back,
// milliseconds even for the smallest series, and clinical settings use tens:
// 100000 leaves three orders of magnitude and keeps the per-iteration weight
// schedule of a CG run (about 12 bytes a value) near a megabyte.
const int kMaxIterations = 100000;

// Gridding oversampling: below 1 the grid samples k-space more coarsely than
// the readout and the image folds; the Kaiser-Bessel kernel is laid out for
// factors of 1 ... 2, and a grid 4 times the readout already takes 16 times
// the memory of a plain one.
const float kMinGridOversampling = 1.0f;
const float kMaxGridOversampling = 4.0f;
// Reconstruction oversampling: 0.5 gives the nominal field of view of a
// readout sampled twice (the deprecated System.ReadoutOversampling 1); below
// it the crop of the readout oversampling no longer fits the image. Above the
// gridding oversampling the gridding lowers it to that factor, so the
// gridding bound serves as its bound.
const float kMinReconOversampling = 0.5f;
const float kMaxReconOversampling = kMaxGridOversampling;

// Defaults that an empty INI file gives; the constructor uses the same values so
// that an unparsed record is defined too.
const int kDefaultSpokesPerFrame = 21;
const float kDefaultCompressionQuality = 95.0f;

float storedCompressionQuality(float fileValue)
{
    // 50 or more is a percentage.
    return fileValue >= 50.0f ? fileValue / 100.0f : fileValue;
}

// Numbered segment keys: %d = 1 ... kMaxSegments, in decimal without leading
// zeros.
const char* const kFirstSpokeKey = "Preprocessing.FirstSpokeInSegment%d";
const char* const kSpokesPerFrameKey = "Preprocessing.SpokesPerFrame%d";

// Every key the reader knows besides the numbered segment keys, as section,
// full stop and key, in the order of the sample file. A key that only some
// runs read (the raw-file limits under another source, the shifts under the
// calibration, the PACS keys of an entry without an AE title) is known all
// the same: it stands where it belongs.
const char* const kKnownKeys[] = {
    "GUI.ShowAutoBolusControls",
    "Input.SourceType", "Input.FirstPartition", "Input.LastPartition", "Input.NRepetitions", "Input.MaxSpokes",
    "Input.Interpolate3d",
    "Reconstruction.RecoAlgo",
    "Preprocessing.RadialTrajectory", "Preprocessing.CustomAnglesFile", "Preprocessing.ReducedFOV",
    "Preprocessing.NoiseDecorrelationMode", "Preprocessing.AutoCalibration", "Preprocessing.SensitivityResolution",
    "Preprocessing.RetrospectiveUndersampling", "Preprocessing.SpokesPerTimestep", "Preprocessing.SpokesPerFrame[0]",
    "Preprocessing.NSegments", "Preprocessing.AutoBolusDetection", "Preprocessing.AutoBolusMode",
    "Preprocessing.SlidingWindow", "Preprocessing.SlidingWindowSize", "Preprocessing.CompressionQuality",
    "Preprocessing.GatingMode", "Preprocessing.SelfGating", "Preprocessing.CustomGatingFile",
    "Preprocessing.GatingTolerance",
    "System.GradientShiftX", "System.GradientShiftY", "System.ReadoutShift", "System.GriddingOversampling",
    "System.ReconOversampling", "System.ReadoutOversampling", "System.MaxThreads", "System.AutoMaxThreads",
    "PostProcessing.CropReadoutOversampling", "PostProcessing.Normalization", "PostProcessing.AccessionNumber",
    "PostProcessing.DeleteTmpFiles", "PostProcessing.DcmRescaleMode", "PostProcessing.DcmSeriesOffset",
    "CgTrelk.Iterations", "CgTrelk.RegularizationWeight", "CgTrelk.RegularizationWeight2", "CgTrelk.Decrement",
    "CgTrelk.AutoScaling", "CgTrelk.Optimizer", "CgTrelk.Compat",
    "SBTrelk.SBOuterIterations", "SBTrelk.SBInnerIterations", "SBTrelk.SBCgIterations",
    "SBTrelk.SBRegularizationWeight", "SBTrelk.SBRegularizationThreshold",
    "QEVTrelk.Iterations", "QEVTrelk.tolA", "QEVTrelk.thresh", "QEVTrelk.temporalScale",
    "QEVTrelk.threswaveletTimeOnly", "QEVTrelk.usePreconditioner", "QEVTrelk.preconditionerRoot",
    "Pacs1.isEnabled", "Pacs1.AET", "Pacs1.AEC", "Pacs1.host", "Pacs1.port",
    "Pacs2.isEnabled", "Pacs2.AET", "Pacs2.AEC", "Pacs2.host", "Pacs2.port",
    "Pacs3.isEnabled", "Pacs3.AET", "Pacs3.AEC", "Pacs3.host", "Pacs3.port",
};

std::string sectionOf(std::string const& key)
{
    return key.substr(0, key.find('.'));
}

std::string nameInSection(std::string const& key)
{
    return key.substr(key.find('.') + 1);
}

// The segment number of a numbered key of the format `numbered`: the decimal
// digits in place of its "%d", 1 ... kMaxSegments without a leading zero; 0
// when `key` is no such key.
int segmentOf(std::string const& key, char const* numbered)
{
    std::string const stem = std::string(numbered).substr(0, std::strlen(numbered) - 2);
    size_t const maxDigits = std::to_string(kMaxSegments).size();
    if (key.size() <= stem.size() || key.size() > stem.size() + maxDigits || key.compare(0, stem.size(), stem) != 0 ||
        key[stem.size()] == '0')
        return 0;
    int n = 0;
    for (size_t i = stem.size(); i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9')
            return 0;
        n = 10 * n + (key[i] - '0');
    }
    return n <= kMaxSegments ? n : 0;
}

bool isKnownKey(std::string const& key)
{
    for (char const* k : kKnownKeys)
        if (key == k)
            return true;
    return segmentOf(key, kFirstSpokeKey) > 0 || segmentOf(key, kSpokesPerFrameKey) > 0;
}

bool isKnownSection(std::string const& section)
{
    for (char const* k : kKnownKeys)
        if (sectionOf(k) == section)
            return true;
    return false;
}

// Every known key, the numbered ones with the segment number that a written
// key ends in (leading zeros aside) when that is one, else with 1: the
// candidates a written key is compared with.
std::vector<std::string> knownKeysLike(std::string const& written)
{
    size_t start = written.size();
    while (start > 0 && written[start - 1] >= '0' && written[start - 1] <= '9')
        --start;
    int64_t n = 0;
    for (size_t i = start; i < written.size() && n <= kMaxSegments; ++i)
        n = 10 * n + (written[i] - '0');
    int const segment = n >= 1 && n <= kMaxSegments ? static_cast<int>(n) : 1;
    std::vector<std::string> keys(std::begin(kKnownKeys), std::end(kKnownKeys));
    keys.push_back(numberedKey(kFirstSpokeKey, segment));
    keys.push_back(numberedKey(kSpokesPerFrameKey, segment));
    return keys;
}

std::string lowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Optimal string alignment distance: the fewest insertions, deletions,
// substitutions and swaps of two neighbouring characters that turn a into b,
// no character being edited twice. Three rows of the usual table suffice.
size_t editDistance(std::string const& a, std::string const& b)
{
    size_t const m = b.size();
    std::vector<size_t> beforeLast(m + 1), last(m + 1), row(m + 1);
    for (size_t j = 0; j <= m; ++j)
        last[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (size_t j = 1; j <= m; ++j) {
            size_t const substitution = last[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, substitution});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], beforeLast[j - 2] + 1);
        }
        std::swap(beforeLast, last);
        std::swap(last, row);
    }
    return last[m];
}

// A known name as it is compared with a written one, and as a warning offers it.
struct Candidate {
    std::string compared;
    std::string shown;
};

// The known names a written one equals but for letter case.
std::vector<std::string> equalNames(std::string const& written, std::vector<Candidate> const& candidates)
{
    std::string const w = lowerAscii(written);
    std::vector<std::string> equal;
    for (Candidate const& c : candidates)
        if (lowerAscii(c.compared) == w)
            equal.push_back(c.shown);
    return equal;
}

// The known names a written one stands for: those it equals but for letter
// case; otherwise, letter case aside, those at the smallest edit distance when
// that distance is at most one edit per five characters of the longer of the
// two names (at least one edit, so "hst" is host, and nine characters still
// take one edit only); none when no name is that close.
std::vector<std::string> closestNames(std::string const& written, std::vector<Candidate> const& candidates)
{
    std::vector<std::string> closest = equalNames(written, candidates);
    if (!closest.empty())
        return closest;
    std::string const w = lowerAscii(written);
    size_t best = std::numeric_limits<size_t>::max();
    for (Candidate const& c : candidates) {
        std::string const k = lowerAscii(c.compared);
        size_t const limit = std::max<size_t>(1, std::max(w.size(), k.size()) / 5);
        // The distance is at least the difference in length; this also keeps
        // a long junk name from costing a table of its length squared.
        if (std::max(w.size(), k.size()) - std::min(w.size(), k.size()) > limit)
            continue;
        size_t const d = editDistance(w, k);
        if (d > limit || d > best)
            continue;
        if (d < best)
            closest.clear();
        best = d;
        closest.push_back(c.shown);
    }
    return closest;
}

// "; did you mean A?", "; did you mean A or B?", "; did you mean A, B or C?";
// empty for no names.
std::string didYouMean(std::vector<std::string> const& names)
{
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "; did you mean " : i + 1 == names.size() ? " or " : ", ") + names[i];
    return names.empty() ? text : text + "?";
}

void warnUnknown(char const* path, std::string const& what)
{
    std::cerr << "Warning: configuration file " << path << ": " << what << std::endl;
}

// Every known key (numbered ones as knownKeysLike gives them) as a candidate
// for a written key, compared by its name within its section and offered with
// its section.
std::vector<Candidate> keyCandidates(std::string const& written)
{
    std::vector<Candidate> candidates;
    for (std::string const& k : knownKeysLike(written))
        candidates.push_back(Candidate{nameInSection(k), k});
    return candidates;
}

// The known keys a key written in a known section stands for, the first of:
// a key of its own section that it equals but for letter case; a key known by
// that name (letter case aside) in other sections, in every section that
// knows it, for the key was put under the wrong header; the closest names of
// its own section, a misspelling; the closest names of all sections.
std::vector<std::string> closestKeys(std::string const& section, std::string const& written)
{
    std::vector<Candidate> const all = keyCandidates(written);
    std::vector<Candidate> own;
    for (Candidate const& c : all)
        if (sectionOf(c.shown) == section)
            own.push_back(c);
    std::vector<std::string> names = equalNames(written, own);
    if (names.empty())
        names = equalNames(written, all);
    if (names.empty())
        names = closestNames(written, own);
    return names.empty() ? closestNames(written, all) : names;
}

// Names in the file that the reader does not know, each in one warning line
// on standard error with the known names it comes closest to: an unknown key
// of a known section, an unknown section (one line for all its keys) and a
// key above the first section header. Nothing else changes: such a name is
// not read, and known names are still matched exactly.
void warnUnknownNames(Ptree const& pt, char const* path)
{
    for (Ptree::value_type const& entry : pt) {
        std::string const& name = entry.first;
        // The INI reader drops a section without keys, so an entry without
        // children is a key above the first section header.
        if (entry.second.empty()) {
            warnUnknown(path, "key " + printable(name) + " outside any section is ignored" +
                                  didYouMean(closestNames(name, keyCandidates(name))));
        } else if (!isKnownSection(name)) {
            std::vector<Candidate> candidates;
            for (char const* k : kKnownKeys) {
                std::string const section = sectionOf(k);
                if (candidates.empty() || candidates.back().compared != section)
                    candidates.push_back(Candidate{section, "[" + section + "]"});
            }
            warnUnknown(path, "unknown section [" + printable(name) + "] is ignored with its keys" +
                                  didYouMean(closestNames(name, candidates)));
        } else {
            for (Ptree::value_type const& key : entry.second) {
                std::string const full = name + "." + key.first;
                if (isKnownKey(full))
                    continue;
                warnUnknown(path, "unknown key " + printable(full) + " is ignored" +
                                      didYouMean(closestKeys(name, key.first)));
            }
        }
    }
}

}  // namespace

TrelkConfig::intermediateConfig::intermediateConfig()
    : RadialTrajectory(TRELK_TRAJ_AUTO),
      SelfGating(0),
      ReducedFOV(0),
      NoiseDecorrelationMode(NOISE_DECORRELATION),
      AutoCalibration(false),
      AutoBolusMode(6),
      arterialPhaseDelaySec(12.7f),
      venousPhaseOffsetSec(48.7f),
      SensitivityResolution(0.5f),
      AutoBolusDetection(false),
      SlidingWindow(false),
      SlidingWindowSize(-1),
      CompressionQuality(storedCompressionQuality(kDefaultCompressionQuality)),
      RetrospectiveUndersampling(1),
      GatingTolerance(1.0f)
{
}

TrelkConfig::intermediateConfig::~intermediateConfig()
{
}

TrelkConfig::TrelkConfig()
    : kwicAperture(13),
      kwicSecondParam(0),
      usePrescan(false),
      prescanFirstLine(0),
      prescanLastLine(-1),
      prescanFirstSlice(0),
      prescanLastSlice(-1)
{
    System.GradientShiftX = 0.0f;
    System.GradientShiftY = 0.0f;
    System.ReadoutShift = 0.5f;
    System.GriddingOversampling = 1.0f;
    System.ReconOversampling = 1.0f;
    System.MaxThreads = 8;
    System.AutoMaxThreads = true;

    PostProcessing.CropReadoutOversampling = true;
    PostProcessing.Normalization = false;
    PostProcessing.DcmRescaleMode = 1;
    PostProcessing.DcmSeriesOffset = 1000;
    PostProcessing.DeleteTmpFiles = true;

    CgTrelk.Iterations = 32;
    CgTrelk.RegularizationWeight2 = 0.0f;
    CgTrelk.RegularizationWeight = 0.5f;
    CgTrelk.Decrement = 0.0f;
    CgTrelk.AutoScaling = true;
    CgTrelk.Compat = false;
    CgTrelk.Optimizer = TRELK_OPT_CGDESCENT;

    SBTrelk.SBOuterIterations = 2;
    SBTrelk.SBInnerIterations = 4;
    SBTrelk.SBCgIterations = 5;
    SBTrelk.SBRegularizationWeight = 2.0f;
    SBTrelk.SBRegularizationThreshold = 1.0f;

    QEVTrelk.Iterations = 30;
    QEVTrelk.tolA = 1e-5f;
    QEVTrelk.thresh = 7e-5f;
    QEVTrelk.temporalScale = 200.0f;
    QEVTrelk.threswaveletTimeOnly = 0.007f;
    QEVTrelk.usePreconditioner = true;
    std::memset(QEVTrelk.preconditionerRoot, 0, sizeof(QEVTrelk.preconditionerRoot));

    GUI.ShowAutoBolusControls = false;

    Input.SourceType = TRELK_SRC_MEASDAT;
    Input.FirstPartition = 0;
    Input.LastPartition = -1;
    Input.NRepetitions = -1;
    Input.MaxSpokes = -1;
    Input.Interpolate3d = TRELK_INTERP_MEASURED;

    Reconstruction.RecoAlgo = TRELK_RECO_NUFFT;

    for (int k = 0; k < PACS_COUNT; ++k)
        Pacs[k].isEnabled = false;
    Pacs[0].AET = QString::fromLatin1("VUX_TRELK");
    Pacs[0].AEC = QString::fromLatin1("KOVMED_SCP1");
    // No site's server is built in: the entry is disabled, and a Pacs1 section
    // that names an AE title replaces all four texts.
    Pacs[0].host = QString::fromLatin1("localhost");
    Pacs[0].port = QString::fromLatin1("104");
}

TrelkConfig::~TrelkConfig()
{
}

bool TrelkConfig::cgCompatibility() const
{
    return Reconstruction.RecoAlgo == TRELK_RECO_CG && CgTrelk.Compat;
}

QString TrelkConfig::decodeText(std::string const& bytes)
{
    if (DicomText::isValidUtf8(bytes))
        return QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size()));
    return QString::fromLatin1(bytes.data(), static_cast<int>(bytes.size()));
}

int TrelkConfig::parseConfigFile(char const* path)
{
    Ptree pt;
    // Throws ini_parser_error for a file that cannot be opened or parsed
    // (duplicate keys and sections included), for a value that does not
    // convert to its key's type and for a number no run can use (segments,
    // iterations, oversampling factors, algorithm); the program entry reports
    // it. Keys that are not read (the raw-file limits of another source, the
    // shifts under the calibration, a PACS entry without an AE title) are not
    // checked.
    readIniFile(path, pt);
    // A misspelt key or section would otherwise leave its setting at the
    // default without a word; named before any value is read, it is seen
    // even when a value then stops the run.
    warnUnknownNames(pt, path);

    intermediateConfig& pp = Preprocessing;

    GUI.ShowAutoBolusControls = readBool(pt, path, "GUI.ShowAutoBolusControls", false);
    Input.SourceType = readFloatAsInt(pt, path, "Input.SourceType", TRELK_SRC_MEASDAT);
    // An unknown algorithm would only be noticed after the whole preparation.
    Reconstruction.RecoAlgo = readCount(pt, path, "Reconstruction.RecoAlgo", TRELK_RECO_NUFFT, TRELK_RECO_NUFFT,
                                        TRELK_RECO_QEV, "0 NUFFT, 1 CG, 2 SB, 3 KWIC, 4 QEV");
    if (Input.SourceType == TRELK_SRC_MEASDAT) {
        Input.FirstPartition = readInt(pt, path, "Input.FirstPartition", -1);
        Input.LastPartition = readInt(pt, path, "Input.LastPartition", -1);
        Input.NRepetitions = readFloatAsInt(pt, path, "Input.NRepetitions", -1);
        Input.MaxSpokes = readFloatAsInt(pt, path, "Input.MaxSpokes", -1);
        Input.Interpolate3d = readInt(pt, path, "Input.Interpolate3d", TRELK_INTERP_MEASURED);
    }
    pp.RadialTrajectory = readInt(pt, path, "Preprocessing.RadialTrajectory", TRELK_TRAJ_AUTO);
    pp.CustomAnglesFile = readName(pt, "Preprocessing.CustomAnglesFile");
    pp.ReducedFOV = readFloatAsInt(pt, path, "Preprocessing.ReducedFOV", 0);
    pp.NoiseDecorrelationMode = readInt(pt, path, "Preprocessing.NoiseDecorrelationMode", NOISE_DECORRELATION);
    pp.AutoCalibration = readBool(pt, path, "Preprocessing.AutoCalibration", false);
    pp.SensitivityResolution = readFloat(pt, path, "Preprocessing.SensitivityResolution", 0.5f);
    pp.RetrospectiveUndersampling = readInt(pt, path, "Preprocessing.RetrospectiveUndersampling", 1);

    // Segments. The deprecated single value, when given, becomes the default
    // spokes per frame of every segment.
    int const spokesPerTimestep = readFloatAsInt(pt, path, "Preprocessing.SpokesPerTimestep", -1);
    int firstDefault = kDefaultSpokesPerFrame;
    if (spokesPerTimestep >= 0) {
        std::cerr << "Warning: Preprocessing.SpokesPerTimestep is deprecated! Please use "
                     "Preprocessing.SpokesPerFrame1 instead." << std::endl;
        firstDefault = spokesPerTimestep;
    }
    int const f0 = readInt(pt, path, "Preprocessing.SpokesPerFrame[0]", firstDefault);
    int nSegments = readInt(pt, path, "Preprocessing.NSegments", 1);
    if (nSegments < 1) {
        // Later steps read the first segment unconditionally.
        std::cerr << "TrelkConfig::parseConfigFile: Warning: Preprocessing.NSegments " << nSegments
                  << " is below 1; using 1 segment" << std::endl;
        nSegments = 1;
    }
    if (nSegments > kMaxSegments)
        refuse(path, "Preprocessing.NSegments " + std::to_string(nSegments) +
                         " is more segments than a measurement holds (at most " + std::to_string(kMaxSegments) +
                         ", one spoke each)");
    pp.vFirstSpokeInSubinterval.assign(static_cast<size_t>(nSegments), 0);
    pp.vSpokesPerTimeStamp.assign(static_cast<size_t>(nSegments), f0);
    for (int i = 1; i <= nSegments; ++i) {
        size_t const e = static_cast<size_t>(i - 1);
        pp.vFirstSpokeInSubinterval[e] =
            readInt(pt, path, numberedKey(kFirstSpokeKey, i).c_str(), 0);
        pp.vSpokesPerTimeStamp[e] =
            readInt(pt, path, numberedKey(kSpokesPerFrameKey, i).c_str(), pp.vSpokesPerTimeStamp[e]);
    }

    pp.AutoBolusDetection = readBool(pt, path, "Preprocessing.AutoBolusDetection", false);
    pp.AutoBolusMode = readInt(pt, path, "Preprocessing.AutoBolusMode", 6);
    pp.SlidingWindow = readBool(pt, path, "Preprocessing.SlidingWindow", false);
    pp.SlidingWindowSize = readFloatAsInt(pt, path, "Preprocessing.SlidingWindowSize", -1);
    pp.CompressionQuality = storedCompressionQuality(
        readFloat(pt, path, "Preprocessing.CompressionQuality", kDefaultCompressionQuality));
    // The older key only supplies the default of its successor.
    int const gatingMode = readInt(pt, path, "Preprocessing.GatingMode", 0);
    pp.SelfGating = readInt(pt, path, "Preprocessing.SelfGating", gatingMode);
    pp.CustomGatingFile = readName(pt, "Preprocessing.CustomGatingFile");
    pp.GatingTolerance = readFloat(pt, path, "Preprocessing.GatingTolerance", 1.0f);

    // With the calibration on, the shifts come from the prep shots.
    if (!pp.AutoCalibration) {
        System.GradientShiftX = readFloat(pt, path, "System.GradientShiftX", 0.0f);
        System.GradientShiftY = readFloat(pt, path, "System.GradientShiftY", 0.0f);
    }
    System.ReadoutShift = readFloat(pt, path, "System.ReadoutShift", 0.5f);
    System.GriddingOversampling = readFactor(pt, path, "System.GriddingOversampling", 1.0f, kMinGridOversampling,
                                             kMaxGridOversampling);
    System.ReconOversampling = readFactor(pt, path, "System.ReconOversampling", 1.0f, kMinReconOversampling,
                                          kMaxReconOversampling);
    // Twice the reconstruction oversampling; 0 or less leaves the key unused.
    float const readoutOversampling = readFactor(pt, path, "System.ReadoutOversampling", 0.0f,
                                                 2.0f * kMinReconOversampling, 2.0f * kMaxReconOversampling, true);
    if (readoutOversampling > 0.0f) {
        std::cerr << "System.ReadoutOversampling is deprecated! Use System.ReconOversampling instead."
                  << std::endl;
        System.ReconOversampling = readoutOversampling / 2.0f;
    }
    System.MaxThreads = readFloatAsInt(pt, path, "System.MaxThreads", 8);
    System.AutoMaxThreads = readBool(pt, path, "System.AutoMaxThreads", true);

    PostProcessing.CropReadoutOversampling = readBool(pt, path, "PostProcessing.CropReadoutOversampling", true);
    PostProcessing.Normalization = readBool(pt, path, "PostProcessing.Normalization", false);
    PostProcessing.AccessionNumber = readText(pt, "PostProcessing.AccessionNumber");
    PostProcessing.DeleteTmpFiles = readBool(pt, path, "PostProcessing.DeleteTmpFiles", true);

    CgTrelk.Iterations = readCount(pt, path, "CgTrelk.Iterations", 32, 0, kMaxIterations);
    CgTrelk.RegularizationWeight = readFloat(pt, path, "CgTrelk.RegularizationWeight", 0.5f);
    CgTrelk.RegularizationWeight2 = readFloat(pt, path, "CgTrelk.RegularizationWeight2", 0.0f);
    CgTrelk.Decrement = readFloat(pt, path, "CgTrelk.Decrement", 0.0f);
    CgTrelk.AutoScaling = readBool(pt, path, "CgTrelk.AutoScaling", true);
    CgTrelk.Optimizer = readFloatAsInt(pt, path, "CgTrelk.Optimizer", TRELK_OPT_CGDESCENT);
    if (CgTrelk.Optimizer < 0 || CgTrelk.Optimizer > 3) {
        // Only 0 .. 3 are values of the optimiser type.
        std::cerr << "TrelkConfig::parseConfigFile: Warning: CgTrelk.Optimizer " << CgTrelk.Optimizer
                  << " is not one of 0 .. 3; using " << static_cast<int>(TRELK_OPT_CGDESCENT) << std::endl;
        CgTrelk.Optimizer = TRELK_OPT_CGDESCENT;
    }
    CgTrelk.Compat = readBool(pt, path, "CgTrelk.Compat", false);

    SBTrelk.SBOuterIterations = readCount(pt, path, "SBTrelk.SBOuterIterations", 2, 0, kMaxIterations);
    SBTrelk.SBInnerIterations = readCount(pt, path, "SBTrelk.SBInnerIterations", 4, 0, kMaxIterations);
    SBTrelk.SBCgIterations = readCount(pt, path, "SBTrelk.SBCgIterations", 5, 0, kMaxIterations);
    int64_t const bregmanSteps = static_cast<int64_t>(SBTrelk.SBOuterIterations) * SBTrelk.SBInnerIterations;
    if (bregmanSteps > kMaxIterations)
        refuse(path, "SBTrelk.SBOuterIterations " + std::to_string(SBTrelk.SBOuterIterations) +
                         " x SBTrelk.SBInnerIterations " + std::to_string(SBTrelk.SBInnerIterations) + " gives " +
                         std::to_string(bregmanSteps) + " Bregman steps, more than " +
                         std::to_string(kMaxIterations));
    SBTrelk.SBRegularizationWeight = readFloat(pt, path, "SBTrelk.SBRegularizationWeight", 2.0f);
    SBTrelk.SBRegularizationThreshold = readFloat(pt, path, "SBTrelk.SBRegularizationThreshold", 1.0f);

    QEVTrelk.Iterations = readCount(pt, path, "QEVTrelk.Iterations", 30, 0, kMaxIterations);
    QEVTrelk.tolA = readFloat(pt, path, "QEVTrelk.tolA", 1e-5f);
    QEVTrelk.thresh = readFloat(pt, path, "QEVTrelk.thresh", 7e-5f);
    QEVTrelk.temporalScale = readFloat(pt, path, "QEVTrelk.temporalScale", 200.0f);
    QEVTrelk.threswaveletTimeOnly = readFloat(pt, path, "QEVTrelk.threswaveletTimeOnly", 0.007f);
    QEVTrelk.usePreconditioner = readBool(pt, path, "QEVTrelk.usePreconditioner", true);
    std::string const root = readRaw(pt, "QEVTrelk.preconditionerRoot", std::string());
    if (!root.empty()) {
        size_t const n = std::min(root.size(), static_cast<size_t>(PRECONDITIONER_ROOT_SIZE - 1));
        std::memcpy(QEVTrelk.preconditionerRoot, root.data(), n);
        QEVTrelk.preconditionerRoot[n] = '\0';
    }

    PostProcessing.DcmRescaleMode = readInt(pt, path, "PostProcessing.DcmRescaleMode", 1);
    PostProcessing.DcmSeriesOffset = readInt(pt, path, "PostProcessing.DcmSeriesOffset", 1000);

    // A PACS section counts only when it names an AE title; it then replaces
    // all of the entry's values, missing ones becoming empty.
    for (int k = 0; k < PACS_COUNT; ++k) {
        std::string const prefix = numberedKey("Pacs%d.", k + 1);
        QString const aet = readText(pt, (prefix + "AET").c_str());
        if (aet.isEmpty())
            continue;
        Pacs[k].isEnabled = readBool(pt, path, (prefix + "isEnabled").c_str(), false);
        Pacs[k].AET = aet;
        Pacs[k].AEC = readText(pt, (prefix + "AEC").c_str());
        Pacs[k].host = readText(pt, (prefix + "host").c_str());
        Pacs[k].port = readText(pt, (prefix + "port").c_str());
    }
    return 1;
}

int TrelkConfig::writeConfigFile(char const* path)
{
    Ptree pt;
    intermediateConfig const& pp = Preprocessing;

    pt.put("GUI.ShowAutoBolusControls", formatBool(GUI.ShowAutoBolusControls));
    pt.put("Input.SourceType", std::to_string(Input.SourceType));
    pt.put("Reconstruction.RecoAlgo", std::to_string(Reconstruction.RecoAlgo));
    pt.put("Input.FirstPartition", std::to_string(Input.FirstPartition));
    pt.put("Input.LastPartition", std::to_string(Input.LastPartition));
    pt.put("Input.NRepetitions", std::to_string(Input.NRepetitions));
    pt.put("Input.Interpolate3d", std::to_string(Input.Interpolate3d));
    // The resolved trajectory belongs to this run's raw file, so a rewritten
    // file asks for detection again.
    pt.put("Preprocessing.RadialTrajectory", std::to_string(static_cast<int>(TRELK_TRAJ_AUTO)));
    pt.put("Preprocessing.CustomAnglesFile", QFile::encodeName(pp.CustomAnglesFile).toStdString());
    pt.put("Preprocessing.NoiseDecorrelationMode", std::to_string(pp.NoiseDecorrelationMode));
    pt.put("Preprocessing.AutoCalibration", formatBool(pp.AutoCalibration));
    pt.put("Preprocessing.SensitivityResolution", formatFloat(pp.SensitivityResolution));
    int const nSegments = static_cast<int>(pp.vSpokesPerTimeStamp.size());
    pt.put("Preprocessing.SpokesPerFrame[0]",
           std::to_string(nSegments > 0 ? pp.vSpokesPerTimeStamp[0] : kDefaultSpokesPerFrame));
    pt.put("Preprocessing.NSegments", std::to_string(nSegments));
    for (int i = 1; i <= nSegments; ++i) {
        size_t const e = static_cast<size_t>(i - 1);
        int const first = e < pp.vFirstSpokeInSubinterval.size() ? pp.vFirstSpokeInSubinterval[e] : 0;
        pt.put(numberedKey(kFirstSpokeKey, i), std::to_string(first));
        pt.put(numberedKey(kSpokesPerFrameKey, i), std::to_string(pp.vSpokesPerTimeStamp[e]));
    }
    pt.put("Preprocessing.AutoBolusDetection", formatBool(pp.AutoBolusDetection));
    pt.put("Preprocessing.AutoBolusMode", std::to_string(pp.AutoBolusMode));
    pt.put("Preprocessing.SlidingWindow", formatBool(pp.SlidingWindow));
    pt.put("Preprocessing.SlidingWindowSize", std::to_string(pp.SlidingWindowSize));
    pt.put("Preprocessing.CompressionQuality", formatFloat(pp.CompressionQuality));
    pt.put("Preprocessing.GatingMode", std::to_string(pp.SelfGating));
    pt.put("Preprocessing.SelfGating", std::to_string(pp.SelfGating));
    pt.put("Preprocessing.GatingTolerance", formatFloat(pp.GatingTolerance));

    pt.put("System.GradientShiftX", formatFloat(System.GradientShiftX));
    pt.put("System.GradientShiftY", formatFloat(System.GradientShiftY));
    pt.put("System.ReadoutShift", formatFloat(System.ReadoutShift));
    pt.put("System.GriddingOversampling", formatFloat(System.GriddingOversampling));
    pt.put("System.ReconOversampling", formatFloat(System.ReconOversampling));
    pt.put("System.MaxThreads", std::to_string(System.MaxThreads));
    pt.put("System.AutoMaxThreads", formatBool(System.AutoMaxThreads));

    pt.put("PostProcessing.CropReadoutOversampling", formatBool(PostProcessing.CropReadoutOversampling));
    pt.put("PostProcessing.Normalization", formatBool(PostProcessing.Normalization));
    pt.put("PostProcessing.DeleteTmpFiles", formatBool(PostProcessing.DeleteTmpFiles));
    pt.put("PostProcessing.DcmRescaleMode", std::to_string(PostProcessing.DcmRescaleMode));
    pt.put("PostProcessing.DcmSeriesOffset", std::to_string(PostProcessing.DcmSeriesOffset));

    pt.put("CgTrelk.Iterations", std::to_string(CgTrelk.Iterations));
    pt.put("CgTrelk.RegularizationWeight", formatFloat(CgTrelk.RegularizationWeight));
    pt.put("CgTrelk.RegularizationWeight2", formatFloat(CgTrelk.RegularizationWeight2));
    pt.put("CgTrelk.Decrement", formatFloat(CgTrelk.Decrement));
    pt.put("CgTrelk.AutoScaling", formatBool(CgTrelk.AutoScaling));
    pt.put("CgTrelk.Optimizer", std::to_string(CgTrelk.Optimizer));
    pt.put("CgTrelk.Compat", formatBool(CgTrelk.Compat));

    pt.put("SBTrelk.SBOuterIterations", std::to_string(SBTrelk.SBOuterIterations));
    pt.put("SBTrelk.SBInnerIterations", std::to_string(SBTrelk.SBInnerIterations));
    pt.put("SBTrelk.SBCgIterations", std::to_string(SBTrelk.SBCgIterations));
    pt.put("SBTrelk.SBRegularizationWeight", formatFloat(SBTrelk.SBRegularizationWeight));
    pt.put("SBTrelk.SBRegularizationThreshold", formatFloat(SBTrelk.SBRegularizationThreshold));

    for (int k = 0; k < PACS_COUNT; ++k) {
        std::string const prefix = numberedKey("Pacs%d.", k + 1);
        pt.put(prefix + "isEnabled", formatBool(Pacs[k].isEnabled));
        pt.put(prefix + "AET", toUtf8(Pacs[k].AET));
        pt.put(prefix + "AEC", toUtf8(Pacs[k].AEC));
        pt.put(prefix + "host", toUtf8(Pacs[k].host));
        pt.put(prefix + "port", toUtf8(Pacs[k].port));
    }

    try {
        boost::property_tree::ini_parser::write_ini(path, pt);
    } catch (boost::property_tree::ini_parser_error const& e) {
        std::cerr << "TrelkConfig::writeConfigFile: " << e.what() << std::endl;
        return 0;
    }
    return 1;
}
