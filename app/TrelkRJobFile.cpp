// The hand-over between the preparation and the execution stage: the job file
// (what every slice reads and writes) and the angles file (frame structure and
// spoke angles shared by all slices), both text with CR LF line ends in the
// temporary directory.

#include "app/NumberText.h"
#include "app/TrelkR.h"
#include "core/AtomicFile.h"
#include "core/MallocProxy.h"
#include "core/RegularFile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <climits>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

namespace {

char const* const JOB_FORMAT = "      format must be: in-file,angle-file,profile-file,normalization-file,out-file";

QByteArray local8(QString const& s)
{
    return QFile::encodeName(s);
}

// Writes bytes to path through a temporary file that replaces path only once
// everything was written, so a failed write never leaves a file that looks
// complete; a link at the name is replaced, its target left alone.
bool writeWhole(QString const& path, QByteArray const& bytes, std::string* reason = nullptr)
{
    return AtomicFile::writeAll(local8(path).toStdString(), bytes.toStdString(), reason);
}

// True when the name begins or ends with white space, which the job-file
// reader takes off every field.
bool paddedWithSpace(QString const& name)
{
    QByteArray const bytes = local8(name);
    return bytes.trimmed().size() != bytes.size();
}

// The job file's text for a field: a path into the job file's directory
// becomes its bare file name; other paths and bare names stay as given. A
// name in the job file's directory that begins with white space keeps its
// (absolute) directory in front, so that nothing of it is trimmed away.
QString jobField(QString const& field, QString const& jobDir)
{
    QString name = field;
    if (field.contains(QLatin1Char('/'))) {
        QFileInfo const info(field);
        if (QDir::cleanPath(info.absolutePath()) != jobDir || info.fileName().isEmpty())
            return field;
        name = info.fileName();
    }
    if (paddedWithSpace(name))
        return jobDir + QLatin1Char('/') + name;
    return name;
}

// A job-file field as a path: a name without a directory separator lies in the
// job file's directory; anything else is used as written; empty stays empty.
QString resolveField(QString const& field, QString const& jobDir)
{
    if (field.isEmpty() || field.contains(QLatin1Char('/')) || field.contains(QDir::separator()))
        return field;
    return jobDir + QLatin1Char('/') + field;
}

// "<what><path> does not exist" (is not a regular file, cannot be read): why
// a file the job needs could not be read, for the run's last line.
QString unreadable(char const* what, QString const& path)
{
    RegularFile::State state = RegularFile::state(local8(path).toStdString());
    if (state == RegularFile::READABLE)
        state = RegularFile::UNREADABLE;  // it went, or its read failed
    return QString::fromLatin1(what) + TrelkR::unread(path, RegularFile::reason(state));
}

// A job-file line as messages show it: control characters (a lone CR that
// joined two lines, a tab) and a byte-order mark as "\xHH", so that the
// line cannot rewrite the terminal line it is shown on and nothing in it
// is invisible.
std::string shownLine(QByteArray const& line)
{
    static char const hex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < line.size(); ++i) {
        unsigned char const c = static_cast<unsigned char>(line[i]);
        int const escaped = c == 0xEF && line.mid(i, 3) == "\xEF\xBB\xBF" ? 3 : (c < 0x20 || c == 0x7F) ? 1 : 0;
        if (escaped == 0) {
            out += line[i];
            continue;
        }
        for (int k = 0; k < escaped; ++k) {
            unsigned char const b = static_cast<unsigned char>(line[i + k]);
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        }
        i += escaped - 1;
    }
    return out;
}

}  // namespace

std::array<std::string, 5> TrelkR::jobFieldTexts(QString const& jobFile, QStringList const& fields)
{
    QString const jobDir = QDir::cleanPath(QFileInfo(jobFile).absolutePath());
    std::array<std::string, 5> texts;
    for (int k = 0; k < 5 && k < fields.size(); ++k)
        texts[static_cast<size_t>(k)] = local8(jobField(fields[k], jobDir)).toStdString();
    return texts;
}

