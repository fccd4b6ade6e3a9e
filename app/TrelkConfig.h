#ifndef TRELK_APP_TRELKCONFIG_H
#define TRELK_APP_TRELKCONFIG_H

#include <QString>

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

// The run's settings record. Every INI setting lives in a member struct named
// after its section, under its key name, so code reads it exactly as the INI
// file writes it: settings->System.MaxThreads, settings->Preprocessing.SelfGating.
//
// The program entry constructs the record, fills it once with parseConfigFile and
// hands a pointer to the driver. The driver writes results back into it
// (resolved dimensions, gradient shifts, segment vectors, trajectory type,
// thread count, spoke angles), so the record must outlive the driver.
//
// Every member has a defined value after construction; for keys the INI reader
// always assigns, the constructor uses the value an empty INI file would give.
class TrelkConfig {
public:
    // Input.SourceType
    enum TRELK_DATASRC {
        TRELK_SRC_MEASDAT = 0,   // raw measurement file
        TRELK_SRC_DATAFILE = 1,  // a .data array file taken as raw k-space
        TRELK_SRC_JOB = 2        // preparation skipped, a job file is executed
    };
    // Input.Interpolate3d
    enum TRELK_INTERP {
        TRELK_INTERP_MEASURED = 0,    // measured partitions
        TRELK_INTERP_PARTITIONS = 1,  // protocol partition count
        TRELK_INTERP_IMAGES = 2,      // images per slab
        TRELK_INTERP_POST = 3         // all measured partitions, Fourier interpolation afterwards
    };
    // Preprocessing.RadialTrajectory; any value above 3 means custom angles.
    enum TRELK_TRAJECTORY {
        TRELK_TRAJ_AUTO = 0,
        TRELK_TRAJ_GOLDEN = 1,
        TRELK_TRAJ_INTERLEAVED8 = 2,
        TRELK_TRAJ_INTERLEAVED16 = 3,
        TRELK_TRAJ_CUSTOM = 4
    };
    // Preprocessing.NoiseDecorrelationMode
    enum NOISE_NORMALIZATION_MODE {
        NOISE_DECORRELATION = 0,
        NOISE_NORMALIZATION = 1,
        NOISE_NONE = 2
    };
    // Preprocessing.AutoBolusMode: 0 ... 30, see the bolus detection step.
    typedef int AUTOBOLUS_MODE;
    // Preprocessing.SelfGating: 0 off; 1 ... 3 spokes sorted by the gating
    // signal (3 from the custom gating file); 4 stable binning; 5 ... 10 dynamic
    // gating per frame.
    typedef int TRELK_GATING;
    // Reconstruction.RecoAlgo
    enum TRELK_RECOALGO {
        TRELK_RECO_NUFFT = 0,
        TRELK_RECO_CG = 1,
        TRELK_RECO_SB = 2,
        TRELK_RECO_KWIC = 3,
        TRELK_RECO_QEV = 4
    };
    // CgTrelk.Optimizer
    enum TRELK_OPTIMIZER {
        TRELK_OPT_LBFGS = 0,
        TRELK_OPT_CGDESCENT = 1,
        TRELK_OPT_NLCG = 2
    };

    // Length of the QEVTrelk.preconditionerRoot buffer; the text holds at most
    // one character less and is always terminated.
    static const int PRECONDITIONER_ROOT_SIZE = 512;

    struct SystemSection {
        float GradientShiftX;        // gradient-delay shift, readout direction
        float GradientShiftY;        // gradient-delay shift, phase direction
        float ReadoutShift;          // readout position of the k-space centre, in samples
        float GriddingOversampling;
        float ReconOversampling;
        int MaxThreads;              // rewritten by TrelkR::configure, never below 1 afterwards
        bool AutoMaxThreads;
    };
    struct PostProcessingSection {
        bool CropReadoutOversampling;
        bool Normalization;
        int DcmRescaleMode;
        int DcmSeriesOffset;
        QString AccessionNumber;     // INI value, or the fifth command-line argument
        bool DeleteTmpFiles;         // kept; temporary files are never deleted
    };
    struct CgTrelkSection {
        int Iterations;
        float RegularizationWeight2;
        float RegularizationWeight;
        float Decrement;
        bool AutoScaling;
        bool Compat;
        int Optimizer;               // TRELK_OPTIMIZER
    };
    struct SBTrelkSection {
        int SBOuterIterations;
        int SBInnerIterations;
        int SBCgIterations;
        float SBRegularizationWeight;
        float SBRegularizationThreshold;
    };
    struct QEVTrelkSection {
        int Iterations;
        float tolA;
        float thresh;
        float temporalScale;
        float threswaveletTimeOnly;
        bool usePreconditioner;      // kept; no step of a run reads it
        char preconditionerRoot[PRECONDITIONER_ROOT_SIZE];  // kept; no step of a run reads it
    };
    struct GUISection {
        bool ShowAutoBolusControls;  // kept; no step of a run reads it
    };
    struct InputSection {
        int SourceType;              // TRELK_DATASRC
        int FirstPartition;          // resolved by TrelkR::refreshDims
        int LastPartition;           // resolved by TrelkR::refreshDims
        int NRepetitions;            // resolved by TrelkR::refreshDims
        int MaxSpokes;               // resolved by TrelkR::refreshDims
        int Interpolate3d;           // TRELK_INTERP
    };
    struct ReconstructionSection {
        int RecoAlgo;                // TRELK_RECOALGO
    };

