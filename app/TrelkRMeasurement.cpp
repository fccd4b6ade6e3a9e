// The measurement record kept with a job: what the execution stage reads of
// the measurement besides the job's files. The preparation stage writes it
// beside the job file; a run of that job file (Input.SourceType 2) reads it
// back, so that its DICOM files carry the patient, study, geometry, times and
// descriptions of the measurement, never the header record's placeholders.

#include "app/TrelkR.h"

#include "app/AccessionNumber.h"

#include <QFile>

#include <omp.h>

#include <algorithm>
#include <iostream>
#include <string>

namespace {

DcmTagKey const kAccessionNumber = AccessionNumber::tag();

// The entries of the files at paths, one per path, each hashed by one of
// up to maxThreads threads (no more than the files or the processors); an
// entry depends on its file only. reasons[i] says why file i could not be
// read, and is empty where it was.
void describeFiles(QStringList const& paths, int maxThreads, std::vector<MeasurementRecord::JobFile>& files,
                   std::vector<std::string>& reasons)
{
    int const n = paths.size();
    files.assign(static_cast<size_t>(n), MeasurementRecord::JobFile());
    reasons.assign(static_cast<size_t>(n), std::string());
    int const threads = std::max(1, std::min(std::min(maxThreads, n), omp_get_num_procs()));
#pragma omp parallel for schedule(dynamic) num_threads(threads)
    for (int i = 0; i < n; ++i) {
        size_t const k = static_cast<size_t>(i);
        if (!MeasurementRecord::describeFile(QFile::encodeName(paths[i]).toStdString(), files[k], &reasons[k]) &&
            reasons[k].empty())
            reasons[k] = "cannot be read";
    }
}

}  // namespace

bool TrelkR::spokesGated() const
{
    // Without a preparation in this run or a record of one, the setting stands.
    if (m_gatingOutcome == GATING_AS_SET)
        return m_config->Preprocessing.SelfGating != 0;
    return m_gatingOutcome == GATING_DONE;
}

MeasurementRecord TrelkR::measurementRecord() const
{
    TrelkConfig const& cfg = *m_config;
    MeasurementRecord r;
    r.headerFromMeasurement = m_measParams.headerFromMeasurement;
    r.dcmInfo = m_measParams.dcmInfo;
    // The accession number in force, as a run of this job writes it.
    if (!cfg.PostProcessing.AccessionNumber.isEmpty())
        r.dcmInfo.tags[kAccessionNumber] = cfg.PostProcessing.AccessionNumber.toStdString();
    r.frameTimes = m_jobParams.frameTimes;
    r.bolusArrivalSec = m_bolusArrivalSec;
    r.firstSpokeInSegment = cfg.Preprocessing.vFirstSpokeInSubinterval;
    r.spokesPerFrameInSegment = cfg.Preprocessing.vSpokesPerTimeStamp;
    r.segmentFirstFrame = m_jobParams.segmentFirstFrame;
    r.gated = spokesGated();
    r.firstPartition = cfg.Input.FirstPartition;
    // Settings outside their values are recorded as what they did: a slice
    // interpolation that is none reads the slab as set by refreshDims (the
    // measured partitions), an undersampling below 2 undersamples nothing, a
    // gating mode outside 0 ... 10 gates nothing, and every readout crop
    // other than 0 and 1 crops to half.
    r.interpolation = cfg.Input.Interpolate3d == TrelkConfig::TRELK_INTERP_POST ? TrelkConfig::TRELK_INTERP_POST
                                                                                 : m_measParams.interpolationMode;
    r.slidingWindow = cfg.Preprocessing.SlidingWindow;
    r.slidingWindowSize = cfg.Preprocessing.SlidingWindowSize;
    r.undersampling = std::max(1, cfg.Preprocessing.RetrospectiveUndersampling);
    r.gatingMode = cfg.Preprocessing.SelfGating >= 0 && cfg.Preprocessing.SelfGating <= 10 ? cfg.Preprocessing.SelfGating : 0;
    r.gatingTolerance = cfg.Preprocessing.GatingTolerance;
    r.reducedFov = cfg.Preprocessing.ReducedFOV == 0 || cfg.Preprocessing.ReducedFOV == 1 ? cfg.Preprocessing.ReducedFOV : 2;
    r.gradientShiftX = cfg.System.GradientShiftX;
    r.gradientShiftY = cfg.System.GradientShiftY;
    r.readoutShift = cfg.System.ReadoutShift;
    r.preWeighted = cfg.cgCompatibility();
    r.protocol = m_measParams.protocol;
    return r;
}

