#include "app/DirectoryLock.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

char const* const DirectoryLock::FILE_NAME = ".trelk.lock";

namespace {

// mkdir -p: 0, or the errno of the step that failed.
int makePath(std::string const& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT)
        return errno;
    std::string const parent = DirectoryLock::parentOf(path);
    if (parent != path) {
        int const e = makePath(parent);
        if (e != 0)
            return e;
    }
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

// The process id at the start of the lock file; 0 when it holds none.
long recordedPid(int fd)
{
    char text[32];
    ssize_t const n = ::pread(fd, text, sizeof(text) - 1, 0);
    long pid = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && pid < 100000000L; ++i)
        pid = pid * 10 + (text[i] - '0');
    return pid;
}

// Whether a process of that id exists: one this process may not signal
// (another user's) exists as well.
bool processExists(long pid)
{
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// What a file of the given mode is, for a lock file that is not a regular
// file.
char const* kindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return "is a symbolic link";
    if (S_ISDIR(mode))
        return "is a directory";
    return "is not a regular file";
}

}  // namespace

std::string DirectoryLock::parentOf(std::string const& path)
{
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    size_t const slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool DirectoryLock::usable(std::string const& dir, char const* role, bool create, std::string& error)
{
    std::string const named = std::string("the ") + role + " " + dir;
    if (dir.empty()) {
        error = std::string("no ") + role + " given";
        return false;
    }
    // The directory itself or, when it is to be created, the nearest parent
    // that exists.
    std::string existing = dir;
    struct stat st;
    while (::stat(existing.c_str(), &st) != 0) {
        int const e = errno;
        std::string const parent = parentOf(existing);
        if (e != ENOENT || !create || parent == existing) {
            error = named + (create ? " cannot be created: " : " cannot be used: ") + std::strerror(e);
            return false;
        }
        existing = parent;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = named + (existing == dir ? std::string(" is not a directory")
                                         : " cannot be created: " + existing + " is not a directory");
        return false;
    }
    if (::access(existing.c_str(), W_OK | X_OK) != 0) {
        error = named + (existing == dir ? std::string(" is not writable: ")
                                         : " cannot be created in " + existing + ": ") + std::strerror(errno);
        return false;
    }
    return true;
}

DirectoryLock::~DirectoryLock()
{
    // Emptied first, so that the process id of a run that has ended is never
    // taken for the holder's while a later run holds the file read-only.
    // Closing the file ends its lock.
    for (Held const& h : m_held) {
        if (h.writable && ::ftruncate(h.fd, 0) != 0) {
            // Nothing to do: the id then stays in the file.
        }
        ::close(h.fd);
    }
}

bool DirectoryLock::acquire(std::string const& dir, char const* role, bool create, std::string& error)
{
    if (!usable(dir, role, create, error))
        return false;
    std::string const named = std::string("the ") + role + " " + dir;
    if (create) {
        int const e = makePath(dir);
        if (e != 0) {
            error = named + " cannot be created: " + std::strerror(e);
            return false;
        }
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = named + " cannot be used: it is no longer a directory";
        return false;
    }
    for (Held const& h : m_held)
        if (h.device == st.st_dev && h.inode == st.st_ino)
            return true;

    // Never through a link planted at the name; O_NONBLOCK so that a pipe
    // there cannot stall the run. Created with the mode the umask allows, as
    // the run's other files, so that every user a shared directory serves
    // can open it. A lock file that can be read but not written (left under
    // another user's umask) is locked read-only: flock needs no write access.
    std::string const path = dir + "/" + FILE_NAME;
    int const flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | flags, 0666);
    bool const writable = fd >= 0;
    int const openError = errno;
    if (!writable && openError == EACCES)
        fd = ::open(path.c_str(), O_RDONLY | flags);
    // A file that cannot be opened is named by what stands at its name.
    struct stat ls = {};
    bool const regular =
        fd >= 0 ? ::fstat(fd, &ls) == 0 && S_ISREG(ls.st_mode) : ::lstat(path.c_str(), &ls) != 0 || S_ISREG(ls.st_mode);
    if (!regular) {
        if (fd >= 0)
            ::close(fd);
        error = named + " cannot be locked: its lock file " + path + " " + kindOf(ls.st_mode);
        return false;
    }
    if (fd < 0) {
        error = named + " cannot be locked: lock file " + path + ": " + std::strerror(openError);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int const e = errno;
        if (e == EWOULDBLOCK) {
            // A holder that could not write the file has left no process id
            // in it: holders empty it when they let go. One killed outright
            // has not, and a later read-only holder cannot replace its id:
            // a process that is gone is never named.
            long const pid = recordedPid(fd);
            error = named + " is in use by another run (process " +
                    (processExists(pid) ? std::to_string(pid) : "unknown") + ")";
        } else {
            error = named + " cannot be locked: " + std::strerror(e);
        }
        ::close(fd);
        return false;
    }
    // Only the holder writes the file, when it may.
    std::string const pid = std::to_string(static_cast<long>(::getpid())) + "\n";
    errno = ENOSPC;  // the reason of a short write
    if (writable && (::ftruncate(fd, 0) != 0 ||
                     ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))) {
        int const e = errno;
        ::close(fd);
        error = named + " is not writable: lock file " + path + ": " + std::strerror(e);
        return false;
    }
    m_held.push_back(Held{st.st_dev, st.st_ino, fd, writable});
    return true;
}
