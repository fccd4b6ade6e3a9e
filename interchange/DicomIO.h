#ifndef TRELK_INTERCHANGE_DICOMIO_H
#define TRELK_INTERCHANGE_DICOMIO_H

#include "core/Data.h"
#include "interchange/DcmInfo.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <string>
#include <vector>

// Writes reconstructed images as DICOM MR Image Storage files (Explicit VR
// Little Endian, 16-bit words holding 12-bit magnitudes) and reads DICOM
// images back into Data arrays. Static functions, no state; called from one
// thread at a time (the DICOM toolkit's dictionary is process-wide).
class DicomIO
{
public:
    // State of one exported time series: the study, the frame of reference
    // and one series per time frame, made on first use by continueTimeSeries
    // and shared by every slice written with the same record.
    struct Dicom4DInfo
    {
        std::string studyUID;
        std::string frameOfRefUID;
        std::vector<std::string> seriesUIDs;         // one per time frame
        std::vector<std::string> seriesNumbers;      // one per time frame
        std::vector<std::string> acquisitionTimes;   // caller: one per time frame
        std::vector<std::string> seriesDescriptions; // caller: empty or one per time frame
        int seriesNumberOffset = 0;                  // series number = frame + offset + 1
        int firstSlice = 0;                          // slab slice held by slice 0 (its position)
        std::string filePrefix;                      // file name prefix, flat layout
        DcmInfo dcmInfo;                             // header values and geometry of every file
    };

    // What an export reached the directory with: the paths written and the
    // number of files that could not be written. Calls add to it.
    struct ExportReport
    {
        int filesFailed = 0;
        std::vector<std::string> filesWritten;
        // The first file the system refused, as its error line names it
        // ("<path> cannot be written: <reason>" or "<path> not written
        // completely: <reason>"); empty when no write failed that way.
        std::string firstUnwritten;
    };

    // True for a good status; otherwise prints "Error saving DICOM file: "
    // and the toolkit's text to standard error and returns false.
    static bool checkDcmStatus(OFCondition status);

    // True when the toolkit's data dictionary is loaded; without it no
    // element gets its value representation, so nothing is written.
    static bool dictionaryLoaded();

    // One word per element of the volume (all four lengths): the magnitude,
    // or (|z| - min) / (max - min) * 4095 with rescale, clamped to 0 .. 4095
    // (NaN gives 4095; an element at min gives 0, also with max = min). A
    // bound of -1 is replaced by the volume's magnitude
    // minimum or maximum. The array comes from MallocProxy; the caller frees
    // it with MallocProxy::free_memory_default. Null when it cannot be had.
    static unsigned short* data2uint(Data* volume, bool rescale, float min, float max);

    // Writes one image of columns x rows words (column index fastest) as one
    // file at path, with the header record's entries, the series identifiers
    // of frame `frame` and the geometry of slab slice `slice` + info.firstSlice
    // (all zero-based).
    // A header entry that cannot be put is reported with its tag and left out;
    // any other failure writes no file and returns false. When the file
    // itself could not be written, *failure (when given) names it and the
    // system's reason as the error line does.
    static bool exportDicom(const char* path, unsigned short* pixels, unsigned short columns,
                            unsigned short rows, unsigned short slice, unsigned short frame,
                            Dicom4DInfo info, std::string* failure = nullptr);

    // Writes the frames of one slice (volume lengths: columns, rows, 1,
    // frames) as one file per frame, continuing the series of `info`. Flat
    // layout: <directory>/<prefix>reco.<frame>.<slice>.dcm; with seriesDirs:
    // <directory>/series_T<frame>/slice<slice>.dcm. min/max: the intensity
    // window (-1: the volume's own; max 0: no rescaling). Returns false when
    // a frame directory cannot be made, the dictionary is missing or the
    // words cannot be allocated; a single file that fails is counted in
    // report (when given) and the export goes on.
    static bool continueTimeSeries(Data* volume, const char* directory, Dicom4DInfo& info, int slice,
                                   bool seriesDirs, float min, float max, ExportReport* report = nullptr);

    // L0*L1 words into the current slice of data as (word, 0).
    static void uint2data(Data* data, const unsigned short* words);

    // Reads one DICOM image into the current slice of data; allocates
    // columns x rows x channels x 1 when data has no buffer.
    static bool importSlice(const char* path, Data& data, int channels, bool applySlope);

    // Reads every *.dcm / *.ima file of a directory (byte order of names)
    // into successive channels. False only when the directory cannot be opened.
    static bool importSliceSeries(const char* directory, Data& data, bool applySlope);

    // True when the file is a DICOM file (the 128-byte preamble and "DICM",
    // then file meta information) whose data set names its SOP class and SOP
    // instance, which is what a C-STORE sender needs to send it. Decided by
    // the file's head alone (DicomFileHead): at most DicomFileHead::kMaxBytes
    // are read, whatever the file's size, and nothing is printed.
    static bool isStorableFile(const char* path);

    // Writes a volume (columns, rows, slices, frames) as one series per frame,
    // <directory>/series_T<frame>/slice<slice>.dcm, window = its own range.
    static bool export3Dseries(Data* volume, const char* directory);
};

#endif
