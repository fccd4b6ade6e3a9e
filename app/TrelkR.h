#ifndef TRELK_APP_TRELKR_H
#define TRELK_APP_TRELKR_H

#include "app/MeasurementRecord.h"
#include "app/TrelkConfig.h"
#include "core/Data.h"
#include "interchange/DcmInfo.h"
#include "interchange/DicomIO.h"
#include "reconstruction/CgDescentOptimizer.h"
#include "reconstruction/RecoAlgorithm.h"

#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class ChannelCompression;
class DataNormalization;
class MeasReader;
class SignalModel;
class SignalModelRadial2DMultiT_LUT;
class TrelkEnvironment;

// The driver: one object per run, built by the program entry, which then calls
// configure, prepare and run in this order.
//
// configure opens the input, resolves the run's dimensions against the raw
// file and picks the thread count. The driver keeps a pointer to the settings
// record (not owned) and writes resolved values back into it.
//
// Ownership: the driver owns both records, the readers (shared pointers), the
// noise processor, the channel compressor and its environment. The Data fields are views; the steps that allocate their
// buffers release them, never the destructor.
//
// Failures: every step reports its failure on standard error and the run goes
// on with what exists. A failure that means the run cannot deliver its images
// is also recorded with reportFailure; the program entry turns the record into
// its exit status.
class TrelkR {
public:
    // Exit statuses of the program.
    enum RUN_STATUS {
        RUN_OK = 0,       // every stage delivered
        RUN_REFUSED = 1,  // refused before any work started (command line, settings)
        RUN_FAILED = 2    // started and did not deliver
    };

    // The raw-file reader's record of the measurement.
    struct measParams {
        measParams();
        DcmInfo dcmInfo;                  // DICOM values and geometry, filled by the preparation stage
        bool headerFromMeasurement;       // dcmInfo holds a raw file's values, not its placeholders
        MeasurementRecord::Protocol protocol;  // the raw file's protocol values; set when the file opens
        int interpolationMode;            // MeasReader::INTERP_MODE; set by refreshDims
        std::vector<int> channels;        // channel indices to read, in reading order
        std::vector<int> prescanChannels; // matching prescan channels (prescan path only)
    };

    // The job: input and temporary paths, per-job file lists and frame table.
    struct jobParams {
        QString inputPath;                // argument 1 of the command line
        QString prescanPath;              // empty in every run
        QString tmpDir;                   // set by the preparation stage
        QString jobFilePath;              // set by the preparation stage; empty for job input
        QStringList inputFiles;           // per job: frame k-space file
        QStringList profileFiles;         // per job: coil-sensitivity file
        QStringList normalizationFiles;   // per job: normalisation-image file
        QStringList outputFiles;          // per job: result file
        QString anglesFile;               // the angles file every job uses
        std::vector<int> spokesPerFrame;  // one entry per frame
        std::vector<float*> frameAngles;  // per frame: first angle in the settings' spoke-angle array
        std::vector<float> frameTimes;    // per frame: centre time in seconds
        std::vector<int> segmentFirstFrame; // per segment: index of its first frame
        // Per job: the job file's line it came from, as loadJob read it.
        struct JobFileLine {
            int number = 0;                   // 1 for the first line
            std::string text;                 // the line without the white space around it, as
                                              // messages show it (control bytes as "\xHH")
            std::array<std::string, 5> fields;  // each field without the white space around it
        };
        std::vector<JobFileLine> jobFileLines;
        // Per job: the slice it was prepared for, from the measurement record
        // of a job-file run; empty: job j is slice j.
        std::vector<int> jobSlices;
        int slices = 0;                   // slices of the prepared slab; 0: one per job
    };

    // Frames cut from the spokes of a run, in frame order across segments.
    struct FrameTable {
        std::vector<int> spokes;             // spokes per frame
        std::vector<int> firstSpoke;         // first spoke of each frame in the k-space
        std::vector<int> segmentFirstFrame;  // per segment: its first frame (== frame count when it has none)
        std::vector<int> segmentStep;        // per segment: spokes between consecutive frame starts
    };

    // Image-series buffers (frames x image matrix) an optimiser keeps per
    // reconstruction thread, for the memory estimate. L-BFGS keeps its
    // history and, beyond it, the buffers of the bridge between the float
    // image and the double-precision optimiser library, so its count has to
    // cover those as well: the library's history of (2*6 + 5) vectors is held
    // in double (34 float-image equivalents) and the bridge adds a double copy
    // of x (2) and a float gradient (1). CG_DESCENT keeps 7 plus its extra
    // memory.
    static const int64_t LBFGS_IMAGE_BUFFERS = 37;
    static const int64_t CGDESCENT_IMAGE_BUFFERS = 7 + CgDescentOptimizer::memory;
    static const int64_t NLCG_IMAGE_BUFFERS = 3;

    // Uses the machine's environment.
    TrelkR();
    // Uses the given environment; null means the machine's.
    explicit TrelkR(boost::shared_ptr<TrelkEnvironment> environment);
    ~TrelkR();