bool TrelkR::describeJobFiles(QStringList const& paths, std::vector<MeasurementRecord::JobFile>& files,
                              QString* failure) const
{
    QStringList named = paths;
    named.removeAll(QString());
    std::vector<std::string> reasons;
    describeFiles(named, m_config->System.MaxThreads, files, reasons);
    for (size_t i = 0; i < reasons.size(); ++i) {
        if (!reasons[i].empty()) {
            if (failure)
                *failure = named[static_cast<int>(i)] + QString::fromLatin1(" could not be read back: ") +
                           QFile::decodeName(reasons[i].c_str());
            return false;
        }
    }
    return true;
}

void TrelkR::useMeasurementRecord(MeasurementRecord const& r)
{
    TrelkConfig& cfg = *m_config;
    m_measParams.headerFromMeasurement = r.headerFromMeasurement;
    m_measParams.dcmInfo = r.dcmInfo;
    m_measParams.protocol = r.protocol;
    m_jobParams.frameTimes = r.frameTimes;
    m_jobParams.segmentFirstFrame = r.segmentFirstFrame;
    m_bolusArrivalSec = r.bolusArrivalSec;
    // The segments as the frames were cut (clamped to the spokes read,
    // perhaps set by the bolus detection), the frame step and undersampling
    // that place the three phases, the gating named in the descriptions, the
    // first partition and the slice interpolation as the slab was read, the
    // readout crop and the shifts the k-space is gridded with (calibrated,
    // in the cropped readout's units): settings the preparation resolved,
    // or raw-file settings that a job-file run does not read.
    cfg.Preprocessing.vFirstSpokeInSubinterval = r.firstSpokeInSegment;
    cfg.Preprocessing.vSpokesPerTimeStamp = r.spokesPerFrameInSegment;
    cfg.Preprocessing.SlidingWindow = r.slidingWindow;
    cfg.Preprocessing.SlidingWindowSize = r.slidingWindowSize;
    cfg.Preprocessing.RetrospectiveUndersampling = r.undersampling;
    cfg.Preprocessing.SelfGating = r.gatingMode;
    cfg.Preprocessing.GatingTolerance = r.gatingTolerance;
    cfg.Preprocessing.ReducedFOV = r.reducedFov;
    cfg.System.GradientShiftX = r.gradientShiftX;
    cfg.System.GradientShiftY = r.gradientShiftY;
    cfg.System.ReadoutShift = r.readoutShift;
    cfg.Input.FirstPartition = r.firstPartition;
    cfg.Input.Interpolate3d = r.interpolation;
    m_gatingOutcome = r.gated ? GATING_DONE : GATING_NOT_DONE;

    // The accession number: the command line's replaces the record's, as in
    // any run; the settings' own does not, the images belong to the order
    // they were measured for.
    auto const acc = r.dcmInfo.tags.find(kAccessionNumber);
    QString const recorded = acc == r.dcmInfo.tags.end() ? QString() : QString::fromStdString(acc->second);
    if (m_accessionFromArgument) {
        m_measParams.dcmInfo.tags.erase(kAccessionNumber);
    } else {
        if (!cfg.PostProcessing.AccessionNumber.isEmpty() && cfg.PostProcessing.AccessionNumber != recorded)
            std::cerr << "Warning: the settings' PostProcessing.AccessionNumber \""
                      << cfg.PostProcessing.AccessionNumber.toUtf8().constData()
                      << "\" does not replace the one the job was prepared with (\"" << recorded.toUtf8().constData()
                      << "\"); the fifth argument replaces it" << std::endl;
        cfg.PostProcessing.AccessionNumber = recorded;
    }
}