std::array<QString, 5> TrelkR::jobFieldPaths(QString const& jobFile, std::array<std::string, 5> const& fields)
{
    QString const jobDir = QDir::cleanPath(QFileInfo(jobFile).absolutePath());
    std::array<QString, 5> paths;
    for (size_t k = 0; k < 5; ++k) {
        QString const path = resolveField(QFile::decodeName(QByteArray::fromStdString(fields[k])), jobDir);
        paths[k] = path.isEmpty() ? path : QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    }
    return paths;
}

bool TrelkR::exportJob(QString const& path, QStringList const& in, QStringList const& angle,
                       QStringList const& profile, QStringList const& normalization, QStringList const& out,
                       QString* failure)
{
    QByteArray const where = local8(path);
    int const jobs = in.size();
    if (path.isEmpty()) {
        std::cerr << "TrelkR::exportJob: no job file name given" << std::endl;
        return false;
    }
    if (angle.size() != jobs || profile.size() != jobs || normalization.size() != jobs || out.size() != jobs) {
        std::cerr << "TrelkR::exportJob: the job lists differ in length (" << jobs << " inputs, " << angle.size()
                  << " angle files, " << profile.size() << " profiles, " << normalization.size()
                  << " normalisation images, " << out.size() << " outputs); " << where.constData()
                  << " not written" << std::endl;
        return false;
    }
    if (jobs == 0) {
        std::cerr << "TrelkR::exportJob: no job to write to " << where.constData() << std::endl;
        return false;
    }

    QString const jobDir = QDir::cleanPath(QFileInfo(path).absolutePath());
    QStringList const* const lists[5] = {&in, &angle, &profile, &normalization, &out};
    QByteArray text;
    for (int j = 0; j < jobs; ++j) {
        for (int k = 0; k < 5; ++k) {
            QString const field = jobField(lists[k]->at(j), jobDir);
            // A comma would split the field, a line end the job; the reader
            // would take white space at either end off.
            char const* problem = nullptr;
            if (field.contains(QLatin1Char(',')) || field.contains(QLatin1Char('\n')) ||
                field.contains(QLatin1Char('\r')))
                problem = "holds a comma or a line end";
            else if (paddedWithSpace(field))
                problem = "begins or ends with white space";
            if (problem) {
                std::string const cause = "the name \"" + local8(field).toStdString() + "\" of job " +
                                          std::to_string(j) + " " + problem;
                std::cerr << "TrelkR::exportJob: " << cause << " and cannot be written as a job field; "
                          << where.constData() << " not written" << std::endl;
                if (failure)
                    *failure = unwritten(path, cause);
                return false;
            }
            if (k > 0)
                text += ',';
            text += local8(field);
        }
        text += "\r\n";
    }
    std::string reason;
    if (!writeWhole(path, text, &reason)) {
        std::cerr << "TrelkR::exportJob: cannot write the job file " << where.constData() << ": " << reason
                  << std::endl;
        if (failure)
            *failure = unwritten(path, reason);
        return false;
    }
    return true;
}

