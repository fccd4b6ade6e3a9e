#include "core/StandardStreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool StandardStreams::openClosedOnNull()
{
    bool ok = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number: fd itself, as those below it are open by
        // now.
        int const opened = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
        if (opened < 0) {
            ok = false;
            continue;
        }
        if (opened != fd) {
            if (::dup2(opened, fd) < 0)
                ok = false;
            ::close(opened);
        }
    }
    return ok;
}
