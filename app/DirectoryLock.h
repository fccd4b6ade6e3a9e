#ifndef TRELK_APP_DIRECTORYLOCK_H
#define TRELK_APP_DIRECTORYLOCK_H

#include <string>
#include <vector>

#include <sys/types.h>

// A run's exclusive hold on the directories it writes into, so that two runs
// never write into each other's files. Each directory gets an advisory lock
// (flock) on the lock file FILE_NAME in it, which also records the process id
// of the run holding it for the message of a run that is refused. The file is
// created with the mode the umask allows, so that the users of a shared
// directory can all write it; one a run may read but not write is locked
// read-only, and then records no holder. The locks are held until the object
// goes (they end with the process at the latest), and a holder that wrote its
// process id empties the file as it lets go; the lock files stay: removing
// one could let a second run lock a new file of that name while a third run
// still holds the removed one.
//
// The locks are per open file, so a second object in the same process
// conflicts like another process would.
class DirectoryLock {
public:
    // Hidden (the PACS transfer leaves hidden files out) and without the
    // ".dcm" or ".data" endings of the run's own files.
    static char const* const FILE_NAME;

    DirectoryLock() = default;
    ~DirectoryLock();

    // Makes sure the directory `dir` (bytes as the file system names them;
    // relative to the working directory) can take the run's files and locks
    // it: creates it with its missing parents when `create` is set, checks
    // that files can be created in it and takes its lock. A directory this
    // object holds already, under whatever name, is not locked again. False,
    // with one phrase naming the directory as `role` (e.g. "DICOM directory")
    // in `error`, when the directory is missing, cannot be created, is not a
    // writable directory, its lock file cannot be opened (a symbolic link, a
    // directory or other non-regular file at its name is named as such: it
    // is never followed) or another run holds the lock (its process id in the
    // phrase, or "unknown" when the lock file names none or a process that
    // no longer exists).
    bool acquire(std::string const& dir, char const* role, bool create, std::string& error);
    // The checks of acquire that change nothing: the directory exists and is
    // writable or, with `create`, its nearest existing parent is a writable
    // directory. So a caller can check all its directories before creating
    // any.
    static bool usable(std::string const& dir, char const* role, bool create, std::string& error);
    // The directory part of a path: "." for a bare name, "/" at the root.
    static std::string parentOf(std::string const& path);

private:
    DirectoryLock(DirectoryLock const&);
    DirectoryLock& operator=(DirectoryLock const&);

    struct Held {
        dev_t device;
        ino_t inode;
        int fd;
        bool writable;  // the process id was written and is emptied on release
    };
    std::vector<Held> m_held;
};

#endif