    // Keeps the settings (not owned; must outlive the driver) and the paths,
    // opens the input (probeData) and replaces System.MaxThreads by the
    // automatic count when it is below 1 or System.AutoMaxThreads is set.
    // Afterwards System.MaxThreads is at least 1.
    void configure(TrelkConfig* settings, char const* input, char const* prescan);
    // Opens the input according to Input.SourceType.
    void probeData();
    // Resolves partition range, repetitions, spokes per frame and spoke limit
    // against the open raw file; does nothing without one. Safe to repeat.
    // False (and a recorded failure) when Input.FirstPartition lies beyond the
    // file's partitions.
    bool refreshDims();
    // Thread count from the processors and, for raw-file input, from the
    // memory estimate against the memory the kernel can give the run (the
    // environment's usableMemoryKB, the figure of the memory refusals); at
    // least 1.
    int getAutoNumThreads();
    // Estimated memory of a reconstruction in GiB (8-byte complex samples) for
    // the given spokes per frame, thread count, optimiser and algorithm; 0
    // without an open raw file or without a positive spokes per frame.
    float estimateRequiredMem(int spokesPerFrame, int threads, TrelkConfig::TRELK_OPTIMIZER optimizer,
                              TrelkConfig::TRELK_RECOALGO algorithm);
    // Copies gradient shifts, oversampling factors and readout shift into the
    // class-wide gridding state.
    void update_gridding_parameters();

    // The preparation stage: input to intermediate files and job file in tmpdir.
    void prepare(char const* tmpdir);
    // ---- Preparation stage ------------------------------------------------
    // The chain from the k-space to the intermediate files and the job file.
    // False (with the reason on standard error) when no job could be written;
    // a file that could not be written is then named with the system's reason
    // in *failure when given (empty for other failures).
    bool createMultiT(Data& kspace, QString jobFile, Data* prescan, QString* failure = nullptr);

    // Calibration gridding: one adjoint NUFFT image per channel and partition
    // of all spokes into images (allocated here).
    void performSingleGridding(Data* kspace, Data* images, boost::shared_ptr<float> angles);
    // Adaptive coil sensitivities of every partition of the gridded images
    // (the images stay unchanged); sensitivities are allocated here.
    void filterSensitivitiesSilent(Data* images, Data* sensitivities);
    // Field-of-view crop along the readout of the k-space, and the matching
    // centred crop of the images and sensitivities.
    void undoOS(Data& kspace, Data& images, Data& sensitivities);
    // Fraction of the readout the field-of-view crop keeps: 3/4 for
    // Preprocessing.ReducedFOV 1, 1/2 for any other non-zero value.
    static float reducedFovFraction(int reducedFov);
    // Brings the gradient-delay and readout shifts of the settings from
    // samples of the whole readout into samples of the cropped one (times the
    // fraction above), in the settings and the class-wide gridding state.
    void shiftsToReducedFov();
    // The current slice of normImage (every partition with allPartitions)
    // times (sum over channels of |S|)^2 of the sensitivities' current partition.
    static void normalizeImage(Data* normImage, Data* sensitivities, bool allPartitions);
    // Normalisation image of the sensitivities: (sum_c |S_c|)^2 per
    // partition, scaled to a largest magnitude of 1; allocated here.
    static bool computeNormalizationImage(Data& normImage, Data& sensitivities);
    // Centred crop of the sensitivities and the normalisation image to the
    // image matrix of the reconstruction for readout length L0.
    static void cropToReconMatrix(long readout, Data& sensitivities, Data& normImage);
    // Image matrix of the reconstruction models for a readout length, with
    // the class-wide recon oversampling (rounded, as the models do).
    static long reconMatrixSize(long readout);
    // Reference block size of the sensitivity estimate for a matrix of N
    // pixels, clamped into 2 .. N (clamped tells whether it had to be).
    static int sensitivityBlockSize(float resolution, int N, bool* clamped);

    // Noise step: calibrates the configured processor from the outer readout
    // samples of up to 200 spokes and applies it to the k-space.
    void doNoiseDecorrelation(Data& kspace, Data* prescan);
    // Builds the coil compressor from kspace and compresses it into out;
    // false (out without a buffer) when the compression failed.
    bool doChaCompression(Data& kspace, Data& out, float q, bool count);
    // Compresses the k-space, the sensitivities and (when it holds a
    // buffer) the prescan data with one compressor; either all of them are
    // replaced or none is.
    void compressChannels(Data& kspace, Data& sensitivities, Data& prescan);

