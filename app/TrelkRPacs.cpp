// The PACS transfer at the end of the execution stage: every ".dcm" file of
// the DICOM directory to each enabled node of Pacs1 ... Pacs3.

#include "app/PacsTransfer.h"
#include "app/TrelkR.h"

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

    std::vector<std::string> files;
    files.reserve(static_cast<size_t>(names.size()));
    for (QString const& name : names)
        files.push_back(directory + "/" + QFile::encodeName(name).toStdString());

    if (writtenThisRun) {
        QSet<QString> written;
        for (std::string const& p : *writtenThisRun)
            written.insert(cleanAbsolute(QFile::decodeName(p.c_str())));
        int foreign = 0;
        for (std::string const& f : files)
            if (!written.contains(cleanAbsolute(QFile::decodeName(f.c_str()))))
                ++foreign;
        if (foreign > 0)
            std::cerr << "Warning: " << foreign << " .dcm file" << (foreign > 1 ? "s" : "") << " in " << directory
                      << (foreign > 1 ? " were" : " was") << " not written by this run; sent to PACS as well"
                      << std::endl;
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
