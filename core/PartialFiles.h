#ifndef TRELK_CORE_PARTIALFILES_H
#define TRELK_CORE_PARTIALFILES_H

#include <cstddef>
#include <string>

#include <sys/types.h>

// The temporary files the process has open for writing, so that a signal
// that ends the run can remove them: a file half written must not outlive
// the run that wrote it.
//
// The names are kept in a fixed process-wide table of SLOTS entries of
// NAME_BYTES each (no allocation, no lock), which a signal handler can walk.
// create() enters the name BEFORE the file exists and release() takes it out
// only after the file was renamed or removed, so at every moment each
// temporary file on disk is in the table.
//
// Threads: create() and release() may be called from any thread at the same
// time. While create() makes the file, the calling thread blocks all
// signals, so the handler never runs half-way through it in that thread; a
// handler running in another thread waits for it (a few system calls) and
// no create() starts once a handler has begun.
class PartialFiles {
public:
    static const size_t SLOTS = 256;
    static const size_t NAME_BYTES = 4096;

    // Installs removeAllAndExit for SIGINT, SIGTERM, SIGHUP and SIGQUIT (the
    // terminal's Ctrl-C and Ctrl-\ among them), each with all signals
    // blocked while it runs: it ends the programs the process started, each
    // with its process group (ChildProcesses::endAll), removes the files in
    // the table, writes "ERROR: cancelled by signal 15 (SIGTERM)" (the
    // signal's number and name) to standard error as a line of its own, and
    // ends the process with 128 + the signal's number. A signal ignored when
    // this is called stays ignored (a run started with nohup survives the
    // hang-up; one started in the background of a script, with SIGINT and
    // SIGQUIT ignored, survives those). Call it once, early, from the
    // program's main thread.
    static void removeOnSignals();

    // Creates the file `path` exclusively (O_WRONLY | O_CREAT | O_EXCL plus
    // `extraFlags`, mode & ~umask), its name entered in the table first.
    // Returns the descriptor and sets *slot, or -1 with errno set: the
    // open's own, ENAMETOOLONG for a name that does not fit a slot, EMFILE
    // when the table is full, EINTR when the process is being ended.
    static int create(const std::string& path, int extraFlags, mode_t mode, int* slot);
    // Takes the name out of the table once the file is renamed or removed.
    static void release(int slot);

    // Removes every file in the table. Async-signal-safe.
    static void removeAll();

private:
    static void removeAllAndExit(int sig);
};

#endif