bool TrelkR::saveAngles(std::vector<int> const& spokes, std::vector<float*> const& frames, QString const& path,
                        QString* failure)
{
    QByteArray const where = local8(path);
    if (path.isEmpty()) {
        std::cerr << "TrelkR::saveAngles: no angles file name given" << std::endl;
        return false;
    }
    if (spokes.size() != frames.size()) {
        std::cerr << "TrelkR::saveAngles: " << spokes.size() << " spoke counts for " << frames.size()
                  << " frames; " << where.constData() << " not written" << std::endl;
        return false;
    }
    for (size_t f = 0; f < spokes.size(); ++f) {
        if (spokes[f] < 0 || (spokes[f] > 0 && frames[f] == nullptr)) {
            std::cerr << "TrelkR::saveAngles: frame " << f << " has " << spokes[f] << " spokes"
                      << (frames[f] ? "" : " and no angles") << "; " << where.constData() << " not written"
                      << std::endl;
            return false;
        }
    }

    QByteArray text;
    text += QByteArray::number(static_cast<qulonglong>(spokes.size()));
    text += "\r\n";
    for (size_t f = 0; f < spokes.size(); ++f) {
        text += QByteArray::number(spokes[f]);
        text += ' ';
    }
    text += "\r\n";
    char number[40];
    for (size_t f = 0; f < spokes.size(); ++f) {
        float const* a = frames[f];
        for (int s = 0; s < spokes[f]; ++s) {
            int const len = std::snprintf(number, sizeof number, "%.15g ", static_cast<double>(a[s]));
            text.append(number, len);
        }
        text += "\r\n";
    }
    std::string reason;
    if (!writeWhole(path, text, &reason)) {
        std::cerr << "Error saving angles to " << where.constData() << ": " << reason << " -- aborting." << std::endl;
        if (failure)
            *failure = unwritten(path, reason);
        return false;
    }
    std::cout << "Saved angles to " << where.constData() << std::endl;
    return true;
}

QString TrelkR::unwritten(QString const& path, std::string const& reason)
{
    return path + QString::fromLatin1(" could not be written: ") + QFile::decodeName(reason.c_str());
}

QString TrelkR::unread(QString const& path, std::string const& reason)
{
    if (path.isEmpty())
        return QString::fromLatin1("no file named");
    return path + QLatin1Char(' ') + QFile::decodeName(reason.c_str());
}

