// The PACS transfer at the end of the execution stage: every ".dcm" file of
// the DICOM directory to each enabled node of Pacs1 ... Pacs3, except files
// the run did not write that do not read as DICOM.

#include "app/PacsTransfer.h"
#include "app/TrelkR.h"
#include "interchange/DicomIO.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <iostream>

namespace {

QString cleanAbsolute(QString const& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

}  // namespace

bool TrelkR::sendToPacs(char const* dir, std::vector<std::string> const* writtenThisRun)
{
    bool anyEnabled = false;
    for (int i = 0; i < TrelkConfig::PACS_COUNT; ++i)
        anyEnabled = anyEnabled || m_config->Pacs[i].isEnabled;
    if (!anyEnabled)
        return true;

    std::string const directory = dir ? dir : "";
    QString const qdir = QFile::decodeName(directory.c_str());
    QStringList names;
    if (!PacsTransfer::listDicomFiles(qdir, names)) {
        std::cerr << "TrelkR::sendToPacs: cannot read the DICOM directory \"" << directory
                  << "\"; nothing sent to PACS" << std::endl;
        reportFailure(QString::fromLatin1("PACS transfer: DICOM directory not readable"));
        return false;
    }
    if (names.isEmpty()) {
        std::cerr << "Warning: no .dcm file in " << directory << "; nothing sent to PACS" << std::endl;
        return true;
    }

    QSet<QString> written;
    if (writtenThisRun)
        for (std::string const& p : *writtenThisRun)
            written.insert(cleanAbsolute(QFile::decodeName(p.c_str())));
    // A file this run did not write may be anything; one that the sender
    // cannot send as DICOM would stop it, and with it the delivery of the
    // run's own images.
    std::vector<std::string> files;
    files.reserve(static_cast<size_t>(names.size()));
    std::string leftOut;
    int notDicom = 0;
    int foreign = 0;
    for (QString const& name : names) {
        std::string const path = directory + "/" + QFile::encodeName(name).toStdString();
        if (!written.contains(cleanAbsolute(QFile::decodeName(path.c_str())))) {
            if (!DicomIO::isStorableFile(path.c_str())) {
                leftOut += (notDicom++ > 0 ? ", " : "") + QFile::encodeName(name).toStdString();
                continue;
            }
            ++foreign;
        }
        files.push_back(path);
    }
    if (notDicom > 0)
        std::cerr << "Warning: " << notDicom << " .dcm file" << (notDicom > 1 ? "s" : "") << " in " << directory
                  << (notDicom > 1 ? " do" : " does") << " not read as DICOM and "
                  << (notDicom > 1 ? "are" : "is") << " left out of the PACS transfer: " << leftOut << std::endl;
    if (writtenThisRun && foreign > 0)
        std::cerr << "Warning: " << foreign << " .dcm file" << (foreign > 1 ? "s" : "") << " in " << directory
                  << (foreign > 1 ? " were" : " was") << " not written by this run; sent to PACS as well"
                  << std::endl;
    if (files.empty()) {
        std::cerr << "Warning: no DICOM file to send in " << directory << "; nothing sent to PACS" << std::endl;
        return true;
    }

    PacsTransfer const transfer;
    bool ok = true;
    for (int i = 0; i < TrelkConfig::PACS_COUNT; ++i) {
        TrelkConfig::PacsEntry const& node = m_config->Pacs[i];
        if (!node.isEnabled)
            continue;
        QString const name = QString::fromLatin1("Pacs%1").arg(i + 1);
        QString const problem = PacsTransfer::checkNode(node);
        if (!problem.isEmpty()) {
            std::cerr << "TrelkR::sendToPacs: " << name.toLatin1().constData() << ": "
                      << QFile::encodeName(problem).constData() << "; nothing sent to this node" << std::endl;
            reportFailure(QString::fromLatin1("PACS transfer to %1 refused: %2").arg(name, problem));
            ok = false;
            continue;
        }
        std::cout << "Trying to send to PACS; using command:" << std::endl;
        std::cout << QFile::encodeName(QString::fromLatin1("storescu -v --timeout 20 -aet %1 -aec %2 %3 %4 %5/*.dcm")
                                           .arg(node.AET, node.AEC, node.host, node.port, qdir))
                         .constData()
                  << std::endl;
        if (!transfer.send(name, node, files)) {
            reportFailure(QString::fromLatin1("PACS transfer to %1 failed").arg(name));
            ok = false;
        }
    }
    return ok;
}
