#include "app/TrelkR.h"

#include <QFile>

#include <iostream>

// The execution stage. This build carries no execution stage yet, so no run
// delivers images.
void TrelkR::run(char const* dcmDir)
{
    m_dcmDir = QFile::decodeName(dcmDir ? dcmDir : "");
    std::cerr << "TrelkR::run: the execution stage is not available in this build" << std::endl;
    reportFailure(QString::fromLatin1("execution stage not available"));
}