bool TrelkR::loadJob(QString const& path, QString* failure, bool* lineAtFault)
{
    if (lineAtFault)
        *lineAtFault = false;
    QByteArray const where = local8(path);
    QStringList inputs, profiles, normalizations, outputs;
    m_jobParams.inputFiles.clear();
    m_jobParams.profileFiles.clear();
    m_jobParams.normalizationFiles.clear();
    m_jobParams.outputFiles.clear();
    m_jobParams.jobFileLines.clear();
    m_jobParams.jobSlices.clear();
    m_jobParams.slices = 0;

    QFile file(path);
    if (path.isEmpty() || !QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        std::cerr << "TrelkR::loadJob: cannot read the job file " << where.constData() << std::endl;
        if (failure)
            *failure = unreadable("the job file ", path);
        return false;
    }
    QByteArray const text = file.readAll();
    file.close();

    QString const jobDir = QDir::cleanPath(QFileInfo(path).absolutePath());
    QString anglesFile;
    std::vector<jobParams::JobFileLine> jobLines;
    // The first line that is no job: its slice would be left out of a run
    // that ends as if the job file had been cut down on purpose.
    int invalidNumber = 0;
    std::string invalidText;
    QList<QByteArray> const lines = text.split('\n');
    for (int l = 0; l < lines.size(); ++l) {
        // White space around a line or a field (an indent, the CR of the
        // line end, a trailing blank) is not part of any name; blanks inside
        // a field are.
        QByteArray const line = lines[l].trimmed();
        if (line.count(',') != 4) {
            // Blank lines and stray single characters are not jobs.
            if (line.size() >= 2) {
                std::string const shown = shownLine(line);
                std::cout << "batch reco: Invalid line: " << shown << std::endl;
                std::cout << JOB_FORMAT << std::endl;
                if (invalidNumber == 0) {
                    invalidNumber = l + 1;
                    invalidText = shown;
                }
            }
            continue;
        }
        QList<QByteArray> const fields = line.split(',');
        QString resolved[5];
        jobParams::JobFileLine jobLine;
        jobLine.number = l + 1;
        jobLine.text = shownLine(line);
        for (int k = 0; k < 5; ++k) {
            QByteArray const field = fields[k].trimmed();
            jobLine.fields[static_cast<size_t>(k)] = field.toStdString();
            resolved[k] = resolveField(QFile::decodeName(field), jobDir);
        }
        jobLines.push_back(jobLine);

        if (resolved[0].isEmpty())
            std::cerr << "Warning: Incomplete job file: No input file specified in line " << l + 1 << std::endl;
        if (resolved[4].isEmpty())
            std::cerr << "Warning: Incomplete job file: No output file specified for input "
                      << local8(resolved[0]).constData() << std::endl;
        if (!resolved[1].isEmpty()) {
            if (anglesFile.isEmpty())
                anglesFile = resolved[1];
            else if (resolved[1] != anglesFile)
                std::cerr << "Warning: line " << l + 1 << " of the job file names the angles file "
                          << local8(resolved[1]).constData() << "; all jobs use "
                          << local8(anglesFile).constData() << std::endl;
        }
        inputs.append(resolved[0]);
        profiles.append(resolved[2]);
        normalizations.append(resolved[3]);
        outputs.append(resolved[4]);
    }

    if (invalidNumber != 0) {
        std::cerr << "TrelkR::loadJob: line " << invalidNumber << " of the job file " << where.constData() << " (\""
                  << invalidText << "\") is not a job of five comma-separated fields" << std::endl;
        if (failure)
            *failure = QString::fromLatin1("line %1 of the job file (\"").arg(invalidNumber) +
                       QFile::decodeName(invalidText.c_str()) +
                       QString::fromLatin1("\") is not a job of five comma-separated fields");
        if (lineAtFault)
            *lineAtFault = true;
        return false;
    }
    if (inputs.isEmpty()) {
        std::cerr << "TrelkR::loadJob: the job file " << where.constData() << " holds no job" << std::endl;
        if (failure)
            *failure = QString::fromLatin1("the job file holds no job");
        return false;
    }
    // Every job writes its own result file, and no result may overwrite a file
    // a job reads, nor the job file itself: a finished job replaces its result
    // file, and the volume is assembled from them afterwards.
    auto key = [](QString const& name) { return QDir::cleanPath(QFileInfo(name).absoluteFilePath()); };
    QString const self = key(path);
    QSet<QString> read, written;
    for (QStringList const* list : {&inputs, &profiles, &normalizations})
        for (QString const& name : *list)
            if (!name.isEmpty())
                read.insert(key(name));
    if (!anglesFile.isEmpty())
        read.insert(key(anglesFile));
    for (QString const& name : outputs) {
        if (name.isEmpty())
            continue;
        QString const k = key(name);
        if (k == self) {
            std::cerr << "TrelkR::loadJob: the job file " << where.constData()
                      << " names itself as a result file" << std::endl;
            if (failure)
                *failure = QString::fromLatin1("the job file names itself as a result file");
            return false;
        }
        if (read.contains(k) || written.contains(k)) {
            char const* const twice = read.contains(k) ? " also as a file to read" : " for more than one job";
            std::cerr << "TrelkR::loadJob: the job file " << where.constData() << " names the result file "
                      << local8(name).constData() << twice << std::endl;
            if (failure)
                *failure = QString::fromLatin1("the job file names the result file ") + name +
                           QString::fromLatin1(twice);
            return false;
        }
        written.insert(k);
    }
    if (anglesFile.isEmpty()) {
        std::cerr << "Something went wrong during loading of job " << where.constData() << " -- no angles??"
                  << std::endl;
        if (failure)
            *failure = QString::fromLatin1("the job file names no angles file");
        return false;
    }
    if (!loadMultiTangles(anglesFile, failure))
        return false;
    if (m_jobParams.spokesPerFrame.empty()) {
        std::cerr << "TrelkR::loadJob: the angles file " << local8(anglesFile).constData()
                  << " of the job holds no frame" << std::endl;
        if (failure)
            *failure = QString::fromLatin1("the angles file ") + anglesFile + QString::fromLatin1(" holds no frame");
        return false;
    }
    m_anglesLoaded = true;
    m_jobParams.inputFiles = inputs;
    m_jobParams.profileFiles = profiles;
    m_jobParams.normalizationFiles = normalizations;
    m_jobParams.outputFiles = outputs;
    m_jobParams.anglesFile = anglesFile;
    m_jobParams.jobFileLines = jobLines;
    return true;
}

