#ifndef TRELK_APP_MEASUREMENTRECORD_H
#define TRELK_APP_MEASUREMENTRECORD_H

#include "interchange/DcmInfo.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// What the execution stage needs of the measurement a job was prepared from
// and that the job's files do not hold: the DICOM header record (with the
// accession number in force and the dates filled in for a measurement
// without them), the frame centre times, the bolus arrival time, the
// segments, the frame step and undersampling the frames were cut with, the
// gating as it was done, the first partition read, the slice interpolation,
// the field-of-view crop, the gridding shifts, whether the k-space was
// pre-weighted, and the raw file's protocol values; by size and SHA-256, the
// files the preparation wrote for the job, so that a record is taken only
// with the files it was written with; and every line of the job file with
// the slice it was prepared for, so that each image goes to its own slice
// whatever lines a job file is run with.
// The preparation stage keeps it in a text file beside the job file, so that
// a later run of that job file writes the DICOM files of the same patient,
// study, geometry and times.
//
// The file is text with CR LF line ends: the line "TrelkR measurement record
// 2", then one line per value ("key value"; "tag gggg,eeee value" per header
// tag; "file size sha256 name" per job file; "job slice f1 f2 f3 f4 f5"
// per job line, each field escaped with its blanks as "\x20" and an empty
// one written "\-", which the escaping never writes; lists as their count followed
// by the values, blank-separated), then the line "end", so that a foreign or
// truncated file does not read. Values the writer never writes (a number not
// in plain decimal, a frame time that is not a finite number from 0 to
// MAX_TIME, a matrix size or slice count below 1, a value outside its
// setting's bounds, a header tag the preparation does not fill in, an
// accession number the settings refuse, job lines whose slices are not
// 0 ... lines-1 each once) make the file not read either. Texts
// are kept byte for byte: a backslash is written "\\" and every byte outside
// the printable ASCII range "\xHH", so that a line end or a tab in a patient
// name cannot end its line. Floats are written with 9 significant digits,
// which read back to the same float.
//
// Plain value class; read() and write() print nothing and say why they
// failed in their own words.
class MeasurementRecord {
public:
    // The protocol values of the raw file that the execution stage reads
    // (the three-phase series, the slice interpolation).
    struct Protocol {
        bool known = false;             // taken from a raw file
        int linesAll = 0;               // spokes of the whole protocol (DIM_LIN_ALL)
        float scanTimeSec = 0.0f;       // "lScanTimeSec" as a number; 0 when absent
        int partitionsOversampled = 0;  // partitions of the Fourier grid (DIM_PAR_OVERSAMPLED)
        int partitionsProtocol = 0;     // partitions of the protocol (DIM_PAR_PROT)
        int imagesPerSlab = 0;          // images per slab (DIM_SLC)
        int partitionsMeasured = 0;     // measured partitions, the partial-Fourier window (DIM_PAR_MEAS)
    };

    // A file the preparation wrote for the job, known by its name without
    // directory (the job file and its files may move together).
    struct JobFile {
        std::string name;
        int64_t size = 0;
        std::string sha256;  // 64 lower-case hexadecimal digits
    };

    // A line of the job file as the preparation wrote it: the slice it was
    // prepared for (its partition counted from the first one read) and its
    // five fields byte for byte (input, angles, coil sensitivities,
    // normalisation image, result; empty where the field is).
    struct JobLine {
        int slice = 0;
        std::array<std::string, 5> fields;
    };

    // Largest frame time or arrival time a record holds: seconds of a
    // measurement (or its spokes for array input) far beyond any scan, and
    // small enough for the milliseconds of the acquisition times.
    static constexpr float MAX_TIME = 2.0e6f;

    bool headerFromMeasurement = false;      // dcmInfo holds a raw file's values, not the placeholders
    DcmInfo dcmInfo;                         // every tag and geometry field
    std::vector<float> frameTimes;           // per frame: centre time (seconds; spokes for array input)
    float bolusArrivalSec = 0.0f;            // 0: no bolus detected
    std::vector<int> firstSpokeInSegment;    // Preprocessing.vFirstSpokeInSubinterval as the frames were cut
    std::vector<int> spokesPerFrameInSegment;  // Preprocessing.vSpokesPerTimeStamp, likewise
    std::vector<int> segmentFirstFrame;      // per segment: its first frame
    bool gated = false;                      // the spokes were reordered or selected by gating
    int firstPartition = 0;                  // Input.FirstPartition as the slab was read
    int interpolation = 0;                   // Input.Interpolate3d as the slab was read (3: slices interpolated after)
    bool slidingWindow = false;              // Preprocessing.SlidingWindow as the frames were cut
    int slidingWindowSize = -1;              // Preprocessing.SlidingWindowSize, likewise
    int undersampling = 1;                   // Preprocessing.RetrospectiveUndersampling, likewise
    int gatingMode = 0;                      // Preprocessing.SelfGating as set (named only when gated)
    float gatingTolerance = 1.0f;            // Preprocessing.GatingTolerance, likewise
    int reducedFov = 0;                      // Preprocessing.ReducedFOV: the readout crop of the k-space
    float gradientShiftX = 0.0f;             // System.GradientShiftX as the k-space is gridded (calibrated,
    float gradientShiftY = 0.0f;             // ... and in the units of a cropped readout)
    float readoutShift = 0.5f;               // System.ReadoutShift, likewise
    bool preWeighted = false;                // the k-space is radially pre-weighted (CG compatibility mode)
    Protocol protocol;
    std::vector<JobFile> jobFiles;           // what the preparation wrote for the job
    std::vector<JobLine> jobLines;           // the job file's lines, one per slice; empty in an older record

    // The size and SHA-256 of the regular file at path, its name without
    // directory as the entry's name; false with the system's reason.
    static bool describeFile(std::string const& path, JobFile& file, std::string* reason);
    // The entry of a name without directory; null when the record has none.
    JobFile const* jobFile(std::string const& name) const;

    // The file's first line, which names what it is and its version.
    static char const* const FIRST_LINE;

    // The whole file's bytes.
    std::string text() const;
    // Reads the bytes of a file; false, with the reason in *problem and the
    // record unchanged, when they are not a complete record of this version.
    // The reasons complete a sentence about the file: "is empty", "is not a
    // measurement record (...)", "is incomplete (...)", "is corrupt: line 7:
    // ...".
    bool parse(std::string const& bytes, std::string* problem);

    // Writes the file through AtomicFile (nothing at path unless the whole
    // file was written); false with the system's reason in *reason.
    bool write(std::string const& path, std::string* reason) const;
    // Reads the file at path (a regular file only); false, with the reason
    // ("does not exist", "is not a regular file", ... or parse()'s) in
    // *problem and the record unchanged, when it does not read.
    bool read(std::string const& path, std::string* problem);
};

#endif
