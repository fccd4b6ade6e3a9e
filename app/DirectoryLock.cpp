#include "app/DirectoryLock.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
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
    // Closing the file ends its lock.
    for (Held const& h : m_held)
        ::close(h.fd);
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
    // there cannot stall the run.
    std::string const path = dir + "/" + FILE_NAME;
    int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        int const e = errno;
        error = named + (e == ELOOP ? " cannot be locked: its lock file " + path + " is a symbolic link"
                                    : " is not writable: lock file " + path + ": " + std::strerror(e));
        return false;
    }
    struct stat ls;
    if (::fstat(fd, &ls) != 0 || !S_ISREG(ls.st_mode)) {
        ::close(fd);
        error = named + " cannot be locked: its lock file " + path + " is not a regular file";
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int const e = errno;
        if (e == EWOULDBLOCK) {
            long const pid = recordedPid(fd);
            error = named + " is in use by another run" + (pid > 0 ? " (process " + std::to_string(pid) + ")" : "");
        } else {
            error = named + " cannot be locked: " + std::strerror(e);
        }
        ::close(fd);
        return false;
    }
    // Only the holder writes the file.
    std::string const pid = std::to_string(static_cast<long>(::getpid())) + "\n";
    errno = ENOSPC;  // the reason of a short write
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        int const e = errno;
        ::close(fd);
        error = named + " is not writable: lock file " + path + ": " + std::strerror(e);
        return false;
    }
    m_held.push_back(Held{st.st_dev, st.st_ino, fd});
    return true;
}