    // Cuts the frames, records them in the job record and writes the angles
    // file, the per-slice files and the job file. False (nothing listed as
    // a job) when the frames cannot be cut or a file cannot be written; the
    // file that could not be written and the system's reason then go into
    // *failure when given (see unwritten()).
    bool saveMultiT(Data* kspace, Data* images, Data* sensitivities, Data* normImage, QString jobFile,
                    QString* failure = nullptr);
    // Frames of every segment: starts d apart (d = spokes per frame, or the
    // sliding-window step), whole frames only. False with the reason when a
    // segment setting cannot give frames or no frame fits at all.
    static bool cutFrames(std::vector<int> const& firstSpokes, std::vector<int> const& spokesPerFrame,
                          long nSpokes, bool slidingWindow, int slidingWindowSize, FrameTable& table,
                          QString& error);
    // Job-file name for an input path: "MID<n>.multiT.job.txt" when the path
    // names a measurement number, else "<complete base name>.multiT.job.txt".
    static QString jobFileName(QString const& inputPath);
    // A file in the job file's directory: the job file's name with its
    // ending (any case) replaced by replacement, or with replacement appended
    // when it has another ending; the directory part is never changed. Empty
    // for an empty job file.
    static QString besideJobFile(QString const& jobFile, QString const& ending, QString const& replacement);
    // The job file's name with its ending ".multiT.job.txt" replaced by
    // ".slc<slice>" + suffix (suffix e.g. ".multiT.data"); two digits, three
    // with more than 99 slices.
    static QString sliceFileName(QString const& jobFile, QString const& suffix, int slice, int slices);
    // The job file's name with its ending ".job.txt" replaced by "angles.txt".
    static QString anglesFileName(QString const& jobFile);
    // The job file's name with its ending ".job.txt" replaced by
    // "measurement.txt": the measurement record kept with the job.
    static QString measurementFileName(QString const& jobFile);

    // Damps the first nFirst spokes whose energy exceeds the mean of the
    // nRef reference spokes after them by more than 1/threshold^2.
    static void rescaleFirstSpokes(Data& kspace, int nFirst, int nRef, float threshold);
    // Keeps every f-th spoke and its angle (f = Preprocessing.RetrospectiveUndersampling).
    void applyRetrospectiveUndersampling(Data& kspace);
    // Gradient-delay calibration from the prep shots of the raw file.
    void computeGDC();


    // The execution stage: job file to images in dcmDir.
    void run(char const* dcmDir);

    // ---- execution stage (TrelkRExecute.cpp, TrelkRRecoSetup.cpp, TrelkRAssembly.cpp) ----

    // How the jobs share the machine: `threads` jobs run at once; job thread
    // t runs the data-fidelity terms of its jobs on a team of innerTeam(t)
    // threads. `inner` is the largest team (the buffer sets of the tables and
    // models): job threads 0 .. wide - 1 run teams of `inner`, the others of
    // `innerRest`.
    struct JobThreads {
        int threads;
        int inner;
        int innerRest = 1;
        int wide = 1;
        int innerTeam(int t) const { return t < wide ? inner : innerRest; }
    };
    // min(jobs, maxThreads) job threads; the threads no job thread takes are
    // shared out as teams inside the jobs: floor(maxThreads / threads) each,
    // one more for the first maxThreads % threads job threads, never more
    // than the units a team splits (frames or channels). So one job alone
    // gets min(units, maxThreads), and with at least as many jobs as threads
    // every team is one thread. All counts at least 1.
    static JobThreads jobThreadSplit(int jobs, int maxThreads, int units);
    // Thread t's contiguous block [first, end) of jobs when `threads` threads
    // share them (blocks of ceil(jobs / threads)).
    static void jobBlock(int jobs, int threads, int t, int* first, int* end);

    // Reconstructs every job of the job record, assembles the results,
    // writes the DICOM series into the DICOM directory and hands them to PACS.
    void executeJob();
    // The algorithm of Reconstruction.RecoAlgo for one job, its result image
    // (allocated here) and its parameter list; null for an unknown algorithm.
    RecoAlgorithm* generateReco(Data* kspace, Data* image, Data* image2, std::vector<Data*>& inputs,
                                std::vector<Data*>& outputs, RecoAlgorithm::ParameterList& parameters,
                                boost::shared_ptr<SignalModel> model, float scaling);
    // Initialises and runs the algorithm with the given lists; false when
    // there is nothing to run or the algorithm reports it did not reconstruct.
    bool runReco(SignalModel* model, RecoAlgorithm* algorithm, std::vector<Data*>& inputs,
                 std::vector<Data*>& outputs, RecoAlgorithm::ParameterList& parameters);
    // The parameter lists of the iterative algorithms (empty for the others).
    RecoAlgorithm::ParameterList recoParameters(int jobCount, float scaling) const;
    // Regularisation weight schedule: `iterations` values falling linearly
    // from scaling*weight to decrement*scaling*weight, as "w1;w2;...". Only
    // the first `values` of them are written when values is not negative.
    static std::string weightSchedule(float weight, int iterations, float decrement, float scaling,
                                      int values = -1);
    // Study (0008,1030) and series (0008,103E) texts naming the reconstruction;
    // false (texts untouched) for an unknown algorithm.
    bool descriptionTexts(std::string* study, std::string* series) const;
    // Whether the spokes were gated: as the preparation (of this run, or of
    // the job's measurement record) found, else as Preprocessing.SelfGating says.
    bool spokesGated() const;
    // Intensity reference (largest magnitude of the coil-wise adjoint images)
    // and the ratio of the k-space maxima after a forward round trip.
    void normalizeMultiT(float* reference, float* ratio, Data& kspace, SignalModelRadial2DMultiT_LUT* model,
                         bool apply);
    // Fourier interpolation of an assembled volume (x, y, frames, slices)
    // along the slices to the protocol's image count; needs the raw-file reader.
    void doPostInterpolation(Data& volume);
    // The interpolation itself: the s measured partitions are placed from
    // (fullLength - measured) / 2 into a grid of fullLength partitions (after
    // the partial-Fourier window of windowPartitions partitions, when that is
    // not negative) and the central `images` partitions of the transform are
    // kept. False, volume unchanged, when the sizes do not fit.
    static bool postInterpolate(Data& volume, int fullLength, int measured, int images, int windowPartitions);
    // Frames of the three-phase series: pre-contrast, arterial, venous.
    struct PhaseFrames {
        int pre;
        int arterial;
        int venous;
    };
    // The three phases from the segment vectors, the frame table's first
    // frames, the protocol's spokes per second and the arterial delay; false
    // with a warning when the series cannot be made.
    bool threePhaseFrames(int frames, PhaseFrames* phases) const;

