// The standard streams a program was started without: each is opened on
// /dev/null in the direction it is used in, so that a later file cannot take
// its number and a program started later gets all three.

#include "core/StandardStreams.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// In a child process of its own (its streams are closed): closes the
// descriptors of `closedMask` (bit n: descriptor n), opens them again with
// openClosedOnNull and exits with a bit per descriptor that is not as
// expected afterwards: open on /dev/null, read-only as input and write-only
// as output and error (a read-only output would fail every log line, and
// a wrapper writing under `set -e` would end at its first line).
void reopenAndExit(int closedMask)
{
    for (int fd = 0; fd <= 2; ++fd)
        if (closedMask & (1 << fd))
            ::close(fd);
    bool const ok = StandardStreams::openClosedOnNull();
    int wrong = ok ? 0 : 8;
    for (int fd = 0; fd <= 2; ++fd) {
        if (!(closedMask & (1 << fd)))
            continue;
        int const flags = ::fcntl(fd, F_GETFL);
        char target[64] = {0};
        char link[32];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t const n = ::readlink(link, target, sizeof target - 1);
        int const mode = fd == 0 ? O_RDONLY : O_WRONLY;
        if (flags < 0 || (flags & O_ACCMODE) != mode || n <= 0 || std::strcmp(target, "/dev/null") != 0)
            wrong |= 1 << fd;
    }
    std::_Exit(wrong);
}

TEST(StandardStreamsTest, ClosedStreamsOpenOnDevNullInTheirDirection)
{
    for (int closedMask : {1, 2, 4, 6, 7}) {
        SCOPED_TRACE("closed mask " + std::to_string(closedMask));
        EXPECT_EXIT(reopenAndExit(closedMask), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