bool TrelkR::loadMeasurementRecord(QString const& jobFile)
{
    QString const path = measurementFileName(jobFile);
    std::string const where = QFile::encodeName(path).toStdString();
    std::string const job = QFile::encodeName(jobFile).toStdString();
    // One line "TrelkR::run: <line>; nothing is reconstructed" and the
    // summary for the run's last line.
    auto refuse = [this](std::string const& line, QString const& summary) {
        std::cerr << "TrelkR::run: " << line << "; nothing is reconstructed" << std::endl;
        reportFailure(summary);
        return false;
    };
    MeasurementRecord record;
    std::string problem;
    bool ok = record.read(where, &problem);
    // A record of another preparation would time the frames wrongly.
    if (ok && record.frameTimes.size() != m_jobParams.spokesPerFrame.size()) {
        problem = "holds " + std::to_string(record.frameTimes.size()) + " frame times for the " +
                  std::to_string(m_jobParams.spokesPerFrame.size()) + " frames of the job's angles file";
        ok = false;
    }
    // A record without job lines cannot place the images of a job file at
    // their slices.
    if (ok && record.jobLines.empty()) {
        problem = "is incomplete (it lists no job line; prepare the measurement again)";
        ok = false;
    }
    if (!ok)
        return refuse("the measurement file " + where + " of the job file " + problem,
                      QString::fromLatin1("measurement file of the job file ") + QFile::decodeName(problem.c_str()) +
                          QString::fromLatin1(": ") + path);
    std::string line;
    QString summary;
    if (!takeJobSlices(record, jobFile, &line, &summary))
        return refuse(line, summary);
    // Every file of the preparation that the run reads must be the one the
    // record was written with: the record of another measurement would put
    // its patient and geometry on these images.
    QStringList read = m_jobParams.inputFiles;
    read << m_jobParams.profileFiles << m_jobParams.anglesFile;
    if (m_config->PostProcessing.Normalization)
        read << m_jobParams.normalizationFiles;
    read.removeAll(QString());
    read.removeDuplicates();
    std::cout << "checking the job's files against its measurement record..." << std::endl;
    std::vector<MeasurementRecord::JobFile> found;
    std::vector<std::string> reasons;
    describeFiles(read, m_config->System.MaxThreads, found, reasons);
    for (int i = 0; i < read.size(); ++i) {
        MeasurementRecord::JobFile const& f = found[static_cast<size_t>(i)];
        std::string const& reason = reasons[static_cast<size_t>(i)];
        // A slice input that is not there loses its slice in the run; coil
        // maps or a normalisation image the job names and that are not there
        // would give its images without them.
        if (!reason.empty() && !m_jobParams.inputFiles.contains(read[i]))
            return refuse("a file the job file " + job + " names cannot be used: " +
                              QFile::encodeName(unread(read[i], reason)).toStdString(),
                          QString::fromLatin1("a file the job needs cannot be used: ") + unread(read[i], reason));
        if (!reason.empty())
            continue;
        MeasurementRecord::JobFile const* const prepared = record.jobFile(f.name);
        if (prepared && prepared->size == f.size && prepared->sha256 == f.sha256)
            continue;
        QString const why = read[i] + QString::fromLatin1(prepared ? " differs from the file it was prepared with"
                                                                   : " is not among the files it was prepared with");
        return refuse("the measurement file " + where + " does not belong to the job file " + job + ": " +
                          QFile::encodeName(why).toStdString(),
                      QString::fromLatin1("measurement file does not belong to the job file: ") + why +
                          QString::fromLatin1(": ") + path);
    }
    // The k-space is pre-weighted once, by the preparation, for the CG
    // reconstruction in compatibility mode, which grids it with the
    // square-root ramp; any other reconstruction of such k-space, or that
    // mode on k-space that was not pre-weighted, weights the data wrongly.
    if (record.preWeighted != m_config->cgCompatibility()) {
        std::string const state = record.preWeighted ? "is" : "is not";
        std::string const asks = record.preWeighted ? "do not ask for" : "ask for";
        return refuse("the k-space of the job file " + job + " " + state +
                          " pre-weighted for the CG reconstruction in compatibility mode (Reconstruction.RecoAlgo 1"
                          " with CgTrelk.Compat), which the run's settings " + asks,
                      QString::fromLatin1("k-space of the job file %1 pre-weighted for the CG compatibility mode, "
                                          "which the run's settings %2: ")
                              .arg(QString::fromLatin1(state.c_str()), QString::fromLatin1(asks.c_str())) +
                          jobFile);
    }
    useMeasurementRecord(record);
    return true;
}