    // Releases the view's buffer (and, withMask, the mask an array file
    // brought along) and leaves the view without them.
    static void releaseArray(Data& view, bool withMask = false);

    // The DICOM directory of the execution stage (run sets it).
    void setDicomDir(QString const& dir) { m_dcmDir = dir; }
    // Writable records for the stages that fill them (and for tests).
    jobParams& jobRecord() { return m_jobParams; }
    measParams& measRecord() { return m_measParams; }
    void setBolusArrivalSec(float seconds) { m_bolusArrivalSec = seconds; }

    // Hand-over between the stages: the job file and the angles file in the
    // temporary directory. Each returns false after one line on standard
    // error; the caller records the failure (reportFailure) and stops. When
    // the file itself could not be written (created, written, closed or put
    // at its name), the line names the system's reason and *failure, when
    // given, receives unwritten() of the file.
    //
    // Writes the job file: one CR LF line per job, the five fields separated by
    // commas. A field naming a file in the job file's directory is written as
    // its bare file name (the reader takes such names in that directory); an
    // empty field stays empty and means "absent". Refuses lists of different
    // lengths, no job, and a field holding a comma or a line end. Nothing is
    // left at path unless the whole file was written.
    bool exportJob(QString const& path, QStringList const& in, QStringList const& angle,
                   QStringList const& profile, QStringList const& normalization, QStringList const& out,
                   QString* failure = nullptr);
    // The five fields of one job (input, angles, coil sensitivities,
    // normalisation image, result) as exportJob writes them into the job
    // file at jobFile, in the file's 8-bit bytes.
    static std::array<std::string, 5> jobFieldTexts(QString const& jobFile, QStringList const& fields);
    // The files the five fields of a job line name, read as the job-file
    // reader reads them for the job file at jobFile, as clean absolute paths
    // (empty where the field is).
    static std::array<QString, 5> jobFieldPaths(QString const& jobFile, std::array<std::string, 5> const& fields);
    // Writes the angles file: the frame count, the spoke counts, then per frame
    // its angles (%.15g of each float), lines ended by CR LF. frames[f] holds
    // spokes[f] angles. Nothing is left at path unless the whole file was written.
    bool saveAngles(std::vector<int> const& spokes, std::vector<float*> const& frames, QString const& path,
                    QString* failure = nullptr);
    // "<path> could not be written: <reason>", the reason as the writer gave
    // it (the system's message, such as "No space left on device"): how a
    // file the run could not write is named in its failure summary.
    static QString unwritten(QString const& path, std::string const& reason);
    // "<path> <reason>", the reason as the reader gave it ("does not exist",
    // "is not a data file"): how a file the run could not read is named in
    // its failure summary; "no file named" for an empty path.
    static QString unread(QString const& path, std::string const& reason);
    // Reads the job file line by line (LF or CR LF) into the job record's four
    // lists, one entry per line of exactly four commas in each list (empty for
    // an absent field; a bare name is taken in the job file's directory), then
    // loads the angles file the jobs name. Blank lines and lines of one
    // character are passed over. False, with the lists emptied, when the file
    // cannot be read, holds a line of two or more characters that is not a
    // job (then *lineAtFault is set, and the cause names the first such
    // line), holds no job, names no angles file or its angles file cannot be
    // loaded or has no frame; the cause then goes to *failure when given
    // ("the angles file <path> does not exist").
    bool loadJob(QString const& path, QString* failure = nullptr, bool* lineAtFault = nullptr);
    // Reads an angles file into the settings' spoke-angle array and the job
    // record's frame table. False, with both left as they were, when the file
    // cannot be read or is corrupt (a count that is negative, not an integer or
    // beyond the numbers present, an angle that is not a finite number, or
    // numbers left over), with the cause in *failure when given.
    bool loadMultiTangles(QString const& path, QString* failure = nullptr);
    // Diagnostics: writes n values, each followed by a blank, and a line end.
    bool dumpFloats(char const* path, float const* values, int n);

