// Program entry: checks the command line, reads the settings, builds the
// driver and runs its three stages in order.
//
//   TrelkR meas.dat configfile.ini dcmDir tmpdir [accessionNumber]
//
// Exit status: 0 when the run delivered, 1 when it was refused before any work
// started (short command line: the usage text; settings file, accession
// number, a temporary or DICOM directory that cannot be made, written or
// locked: one "ERROR: " line), 2 when it started and did not deliver (the
// stages' messages, then one "ERROR: " line with the first failure), 128 + n
// when it was stopped by signal n (SIGINT, SIGTERM, SIGHUP or SIGQUIT; one
// ignored at the start stays ignored; the last line is "ERROR: cancelled by
// signal n (SIGxxx)"). A standard stream that is closed at the start is opened on
// /dev/null. A reader of the log that goes away (the pipe's
// reader closed it, a tee was killed) does not end the run: the lines that
// cannot be written are dropped, and the status is the one the run's work
// gives.

#include "app/AccessionNumber.h"
#include "app/DirectoryLock.h"
#include "app/TrelkConfig.h"
#include "app/TrelkR.h"
#include "core/AtomicFile.h"
#include "core/PartialFiles.h"
#include "core/StandardStreams.h"
#include "interchange/FileNameCodec.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <boost/property_tree/ini_parser.hpp>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

void printUsage()
{
    std::cerr << "Trelk Reconstruction Tool $Rev: 336 $" << std::endl;
    std::cerr << "Syntax: ./TrelkR meas.dat configfile.ini dcmDir tmpdir accessionNumber" << std::endl;
    std::cerr << "(accessionNumber is optional and will overwrite any settings in configfile.ini)" << std::endl;
}

bool exists(std::string const& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Makes the directories the run writes into ready and locks them before any
// work: the temporary directory and the DICOM directory. With job-file input
// the temporary directory is not used; the job file's directory, which holds
// the files its jobs read and (for a prepared job file) their results, is
// locked instead when it exists. Every directory is checked before any is
// created, and those that exist are locked first, so a refused run creates
// nothing (short of a failure no check foresees, such as a full disk). Each
// directory is guarded for the atomic writer as soon as its lock is held: a
// pipe or device at a name there is refused, and partial files that earlier
// runs left under the names this run writes are removed.
bool claimDirectories(DirectoryLock& locks, bool jobInput, char const* input, char const* tmpDir,
                      char const* dcmDir, std::string& error)
{
    struct Directory {
        std::string path;
        char const* role;
        bool create;
    };
    std::vector<Directory> dirs;
    if (!jobInput)
        dirs.push_back(Directory{tmpDir, "temporary directory", true});
    else if (exists(DirectoryLock::parentOf(input)))
        dirs.push_back(Directory{DirectoryLock::parentOf(input), "job file's directory", false});
    dirs.push_back(Directory{dcmDir, "DICOM directory", true});
    for (Directory const& d : dirs)
        if (!DirectoryLock::usable(d.path, d.role, d.create, error))
            return false;
    std::stable_partition(dirs.begin(), dirs.end(), [](Directory const& d) { return exists(d.path); });
    for (Directory const& d : dirs) {
        if (!locks.acquire(d.path, d.role, d.create, error))
            return false;
        std::string reason;
        if (!AtomicFile::guardDirectory(d.path, &reason)) {
            error = std::string("the ") + d.role + " " + d.path + " cannot be used: " + reason;
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // First of all: a standard stream the run was started without (`>&-`)
    // is /dev/null from here on, so that no file the run opens takes its
    // number (the lock file would receive the log) and the storescu of a
    // PACS transfer starts with all three.
    StandardStreams::openClosedOnNull();
    // Before any file is written: a run stopped by SIGINT, SIGTERM, SIGHUP or
    // SIGQUIT removes its partial files and ends with 128 + the signal's number.
    PartialFiles::removeOnSignals();
    // The log is only a report: a write to a pipe whose reader has gone fails
    // (EPIPE, the stream then drops what follows) instead of ending the run
    // without its images. The storescu of a PACS transfer inherits this, so
    // it does not die half-way through a transfer at its next log line.
    std::signal(SIGPIPE, SIG_IGN);
    // Names are bytes: every one the run converts to text and back (from the
    // command line, the settings, a job file) reaches the system unchanged.
    FileNameCodec::install();
    std::cout << "Starting..." << std::endl;
    if (argc < 5) {
        printUsage();
        return TrelkR::RUN_REFUSED;
    }

    std::unique_ptr<TrelkConfig> settings(new TrelkConfig());
    try {
        settings->parseConfigFile(argv[2]);
    } catch (boost::property_tree::ini_parser_error const& e) {
        std::cerr << "ERROR: configuration file " << argv[2];
        if (e.line() > 0)
            std::cerr << ", line " << e.line();
        std::cerr << ": " << e.message() << std::endl;
        return TrelkR::RUN_REFUSED;
    }

    // Only exactly five arguments replace the configured value, an empty one
    // included; further arguments are ignored.
    bool const fromCommandLine = argc == 6;
    if (fromCommandLine)
        settings->PostProcessing.AccessionNumber = TrelkConfig::decodeText(argv[5]);
    QString const problem = AccessionNumber::problem(settings->PostProcessing.AccessionNumber);
    if (!problem.isEmpty()) {
        std::cerr << "ERROR: invalid accession number ("
                  << (fromCommandLine ? "argument 5" : "PostProcessing.AccessionNumber")
                  << "): " << problem.toLatin1().constData() << std::endl;
        return TrelkR::RUN_REFUSED;
    }

    // Held until the program ends, after the driver has gone.
    DirectoryLock locks;
    std::string refusal;
    if (!claimDirectories(locks, settings->Input.SourceType == TrelkConfig::TRELK_SRC_JOB, argv[1], argv[4],
                          argv[3], refusal)) {
        std::cerr << "ERROR: " << refusal << std::endl;
        return TrelkR::RUN_REFUSED;
    }

    int status = TrelkR::RUN_OK;
    QString summary;
    {
        // The driver writes into the settings, so it goes first.
        TrelkR driver;
        driver.configure(settings.get(), argv[1], nullptr);
        driver.setAccessionNumberFromArgument(fromCommandLine);
        driver.prepare(argv[4]);
        driver.run(argv[3]);
        status = driver.exitStatus();
        summary = driver.failureSummary();
    }
    settings.reset();

    if (status != TrelkR::RUN_OK)
        std::cerr << "ERROR: " << QFile::encodeName(summary).constData() << std::endl;
    return status;
}
