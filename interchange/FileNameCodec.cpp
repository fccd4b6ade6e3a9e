#include "interchange/FileNameCodec.h"

#include "interchange/DicomText.h"

#include <cstddef>

namespace {

// U+DC00 + byte stands for a byte that is not part of a valid UTF-8 sequence;
// only bytes from 0x80 on can be such a byte.
ushort const kEscapeBase = 0xDC00;
ushort const kEscapeFirst = 0xDC80;
ushort const kEscapeLast = 0xDCFF;

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Bytes at the end of s[0, n) that start a UTF-8 sequence the next piece of a
// stream may complete: a lead byte followed by fewer continuation bytes than
// it announces. 0 when the piece ends on a whole sequence or on bytes no
// continuation can make valid.
size_t openTail(unsigned char const* s, size_t n)
{
    for (size_t t = 1; t <= 3 && t <= n; ++t) {
        unsigned char const lead = s[n - t];
        if (isContinuation(lead))
            continue;
        size_t const need = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                          : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        return need > t ? t : 0;
    }
    return 0;
}

QString decodeBytes(unsigned char const* s, size_t n)
{
    QString out;
    out.reserve(static_cast<int>(n));
    size_t i = 0;
    while (i < n) {
        int const len = DicomText::utf8SequenceLength(s + i, n - i);
        if (len == 0) {
            out.append(QChar(static_cast<ushort>(kEscapeBase + s[i])));
            ++i;
            continue;
        }
        // A well-formed sequence: lead bits, then six bits per continuation byte.
        uint cp = len == 1 ? s[i] : len == 2 ? (s[i] & 0x1Fu) : len == 3 ? (s[i] & 0x0Fu) : (s[i] & 0x07u);
        for (int k = 1; k < len; ++k)
            cp = (cp << 6) | (s[i + static_cast<size_t>(k)] & 0x3Fu);
        if (QChar::requiresSurrogates(cp)) {
            out.append(QChar(QChar::highSurrogate(cp)));
            out.append(QChar(QChar::lowSurrogate(cp)));
        } else {
            out.append(QChar(static_cast<ushort>(cp)));
        }
        i += static_cast<size_t>(len);
    }
    return out;
}

void appendUtf8(QByteArray& out, uint cp)
{
    if (cp < 0x80) {
        out.append(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.append(static_cast<char>(0xC0 | (cp >> 6)));
        out.append(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.append(static_cast<char>(0xE0 | (cp >> 12)));
        out.append(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.append(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.append(static_cast<char>(0xF0 | (cp >> 18)));
        out.append(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.append(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.append(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// What no name decodes to (a surrogate without its partner, other than an
// escaped byte) has no bytes; it is written as U+FFFD, as Qt's UTF-8 does.
void appendInvalid(QByteArray& out, QTextCodec::ConverterState* state)
{
    if (state && (state->flags & QTextCodec::ConvertInvalidToNull))
        out.append('\0');
    else
        appendUtf8(out, 0xFFFD);
    if (state)
        ++state->invalidChars;
}

// *pendingHigh: a high surrogate still waiting for its low partner (0: none).
QByteArray encodeChars(QChar const* in, int length, ushort* pendingHigh, QTextCodec::ConverterState* state)
{
    QByteArray out;
    out.reserve(length * 3);
    for (int i = 0; i < length; ++i) {
        ushort const u = in[i].unicode();
        if (*pendingHigh != 0) {
            ushort const high = *pendingHigh;
            *pendingHigh = 0;
            if (QChar::isLowSurrogate(u)) {
                appendUtf8(out, QChar::surrogateToUcs4(high, u));
                continue;
            }
            appendInvalid(out, state);
        }
        if (QChar::isHighSurrogate(u))
            *pendingHigh = u;
        else if (u >= kEscapeFirst && u <= kEscapeLast)
            out.append(static_cast<char>(u - kEscapeBase));
        else if (QChar::isLowSurrogate(u))
            appendInvalid(out, state);
        else
            appendUtf8(out, u);
    }
    return out;
}

}  // namespace

QString FileNameCodec::decode(QByteArray const& bytes)
{
    return decodeBytes(reinterpret_cast<unsigned char const*>(bytes.constData()), static_cast<size_t>(bytes.size()));
}

QByteArray FileNameCodec::encode(QString const& name)
{
    ushort pendingHigh = 0;
    QByteArray out = encodeChars(name.constData(), name.size(), &pendingHigh, nullptr);
    if (pendingHigh != 0)
        appendInvalid(out, nullptr);
    return out;
}

void FileNameCodec::install()
{
    if (dynamic_cast<FileNameCodec*>(QTextCodec::codecForLocale()) != nullptr)
        return;
    // Constructed codecs are registered with Qt, which deletes them at exit.
    QTextCodec::setCodecForLocale(new FileNameCodec());
}

QByteArray FileNameCodec::name() const
{
    return QByteArray("UTF-8 with escaped bytes");
}

int FileNameCodec::mibEnum() const
{
    // No IANA character set: 0 is assigned to none, so no lookup by number
    // (106 is UTF-8) finds this codec in place of Qt's own.
    return 0;
}

QString FileNameCodec::convertToUnicode(char const* in, int length, ConverterState* state) const
{
    QByteArray bytes;
    if (state != nullptr) {
        for (int k = 0; k < state->remainingChars && k < 3; ++k)
            bytes.append(static_cast<char>(state->state_data[k]));
        state->remainingChars = 0;
    }
    bytes.append(in, length);
    unsigned char const* s = reinterpret_cast<unsigned char const*>(bytes.constData());
    size_t n = static_cast<size_t>(bytes.size());
    if (state != nullptr) {
        size_t const tail = openTail(s, n);
        n -= tail;
        for (size_t k = 0; k < tail; ++k)
            state->state_data[k] = s[n + k];
        state->remainingChars = static_cast<int>(tail);
    }
    return decodeBytes(s, n);
}

QByteArray FileNameCodec::convertFromUnicode(QChar const* in, int length, ConverterState* state) const
{
    ushort pendingHigh = 0;
    if (state != nullptr && state->remainingChars > 0) {
        pendingHigh = static_cast<ushort>(state->state_data[0]);
        state->remainingChars = 0;
    }
    QByteArray out = encodeChars(in, length, &pendingHigh, state);
    if (pendingHigh != 0) {
        if (state != nullptr) {
            state->state_data[0] = pendingHigh;
            state->remainingChars = 1;
        } else {
            appendInvalid(out, nullptr);
        }
    }
    return out;
}