    // What the execution stage reads of the measurement besides the job's
    // files: the header record (with the accession number in force), the
    // frame centre times, the bolus arrival time, the segments as the frames
    // were cut and their first frames, the frame step and undersampling, the
    // gating mode and tolerance and whether the spokes were gated, the first
    // partition read, the slice interpolation (Input.Interpolate3d), the
    // field-of-view crop, the gridding shifts and the raw file's protocol
    // values. The preparation stage writes it beside the job file (before
    // the job file), with the size and SHA-256 of every file of the job
    // (describeJobFiles); a job-file run takes it from there.
    MeasurementRecord measurementRecord() const;
    // The entries of the files at paths (empty names skipped), hashed on the
    // run's threads. False, with "<path> could not be read: <reason>" in
    // *failure, when one cannot be read.
    bool describeJobFiles(QStringList const& paths, std::vector<MeasurementRecord::JobFile>& files,
                          QString* failure) const;
    // Takes the values of a record as those of this run's measurement.
    void useMeasurementRecord(MeasurementRecord const& record);
    // Job-file input: reads the record beside the job file, checks every file
    // of the job that the run will read against it, and takes its values.
    // False, after one line naming the file and a recorded failure, when it
    // does not read, does not fit the job's frames or does not belong to the
    // job's files.
    bool loadMeasurementRecord(QString const& jobFile);
    // Job-file input: the slice of every job from the record's job lines,
    // into the job record. False, with the line naming the cause in *line
    // and the failure summary in *summary, when a line of the job file is
    // not among the record's or names a slice another line names, or when
    // slices interpolated after the reconstruction lack one of the record's.
    bool takeJobSlices(MeasurementRecord const& record, QString const& jobFile, std::string* line,
                       QString* summary);
    // The command line's fifth argument replaced PostProcessing.AccessionNumber:
    // it replaces the one in a job's record too.
    void setAccessionNumberFromArgument(bool fromArgument) { m_accessionFromArgument = fromArgument; }

    // Spoke angles of the run. Makes a new spoke-angle array for n spokes from
    // Preprocessing.RadialTrajectory (1 golden angle, 2 eight interleaves, 3
    // sixteen bit-reversed interleaves, any other value the custom angles
    // file). With raw-file input it holds max(n, DIM_LIN x Input.NRepetitions)
    // angles, the ordering restarting every DIM_LIN spokes. False (with one
    // line, the settings' array dropped) when no angles could be made; the
    // cause that line names then goes to *failure when given.
    bool computeTrajectory(int n, QString* failure = nullptr);
    // Reads the first n numbers of Preprocessing.CustomAnglesFile into dst;
    // false when the file is not given, cannot be read, holds a token that is
    // not a number or holds fewer than n numbers, with the cause in *failure
    // when given.
    bool loadAngles(float* dst, int n, QString* failure = nullptr);

    // PACS transfer: sends every ".dcm" file of dir (name order, hidden files
    // left out) to each enabled node of Pacs1 ... Pacs3 with the DICOM
    // toolkit's storescu, one node after the other. Given the paths this run
    // wrote, it warns once about other ".dcm" files of dir; they go to each
    // node in a sender of their own after the run's files, and their failure
    // is one warning naming the node and them. A node whose values are
    // refused, or whose transfer of the run's files cannot start or fails, is
    // reported with a line naming it and recorded as a failure
    // (reportFailure); the other nodes are still served. True when every
    // enabled node took every file of the run (or none is enabled).
    bool sendToPacs(char const* dir, std::vector<std::string> const* writtenThisRun = nullptr);

