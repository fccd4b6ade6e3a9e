#include "app/TrelkR.h"

#include <QFile>

#include <iostream>

// The preparation stage. This build carries no preparation chain yet: job-file
// input needs none, every other input cannot deliver a job file.
void TrelkR::prepare(char const* tmpdir)
{
    m_jobParams.tmpDir = QFile::decodeName(tmpdir ? tmpdir : "");
    if (m_sourceInUse == TrelkConfig::TRELK_SRC_JOB) {
        m_nothingToPrepare = true;
        return;
    }
    std::cerr << "TrelkR::prepare: the preparation stage is not available in this build" << std::endl;
    reportFailure(QString::fromLatin1("preparation stage not available"));
}