bool TrelkR::loadMultiTangles(QString const& path, QString* failure)
{
    QByteArray const where = local8(path);
    if (m_config == nullptr) {
        std::cerr << "TrelkR::loadMultiTangles: no settings to hold the angles" << std::endl;
        return false;
    }
    // The line names the cause; it also goes to *failure when given, or the
    // summary for the run's last line where that says it better.
    auto refuse = [failure](std::string const& cause, QString const& summary = QString()) {
        std::cerr << "TrelkR::loadMultiTangles: " << cause << std::endl;
        if (failure)
            *failure = summary.isEmpty() ? QFile::decodeName(cause.c_str()) : summary;
        return false;
    };
    NumberText text;
    if (!text.load(path))
        return refuse("cannot read the angles file " + where.toStdString(), unreadable("the angles file ", path));
    auto corrupt = [&where, &refuse](char const* what, QByteArray const& token) {
        std::string cause = "corrupt angles file " + where.toStdString() + ": " + what;
        if (!token.isEmpty())
            cause += " \"" + token.left(40).toStdString() + "\"";
        return refuse(cause);
    };

    // Every count must be backed by the numbers present, so a damaged count
    // can neither size a huge array nor make the reader run past the text.
    int64_t frames = 0;
    if (text.nextInteger(frames) != NumberText::NUMBER || frames < 0)
        return corrupt("the frame count is not a non-negative integer:", text.lastToken());
    if (frames > text.countRemaining())
        return corrupt("more frames than numbers in the file, frame count", text.lastToken());
    std::vector<int> spokes(static_cast<size_t>(frames));
    int64_t total = 0;
    for (int64_t f = 0; f < frames; ++f) {
        int64_t count = 0;
        if (text.nextInteger(count) != NumberText::NUMBER || count < 0 || count > INT_MAX)
            return corrupt("a spoke count is not a non-negative integer:", text.lastToken());
        spokes[static_cast<size_t>(f)] = static_cast<int>(count);
        total += count;
    }
    int64_t const present = text.countRemaining();
    if (total != present) {
        std::string const cause = "corrupt angles file " + where.toStdString() + ": the frames hold " +
                                  std::to_string(total) + " spokes, the file " + std::to_string(present) + " angles";
        return refuse(cause);
    }

    size_t const bytes = static_cast<size_t>(total > 0 ? total : 1) * sizeof(float);
    float* block = static_cast<float*>(MallocProxy::allocate_memory_default(bytes));
    if (block == nullptr)
        return refuse("cannot allocate " + std::to_string(total) + " angles");
    boost::shared_ptr<float> angles(block, FREEfunction);
    for (int64_t s = 0; s < total; ++s) {
        double v = 0.0;
        if (text.nextDouble(v) != NumberText::NUMBER)
            return corrupt("an angle is not a finite number:", text.lastToken());
        block[s] = static_cast<float>(v);
    }
    MallocProxy::trackMemoryAdd("loadMultiTangles", static_cast<long>(bytes));

    std::vector<float*> firstAngles(spokes.size());
    int64_t offset = 0;
    for (size_t f = 0; f < spokes.size(); ++f) {
        firstAngles[f] = block + offset;
        offset += spokes[f];
    }
    m_config->Preprocessing.angles = angles;
    m_jobParams.spokesPerFrame.swap(spokes);
    m_jobParams.frameAngles.swap(firstAngles);
    return true;
}

bool TrelkR::dumpFloats(char const* path, float const* values, int n)
{
    if (path == nullptr || n < 0 || (n > 0 && values == nullptr))
        return false;
    std::ostringstream f;
    for (int i = 0; i < n; ++i)
        f << values[i] << " ";
    f << '\n';
    return AtomicFile::writeAll(path, f.str());
}
