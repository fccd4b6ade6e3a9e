/*
 * Checks and produces the text of DICOM decimal-string (DS) values, and checks UTF-8 byte
 * sequences. isDSGrammar decides the syntax alone. normaliseDS keeps a value that already fits and
 * otherwise falls back to formatDS for a finite number that is too long. normaliseMultiDS runs
 * normaliseDS on each backslash-separated part. isValidUtf8 steps through the bytes with
 * utf8SequenceLength, which the file-name codec also calls at each position.
 */
#include "interchange/DicomText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// DS grammar: optional blanks, [+-] digits [. digits] [(e|E) [+-] digits],
// optional blanks; at least one digit in the mantissa.
bool isDSGrammar(const std::string& s)
{
    size_t i = 0, n = s.size();
    while (i < n && s[i] == ' ') ++i;
    while (n > i && s[n - 1] == ' ') --n;
    // A text that is empty or holds only blanks is not a DS value.
    if (i == n) return false;
    if (s[i] == '+' || s[i] == '-') ++i;
    size_t digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') { ++i; ++digits; }
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && s[i] >= '0' && s[i] <= '9') { ++i; ++digits; }
    }
    // digits counts the integer and the fraction digits together, so ".5" and "5." pass but "."
    // and "+" do not.
    if (digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t expDigits = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9') { ++i; ++expDigits; }
        if (expDigits == 0) return false;
    }
    // Anything left after the number other than the trimmed trailing blanks rejects the text, e.g.
    // "1.5x".
    return i == n;
}

} // namespace

bool DicomText::formatDS(double value, std::string& out)
{
    if (!std::isfinite(value))
        return false;
    char buf[64];
    // Most precise "%g" text that still fits 16 characters.
    for (int prec = 16; prec >= 1; --prec) {
        // For 1.0/3, precision 16 gives "0.3333333333333333" (18 characters) and 15 gives 17
        // characters; 14 gives "0.33333333333333", which fits.
        const int len = std::snprintf(buf, sizeof(buf), "%.*g", prec, value);
        if (len > 0 && len <= 16) {
            out.assign(buf, size_t(len));
            return true;
        }
    }
    return false; // not reached: "%.1g" is at most 8 characters
}

bool DicomText::normaliseDS(const std::string& value, std::string& out)
{
    if (!isDSGrammar(value))
        return false;
    const double v = std::strtod(value.c_str(), nullptr);
    if (!std::isfinite(v))
        return false; // e.g. 1e999
    // The length counts the original blanks, and a valid value of at most 16 characters is copied
    // as given, blanks included.
    if (value.size() <= 16) {
        out = value;
        return true;
    }
    // For example, "3.14159265358979323" (19 characters) comes out as "3.14159265358979", the
    // 15-digit form, because the 16-digit one is 17 characters long.
    return formatDS(v, out);
}

bool DicomText::normaliseMultiDS(const std::string& value, std::string& out)
{
    if (value.empty()) {
        out.clear();
        return true;
    }
    std::string result;
    size_t start = 0;
    while (true) {
        const size_t sep = value.find('\\', start);
        // An empty part, from two backslashes in a row or a trailing backslash, fails normaliseDS,
        // so the whole text is rejected.
        const std::string part = value.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        std::string fixed;
        // out is assigned only at the end, so on a failure it keeps its previous content.
        if (!normaliseDS(part, fixed))
            return false;
        result += fixed;
        if (sep == std::string::npos)
            break;
        result += '\\';
        start = sep + 1;
    }
    out = result;
    return true;
}

bool DicomText::isValidUtf8(const std::string& bytes)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const int len = utf8SequenceLength(s + i, n - i);
        if (len == 0)
            return false;
        i += static_cast<size_t>(len);
    }
    return true;
}

int DicomText::utf8SequenceLength(const unsigned char* s, size_t n)
{
    if (n == 0)
        return 0;
    const unsigned c = s[0];
    if (c < 0x80)
        return 1;
    size_t len;
    unsigned cp;
    // The lead byte sets the length and its payload bits; leads 0x80 to 0xC1 and 0xF5 and above
    // return 0 here, because 0xC0 and 0xC1 can only start overlong forms and 0xF5 and up only code
    // points beyond U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the buffer counts as invalid, and the codec's decoder
    // escapes its lead as a single byte.
    if (len > n) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((s[k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[k] & 0x3F);
    }
    // This refuses overlong 3- and 4-byte forms, UTF-16 surrogates and values above U+10FFFF; e.g.
    // E0 80 80 decodes to 0, which is below 0x800, so it returns 0.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF
        || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return static_cast<int>(len);
}
