#ifndef TRELK_INTERCHANGE_DICOMTEXT_H
#define TRELK_INTERCHANGE_DICOMTEXT_H

#include <cstddef>
#include <string>

// Text rules of DICOM values that the header filler and the writer share:
// decimal strings (DS) and UTF-8 validity (which the file-name codec shares).
// Static functions, no state.
class DicomText
{
public:
    // Shortest "%g"-style text of a finite value that fits a DS value
    // (at most 16 characters); false for NaN and infinities.
    static bool formatDS(double value, std::string& out);

    // One DS value as copied from elsewhere: kept when it already is a valid
    // DS (at most 16 characters of the DS grammar, finite), reformatted when
    // it is a finite number that is too long, false otherwise (out unchanged).
    static bool normaliseDS(const std::string& value, std::string& out);

    // The same for a backslash-separated multi-value DS text; an empty text
    // is valid (an empty element).
    static bool normaliseMultiDS(const std::string& value, std::string& out);

    // True when the bytes are well-formed UTF-8 (no overlong forms,
    // surrogates or code points above U+10FFFF).
    static bool isValidUtf8(const std::string& bytes);

    // Length (1 to 4) of the well-formed UTF-8 sequence at the start of the
    // n bytes at s; 0 when none starts there (n == 0 included).
    static int utf8SequenceLength(const unsigned char* s, size_t n);
};

#endif
