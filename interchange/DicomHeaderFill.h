#ifndef TRELK_INTERCHANGE_DICOMHEADERFILL_H
#define TRELK_INTERCHANGE_DICOMHEADERFILL_H

#include "interchange/DcmInfo.h"

#include <QMap>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

// Fills a DcmInfo from what the raw-file reader knows about one measurement:
// patient, sequence and acquisition values from the XML-like parameter text
// of the measurement header, geometry, timing and matrix from the ASCCONV
// protocol map and the dimensions, the slab rotation from the first scan
// header. This is the body of MeasReader::fillDicomHeader, kept apart from the
// reader so that it works on plain values.
//
// Text handling: the header bytes are decoded once, as UTF-8 when their text
// lines are well-formed UTF-8 and otherwise as Latin-1 (one character per
// byte); lines holding binary fields (control bytes, such as the header's
// length) do not take part in that decision. Every text stored in the record
// is UTF-8. Numbers copied into decimal-string
// elements are kept when they are valid DS values, shortened when they are
// longer than 16 characters and never stored when they are not finite.
class DicomHeaderFill
{
public:
    // Partition count that divides the slab thickness (MeasReader::INTERP_MODE).
    enum { MODE_PAR_MEAS = 0, MODE_PAR = 1, MODE_SLC = 2 };

    struct Input
    {
        QString rawFile;                                // raw measurement file
        uint64_t protoOffset = 0;                       // first byte of the measurement header
        uint64_t dataOffset = 0;                        // first byte of its scan data
        const QMap<QString, QString>* ascMap = nullptr; // protocol key -> value text, quotes kept
        int64_t dimCol = 0;                             // readout samples (twice the base resolution)
        int64_t dimSlc = 0;                             // images per slab
        int64_t dimParMeas = 0;                         // measured partitions
        int64_t dimParProt = 0;                         // partitions in the protocol
        double rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}; // first scan header, row by row
    };

    // What the reader takes back into its own state.
    struct Output
    {
        bool patientPositionFound = false;
        std::string patientPosition;   // UTF-8, quotes removed
        bool fovSet = false;           // false when the sequence is not supported
        float fovReadout = 0.0f;       // mm
        float fovPhase = 0.0f;         // mm
        float slabThickness = 0.0f;    // mm
    };

    // Changes only the entries and fields it has a value for; everything else
    // in the record stays as it was. Problems are reported as messages only.
    static void fill(DcmInfo& info, int mode, const Input& in, Output& out);

    // Every element fill() may set (it sets those it has a value for): the
    // header parameters' elements, the dates and study time of the frame of
    // reference, and the protocol's geometry and timing elements.
    static std::vector<DcmTagKey> tagsFilled();
    // Study, series, acquisition and content date, which fill() takes from
    // the frame of reference.
    static std::vector<DcmTagKey> dateTags();

    // Header parameter lines, matched in time linear in the line length (the
    // header is outside input; a backtracking pattern can take minutes on one
    // crafted line). Both search the whole line and take the rightmost
    // parameter that matches, as a pattern with a greedy leading ".*" does;
    // \s is QChar::isSpace, \d an ASCII digit.
    //   text:   <Param(String|Long)."KEY">\s*{\s*(\d+|".+"|)\s*}
    //   double: <ParamDouble."KEY">\s*{\s+<Precision>\s+\d+\s+(\S+)\s+}
    // KEY is one of keys; value is the capture (quotes kept).
    static bool matchTextParam(const QString& line, const std::vector<QString>& keys, QString& key,
                               QString& value);
    static bool matchDoubleParam(const QString& line, const std::vector<QString>& keys, QString& key,
                                 QString& value);
};

#endif
