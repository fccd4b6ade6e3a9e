// The measurement record kept with a job: what the execution stage reads of
// the measurement besides the job's files. The preparation stage writes it
// beside the job file; a run of that job file (Input.SourceType 2) reads it
// back, so that its DICOM files carry the patient, study, geometry, times and
// descriptions of the measurement, never the header record's placeholders.

#include "app/TrelkR.h"

#include <QFile>

#include <iostream>
#include <string>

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
    r.frameTimes = m_jobParams.frameTimes;
    r.bolusArrivalSec = m_bolusArrivalSec;
    r.firstSpokeInSegment = cfg.Preprocessing.vFirstSpokeInSubinterval;
    r.spokesPerFrameInSegment = cfg.Preprocessing.vSpokesPerTimeStamp;
    r.segmentFirstFrame = m_jobParams.segmentFirstFrame;
    r.gated = spokesGated();
    r.firstPartition = cfg.Input.FirstPartition;
    r.interpolation = cfg.Input.Interpolate3d;
    r.protocol = m_measParams.protocol;
    return r;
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
    // perhaps set by the bolus detection), the first partition and the slice
    // interpolation as the slab was read: settings the preparation resolved,
    // or raw-file settings that a job-file run does not read.
    cfg.Preprocessing.vFirstSpokeInSubinterval = r.firstSpokeInSegment;
    cfg.Preprocessing.vSpokesPerTimeStamp = r.spokesPerFrameInSegment;
    cfg.Input.FirstPartition = r.firstPartition;
    cfg.Input.Interpolate3d = r.interpolation;
    m_gatingOutcome = r.gated ? GATING_DONE : GATING_NOT_DONE;
}

bool TrelkR::loadMeasurementRecord(QString const& jobFile)
{
    QString const path = measurementFileName(jobFile);
    QByteArray const where = QFile::encodeName(path);
    MeasurementRecord record;
    std::string problem;
    bool ok = record.read(where.toStdString(), &problem);
    // A record of another preparation would time the frames wrongly.
    if (ok && record.frameTimes.size() != m_jobParams.spokesPerFrame.size()) {
        problem = "holds " + std::to_string(record.frameTimes.size()) + " frame times for the " +
                  std::to_string(m_jobParams.spokesPerFrame.size()) + " frames of the job's angles file";
        ok = false;
    }
    if (!ok) {
        std::cerr << "TrelkR::run: the measurement file " << where.constData() << " of the job file " << problem
                  << "; nothing is reconstructed" << std::endl;
        reportFailure(QString::fromLatin1("measurement file of the job file ") + QFile::decodeName(problem.c_str()) +
                      QString::fromLatin1(": ") + path);
        return false;
    }
    useMeasurementRecord(record);
    return true;
}
