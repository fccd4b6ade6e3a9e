#ifndef TRELK_CORE_CHILDPROCESSES_H
#define TRELK_CORE_CHILDPROCESSES_H

#include <cstddef>

#include <sys/types.h>

// The programs the process started and has not yet waited for, so that a
// signal that ends the run ends them too: a transfer the operator cancelled
// must not go on after the run.
//
// Each program starts as the leader of a session of its own, and so of a
// process group of its own, and what ends the run ends the whole group: a
// program that is a wrapper script starting the real one as its child
// (without exec) takes that child with it. In a session of its own the
// program has no controlling terminal: the run's terminal can never stop it
// (no SIGTTOU for its output, no SIGTTIN; /dev/tty cannot be opened). The
// group's id is the leader's process id, which stays reserved while the
// leader is unreaped; so the group is signalled only while its leader is in
// the table. Once the program has exited by itself, what it left in its
// group is not signalled.
//
// The process ids are kept in a fixed process-wide table of SLOTS entries
// (no allocation, no lock), which a signal handler can walk. spawn() claims
// a slot BEFORE the program starts and wait() frees it only once the program
// has ended (before it is reaped, so that its id cannot have been reused), so
// at every moment each running program is in the table.
//
// Threads: spawn() and wait() may be called from any thread at the same
// time. While spawn() starts the program, the calling thread blocks all
// signals; a handler running in another thread waits for the id (a few
// system calls) and no spawn() starts once a handler has begun.
class ChildProcesses {
public:
    static const size_t SLOTS = 64;

    // Starts `file`, searched in PATH, with argv and envp as posix_spawnp
    // does, in a session and process group of its own, with no signal
    // blocked (whatever the calling thread blocks, which it finds as it was
    // on return) and SIGTERM at its default action, so that endAll() can end
    // it even when this process was started with SIGTERM ignored. Every
    // other signal this process ignores stays ignored in the program (a
    // hang-up ignored under nohup, a broken pipe). Its standard input is
    // /dev/null; its standard output and error are this process's, or
    // /dev/null where this process has them closed. Returns 0 and sets *pid
    // and *slot, or an error number: posix_spawnp's own, EAGAIN when the
    // table is full, EINTR when the process is being ended (then nothing
    // starts).
    static int spawn(const char* file, char* const argv[], char* const envp[], pid_t* pid, int* slot);

    // Waits for the program of slot to end (retried on EINTR), takes it out
    // of the table and then reaps it. What it left running in its group is
    // not ended: a wrapper that hands the transfer off to the background
    // and exits keeps it going. Returns its process id with *status as
    // waitpid gives it, or -1 with errno set.
    static pid_t wait(int slot, int* status);

    // Sends SIGTERM to the process group of every program in the table.
    // Async-signal-safe; no spawn() starts a program afterwards.
    static void endAll();
};

#endif