    // Prescan normalisation path (settings' usePrescan; no INI key sets it).
    // The preparation stage opens the prescan reader, reads the prescan array
    // (surface-coil channels in the order of the selected channels, then the
    // body-coil channels), extracts the surface coils at the start of its
    // chain and, once the normalisation image exists, replaces it by the
    // prescan-derived field mapped into the measurement's slices.
    //
    // Opens the prescan file as the prescan reader and stores its line and
    // slice ranges in the settings; false (with a warning) when it cannot.
    bool openPrescanReader();
    // Builds the prescan channel list and reads the whole prescan (image
    // space) into the prescan array; false, with the message, when a channel
    // is missing or nothing was read.
    bool readPrescanData();
    // S := the first (selected-channel count) channels of P from P's current
    // channel on, every partition; S gets a new buffer. S stays without a
    // buffer when P has none or too few channels.
    void extractSurfaceCoils(Data& P, Data& S);
    // Replaces S by the one-channel intensity-correction field
    // g * sqrt(body / (0.03 * max(surface) + surface)), g = sqrt(max(surface) /
    // max(body)), from the body-coil sum of squares of P and the surface sum
    // of squares of S. False, S unchanged, when either has no buffer, their
    // sizes differ, P has no body-coil channel, or either sum is zero or not
    // finite everywhere (the field would not be finite).
    bool extractNormalizingField(Data& P, Data& S);
    // Fills N (one channel, allocated by the caller, the slices of the
    // measurement) by mapping every pixel into the prescan volume and
    // interpolating the field S trilinearly there. The sensitivities are not
    // read. False with a warning, N unchanged, when the geometry cannot be
    // mapped (unknown patient position, prescan map not invertible, sizes).
    bool computePrescanNormalization(Data* P, Data& S, Data& sensitivities, Data& N);
    // The chain's prescan step: the field from the prescan and the surface
    // coils (extractNormalizingField), mapped into the normalisation image
    // (computePrescanNormalization). False, with a warning, when either
    // cannot be made; the ordinary normalisation image then stays.
    bool applyPrescanNormalization(Data* prescan, Data& surface, Data& sensitivities, Data& normalization);
    // Diagnostic: every channel (bin) of V as "T<b>.data" in the temporary
    // directory; only with Preprocessing.SelfGating set.
    void saveVolumes(Data& V);
    boost::shared_ptr<MeasReader> getPrescanReader() const { return m_prescanReader; }
    Data const& getPrescanData() const { return m_prescanData; }

    // Records that the run cannot deliver; summary is a short phrase for the
    // final error line. Call it besides the step's own message.
    void reportFailure(QString const& summary);
    // The same with the cause an earlier line found: the summary, ": " and
    // the cause; the summary alone when the cause is empty.
    void reportFailure(QString const& summary, QString const& cause);
    // RUN_OK, or RUN_FAILED once a failure was recorded.
    int exitStatus() const;
    // The first recorded failure, with the count of further ones.
    QString failureSummary() const;

    // Read access for callers and tests.
    int sourceInUse() const { return m_sourceInUse; }
    measParams const& getMeasParams() const { return m_measParams; }
    jobParams const& getJobParams() const { return m_jobParams; }
    boost::shared_ptr<MeasReader> getRawReader() const { return m_rawReader; }
    Data const& getRawData() const { return m_rawData; }

    // ---- Respiratory gating and contrast-bolus detection ---------------------
    // Gating by spoke reordering (Preprocessing.SelfGating 1 ... 4) of the
    // preparation stage's k-space (all channels and partitions) and of the
    // spoke angles, from the self-gating signal of the raw file's centre
    // partition or (mode 3) the custom gating file. Modes 0 and 5 ... 10 do
    // nothing here; other values and every refused input (a gating curve or
    // file whose length is not the spoke count, no scan time) leave the spokes
    // in acquisition order with a warning. False, after one line naming it and
    // a recorded failure, only when the custom gating file cannot be read: a
    // run without the values the user named would pass for a gated one.
    bool applyGating(Data& kspace);
    // Scatter: spoke i of every channel and partition moves to trunc(index[i]);
    // with withAngles the settings' spoke angles move alike into a new array of
    // L1 angles and Preprocessing.RadialTrajectory becomes 4 (custom). Refused
    // (false, nothing moved) unless index is a permutation of 0 ... L1-1.
    bool reorderByIdx(Data& kspace, float* index, bool withAngles);
    // Dynamic gating per frame (Preprocessing.SelfGating 5 ... 10): keeps the
    // spokes of each frame at a stable respiratory position, moves them to the
    // front of their frame (the dropped ones after them, spokes in no frame
    // stay), compacts the frame's angles alike and lowers its spoke count in the
    // job record. frameStart holds every frame's first spoke. Refused with a
    // warning (nothing changes) after retrospective undersampling, with
    // overlapping frames, or when the curve does not cover the spokes present.
    void applyDynGating(Data& kspace, std::vector<int> frameStart);
    // Contrast-bolus arrival from one partition of the raw file
    // (Preprocessing.AutoBolusMode): sets the three segment starts, the arrival
    // time and writes "autoBolus.txt" into the temporary directory.
    void doAutoBolusDetectionSGS();
    // Arrival time of the contrast bolus in seconds; 0 until detected.
    float bolusArrivalSec() const { return m_bolusArrivalSec; }

