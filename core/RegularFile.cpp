#include "core/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

RegularFile::State RegularFile::state(const std::string& path)
{
    struct stat st;
    if (path.empty()) return MISSING;
    if (::stat(path.c_str(), &st) != 0) return errno == EACCES ? UNREADABLE : MISSING;
    if (!S_ISREG(st.st_mode)) return NOT_REGULAR;
    return ::access(path.c_str(), R_OK) == 0 ? READABLE : UNREADABLE;
}

const char* RegularFile::reason(State state)
{
    switch (state) {
    case MISSING:
        return "does not exist";
    case NOT_REGULAR:
        return "is not a regular file";
    case UNREADABLE:
        return "cannot be read";
    default:
        return "";
    }
}

int RegularFile::open(const std::string& path, State* refused)
{
    State s = state(path);
    int fd = -1;
    if (s == READABLE) {
        // Should a pipe have taken the name since, O_NONBLOCK returns at once
        // instead of waiting for its writer; the check below refuses it.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat st;
        if (fd < 0) {
            s = errno == ENOENT ? MISSING : UNREADABLE;
        } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            fd = -1;
            s = NOT_REGULAR;
        } else {
            // Reads of a regular file never wait; the flag goes all the same,
            // so that the descriptor reads as any other.
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
    }
    if (fd < 0 && refused) *refused = s;
    return fd;
}
