#include "interchange/DicomHeaderFill.h"

#include "interchange/DicomText.h"

#include <QDateTime>
#include <QFile>
#include <QRegExp>
#include <QStringList>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <vector>

namespace {

const char* const kMsg = "MeasReader::fillDicomHeader: ";

// Longest text given to a backtracking pattern (a UID or a number line is far
// shorter); longer texts count as not matching.
const int kMaxPatternText = 256;

// Header parameters in the order they are sought, each with the element its
// value is stored in (none for a parameter that stores no single element).
enum KeyKind { KIND_TEXT, KIND_DOUBLE, KIND_OTHER };
const DcmTagKey kNoTag(0xFFFF, 0xFFFF);
struct HeaderKey
{
    const char* name;
    KeyKind kind;
    DcmTagKey tag;
};
const HeaderKey kKeys[] = {
    {"PatientID", KIND_TEXT, DcmTagKey(0x0010, 0x0020)},
    {"PatientSex", KIND_TEXT, DcmTagKey(0x0010, 0x0040)},
    {"PatientBirthDay", KIND_TEXT, DcmTagKey(0x0010, 0x0030)},
    {"PatientName", KIND_TEXT, DcmTagKey(0x0010, 0x0010)},
    {"PatientPosition", KIND_TEXT, DcmTagKey(0x0018, 0x5100)},
    {"SequenceString", KIND_TEXT, DcmTagKey(0x0018, 0x0024)},
    {"tStudyDescription", KIND_TEXT, kNoTag},
    {"ProtocolName", KIND_TEXT, DcmTagKey(0x0018, 0x1030)},
    {"flUsedPatientWeight", KIND_DOUBLE, DcmTagKey(0x0010, 0x1030)},
    {"patientHeight", KIND_OTHER, DcmTagKey(0x0010, 0x1020)},
    {"tMRAcquisitionType", KIND_TEXT, DcmTagKey(0x0018, 0x0023)},
    {"tSequenceVariant", KIND_TEXT, DcmTagKey(0x0018, 0x0021)},
    {"tScanningSequence", KIND_TEXT, DcmTagKey(0x0018, 0x0020)},
    {"ContrastBolusAgent", KIND_TEXT, DcmTagKey(0x0018, 0x0010)},
    {"ContrastBolusVolume", KIND_DOUBLE, DcmTagKey(0x0018, 0x1041)},
    {"DeviceSerialNumber", KIND_TEXT, DcmTagKey(0x0018, 0x1000)},
    {"FrameOfReference", KIND_TEXT, kNoTag},  // the dates and the study time below
    {"ManufacturersModelName", KIND_TEXT, DcmTagKey(0x0008, 0x1090)},
    {"flMagneticFieldStrength", KIND_DOUBLE, DcmTagKey(0x0018, 0x0087)},
};

// The element a header parameter is stored in.
DcmTagKey keyTag(const QString& key)
{
    for (const HeaderKey& k : kKeys)
        if (key == QLatin1String(k.name))
            return k.tag;
    return kNoTag;
}

// Study, series, acquisition and content date, from the frame of reference.
const DcmTagKey kDateTags[] = {DcmTagKey(0x0008, 0x0020), DcmTagKey(0x0008, 0x0021), DcmTagKey(0x0008, 0x0022),
                               DcmTagKey(0x0008, 0x0023)};
const DcmTagKey kStudyTime(0x0008, 0x0030);
// Elements taken from the protocol and the dimensions.
const DcmTagKey kImageOrientation(0x0020, 0x0037);
const DcmTagKey kFlipAngle(0x0018, 0x1314);
const DcmTagKey kRepetitionTime(0x0018, 0x0080);
const DcmTagKey kEchoTime(0x0018, 0x0081);
const DcmTagKey kSliceThickness(0x0018, 0x0050);
const DcmTagKey kPixelSpacing(0x0028, 0x0030);
const DcmTagKey kProtocolTags[] = {kImageOrientation, kFlipAngle, kRepetitionTime, kEchoTime, kSliceThickness,
                                   kPixelSpacing};

std::string utf8(const QString& s)
{
    const QByteArray b = s.toUtf8();
    return std::string(b.constData(), size_t(b.size()));
}

std::string stripQuotes(const QString& v)
{
    QString s = v;
    s.remove(QChar('"'));
    return utf8(s);
}

// Stores a number copied as text into a decimal-string element.
void storeDS(DcmInfo& info, const DcmTagKey& tag, const std::string& text, const char* what)
{
    std::string ds;
    if (DicomText::normaliseDS(text, ds))
        info.tags[tag] = ds;
    else
        std::cerr << "Warning: " << what << " value \"" << text << "\" is not a valid decimal number - not stored." << std::endl;
}

// "%g" text of a value, as a DS value; nothing stored when not finite.
void storeG(DcmInfo& info, const DcmTagKey& tag, double value, const char* what)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%g", value);
    storeDS(info, tag, buf, what);
}