bool TrelkR::takeJobSlices(MeasurementRecord const& record, QString const& jobFile, std::string* line,
                           QString* summary)
{
    std::string const job = QFile::encodeName(jobFile).toStdString();
    std::vector<jobParams::JobFileLine> const& lines = m_jobParams.jobFileLines;
    int const slices = static_cast<int>(record.jobLines.size());
    std::vector<int> jobSlices;
    std::vector<int> lineOfSlice(static_cast<size_t>(slices), 0);
    // A line is the record's when it names the same files, read from the job
    // file's directory: a bare name and the same file's absolute path agree.
    std::vector<std::array<QString, 5>> prepared;
    for (MeasurementRecord::JobLine const& l : record.jobLines)
        prepared.push_back(jobFieldPaths(jobFile, l.fields));
    for (jobParams::JobFileLine const& l : lines) {
        std::array<QString, 5> const paths = jobFieldPaths(jobFile, l.fields);
        int slice = -1;
        for (size_t r = 0; r < prepared.size() && slice < 0; ++r)
            if (prepared[r] == paths)
                slice = record.jobLines[r].slice;
        std::string const named = "line " + std::to_string(l.number) + " of the job file " + job + " (\"" + l.text + "\")";
        QString const which = QString::fromLatin1("line %1 of the job file (\"").arg(l.number) +
                              QFile::decodeName(l.text.c_str()) + QString::fromLatin1("\")");
        // An edited name would write an image of one slice at another
        // slice's place, or its result over a file the run must not touch.
        if (slice < 0) {
            *line = named + " is not among the lines the job was prepared with";
            *summary = which + QString::fromLatin1(" is not among the lines the job was prepared with: ") + jobFile;
            return false;
        }
        if (lineOfSlice[static_cast<size_t>(slice)] != 0) {
            *line = named + " repeats slice " + std::to_string(slice) + " of line " +
                    std::to_string(lineOfSlice[static_cast<size_t>(slice)]);
            *summary = which + QString::fromLatin1(" repeats slice %1 of line %2: ")
                                   .arg(slice)
                                   .arg(lineOfSlice[static_cast<size_t>(slice)]) +
                       jobFile;
            return false;
        }
        lineOfSlice[static_cast<size_t>(slice)] = l.number;
        jobSlices.push_back(slice);
    }
    // Slices interpolated after the reconstruction mix every slice of the slab.
    int const held = static_cast<int>(jobSlices.size());
    if (record.interpolation == TrelkConfig::TRELK_INTERP_POST && held != slices) {
        *line = "the job file " + job + " holds " + std::to_string(held) + " of the " + std::to_string(slices) +
                " slices it was prepared with; the slices are interpolated after the reconstruction "
                "(Input.Interpolate3d 3), which needs every slice";
        *summary = QString::fromLatin1("job file holds %1 of %2 slices; interpolated slices need every slice: ")
                       .arg(held)
                       .arg(slices) +
                   jobFile;
        return false;
    }
    m_jobParams.jobSlices = jobSlices;
    m_jobParams.slices = slices;
    return true;
}
