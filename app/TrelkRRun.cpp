#include "app/TrelkR.h"

#include "core/AtomicFile.h"
#include "core/MallocProxy.h"

#include <QDir>
#include <QFile>

#include <iostream>

// The execution entry: reads the job file back (the one the preparation stage
// wrote, or with job-file input the one named on the command line) and
// reconstructs its jobs into the DICOM directory.
void TrelkR::run(char const* dcmDir)
{
    m_dcmDir = QFile::decodeName(dcmDir ? dcmDir : "");
    if (!m_dcmDir.isEmpty() && !QDir().mkpath(m_dcmDir))
        std::cerr << "TrelkR::run: cannot create the DICOM directory " << QFile::encodeName(m_dcmDir).constData()
                  << std::endl;

    // A failed preparation may have left a job file of an earlier run behind.
    if (exitStatus() != RUN_OK) {
        std::cerr << "TrelkR::run: the input was not prepared; nothing is reconstructed" << std::endl;
        return;
    }
    QString const jobFile =
        m_sourceInUse == TrelkConfig::TRELK_SRC_JOB ? m_jobParams.inputPath : m_jobParams.jobFilePath;
    std::cout << "loading job..." << std::endl;
    QString cause;
    bool lineAtFault = false;
    if (!loadJob(jobFile, &cause, &lineAtFault) || m_jobParams.inputFiles.isEmpty()) {
        std::cerr << "Something went wrong during loading of job " << QFile::encodeName(jobFile).constData()
                  << " -- no jobs" << std::endl;
        // A line that is not a job refuses the whole job file: its slice
        // would be missing from a run that otherwise succeeds.
        if (lineAtFault)
            reportFailure(cause + QString::fromLatin1(": ") + jobFile);
        else
            reportFailure(QString::fromLatin1("no job could be loaded from ") + jobFile, cause);
        return;
    }
    // A job file of an earlier preparation carries its measurement's
    // identity in the record beside it; without that record the images
    // would go out under placeholder values.
    if (m_sourceInUse == TrelkConfig::TRELK_SRC_JOB && !loadMeasurementRecord(jobFile))
        return;
    if (!m_measParams.headerFromMeasurement)
        std::cerr << "Warning: no measurement header (the input was an array file): the DICOM files carry "
                     "placeholder patient and geometry values"
                  << std::endl;
    // A job file may name results anywhere: outside the locked directories
    // they get the same guard as the run's own names, so that a pipe, socket
    // or device at a result name is refused, never opened. A directory that
    // cannot be examined fails the job's write with its own reason.
    for (QString const& out : m_jobParams.outputFiles)
        if (!out.isEmpty())
            AtomicFile::refuseSpecialFilesBeside(QFile::encodeName(out).toStdString());
    std::cout << "launching job execution.." << std::endl;
    executeJob();
    MallocProxy::dumpLeaks();
}