std::string fTextDS(double value)
{
    char buf[400];
    std::snprintf(buf, sizeof(buf), "%f", value);
    std::string ds;
    if (!DicomText::normaliseDS(buf, ds))
        DicomText::formatDS(value, ds);
    return ds;
}

// Stores the value of one header parameter found by the line scan.
void storeParam(DcmInfo& info, const QString& key, const QString& value, DicomHeaderFill::Output& out)
{
    const DcmTagKey tag = keyTag(key);
    if (key == "PatientID") {
        info.tags[tag] = stripQuotes(value);
    } else if (key == "PatientSex") {
        info.tags[tag] = value == "2" ? "M" : (value == "1" ? "F" : "O");
    } else if (key == "PatientBirthDay") {
        info.tags[tag] = stripQuotes(value);
    } else if (key == "PatientName") {
        info.tags[tag] = stripQuotes(value);
    } else if (key == "PatientPosition") {
        const std::string pos = stripQuotes(value);
        info.tags[tag] = pos;
        out.patientPositionFound = true;
        out.patientPosition = pos;
    } else if (key == "SequenceString") {
        info.tags[tag] = stripQuotes(value);
    } else if (key == "ProtocolName") {
        info.tags[tag] = stripQuotes(value);
    } else if (key == "flUsedPatientWeight") {
        storeDS(info, tag, utf8(value), "Patient's Weight");
    } else if (key == "tMRAcquisitionType") {
        info.tags[tag] = stripQuotes(value);
    } else if (key == "tSequenceVariant") {
        info.tags[tag] = stripQuotes(value);
    } else if (key == "tScanningSequence") {
        info.tags[tag] = stripQuotes(value);
    } else if (key == "ContrastBolusAgent") {
        info.tags[tag] = stripQuotes(value);
    } else if (key == "ContrastBolusVolume") {
        storeDS(info, tag, utf8(value), "Contrast/Bolus Volume");
    } else if (key == "DeviceSerialNumber") {
        info.tags[tag] = stripQuotes(value);
    } else if (key == "ManufacturersModelName") {
        info.tags[tag] = stripQuotes(value);
    } else if (key == "flMagneticFieldStrength") {
        storeDS(info, tag, utf8(value), "Magnetic Field Strength");
    } else if (key == "FrameOfReference") {
        // The 14 digits of yyyyMMddHHmmss sit after ten numeric groups of the
        // frame-of-reference UID, followed by three digits of milliseconds.
        QRegExp stamp("\"(?:\\d+.){10,10}(\\d{14,14})\\d{3,3}(?:.\\d+){3,3}\"", Qt::CaseSensitive, QRegExp::RegExp2);
        if (value.size() <= kMaxPatternText && stamp.indexIn(value) >= 0) {
            const QString digits = stamp.cap(1);
            std::cout << "Found acquisition date/time: " << utf8(digits) << std::endl;
            const QDateTime dt = QDateTime::fromString(digits, "yyyyMMddHHmmss");
            if (dt.isValid()) {
                const std::string date = utf8(dt.toString("yyyyMMdd"));
                for (const DcmTagKey& dateTag : kDateTags)
                    info.tags[dateTag] = date;
                info.tags[kStudyTime] = utf8(dt.toString("HHmmss"));
            } else {
                std::cerr << "Warning: acquisition date/time " << utf8(digits) << " is not a valid date - not stored." << std::endl;
            }
        }
    }
    // tStudyDescription and patientHeight store nothing here.
}