    // The preprocessing block, held as the member Preprocessing: the
    // Preprocessing section's keys plus what the preparation stage derives from
    // them (spoke angles, segment vectors).
    struct intermediateConfig {
        intermediateConfig();
        ~intermediateConfig();

        int RadialTrajectory;            // TRELK_TRAJECTORY; the preparation stage resolves 0
        // All spoke angles of the run in radians, frame after frame; the memory
        // proxy's release function frees the block when its last owner goes.
        boost::shared_ptr<float> angles;
        TRELK_GATING SelfGating;
        QString CustomGatingFile;
        QString CustomAnglesFile;
        int ReducedFOV;
        int NoiseDecorrelationMode;      // NOISE_NORMALIZATION_MODE
        bool AutoCalibration;
        AUTOBOLUS_MODE AutoBolusMode;
        float arterialPhaseDelaySec;     // no INI key
        float venousPhaseOffsetSec;      // no INI key
        float SensitivityResolution;
        std::vector<int> vSpokesPerTimeStamp;       // spokes per frame of each segment
        std::vector<int> vFirstSpokeInSubinterval;  // first spoke of each segment
        bool AutoBolusDetection;
        bool SlidingWindow;
        int SlidingWindowSize;
        float CompressionQuality;        // stored as a fraction (95 in the file gives 0.95)
        int RetrospectiveUndersampling;
        float GatingTolerance;
    };

    struct PacsEntry {
        bool isEnabled;
        QString AET;   // own (calling) AE title
        QString AEC;   // called AE title
        QString host;
        QString port;
    };
    static const int PACS_COUNT = 3;

    TrelkConfig();
    ~TrelkConfig();

    // Reads the INI file and fills the record. Always returns 1; a file that
    // cannot be opened or parsed, a value that does not convert to its key's
    // type (an absent key and an empty value give the default), and a number
    // outside the range a run can use (algorithm, iteration counts,
    // oversampling factors, segments) surface as boost::property_tree's
    // ini_parser_error, which the program entry reports. Each key or section
    // the reader does not know (letter case counts) is named in one warning
    // line on standard error, with the known name it comes closest to, and is
    // not read.
    int parseConfigFile(char const* path);
    // Writes the settings back as an INI file; 1 on success, 0 with a message
    // when the file cannot be written.
    int writeConfigFile(char const* path);
    // A text value as the settings hold it: its bytes read as UTF-8 when they
    // are well-formed UTF-8, otherwise as Latin-1 (one character per byte).
    static QString decodeText(std::string const& bytes);
    // Whether the reconstruction is the CG reconstruction in compatibility
    // mode, which reads k-space radially pre-weighted by the preparation and
    // grids it with the square-root ramp.
    bool cgCompatibility() const;

    SystemSection System;
    PostProcessingSection PostProcessing;
    CgTrelkSection CgTrelk;
    SBTrelkSection SBTrelk;
    QEVTrelkSection QEVTrelk;
    // KWIC reconstruction (Reconstruction.RecoAlgo 3); no INI key. The aperture
    // is the spoke count of the innermost KWIC ring.
    int kwicAperture;
    int kwicSecondParam;
    GUISection GUI;
    InputSection Input;
    ReconstructionSection Reconstruction;
    bool usePrescan;                 // enables the prescan normalisation path; no INI key
    int prescanFirstLine;            // prescan line range, set by the preparation stage
    int prescanLastLine;
    int prescanFirstSlice;           // prescan slice range, set by the preparation stage
    int prescanLastSlice;
    intermediateConfig Preprocessing;
    PacsEntry Pacs[PACS_COUNT];      // Pacs1 ... Pacs3 at index 0 ... 2

private:
    TrelkConfig(TrelkConfig const&);
    TrelkConfig& operator=(TrelkConfig const&);
};

#endif
