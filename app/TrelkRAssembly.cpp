// Output half of the execution stage: the series record that names and times
// the DICOM series, the assembly of the job results into one volume, the
// 12-bit window, the DICOM time series and the three-phase series of bolus
// runs.

#include "app/TrelkR.h"

#include "core/DataHelper.h"
#include "core/DataIO.h"
#include "core/ImageProcessing.h"
#include "core/MallocProxy.h"

#include <QFile>
#include <QTime>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>

namespace {

// A view of (x, y, 1, frames) on slice j of a volume (x, y, frames, slices).
Data sliceView(Data& volume, long j, long frames)
{
    long const x = volume.getLen(Data::DIM_X);
    long const y = volume.getLen(Data::DIM_Y);
    long const T = volume.getLen(Data::DIM_CHA);
    // Slices lie one after another, each x*y*T values long, so slice j starts at j*x*y*T; with 256
    // x 256 images and 20 frames, slice 2 starts at value 2,621,440. The view points into the
    // volume's memory.
    Data v(volume.m_data + static_cast<size_t>(j) * static_cast<size_t>(x * y * T));
    // The volume keeps frames along DIM_CHA, while the view puts them along DIM_PAR with a single
    // channel; this is the shape handed to each time-series export call.
    v.create(Data::DIM_X, x, Data::DIM_Y, y, Data::DIM_CHA, 1, Data::DIM_PAR, frames);
    return v;
}

// One ERROR line for a slice of which `failed` of its `files` DICOM files
// could not be written (each file's own line names it and the reason).
void reportSliceFiles(long slice, int failed, long files)
{
    // Prints nothing when every file of the slice was written.
    if (failed > 0)
        std::cerr << "ERROR: slice " << slice << ": " << failed << " of " << files
                  << " DICOM files could not be written" << std::endl;
}

// Formats one double through a printf-style format into at most 63 characters plus the terminator;
// snprintf cuts off longer output instead of overrunning the buffer.
std::string formatText(char const* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

}  // namespace

// Fills the series record from the measurement's DICOM info, then adds one acquisition time per
// frame (study time plus that frame's offset) and, for more than one frame, one series description
// per frame; writeSeries passes this record to every export call.
void TrelkR::prepareSeriesRecord(DicomIO::Dicom4DInfo& series, long frames) const
{
    TrelkConfig const& cfg = *m_config;
    series.dcmInfo = m_measParams.dcmInfo;
    std::map<DcmTagKey, std::string>& tags = series.dcmInfo.tags;
    tags[DcmTagKey(0x0018, 0x1020)] = "TRELK UI $Rev: 375 $";
    series.seriesNumberOffset = cfg.PostProcessing.DcmSeriesOffset;
    // Slice j of the volume is partition FirstPartition + j of the slab; the
    // interpolated volume always spans the whole slab.
    if (cfg.Input.Interpolate3d != TrelkConfig::TRELK_INTERP_POST)
        series.firstSlice = std::max(0, cfg.Input.FirstPartition);
    // An empty accession number leaves the measurement's own value in place.
    if (!cfg.PostProcessing.AccessionNumber.isEmpty())
        tags[DcmTagKey(0x0008, 0x0050)] = cfg.PostProcessing.AccessionNumber.toStdString();

    std::string study;
    std::string description;
    if (descriptionTexts(&study, &description)) {
        // Study and series descriptions are only filled where the measurement left them empty, so
        // the measurement's own text wins.
        if (tags[DcmTagKey(0x0008, 0x1030)].empty())
            tags[DcmTagKey(0x0008, 0x1030)] = study;
        if (tags[DcmTagKey(0x0008, 0x103E)].empty())
            tags[DcmTagKey(0x0008, 0x103E)] = description;
    }

    // Frame times count from the study time; only the time of day is
    // written, so the date does not enter.
    QTime base = QTime::fromString(QString::fromStdString(tags[DcmTagKey(0x0008, 0x0030)]).left(6),
                                   QString::fromLatin1("HHmmss"));
    // Only the first six characters of the study time are read, as HHmmss; an absent or malformed
    // tag gives an invalid time, and midnight is used.
    if (!base.isValid()) {
        std::cerr << "TrelkR::executeJob(): Warning: no study time; frame times count from 000000" << std::endl;
        base = QTime(0, 0, 0);
    }
    std::vector<float> const& times = m_jobParams.frameTimes;
    if (static_cast<long>(times.size()) < frames)
        std::cerr << "TrelkR::executeJob(): Warning: " << times.size() << " frame times for " << frames
                  << " frames; the missing ones count as 0 s" << std::endl;
    std::string const seriesText = tags[DcmTagKey(0x0008, 0x103E)];
    // Example: study time 101500 and a frame time of 12.5 s give 12000 + 500 = 12500 ms, so
    // 101512.500 padded with three zeros is written, and the description gets "_TT=012.50s".
    // QTime::addMSecs wraps past midnight.
    for (long t = 0; t < frames; ++t) {
        double const tau = t < static_cast<long>(times.size()) ? times[static_cast<size_t>(t)] : 0.0;
        double const whole = std::trunc(tau);
        // Whole seconds and the fraction are converted apart; the fraction is truncated, not
        // rounded, to milliseconds.
        int const ms = static_cast<int>(whole) * 1000 + static_cast<int>(1000.0 * (tau - whole));
        series.acquisitionTimes.push_back(
            (base.addMSecs(ms).toString(QString::fromLatin1("HHmmss.zzz")) + QString::fromLatin1("000")).toStdString());
        // A single-frame series gets no per-frame descriptions, and that list stays empty.
        if (frames > 1)
            series.seriesDescriptions.push_back(seriesText + formatText("_TT=%06.2fs", tau));
    }
    // A bolus arrival of exactly zero writes nothing; otherwise the text has one decimal, such as
    // "AT = 23.4 sec".
    if (m_bolusArrivalSec != 0.0f)
        tags[DcmTagKey(0x0020, 0x4000)] =
            QString::fromLatin1("AT = %1 sec").arg(static_cast<double>(m_bolusArrivalSec), 0, 'f', 1).toStdString();
}

// Picks a pre-contrast, an arterial and a venous frame from the run's three segments and the
// protocol's spoke rate; returns false after one warning line when an input is missing or a phase
// falls outside 0..frames-1, leaving *phases untouched.
bool TrelkR::threePhaseFrames(int frames, PhaseFrames* phases) const
{
    TrelkConfig const& cfg = *m_config;
    TrelkConfig::intermediateConfig const& pre = cfg.Preprocessing;
    std::vector<int> const& spf = pre.vSpokesPerTimeStamp;
    std::vector<int> const& g = pre.vFirstSpokeInSubinterval;
    char const* skip = "TrelkR::executeJob(): Warning: no three-phase series: ";
    MeasurementRecord::Protocol const& protocol = m_measParams.protocol;
    if (!protocol.known) {
        std::cerr << skip << "the protocol's scan time is unknown without a raw file" << std::endl;
        return false;
    }
    // Only spf[0] and spf[1] are divided by below, so just those two must be positive.
    if (spf.size() != 3 || g.size() != 3 || spf[0] <= 0 || spf[1] <= 0) {
        std::cerr << skip << "the run is not cut into three segments" << std::endl;
        return false;
    }
    float const scanTime = protocol.scanTimeSec;
    if (!(scanTime > 0.0f) || !std::isfinite(scanTime)) {
        std::cerr << skip << "the protocol gives no scan time (lScanTimeSec)" << std::endl;
        return false;
    }
    // First frame of every segment: from the frame table, or, without it, as
    // whole frames of each segment's spokes.
    int first[3];
    std::vector<int> const& table = m_jobParams.segmentFirstFrame;
    // A frame table of any size other than three is ignored in favour of the spoke arithmetic.
    if (table.size() == 3) {
        for (int s = 0; s < 3; ++s)
            first[s] = table[static_cast<size_t>(s)];
    } else {
        // Each segment's frame count is its spoke span over its spokes per frame, rounded down: g
        // = {0, 400, 1000} and spf = {40, 20} give p = 10 and q = 30, so the segments start at
        // frames 0, 10 and 40.
        int const p = static_cast<int>(std::floor(static_cast<float>(g[1] - g[0]) / static_cast<float>(spf[0])));
        int const q = static_cast<int>(std::floor(static_cast<float>(g[2] - g[1]) / static_cast<float>(spf[1])));
        first[0] = 0;
        first[1] = p;
        first[2] = p + q;
    }
    // Frames of the second segment advance by its spokes per frame, or by the sliding window when
    // that is smaller, and the arterial delay is converted with that step.
    int step = spf[1];
    if (pre.SlidingWindow && pre.SlidingWindowSize > 0)
        step = std::min(step, pre.SlidingWindowSize);
    // Example: 3000 lines over 60 s are 50 spokes per second; a retrospective undersampling of 2
    // halves that to 25.
    float spokesPerSecond = static_cast<float>(protocol.linesAll) / scanTime;
    if (pre.RetrospectiveUndersampling > 1)
        spokesPerSecond /= static_cast<float>(pre.RetrospectiveUndersampling);

    PhaseFrames ph;
    // Pre-contrast is the middle of the first segment, frame 5 with the starts above.
    ph.pre = std::max(0, (first[1] - first[0]) / 2) + first[0];
    // The arterial phase lies the configured delay past the start of the second segment: 50
    // spokes/s times 8 s is 400 spokes, over a step of 20 that is 20 frames, so frame 30; the
    // venous phase is frame 40, the start of the third segment.
    ph.arterial = first[1] + static_cast<int>(std::floor(spokesPerSecond * pre.arterialPhaseDelaySec /
                                                        static_cast<float>(step)));
    ph.venous = first[2];
    if (ph.pre < 0 || ph.arterial < 0 || ph.venous < 0 || ph.pre >= frames || ph.arterial >= frames ||
        ph.venous >= frames) {
        std::cerr << skip << "phases at frames " << ph.pre + 1 << ", " << ph.arterial + 1 << ", " << ph.venous + 1
                  << " of " << frames << std::endl;
        return false;
    }
    *phases = ph;
    return true;
}

// Gathers each job's result file into one volume of S slices, reports lost slices, sets the 12-bit
// window, writes one time series per present slice and optionally the three-phase series, then
// hands the written files to sendToPacs; once allocated, the volume is released on each return
// path.
void TrelkR::writeSeries(ExecutionPlan const& plan, DicomIO::Dicom4DInfo& series, std::vector<char> const& done,
                         std::vector<QString> const& causes)
{
    TrelkConfig const& cfg = *m_config;
    int const J = plan.jobs;
    long const C = plan.C;
    long const T = plan.frames;
    size_t const sliceValues = static_cast<size_t>(C) * static_cast<size_t>(C) * static_cast<size_t>(T);

    // Slot s of the volume holds slice s of the slab the jobs were prepared
    // from, whichever job (line of a job file) reconstructed it.
    int const S = sliceCount();
    std::vector<int> jobOfSlice(static_cast<size_t>(S), -1);
    for (int j = 0; j < J; ++j) {
        int const s = jobSlice(j);
        // A slice claimed twice, or one outside the slab, stops everything before the volume is
        // allocated, because the slot of that job would be ambiguous.
        if (s < 0 || s >= S || jobOfSlice[static_cast<size_t>(s)] >= 0) {
            std::cerr << "TrelkR::executeJob(): job " << j << " is slice " << s << " of " << S
                      << ", which another job holds or the slab lacks; no DICOM files written" << std::endl;
            reportFailure(QString::fromLatin1("jobs do not map onto the slices"));
            return;
        }
        jobOfSlice[static_cast<size_t>(s)] = j;
    }
    Data volume;
    // allocate returns 0 on failure here.
    if (DataHelper::allocate(volume, C, C, T, S) == 0) {
        std::cerr << "TrelkR::executeJob(): no memory for the volume; no DICOM files written" << std::endl;
        reportFailure(QString::fromLatin1("no memory for the image volume"));
        return;
    }
    // A slot is filled only from this run's result of exactly the expected
    // size; every other slot stays zero, and the slice of a job is reported
    // lost.
    std::vector<char> present(static_cast<size_t>(S), 0);
    int lost = 0;
    // The first slice lost to a file (an input that could not be read, a
    // result file that could not be written), for the run's summary.
    QString firstCause;
    for (int s = 0; s < S; ++s) {
        int const j = jobOfSlice[static_cast<size_t>(s)];
        if (j < 0)
            continue;
        // A job not marked done, a result that cannot be imported, or one of another shape leaves
        // the slot zero, and the slice is counted lost below.
        if (done[static_cast<size_t>(j)]) {
            Data r;
            QByteArray const name = QFile::encodeName(m_jobParams.outputFiles[j]);
            if (DataIO::importData(&r, name.constData(), true) && r.m_data) {
                if (r.getLen(Data::DIM_X) == C && r.getLen(Data::DIM_Y) == C && r.getLen(Data::DIM_CHA) == 1 &&
                    r.getLen(Data::DIM_PAR) == T) {
                    std::memcpy(static_cast<void*>(volume.m_data + static_cast<size_t>(s) * sliceValues), r.m_data,
                                sliceValues * sizeof(std::complex<float>));
                    present[static_cast<size_t>(s)] = 1;
                } else {
                    std::cerr << "TrelkR::executeJob(): result " << name.constData() << " is not " << C << " x " << C
                              << " x 1 x " << T << std::endl;
                }
            }
            // Released whether or not the import succeeded.
            releaseArray(r, true);
        }
        if (!present[static_cast<size_t>(s)]) {
            ++lost;
            // causes is indexed by job, not by slice.
            QString const& why = causes[static_cast<size_t>(j)];
            std::cerr << "ERROR: slice " << s << " ("
                      << QFile::encodeName(m_jobParams.inputFiles[j]).constData()
                      << ") was not reconstructed; it has no DICOM images";
            if (!why.isEmpty())
                std::cerr << ": " << QFile::encodeName(why).constData();
            std::cerr << std::endl;
            if (!why.isEmpty() && firstCause.isEmpty())
                firstCause = QString::fromLatin1("slice %1: ").arg(s) + why;
        }
    }
    // Each lost slice has its own ERROR line above; the summary carries only the first cause.
    if (lost > 0)
        reportFailure(QString::fromLatin1("%1 of %2 slices not reconstructed").arg(lost).arg(J) +
                      (firstCause.isEmpty() ? QString() : QString::fromLatin1("; ") + firstCause));

    // Export goes on while at least one slice survived; with every slice lost nothing is written.
    bool exportable = lost < J;
    if (exportable && cfg.Input.Interpolate3d == TrelkConfig::TRELK_INTERP_POST) {
        // J < S means the jobs never covered the whole slab, so even with nothing lost the
        // interpolation would lack input.
        if (lost > 0 || J < S) {
            // Every interpolated image mixes all slices.
            std::cerr << "ERROR: slices are missing; the interpolated slices cannot be formed" << std::endl;
            if (lost == 0)
                reportFailure(QString::fromLatin1("%1 of %2 slices missing for the slice interpolation")
                                  .arg(S - J)
                                  .arg(S));
            exportable = false;
        } else {
            doPostInterpolation(volume);
            if (!volume.m_data) {
                reportFailure(QString::fromLatin1("slice interpolation failed"));
                exportable = false;
            }
            // After interpolation the volume has its own slice count along DIM_PAR, and every one
            // of those slices counts as present.
            present.assign(static_cast<size_t>(volume.getLen(Data::DIM_PAR)), 1);
        }
    }
    // Read after a possible interpolation, so these may differ from S and C.
    long const slices = volume.getLen(Data::DIM_PAR);
    long const x = volume.getLen(Data::DIM_X);
    long const y = volume.getLen(Data::DIM_Y);

    // Intensity window from the slices that were reconstructed.
    float maximum = 4095.0f;
    int const mode = cfg.PostProcessing.DcmRescaleMode;
    // Mode 1 sets the maximum to 1.5 times the 99.99th percentile of magnitudes, mode 2 to the
    // largest magnitude; any other mode keeps 4095.
    if (exportable && (mode == 1 || mode == 2)) {
        Data window = volume;
        Data packed;
        long const kept = static_cast<long>(std::count(present.begin(), present.end(), 1));
        // Lost slices are all zero and would lower the percentile, so present slices are packed
        // into their own buffer; when nothing is lost, or that buffer cannot be allocated, the
        // full volume is used.
        if (kept < slices && DataHelper::allocate(packed, x, y, T, kept) != 0) {
            long k = 0;
            for (long j = 0; j < slices; ++j)
                if (present[static_cast<size_t>(j)])
                    std::memcpy(static_cast<void*>(packed.m_data + static_cast<size_t>(k++) * sliceValues),
                                volume.m_data + static_cast<size_t>(j) * sliceValues,
                                sliceValues * sizeof(std::complex<float>));
            window = packed;
        }
        if (mode == 1) {
            maximum = 1.5f * ImageProcessing::findPercentile(&window, 0.9999f, CPLX_ABS, false);
        } else {
            float lo = 0.0f;
            ImageProcessing::findMinMax(&window, &lo, &maximum, CPLX_ABS, false);
        }
        releaseArray(packed);
        // A NaN maximum zeroes the whole volume and falls back to 1024, so the export still runs.
        if (std::isnan(maximum)) {
            volume.preset(0.0f, 0.0f);
            maximum = 1024.0f;
        }
    }
    // Example: a maximum of 8190 prints a scaling of 0.5 and writes maximum/4095, "2.000000", into
    // the tag.
    std::cout << "DICOM scaling: " << 4095.0f / maximum << std::endl;
    series.dcmInfo.tags[DcmTagKey(0x0068, 0x6390)] = formatText("%.6f", static_cast<double>(maximum / 4095.0f));

    std::cout << "Exporting DICOM files to " << QFile::encodeName(m_dcmDir).constData() << std::endl;
    // The directory is checked after the window, so the scaling line prints even when nothing is
    // exported.
    if (m_dcmDir.isEmpty()) {
        std::cerr << "ERROR: no DICOM directory given; no DICOM files written" << std::endl;
        reportFailure(QString::fromLatin1("no DICOM directory"));
        exportable = false;
    }
    if (!exportable) {
        releaseArray(volume);
        return;
    }
    QByteArray const dir = QFile::encodeName(m_dcmDir);
    DicomIO::ExportReport report;
    bool written = true;
    // Writing goes on after a failed slice; written stays false once any call fails, and a slice's
    // failures are the rise in report.filesFailed across its call.
    for (long j = 0; j < slices; ++j) {
        if (!present[static_cast<size_t>(j)])
            continue;
        Data view = sliceView(volume, j, T);
        int const failedBefore = report.filesFailed;
        written = DicomIO::continueTimeSeries(&view, dir.constData(), series, static_cast<int>(j), false, 0.0f,
                                              maximum, &report) && written;
        reportSliceFiles(j, report.filesFailed - failedBefore, T);
    }

    PhaseFrames ph;
    // Only runs with more than three frames and three spoke segments get the three-phase series.
    if (T > 3 && cfg.Preprocessing.vSpokesPerTimeStamp.size() == 3 && threePhaseFrames(static_cast<int>(T), &ph)) {
        std::cout << "Pre-contrast phase: " << ph.pre + 1 << ", arterial: " << ph.arterial + 1
                  << ", venous: " << ph.venous + 1 << std::endl;
        Data phases;
        // Formed in 64 bits: the offset must leave the three series numbers
        // inside the integer range they are written in.
        int64_t const threeOffset = int64_t(cfg.PostProcessing.DcmSeriesOffset) + 500;
        if (threeOffset + 3 > std::numeric_limits<int>::max()) {
            std::cerr << "ERROR: series number offset " << cfg.PostProcessing.DcmSeriesOffset
                      << " + 500 puts the three-phase series beyond " << std::numeric_limits<int>::max()
                      << "; three-phase series not written" << std::endl;
            // The three files each present slice would have had are counted as failed, so the
            // final summary includes them.
            report.filesFailed += 3 * static_cast<int>(std::count(present.begin(), present.end(), 1));
            written = false;
        } else if (DataHelper::allocate(phases, x, y, 3, slices) != 0) {
            int const frame[3] = {ph.pre, ph.arterial, ph.venous};
            // Each chosen frame becomes one channel of phases, across all slices, so each phase
            // exports like a frame.
            for (int c = 0; c < 3; ++c)
                Data::SetSub(phases, volume, x, y, slices, 1, 0, 0, 0, c, 0, 0, 0, frame[c]);
            DicomIO::Dicom4DInfo three;
            three.dcmInfo = series.dcmInfo;
            // The three phases belong to the study of the frame series.
            three.studyUID = series.studyUID;
            three.frameOfRefUID = series.frameOfRefUID;
            three.seriesNumberOffset = static_cast<int>(threeOffset);
            three.firstSlice = series.firstSlice;
            three.filePrefix = "autoBolus-";
            char const* label[3] = {"Pre: ", "Arterial: ", "Delayed: "};
            for (int c = 0; c < 3; ++c) {
                // Each phase takes its frame's acquisition time and series description behind a
                // label; a frame beyond those lists gets empty text.
                size_t const f = static_cast<size_t>(frame[c]);
                three.acquisitionTimes.push_back(f < series.acquisitionTimes.size() ? series.acquisitionTimes[f]
                                                                                    : std::string());
                three.seriesDescriptions.push_back(
                    label[c] + (f < series.seriesDescriptions.size() ? series.seriesDescriptions[f] : std::string()));
            }
            // operator[] creates the tag when absent, so a study without a description gets just "
            // (3 phases)".
            three.dcmInfo.tags[DcmTagKey(0x0008, 0x1030)] += " (3 phases)";
            for (long j = 0; j < slices; ++j) {
                if (!present[static_cast<size_t>(j)])
                    continue;
                Data view = sliceView(phases, j, 3);
                int const failedBefore = report.filesFailed;
                written = DicomIO::continueTimeSeries(&view, dir.constData(), three, static_cast<int>(j), false,
                                                      0.0f, maximum, &report) && written;
                reportSliceFiles(j, report.filesFailed - failedBefore, 3);
            }
        } else {
            // Without memory for the phases the run is only marked incomplete, and the final
            // summary reports it.
            written = false;
        }
        releaseArray(phases);
    }
    releaseArray(volume);
    // A false return and counted file failures both end in one summary line and one failure
    // report.
    if (!written || report.filesFailed > 0) {
        std::cerr << "ERROR: " << report.filesFailed << " DICOM files could not be written" << std::endl;
        // The first file the system refused, with its reason.
        QString const first = QFile::decodeName(report.firstUnwritten.c_str());
        reportFailure(QString::fromLatin1("DICOM series not written completely") +
                      (first.isEmpty() ? QString() : QString::fromLatin1(": ") + first));
    }
    // Only files that were written are counted and passed on.
    m_writtenDicomFiles = report.filesWritten;
    // Reports its own failures.
    sendToPacs(dir.constData(), &m_writtenDicomFiles);
}