    // Target positions of the spokes from their gating values: modes 1 ... 3
    // every spoke's rank (ties in acquisition order); mode 4 the spokes of the
    // stable window of spokesPerFrame values first, the others after them,
    // each group in acquisition order. Empty for other modes and for mode 4
    // with spokesPerFrame outside 1 ... n.
    static std::vector<float> gatingIndex(float* values, int n, int mode, int spokesPerFrame);
    // Up to `expected` numbers (no limit when negative) of a white-space
    // separated text file; false with a message when it cannot be opened.
    static bool readGatingFile(QString const& path, int expected, std::vector<float>& values);
    // Why the gating file at path cannot be read ("does not exist", "is not a
    // regular file", "cannot be read"); empty when it can. Only a regular file
    // is opened, so a pipe or a device never is.
    static QString gatingFileProblem(QString const& path);
    // The custom gating file that gating mode 3 will read from the raw file's
    // run: false, after one line naming it and a recorded failure, when it
    // cannot be read. True when no such file is used (other modes, no file
    // name, other input).
    bool gatingFileReadable();
    // Whether the spokes of this run were gated, for the description texts.
    enum GATING_OUTCOME {
        GATING_AS_SET,    // neither prepared nor read with the job: as Preprocessing.SelfGating says
        GATING_NOT_DONE,  // gating not asked for, or switched off with a warning
        GATING_DONE       // the spokes were reordered or selected
    };
    // The breathing curve of dynamic gating: minus its fitted contrast ramp,
    // oriented by the skewness of 30-second chunks (sps spokes per second) and,
    // for modes 7, 8 and 10, normalised cycle by cycle. `view` is a one-channel
    // view of n samples that receives the curve (real parts).
    static void prepareDynCurve(float* curve, int n, float sps, int mode, Data& view);
    // Per-frame selection of dynamic gating on the curve: index (n entries)
    // becomes the permutation that moves every frame's kept spokes to its
    // front, spokesPerFrame the kept counts, frameAngles (when not null) are
    // compacted alike and gating (1 x n, when it has a buffer) gets (curve
    // value, code) per spoke of a frame. Frames must lie inside 0 ... n and
    // not overlap.
    static void selectDynGating(float* curve, int n, int mode, float tolerance, float target,
                                std::vector<int> const& frameStart, std::vector<int>& spokesPerFrame,
                                std::vector<float*> const& frameAngles, std::vector<float>& index, Data* gating);
    // What the bolus detection reads for Preprocessing.AutoBolusMode (any
    // value outside 0 ... 30 reads as 0), with S images per slab.
    struct BolusPlan {
        bool centrePartition;  // k-space centre partition, else image partition `image`
        int image;
        bool allColumns;       // every readout sample, else the 32 central ones
        int combine;           // 0 each channel, 1 root sum of squares, 2 compressed to one
        bool energy;           // spoke energy, else self-gating value
    };
    static BolusPlan bolusPlan(int mode, int images);
    // Segment settings of a detected ramp t1 ... t2 among m spokes read in
    // Teff seconds: three segments starting at 0, t1 and t1 + the venous
    // offset (t2 when that lies beyond the scan), in undersampled spokes when
    // Preprocessing.RetrospectiveUndersampling is above 1; writes
    // "autoBolus.txt". False (settings unchanged) without spokes per frame.
    bool applyBolusSegments(int t1, int t2, int m, float Teff);

private:
    // Test access to the job record of the gating steps.
    friend struct TrelkRGatingSeam;
    TrelkR(TrelkR const&);
    TrelkR& operator=(TrelkR const&);

