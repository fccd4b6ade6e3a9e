#ifndef TRELK_APP_PACSTRANSFER_H
#define TRELK_APP_PACSTRANSFER_H

#include "app/TrelkConfig.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <string>
#include <vector>

// Hands DICOM files to one PACS node with the DICOM toolkit's C-STORE sender
// "storescu", started as a separate process found through PATH: an argument
// vector, no command shell, so no value or path is ever interpreted. Each
// setting of the node is one argument; values that the sender would read as
// options or that no DICOM peer accepts are refused before anything starts.
//
// One sender takes all the files handed over at once, unless the argument
// vector would not fit the system's limit; then the files are split over
// several senders with the same options, in order.
class PacsTransfer {
public:
    // argumentSpace: bytes the argument vector of one sender may take (strings
    // with their terminators and the pointer array); 0 takes the system's
    // room (systemArgumentSpace).
    explicit PacsTransfer(size_t argumentSpace = 0);

    // Why the node's values cannot be passed on; empty when they can. Refused:
    // an empty AE title or host, a value starting with "-" or holding a
    // control character, a host starting with "+" (which the sender, like
    // "-", reads as an option there), an AE title of more than 16 characters,
    // a port that is not a decimal number in 1 ... 65535. A blank inside the
    // host passes.
    static QString checkNode(TrelkConfig::PacsEntry const& node);

    // The names (not paths) of the files of dir whose name ends in ".dcm" and
    // does not begin with a full stop, in ascending byte order. False when the
    // directory cannot be read.
    static bool listDicomFiles(QString const& dir, QStringList& names);

    // The sender's arguments before the files: "-v", "--timeout", "20",
    // "-aet" AET, "-aec" AEC, host, port.
    static std::vector<std::string> options(TrelkConfig::PacsEntry const& node);

    // The files split into consecutive groups, each as large as fits the
    // argument space together with the program name and the options (a
    // single file that does not fit on its own still gets a group).
    std::vector<std::vector<std::string>> batches(std::vector<std::string> const& options,
                                                  std::vector<std::string> const& files) const;

    // A path as a file argument of the sender: a relative path gets "./" in
    // front, so that one starting with "-" or "+" is not read as an option.
    static std::string fileArgument(std::string const& path);

    // Sends the files (paths, each passed through fileArgument) to the node:
    // one sender per group, each waited for; a group that fails does not
    // keep the remaining ones from being sent. Returns what went wrong, one
    // text per group whose sender could not start or did not exit with
    // status 0 ("storescu exited with status 1", with " (call 2 of 3, 5
    // files)" when the files were split); empty when every group went.
    QStringList deliver(TrelkConfig::PacsEntry const& node, std::vector<std::string> const& files) const;

    // deliver, each failure reported as one line on standard error naming
    // the node; false after any.
    bool send(QString const& nodeName, TrelkConfig::PacsEntry const& node, std::vector<std::string> const& files) const;

    // The node as named in messages: "Pacs1 (host:port)".
    static QString label(QString const& nodeName, TrelkConfig::PacsEntry const& node);

    // ARG_MAX less the current environment and a margin.
    static size_t systemArgumentSpace();

    // Starts program (searched in PATH) with args as argv[1...] and waits for
    // it. It leads a session and process group of its own (ChildProcesses):
    // a signal that ends the run ends the whole group, the run's terminal
    // cannot stop it, and what it leaves running when it exits (a transfer
    // a wrapper handed off) goes on. Its standard input is /dev/null; its
    // output is the run's own; it inherits the run's ignored SIGPIPE (set in
    // main), so a log reader that goes away costs it its lines, not the
    // transfer.
    // True when it exited with status 0; otherwise problem says what
    // happened ("could not be started: ...", "exited with status N", "was
    // ended by signal N").
    static bool runProgram(std::string const& program, std::vector<std::string> const& args, QString& problem);

    // Bytes an argument takes in the vector: its characters, terminator and pointer.
    static size_t argumentBytes(std::string const& arg) { return arg.size() + 1 + sizeof(char*); }

    static const int MAX_AE_TITLE = 16;

private:
    size_t m_argumentSpace;
};

#endif
