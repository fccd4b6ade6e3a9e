/*
 * Sends DICOM files to one PACS node by running storescu as a child process. checkNode() vets the
 * node's values on its own; deliver() does not call it. deliver() builds the option arguments once
 * and passes every path through fileArgument(). It then lets batches() split the paths against
 * m_argumentSpace and runs one sender per group through runProgram(), collecting a text per failed
 * group. send() prints those texts, and systemArgumentSpace() supplies the default room when the
 * constructor is given 0.
 */
#include "app/PacsTransfer.h"

#include "core/ChildProcesses.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <sys/wait.h>
#include <unistd.h>

// Passed whole to each child and summed by systemArgumentSpace(), since the environment shares the
// ARG_MAX room with the arguments.
extern char** environ;

namespace {

char const* const STORESCU = "storescu";

bool hasControlCharacter(QString const& s)
{
    // Only C0 controls and DEL count; any character above 0x7f passes.
    for (QChar c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    return false;
}

// Why a value cannot be one argument of the sender; empty when it can.
QString valueProblem(QString const& key, QString const& value)
{
    if (value.isEmpty())
        return key + QString::fromLatin1(" is empty");
    if (hasControlCharacter(value))
        return key + QString::fromLatin1(" holds a control character");
    if (value.startsWith(QLatin1Char('-')))
        return key + QString::fromLatin1(" \"%1\" starts with \"-\"").arg(value);
    return QString();
}

std::string local8(QString const& s)
{
    return QFile::encodeName(s).toStdString();
}

}  // namespace

PacsTransfer::PacsTransfer(size_t argumentSpace)
    : m_argumentSpace(argumentSpace > 0 ? argumentSpace : systemArgumentSpace())
{
}

QString PacsTransfer::checkNode(TrelkConfig::PacsEntry const& node)
{
    QString problem = valueProblem(QString::fromLatin1("AET"), node.AET);
    if (problem.isEmpty())
        problem = valueProblem(QString::fromLatin1("AEC"), node.AEC);
    if (problem.isEmpty())
        problem = valueProblem(QString::fromLatin1("host"), node.host);
    if (!problem.isEmpty())
        return problem;
    // The host stands where the sender reads "+..." as an option too; the AE
    // titles follow their option and are taken as values.
    if (node.host.startsWith(QLatin1Char('+')))
        return QString::fromLatin1("host \"%1\" starts with \"+\"").arg(node.host);
    if (node.AET.size() > MAX_AE_TITLE)
        return QString::fromLatin1("AET \"%1\" is longer than %2 characters").arg(node.AET).arg(MAX_AE_TITLE);
    if (node.AEC.size() > MAX_AE_TITLE)
        return QString::fromLatin1("AEC \"%1\" is longer than %2 characters").arg(node.AEC).arg(MAX_AE_TITLE);

    QString const& port = node.port;
    // At most five digits keeps toInt() in range. "08080" gives 8080 and passes; "0" and "123456"
    // both end as 0 and are refused.
    bool digits = !port.isEmpty() && port.size() <= 5;
    for (QChar c : port)
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    int const number = digits ? port.toInt() : 0;
    if (number < 1 || number > 65535) {
        // The control-character test runs only for a bad port, so that such a port is named
        // without printing the raw character.
        if (hasControlCharacter(port))
            return QString::fromLatin1("port holds a control character");
        return QString::fromLatin1("port \"%1\" is not a number in 1 ... 65535").arg(port);
    }
    return QString();
}

bool PacsTransfer::listDicomFiles(QString const& dir, QStringList& names)
{
    names.clear();
    QDir d(dir);
    if (dir.isEmpty() || !d.exists() || !d.isReadable())
        return false;
    // Hidden entries (a leading full stop) are left out by the filter.
    QStringList const all = d.entryList(QDir::Files, QDir::NoSort);
    std::vector<QByteArray> selected;
    for (QString const& name : all)
        if (name.endsWith(QString::fromLatin1(".dcm")) && !name.startsWith(QLatin1Char('.')))
            selected.push_back(QFile::encodeName(name));
    // Sorting the encoded bytes rather than the QStrings gives the byte order of the names as the
    // file system holds them.
    std::sort(selected.begin(), selected.end());
    for (QByteArray const& name : selected)
        names << QFile::decodeName(name);
    return true;
}

std::vector<std::string> PacsTransfer::options(TrelkConfig::PacsEntry const& node)
{
    return {"-v", "--timeout", "20", "-aet", local8(node.AET), "-aec", local8(node.AEC), local8(node.host),
            local8(node.port)};
}

std::vector<std::vector<std::string>> PacsTransfer::batches(std::vector<std::string> const& options,
                                                            std::vector<std::string> const& files) const
{
    // Example: "storescu" costs 9 + 8 bytes and the null pointer 8 more on a 64-bit system, so
    // fixed starts at 25 before the options.
    size_t fixed = argumentBytes(STORESCU) + sizeof(char*);  // program name and the closing null pointer
    for (std::string const& o : options)
        fixed += argumentBytes(o);

    std::vector<std::vector<std::string>> groups;
    size_t used = 0;
    for (std::string const& f : files) {
        size_t const bytes = argumentBytes(f);
        // A new group starts when there is none yet or when the next file would overflow a
        // non-empty one. Example: room 100, fixed 60, files of 24 bytes each. The first file gives
        // used 24. The second would give 60 + 24 + 24 = 108, so it opens a group. A single
        // oversized file still lands alone, never in an empty group.
        if (groups.empty() || (!groups.back().empty() && fixed + used + bytes > m_argumentSpace)) {
            groups.emplace_back();
            used = 0;
        }
        groups.back().push_back(f);
        used += bytes;
    }
    return groups;
}

size_t PacsTransfer::systemArgumentSpace()
{
    long argMax = ::sysconf(_SC_ARG_MAX);
    if (argMax <= 0)
        argMax = 128 * 1024;  // the smallest limit Linux ever had
    // Starts at one pointer for the null entry that ends the environment array.
    size_t environment = sizeof(char*);
    for (char** e = environ; e && *e; ++e)
        environment += argumentBytes(*e);
    // Margin for what the loader adds (auxiliary vector, program path).
    size_t const margin = 8 * 1024;
    size_t const total = static_cast<size_t>(argMax);
    // Example: an ARG_MAX of 2097152 and an environment of 3000 bytes leave 2097152 − 3000 − 8192
    // = 2085960. When less than 4096 would remain, 4096 is returned.
    return total > environment + margin + 4096 ? total - environment - margin : 4096;
}

bool PacsTransfer::runProgram(std::string const& program, std::vector<std::string> const& args, QString& problem)
{
    std::vector<char*> argv;
    // The strings stay owned by program and args, which outlive the child's start, so the pointers
    // remain valid for the call.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (std::string const& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The child writes to the same streams: keep the order of the lines.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);

    // Entered in the table of started programs, so that a run cancelled by
    // a signal ends the sender too instead of leaving it to deliver.
    pid_t pid = -1;
    int slot = -1;
    // spawn() returns an error number, 0 on success, rather than setting errno, which is why
    // strerror takes started directly.
    int const started = ChildProcesses::spawn(program.c_str(), argv.data(), environ, &pid, &slot);
    if (started != 0) {
        problem = QString::fromLatin1("could not be started: %1").arg(QString::fromLocal8Bit(std::strerror(started)));
        return false;
    }
    int status = 0;
    // wait() reports failure with a negative result and errno.
    if (ChildProcesses::wait(slot, &status) < 0) {
        problem = QString::fromLatin1("could not be waited for: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0)
            return true;
        // Older C libraries report a failed exec as status 127 here.
        problem = QString::fromLatin1("exited with status %1").arg(WEXITSTATUS(status));
        return false;
    }
    if (WIFSIGNALED(status)) {
        problem = QString::fromLatin1("was ended by signal %1").arg(WTERMSIG(status));
        return false;
    }
    // Neither a normal exit nor a signal, as waitpid can report for a stopped child.
    problem = QString::fromLatin1("ended abnormally");
    return false;
}

std::string PacsTransfer::fileArgument(std::string const& path)
{
    // Absolute and empty paths pass unchanged; "-x.dcm" becomes "./-x.dcm".
    if (path.empty() || path[0] == '/')
        return path;
    return "./" + path;
}

QStringList PacsTransfer::deliver(TrelkConfig::PacsEntry const& node, std::vector<std::string> const& files) const
{
    // fileArgument() is applied before batches(), so the added "./" bytes are counted against the
    // argument space.
    std::vector<std::string> const opts = options(node);
    std::vector<std::string> arguments;
    arguments.reserve(files.size());
    for (std::string const& f : files)
        arguments.push_back(fileArgument(f));
    std::vector<std::vector<std::string>> const groups = batches(opts, arguments);
    QStringList failures;
    for (size_t g = 0; g < groups.size(); ++g) {
        std::vector<std::string> args = opts;
        args.insert(args.end(), groups[g].begin(), groups[g].end());
        QString problem;
        // A failed group is recorded and the loop goes on, so later groups are still sent.
        if (runProgram(STORESCU, args, problem))
            continue;
        QString failure = QString::fromLatin1(STORESCU) + QLatin1Char(' ') + problem;
        // The call suffix counts from 1 and appears only when the files were split.
        if (groups.size() > 1)
            failure += QString::fromLatin1(" (call %1 of %2, %3 files)")
                           .arg(g + 1)
                           .arg(groups.size())
                           .arg(groups[g].size());
        failures << failure;
    }
    return failures;
}

bool PacsTransfer::send(QString const& nodeName, TrelkConfig::PacsEntry const& node,
                        std::vector<std::string> const& files) const
{
    QStringList const failures = deliver(node, files);
    for (QString const& failure : failures)
        std::cerr << "TrelkR::sendToPacs: " << local8(label(nodeName, node)) << ": " << local8(failure)
                  << "; the images were not delivered" << std::endl;
    // With no files, batches() returns no groups, so no sender runs and send() returns true.
    return failures.isEmpty();
}

QString PacsTransfer::label(QString const& nodeName, TrelkConfig::PacsEntry const& node)
{
    // The multi-argument arg() fills all three places in one pass, so a "%1" inside the host name
    // is not substituted again.
    return QString::fromLatin1("%1 (%2:%3)").arg(nodeName, node.host, node.port);
}
