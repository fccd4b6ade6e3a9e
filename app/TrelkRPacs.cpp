// The PACS transfer at the end of the execution stage: every ".dcm" file of
// the DICOM directory to each enabled node of Pacs1 ... Pacs3, except files
// the run did not write that do not read as DICOM. The run's own files go in
// a sender of their own first: the sender stops at the first file the peer
// refuses, so a foreign file of a SOP class the peer does not take must not
// stand among them.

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
    // cannot send as DICOM would stop it. Without the run's list every file
    // of the directory counts as the run's own.
    std::vector<std::string> own;
    std::vector<std::string> foreign;
    own.reserve(static_cast<size_t>(names.size()));
    std::string leftOut;
    std::string foreignNames;
    int notDicom = 0;
    for (QString const& name : names) {
        std::string const fileName = QFile::encodeName(name).toStdString();
        std::string const path = directory + "/" + fileName;
        if (written.contains(cleanAbsolute(QFile::decodeName(path.c_str())))) {
            own.push_back(path);
        } else if (!DicomIO::isStorableFile(path.c_str())) {
            leftOut += (notDicom++ > 0 ? ", " : "") + fileName;
        } else if (writtenThisRun) {
            foreignNames += (foreign.empty() ? "" : ", ") + fileName;
            foreign.push_back(path);
        } else {
            own.push_back(path);
        }
    }
    if (notDicom > 0)
        std::cerr << "Warning: " << notDicom << " .dcm file" << (notDicom > 1 ? "s" : "") << " in " << directory
                  << (notDicom > 1 ? " do" : " does") << " not read as DICOM and "
                  << (notDicom > 1 ? "are" : "is") << " left out of the PACS transfer: " << leftOut << std::endl;
    size_t const nForeign = foreign.size();
    if (nForeign > 0)
        std::cerr << "Warning: " << nForeign << " .dcm file" << (nForeign > 1 ? "s" : "") << " in " << directory
                  << (nForeign > 1 ? " were" : " was") << " not written by this run; sent to PACS as well"
                  << std::endl;
    if (own.empty() && foreign.empty()) {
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
        QByteArray const command =
            QFile::encodeName(QString::fromLatin1("storescu -v --timeout 20 -aet %1 -aec %2 %3 %4 %5/*.dcm")
                                  .arg(node.AET, node.AEC, node.host, node.port, qdir));
        auto const announce = [&command]() {
            std::cout << "Trying to send to PACS; using command:" << std::endl << command.constData() << std::endl;
        };
        if (!own.empty()) {
            announce();
            if (!transfer.send(name, node, own)) {
                reportFailure(QString::fromLatin1("PACS transfer to %1 failed").arg(name));
                ok = false;
            }
        }
        if (foreign.empty())
            continue;
        // Files the run did not write: what the peer refuses of them is
        // worth a warning, not a failed run.
        announce();
        QStringList const failures = transfer.deliver(node, foreign);
        if (!failures.isEmpty())
            std::cerr << "Warning: " << QFile::encodeName(PacsTransfer::label(name, node)).constData() << ": "
                      << QFile::encodeName(failures.join(QString::fromLatin1(", "))).constData() << " on the "
                      << nForeign << " .dcm file" << (nForeign > 1 ? "s" : "") << " this run did not write, "
                      << "which may not have been delivered: " << foreignNames << std::endl;
    }
    return ok;
}
