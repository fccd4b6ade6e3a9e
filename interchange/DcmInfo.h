#ifndef TRELK_INTERCHANGE_DCMINFO_H
#define TRELK_INTERCHANGE_DCMINFO_H

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <map>
#include <string>

// DICOM header values of one measurement, carried from the raw-file reader to
// the DICOM writer: one value text per tag plus the slab geometry from which
// the writer computes image position and orientation.
//
// Texts are UTF-8 (the files declare "ISO_IR 192"); multi-valued texts use the
// backslash as separator. The map holds texts only: the value representation
// comes from the data dictionary when the writer creates the element.
//
// Plain value class: copying copies the map and every geometry field. A record
// is never shared between threads; each export gets its own copy.
class DcmInfo
{
public:
    // Creates the record with defaults for patient, slice thickness, pixel
    // spacing, patient position and orientation, so that every exported file
    // carries them even when the raw file lacks them.
    DcmInfo();
    DcmInfo(DcmInfo const&) = default;
    DcmInfo& operator=(DcmInfo const&) = default;

    // Writes the tag map as text, one line per entry in ascending tag order:
    // "(gggg,eeee)<TAB>value". Geometry fields are not written. The file
    // replaces the name only when complete (AtomicFile); silent when it
    // cannot be written.
    void saveFile(const char* path);

    // Reads a file written by saveFile into the map: entries in the file
    // replace or add texts, others stay. Returns false when the file cannot be
    // opened or a tag text cannot be parsed (entries read before it stay).
    // The flag has no effect.
    bool loadFile(const char* path, bool verbose = false);

    // Tag -> UTF-8 value text, ascending (group, element).
    std::map<DcmTagKey, std::string> tags;

    int orientation;           // 0 transversal, 1 sagittal, 2 coronal
    int readoutFOV;            // mm, truncated towards zero
    int phaseFOV;              // mm, truncated
    int thickness;             // slab thickness in mm, truncated
    int baseResolution;        // matrix size along the readout
    int phaseEncodingLines;    // matrix size along the phase direction
    int nSlices;               // images per slab
    float scanRegionPos[3];    // table position (sag, cor, tra) in mm
    float slicePosition[3];    // slab centre (sag, cor, tra) in mm
    float sliceNormal[3];      // slab normal (sag, cor, tra)
    float inPlaneRotation;     // radians
    float rotMatrix[9];        // 3x3 direction matrix, row by row; rows 0, 1 span the image plane
};

#endif
