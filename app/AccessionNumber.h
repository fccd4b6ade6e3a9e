#ifndef TRELK_APP_ACCESSIONNUMBER_H
#define TRELK_APP_ACCESSIONNUMBER_H

#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

// The accession number goes into DICOM element (0008,0050), a short string
// (SH): at most 16 characters from the default repertoire, no backslash (the
// value separator) and no control characters. Empty is allowed.
class AccessionNumber {
public:
    static const int MAX_LENGTH = 16;

    // The element (0008,0050).
    static DcmTagKey tag() { return DcmTagKey(0x0008, 0x0050); }

    // Empty when the value is acceptable, otherwise the reason in a few words.
    static QString problem(QString const& value);
};

#endif