// True when the line holds a control byte other than tab and CR: a binary
// field, not text. Every u32 length below 512 MiB has a byte below 0x20.
bool isBinaryLine(const char* line, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 && c != '\t' && c != '\r')
            return true;
    }
    return false;
}

// Decodes the header bytes once: UTF-8 when every text line is well-formed
// UTF-8, else Latin-1. The decision looks at the parameter text only: the
// measurement header starts with binary fields (its u32 length, in the
// multi-measurement layout also buffer counts, names and lengths), and a
// length byte of 0x80 or more says nothing about how the text is encoded.
QString decodeHeader(const QByteArray& bytes)
{
    const char* data = bytes.constData();
    const size_t n = size_t(bytes.size());
    bool utf8 = true;
    for (size_t start = 0; start < n && utf8;) {
        const void* nl = std::memchr(data + start, '\n', n - start);
        const size_t end = nl ? size_t(static_cast<const char*>(nl) - data) : n;
        if (!isBinaryLine(data + start, end - start))
            utf8 = DicomText::isValidUtf8(std::string(data + start, end - start));
        start = end + 1;
    }
    // Explicit sizes: the QByteArray overloads stop at the first NUL byte.
    if (utf8)
        return QString::fromUtf8(data, bytes.size());
    return QString::fromLatin1(data, bytes.size());
}

QByteArray readHeaderBytes(const DicomHeaderFill::Input& in)
{
    QByteArray bytes;
    QFile file(in.rawFile);
    if (!file.open(QIODevice::ReadOnly))
        return bytes;
    const uint64_t size = uint64_t(file.size());
    uint64_t end = in.dataOffset < size ? in.dataOffset : size;
    if (in.protoOffset >= end) {
        if (in.protoOffset > in.dataOffset || in.protoOffset > size)
            std::cerr << kMsg << "header range " << in.protoOffset << ".." << in.dataOffset
                      << " lies outside the file of " << size << " bytes - no header text." << std::endl;
        return bytes;
    }
    const uint64_t count = end - in.protoOffset;
    if (count > uint64_t(std::numeric_limits<int>::max()) || !file.seek(qint64(in.protoOffset)))
        return bytes;
    bytes = file.read(qint64(count));
    return bytes;
}

// Protocol value as text; missing keys give an empty text.
QString protoText(const DicomHeaderFill::Input& in, const char* key)
{
    if (!in.ascMap)
        return QString();
    return in.ascMap->value(QString::fromLatin1(key));
}

// Protocol value read as a decimal number; missing, unreadable or non-finite
// values give 0.
double protoNumber(const DicomHeaderFill::Input& in, const char* key)
{
    const QString t = protoText(in, key).trimmed();
    if (t.isEmpty())
        return 0.0;
    bool ok = false;
    const double v = t.toDouble(&ok);
    if (!ok)
        return 0.0;
    if (!std::isfinite(v)) {
        std::cerr << "Warning: protocol value " << key << " is not finite - using 0." << std::endl;
        return 0.0;
    }
    return v;
}

int truncToInt(float v)
{
    if (!(v > -2147483648.0f && v < 2147483648.0f))
        return 0;
    return int(v);
}

} // namespace