    void initNuma();
    // Execution stage parts.
    // What the execution stage fixes before its parallel regions; read-only
    // inside them.
    struct ExecutionPlan {
        int jobs = 0;
        long X = 0;          // readout samples
        long channels = 0;
        long frames = 0;     // frames of every job's k-space
        long spokesMax = 0;  // most spokes of one frame in the frame table
        JobThreads split = {1, 1};
        long R = 0;          // reconstructed image size
        long C = 0;          // image size after the crop
        std::chrono::steady_clock::time_point start;
    };
    bool planExecution(ExecutionPlan& plan);
    // A job-file run: false, after one refusal line naming the first of
    // them, when all coil-map files of its jobs that read share one image
    // size other than the plan's R x R (the run's settings are then the
    // cause); true otherwise. A file that is missing or does not read, and
    // maps of different sizes, are left to their jobs.
    bool coilMapsFitImages(ExecutionPlan const& plan);
    // Bytes the execution stage allocates for the plan: the class-wide
    // gridding tables, and per job thread the signal model, the job's
    // k-space and coil maps, the start, adjoint and result images and the
    // algorithm's image buffers. Only the large buffers are counted.
    int64_t executionBytes(ExecutionPlan const& plan) const;
    void prepareSeriesRecord(DicomIO::Dicom4DInfo& series, long frames) const;
    float scalingPass(ExecutionPlan const& plan);
    bool jobInputFits(ExecutionPlan const& plan, int job, Data const& kspace) const;
    // The slice job j was prepared for, and the slices of the slab (the
    // volume's slots).
    int jobSlice(int job) const;
    int sliceCount() const;
    // Reads the file `name` that job j names as its `what` ("the coil
    // sensitivities") into data. False, with one line naming it with its
    // problem (`missing` where nothing is there, e.g. " do not exist",
    // `notRegular` for a directory, pipe or device, which is never opened,
    // else " cannot be read") and the reader's reason in *cause when given,
    // when it does not read.
    bool readNamedJobFile(int job, char const* what, char const* missing, char const* notRegular,
                          QString const& name, Data& data, bool verbose, QString* cause) const;
    // The coil maps job j names into profiles (none: nothing read). False,
    // with one line and the file's problem in *cause when given, when the
    // named file is missing, does not read or does not fit.
    bool readJobProfiles(ExecutionPlan const& plan, int job, Data& profiles, bool verbose,
                         QString* cause = nullptr) const;
    // With PostProcessing.Normalization the normalisation image job j names
    // into norm (none named: nothing read). False, likewise, when the named
    // image is missing, does not read or does not fit the R x R images.
    bool readJobNormalization(ExecutionPlan const& plan, int job, Data& norm, QString* cause) const;
    // A job that gives no result names the cause in *cause where it is a
    // file: its input that cannot be read ("<input> does not exist"), or its
    // result file that could not be written (unwritten()).
    bool reconstructJob(ExecutionPlan const& plan, DicomIO::Dicom4DInfo const& series, float scaling, int job,
                        int thread, Data& initial, Data& adjoint, int* progress, QString* cause);
    // done[j]: job j delivered its result file; causes[j]: why it did not,
    // where a file is the cause (empty otherwise).
    void runJobs(ExecutionPlan const& plan, DicomIO::Dicom4DInfo const& series, float scaling,
                 std::vector<char>& done, std::vector<QString>& causes);
    void writeSeries(ExecutionPlan const& plan, DicomIO::Dicom4DInfo& series, std::vector<char> const& done,
                     std::vector<QString> const& causes);
    // Whether `bytes` fit into the memory the kernel can give the run
    // (the environment's usableMemoryKB; 0, unknown, lets everything pass);
    // otherwise one line "caller: what needs ... MB of memory ..." and a
    // recorded failure.
    bool memoryAvailable(int64_t bytes, char const* caller, char const* what);
    // The refusal of memoryAvailable for `bytes` with `availableBytes`
    // available: the line and the recorded failure "what needs N MB of
    // memory, M MB available".
    void refuseForMemory(int64_t bytes, double availableBytes, char const* caller, char const* what);
    // A dimension of the open raw file; 0 when it was never set.
    int rawDim(int readerDim) const;
    // Gating values of applyGating from the self-gating signal of the raw
    // file's centre partition; false (with the reason) when they cannot cover
    // the given spoke count.
    bool selfGatingValues(int spokes, std::vector<float>& values);
    // The line naming the custom gating file and its problem (caller first,
    // consequence last) and the recorded failure "custom gating file
    // <problem>: <path>".
    void refuseGatingFile(char const* caller, QString const& problem, char const* consequence);
    // Reads the raw file's k-space centre partition (32 central readout
    // samples, Input.MaxSpokes lines) as the reordering step does (first
    // spokes re-scaled, every reader flag off) or, without reorderStep, as
    // dynamic gating does (lines placed by their headers on VE11C files), and extracts
    // its self-gating signal into S (1 x spokes x channels, a MallocProxy
    // buffer the caller releases); sps gets the protocol's spokes per second.
    // False, with a warning naming step and fallback, when the lines do not
    // cover the spokes or there is no scan time or no spoke angles.
    bool centreGatingSignal(bool reorderStep, int spokes, char const* step, char const* fallback, Data& S, float& sps);
    // The job-file path with its ending "multiT.job.txt" replaced by name
    // (the gating and bolus diagnostics beside the job file).
    std::string diagnosticFile(const char* name) const;
    // One curve per channel (or one combined curve) of the bolus detection,
    // n values each; false when the partition could not be read.
    bool bolusCurves(BolusPlan const& plan, std::vector<float>& curves, int& n, int& nCurves, int& m, float& Teff);

    boost::shared_ptr<MeasReader> m_rawReader;      // empty until probeData opens a usable file
    boost::shared_ptr<MeasReader> m_prescanReader;  // prescan path only
    int m_sourceInUse;                              // TRELK_DATASRC; -1 until probeData settles it
    measParams m_measParams;
    jobParams m_jobParams;
    Data m_rawData;                                 // raw k-space; released by the preparation stage
    Data m_prescanData;                             // prescan path only
    TrelkConfig* m_config;                          // not owned
    bool m_nothingToPrepare;                        // job-file input
    bool m_anglesLoaded;                            // an angles file was read with the job
    QString m_dcmDir;
    DataNormalization* m_noiseProcessor;            // owned; the noise step's processor
    ChannelCompression* m_chaCompressor;            // owned; the last coil compressor built
    float m_bolusArrivalSec;                        // set by bolus detection
    bool m_accessionFromArgument = false;           // see setAccessionNumberFromArgument
    GATING_OUTCOME m_gatingOutcome;                 // set by the preparation chain and the gating steps

    boost::shared_ptr<TrelkEnvironment> m_env;
    QStringList m_failures;
    bool m_numaLocal = false;                       // job threads switch to local NUMA allocation
    std::vector<std::string> m_writtenDicomFiles;   // the DICOM files of this run
};

#endif