namespace {

bool isDigit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

size_t skipSpace(const QString& s, size_t i)
{
    const size_t n = size_t(s.size());
    while (i < n && s[int(i)].isSpace()) ++i;
    return i;
}

bool hasAt(const QString& s, size_t i, const QString& what)
{
    return i + size_t(what.size()) <= size_t(s.size()) && s.midRef(int(i), what.size()) == what;
}

// The key of `keys` that starts at i and is followed by `">`; its end in end.
const QString* keyAt(const QString& s, size_t i, const std::vector<QString>& keys, size_t& end)
{
    for (const QString& k : keys)
        if (hasAt(s, i, k) && hasAt(s, i + size_t(k.size()), QStringLiteral("\">"))) {
            end = i + size_t(k.size()) + 2;
            return &k;
        }
    return nullptr;
}

} // namespace

bool DicomHeaderFill::matchTextParam(const QString& line, const std::vector<QString>& keys, QString& key,
                                     QString& value)
{
    const QString param = QStringLiteral("<Param");
    const size_t n = size_t(line.size());
    // Rightmost quote followed by \s*} : the end of the greedy ".+" for any
    // opening quote at least two characters before it. One pass from the right.
    long goodQuote = -1;
    {
        bool closeFollows = false; // the first non-space at or after i+1 is '}'
        for (size_t j = n; j-- > 0;) {
            const QChar c = line[int(j)];
            if (c == QChar('"') && closeFollows) {
                goodQuote = long(j);
                break;
            }
            if (!c.isSpace())
                closeFollows = (c == QChar('}'));
        }
    }
    for (int at = line.lastIndexOf(param); at >= 0; at = at > 0 ? line.lastIndexOf(param, at - 1) : -1) {
        size_t i = size_t(at) + size_t(param.size());
        if (hasAt(line, i, QStringLiteral("String.")))
            i += 7;
        else if (hasAt(line, i, QStringLiteral("Long.")))
            i += 5;
        else
            continue;
        if (!hasAt(line, i, QStringLiteral("\"")))
            continue;
        size_t end = 0;
        const QString* k = keyAt(line, i + 1, keys, end);
        if (!k)
            continue;
        i = skipSpace(line, end);
        if (i >= n || line[int(i)] != QChar('{'))
            continue;
        i = skipSpace(line, i + 1);
        if (i < n && isDigit(line[int(i)])) {
            size_t e = i;
            while (e < n && isDigit(line[int(e)])) ++e;
            const size_t c = skipSpace(line, e);
            if (c < n && line[int(c)] == QChar('}')) {
                key = *k;
                value = line.mid(int(i), int(e - i));
                return true;
            }
        } else if (i < n && line[int(i)] == QChar('"')) {
            if (goodQuote >= long(i) + 2) {
                key = *k;
                value = line.mid(int(i), int(goodQuote - long(i) + 1));
                return true;
            }
        } else if (i < n && line[int(i)] == QChar('}')) {
            key = *k;
            value.clear();
            return true;
        }
    }
    return false;
}

bool DicomHeaderFill::matchDoubleParam(const QString& line, const std::vector<QString>& keys, QString& key,
                                       QString& value)
{
    const QString param = QStringLiteral("<ParamDouble.\"");
    const QString precision = QStringLiteral("<Precision>");
    const size_t n = size_t(line.size());
    for (int at = line.lastIndexOf(param); at >= 0; at = at > 0 ? line.lastIndexOf(param, at - 1) : -1) {
        size_t end = 0;
        const QString* k = keyAt(line, size_t(at) + size_t(param.size()), keys, end);
        if (!k)
            continue;
        size_t i = skipSpace(line, end);
        if (i >= n || line[int(i)] != QChar('{'))
            continue;
        size_t j = skipSpace(line, i + 1);
        if (j == i + 1 || !hasAt(line, j, precision))
            continue;
        i = j + size_t(precision.size());
        j = skipSpace(line, i);
        if (j == i || j >= n || !isDigit(line[int(j)]))
            continue;
        while (j < n && isDigit(line[int(j)])) ++j;
        i = skipSpace(line, j);
        if (i == j || i >= n)
            continue;
        j = i;
        while (j < n && !line[int(j)].isSpace()) ++j;
        const size_t c = skipSpace(line, j);
        if (c == j || c >= n || line[int(c)] != QChar('}'))
            continue;
        key = *k;
        value = line.mid(int(i), int(j - i));
        return true;
    }
    return false;
}

void DicomHeaderFill::fill(DcmInfo& info, int mode, const Input& in, Output& out)
{
    // 1. Unsupported sequence.
    if (protoText(in, "tProtocolName").contains("tse_vfl")) {
        std::cerr << "Warning: Reading DICOM info not supported for SPACE." << std::endl;
        return;
    }

    // 2. Header text.
    const QByteArray bytes = readHeaderBytes(in);
    std::cout << double(bytes.size()) / 1024.0 / 1024.0 << " MB read." << std::endl;
    QStringList lines = decodeHeader(bytes).split(QChar('\n'));

    // 3. Line scan; each key is taken from its first matching line.
    std::vector<QString> sought;
    for (const HeaderKey& k : kKeys)
        sought.push_back(QString::fromLatin1(k.name));
    const QString heightParam = QStringLiteral("\"flPatientHeight\">");
    const QString doubleParam = QStringLiteral("<ParamDouble");
    // `<ParamDouble` + any character + `"flPatientHeight">` anywhere in the line.
    auto isHeightLine = [&](const QString& line) {
        for (int at = line.indexOf(heightParam); at >= 0; at = line.indexOf(heightParam, at + 1))
            if (at >= 13 && line.midRef(at - 13, 12) == doubleParam)
                return true;
        return false;
    };
    const QString heightKey("patientHeight");

    auto removeKey = [&](const QString& key) {
        for (size_t i = 0; i < sought.size(); ++i)
            if (sought[i] == key) {
                sought.erase(sought.begin() + long(i));
                return;
            }
    };
    auto isSought = [&](const QString& key) {
        for (const QString& k : sought)
            if (k == key) return true;
        return false;
    };

    const int nLines = lines.size();
    for (int li = 0; li < nLines && !sought.empty(); ++li) {
        QString line = lines[li];
        if (line.endsWith(QChar('\r')))
            line.chop(1);
        if (line.size() < 10 || !line.contains("<Param"))
            continue;
        QString key, value;
        if (matchTextParam(line, sought, key, value)) {
            storeParam(info, key, value, out);
            removeKey(key);
        }
        if (sought.empty())
            break;
        if (matchDoubleParam(line, sought, key, value)) {
            storeParam(info, key, value, out);
            removeKey(key);
        }
        // 5. Patient height: the value sits on the fourth line after the parameter line.
        if (isSought(heightKey) && isHeightLine(line)) {
            bool stored = false;
            if (li + 4 < nLines) {
                QString valueLine = lines[li + 4];
                if (valueLine.endsWith(QChar('\r')))
                    valueLine.chop(1);
                QRegExp number("\\s*(\\S+.\\S+)\\s*", Qt::CaseSensitive, QRegExp::RegExp2);
                // A number line is short; the pattern's cost grows fast with length.
                if (valueLine.size() <= kMaxPatternText && number.indexIn(valueLine) >= 0) {
                    bool ok = false;
                    const float mm = number.cap(1).toFloat(&ok);
                    if (ok && std::isfinite(mm)) {
                        const float metres = mm / 1000.0f;
                        storeG(info, keyTag(heightKey), double(metres), "Patient's Size");
                        stored = true;
                    }
                }
            }
            li += 4; // the four lines are consumed
            if (!stored)
                std::cerr << "Warning: patientHeight not found or invalid in dat file?" << std::endl;
            removeKey(heightKey);
        }
    }

    // 6. Keys not found.
    if (!sought.empty()) {
        std::cerr << "Warning: failed to parse keywords: " << std::endl;
        for (const QString& k : sought)
            std::cerr << utf8(k) << std::endl;
    }

    // 7. Slab normal and orientation type from the protocol.
    std::cout << "Slice orientation..." << std::endl;
    info.sliceNormal[0] = float(protoNumber(in, "sSliceArray.asSlice[0].sNormal.dSag"));
    info.sliceNormal[1] = float(protoNumber(in, "sSliceArray.asSlice[0].sNormal.dCor"));
    info.sliceNormal[2] = float(protoNumber(in, "sSliceArray.asSlice[0].sNormal.dTra"));
    const double inPlaneRot = protoNumber(in, "sSliceArray.asSlice[0].dInPlaneRot");
    info.inPlaneRotation = float(inPlaneRot);
    if (protoText(in, "sSliceArray.asSlice[0].sNormal.dSag") == "1")
        info.orientation = 1;
    else if (protoText(in, "sSliceArray.asSlice[0].sNormal.dCor") == "1")
        info.orientation = 2;
    else if (protoText(in, "sSliceArray.asSlice[0].sNormal.dTra") == "1")
        info.orientation = 0;

    // 8. Orientation by patient position: the dominant normal component wins,
    // ties going to transversal before coronal before sagittal.
    const std::string position = info.tags[keyTag(QStringLiteral("PatientPosition"))];
    if (position == "HFS") {
        const float s = std::fabs(info.sliceNormal[0]);
        const float c = std::fabs(info.sliceNormal[1]);
        const float t = std::fabs(info.sliceNormal[2]);
        if (s >= c && s >= t) {
            info.orientation = 1;
            info.tags[kImageOrientation] = "0\\1\\0\\0\\0\\-1";
        }
        if (c >= s && c >= t) {
            info.orientation = 2;
            info.tags[kImageOrientation] = "1\\0\\0\\0\\0\\-1";
        }
        if (t >= s && t >= c) {
            info.orientation = 0;
            info.tags[kImageOrientation] = "1\\0\\0\\0\\1\\0";
        }
    } else if (position == "HFP") {
        std::cout << "Warning: DICOM position tags for PatientPosition=HFP not tested!" << std::endl;
    } else {
        std::cout << "Warning: patient orientation " << position
                  << " has not been tested extensively - please double-check image orientation" << std::endl;
    }

    // 9. Positions in mm.
    info.scanRegionPos[0] = float(protoNumber(in, "lScanRegionPosSag"));
    info.scanRegionPos[1] = float(protoNumber(in, "lScanRegionPosCor"));
    info.scanRegionPos[2] = float(protoNumber(in, "lScanRegionPosTra"));
    info.slicePosition[0] = float(protoNumber(in, "sSliceArray.asSlice[0].sPosition.dSag"));
    info.slicePosition[1] = float(protoNumber(in, "sSliceArray.asSlice[0].sPosition.dCor"));
    info.slicePosition[2] = float(protoNumber(in, "sSliceArray.asSlice[0].sPosition.dTra"));

    // 10. Fields of view and matrix.
    const double fovRead = protoNumber(in, "sSliceArray.asSlice[0].dReadoutFOV");
    const double fovPhase = protoNumber(in, "sSliceArray.asSlice[0].dPhaseFOV");
    const double slabThick = protoNumber(in, "sSliceArray.asSlice[0].dThickness");
    out.fovSet = true;
    out.fovReadout = float(fovRead);
    out.fovPhase = float(fovPhase);
    out.slabThickness = float(slabThick);
    info.readoutFOV = truncToInt(float(fovRead));
    info.phaseFOV = truncToInt(float(fovPhase));
    info.thickness = truncToInt(float(slabThick));
    // The matrix sizes divide the fields of view into the pixel spacing of
    // the image position; a size of 0 would make that position infinite.
    auto setCount = [](int& field, int64_t value, const char* what) {
        if (value > 0 && value <= std::numeric_limits<int>::max())
            field = int(value);
        else
            std::cerr << "Warning: " << what << " is " << value << " - keeping " << field << "." << std::endl;
    };
    setCount(info.baseResolution, protoText(in, "sKSpace.lBaseResolution").trimmed().toLongLong(), "sKSpace.lBaseResolution");
    setCount(info.phaseEncodingLines, protoText(in, "sKSpace.lPhaseEncodingLines").trimmed().toLongLong(), "sKSpace.lPhaseEncodingLines");
    setCount(info.nSlices, in.dimSlc, "the slice count");

    // 11. Rotation: rows 0 and 1 span the image plane; an in-plane rotation
    // turns them about row 2.
    const double* r = in.rotation;
    for (int i = 0; i < 9; ++i)
        info.rotMatrix[i] = float(r[i]);
    if (info.inPlaneRotation != 0.0f) {
        std::cout << "Warning: Non-zero in-plane rotation!" << std::endl;
        std::cout << "rotMatrix: " << std::endl;
        for (int row = 0; row < 3; ++row)
            std::cout << r[3 * row] << ", " << r[3 * row + 1] << ", " << r[3 * row + 2] << std::endl;
        std::cout << "inPlaneRotation: " << info.inPlaneRotation << std::endl;
        const double angle = double(info.inPlaneRotation);
        const double co = std::cos(angle), si = std::sin(angle);
        for (int k = 0; k < 3; ++k) {
            info.rotMatrix[k] = float(r[k] * co + r[3 + k] * si);
            info.rotMatrix[3 + k] = float(-r[k] * si + r[3 + k] * co);
        }
        std::cout << "Dicom rotMatrix: " << std::endl;
        for (int row = 0; row < 3; ++row)
            std::cout << info.rotMatrix[3 * row] << ", " << info.rotMatrix[3 * row + 1] << ", "
                      << info.rotMatrix[3 * row + 2] << std::endl;
    }

    // 12. Sequence timing (protocol times in microseconds, DICOM in ms).
    {
        const std::string flip = utf8(protoText(in, "adFlipAngleDegree[0]"));
        if (flip.empty())
            info.tags[kFlipAngle] = flip;
        else
            storeDS(info, kFlipAngle, flip, "Flip Angle");
        storeG(info, kRepetitionTime, protoNumber(in, "alTR[0]") / 1000.0, "Repetition Time");
        storeG(info, kEchoTime, protoNumber(in, "alTE[0]") / 1000.0, "Echo Time");
    }

    // 13. Slice thickness per image and in-plane pixel spacing.
    int64_t partitions;
    if (mode == MODE_PAR_MEAS)
        partitions = in.dimParMeas;
    else if (mode == MODE_PAR)
        partitions = in.dimParProt;
    else
        partitions = in.dimSlc;
    if (partitions > 0) {
        info.tags[kSliceThickness] = fTextDS(slabThick / double(partitions));
    } else {
        std::cerr << "Warning: partition count is " << partitions << " - keeping Slice Thickness "
                  << info.tags[kSliceThickness] << "." << std::endl;
    }
    const int64_t halfCol = in.dimCol / 2;
    if (halfCol > 0) {
        info.tags[kPixelSpacing] =
            fTextDS(fovRead / double(halfCol)) + "\\" + fTextDS(fovPhase / double(halfCol));
    } else {
        std::cerr << "Warning: readout length is " << in.dimCol << " - keeping Pixel Spacing "
                  << info.tags[kPixelSpacing] << "." << std::endl;
    }
}

std::vector<DcmTagKey> DicomHeaderFill::tagsFilled()
{
    std::vector<DcmTagKey> tags;
    for (const HeaderKey& k : kKeys)
        if (k.tag != kNoTag)
            tags.push_back(k.tag);
    tags.insert(tags.end(), std::begin(kDateTags), std::end(kDateTags));
    tags.push_back(kStudyTime);
    tags.insert(tags.end(), std::begin(kProtocolTags), std::end(kProtocolTags));
    return tags;
}

std::vector<DcmTagKey> DicomHeaderFill::dateTags()
{
    return std::vector<DcmTagKey>(std::begin(kDateTags), std::end(kDateTags));
}
