// The lock a run takes on each directory it writes into.

#include "TestFiles.h"
#include "app/DirectoryLock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using trelktest::ScratchDir;

// A directory is held once, under whatever name it is given; a second holder
// (another object: the lock is per open file, as in another process) is
// refused with the directory and the holder's process id until the first
// lets go. The lock file records the holder.
TEST(DirectoryLock, OneHolderPerDirectoryUnderAnyName)
{
    ScratchDir scratch;
    std::string const d = scratch.path() + "/run";
    std::string const link = scratch.path() + "/alias";
    std::string error;
    std::unique_ptr<DirectoryLock> first(new DirectoryLock());
    ASSERT_TRUE(first->acquire(d + "/", "temporary directory", true, error)) << error;
    ASSERT_EQ(0, ::symlink(d.c_str(), link.c_str()));
    for (std::string const& name : {d, d + "/.", link})
        EXPECT_TRUE(first->acquire(name, "DICOM directory", true, error)) << name << ": " << error;
    std::string const pid = std::to_string(::getpid());
    EXPECT_EQ(pid + "\n", trelktest::readFile(d + "/.trelk.lock"));

    DirectoryLock second;
    EXPECT_FALSE(second.acquire(link, "DICOM directory", true, error));
    EXPECT_EQ("the DICOM directory " + link + " is in use by another run (process " + pid + ")", error);
    first.reset();
    EXPECT_TRUE(second.acquire(link, "DICOM directory", true, error)) << error;
}

// The lock file is opened without following a link at its name and must be
// a regular file: a planted link, dangling or not, a pipe or a directory
// refuses the directory with a line that says what stands there, and what
// the link points to stays as it was.
TEST(DirectoryLock, LockFileIsNeverFollowed)
{
    ScratchDir scratch;
    std::string const outside = scratch.write("outside.txt", "keep\n");
    enum Plant { LINK, PIPE, DIRECTORY };
    struct Case {
        char const* what;
        Plant plant;
        std::string target;  // of a link
        char const* kind;    // end of the refusal
    };
    Case const cases[] = {
        {"link to a file", LINK, outside, "is a symbolic link"},
        {"dangling link", LINK, scratch.path() + "/created-through-link", "is a symbolic link"},
        {"pipe", PIPE, "", "is not a regular file"},
        {"directory", DIRECTORY, "", "is a directory"},
    };
    int k = 0;
    for (Case const& c : cases) {
        std::string const d = scratch.path() + "/d" + std::to_string(k++);
        std::string const lockFile = d + "/.trelk.lock";
        ASSERT_EQ(0, ::mkdir(d.c_str(), 0777));
        if (c.plant == PIPE)
            ASSERT_EQ(0, ::mkfifo(lockFile.c_str(), 0600));
        else if (c.plant == DIRECTORY)
            ASSERT_EQ(0, ::mkdir(lockFile.c_str(), 0777));
        else
            ASSERT_EQ(0, ::symlink(c.target.c_str(), lockFile.c_str()));
        DirectoryLock lock;
        std::string error;
        EXPECT_FALSE(lock.acquire(d, "temporary directory", true, error)) << c.what;
        EXPECT_EQ("the temporary directory " + d + " cannot be locked: its lock file " + lockFile + " " + c.kind, error)
            << c.what;
    }
    EXPECT_EQ("keep\n", trelktest::readFile(outside));
    struct stat st;
    EXPECT_NE(0, ::lstat((scratch.path() + "/created-through-link").c_str(), &st));
}

// A new lock file takes the mode the umask leaves of 0666, as the run's other
// files do: in a directory shared by a group (umask 002) every member can
// open it for writing.
TEST(DirectoryLock, NewLockFileTakesTheUmask)
{
    ScratchDir scratch;
    struct Case {
        mode_t umask;
        mode_t mode;
    } const cases[] = {{002, 0664}, {022, 0644}, {077, 0600}};
    for (Case const& c : cases) {
        std::string const d = scratch.path() + "/umask" + std::to_string(c.umask);
        mode_t const before = ::umask(c.umask);
        std::string error;
        {
            DirectoryLock lock;
            EXPECT_TRUE(lock.acquire(d, "DICOM directory", true, error)) << error;
        }
        ::umask(before);
        struct stat st;
        ASSERT_EQ(0, ::lstat((d + "/.trelk.lock").c_str(), &st));
        EXPECT_EQ(c.mode, st.st_mode & 07777) << "umask " << c.umask;
    }
}

// Takes the lock of a directory from a child process of another user
// (nobody, when the tests run as root), which cannot write a lock file that
// root made and may not signal root's processes; holds it until released.
class ReadOnlyHolder {
public:
    explicit ReadOnlyHolder(std::string const& dir) : m_pid(-1), m_release(-1)
    {
        int report[2], release[2];
        if (::pipe(report) != 0 || ::pipe(release) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(report[0]);
            ::close(release[1]);
            bool dropped = true;
            if (::geteuid() == 0)
                dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                          ::setresuid(65534, 65534, 65534) == 0;
            DirectoryLock lock;
            std::string error = "cannot drop root rights";
            if (dropped && lock.acquire(dir, "DICOM directory", false, error))
                error = "held";
            ssize_t const sent = ::write(report[1], error.data(), error.size());
            ::close(report[1]);
            char end;
            ssize_t const got = ::read(release[0], &end, 1);
            ::_exit(sent > 0 && got >= 0 ? 0 : 1);
        }
        ::close(report[1]);
        ::close(release[0]);
        m_release = release[1];
        char text[512];
        ssize_t n;
        while ((n = ::read(report[0], text, sizeof(text))) > 0)
            m_outcome.append(text, static_cast<size_t>(n));
        ::close(report[0]);
    }
    ~ReadOnlyHolder() { release(); }
    // "held", or the child's refusal.
    std::string const& outcome() const { return m_outcome; }
    void release()
    {
        if (m_release >= 0)
            ::close(m_release);
        m_release = -1;
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid;
    int m_release;
    std::string m_outcome;
};

// A directory every user may write into ("shared"), in a scratch directory
// others may enter; empty when it cannot be made.
std::string sharedDirectory(ScratchDir const& scratch)
{
    std::string const d = scratch.path() + "/shared";
    bool const made = ::chmod(scratch.path().c_str(), 0755) == 0 && ::mkdir(d.c_str(), 0777) == 0
                      && ::chmod(d.c_str(), 0777) == 0;
    return made ? d : std::string();
}

// A lock file that a run may read but not write (left under another user's
// umask) is locked read-only. That holder records no process id, so a run
// refused meanwhile names the holder as unknown, never the process id of a
// run that has ended (the one that wrote the file empties it as it lets go).
// One it may not even read refuses the run for the lock file.
TEST(DirectoryLock, ReadOnlyLockFileIsLockedWithoutAHolderId)
{
    ScratchDir scratch;
    std::string const d = sharedDirectory(scratch);
    ASSERT_FALSE(d.empty());
    std::string const lockFile = d + "/.trelk.lock";
    std::string error;
    {
        DirectoryLock earlier;
        ASSERT_TRUE(earlier.acquire(d, "DICOM directory", false, error)) << error;
    }
    EXPECT_EQ("", trelktest::readFile(lockFile));
    ASSERT_EQ(0, ::chmod(lockFile.c_str(), 0444));

    ReadOnlyHolder holder(d);
    ASSERT_EQ("held", holder.outcome());
    DirectoryLock second;
    EXPECT_FALSE(second.acquire(d, "DICOM directory", false, error));
    EXPECT_EQ("the DICOM directory " + d + " is in use by another run (process unknown)", error);
    holder.release();
    EXPECT_EQ("", trelktest::readFile(lockFile));
    EXPECT_TRUE(second.acquire(d, "DICOM directory", false, error)) << error;

    // Neither readable nor writable: refused for the lock file, not for the
    // directory, which can be written.
    ASSERT_EQ(0, ::chmod(lockFile.c_str(), 0));
    ReadOnlyHolder refused(d);
    EXPECT_EQ("the DICOM directory " + d + " cannot be locked: lock file " + lockFile + ": Permission denied",
              refused.outcome());
}

// A run killed outright leaves its process id in the lock file, and a later
// holder that can only read the file cannot replace it. A run refused
// meanwhile names a process only while one of that id exists (also one of
// another user, which it may not signal: process 1); a process that is gone
// reads as unknown.
TEST(DirectoryLock, HolderIdNamedOnlyWhileItsProcessExists)
{
    ScratchDir scratch;
    std::string const d = sharedDirectory(scratch);
    ASSERT_FALSE(d.empty());
    std::string const lockFile = d + "/.trelk.lock";
    pid_t const gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(gone, ::waitpid(gone, nullptr, 0));

    struct Case {
        long pid;
        std::string named;
    } const cases[] = {{static_cast<long>(gone), "unknown"}, {1, "1"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.pid);
        ::chmod(lockFile.c_str(), 0644);
        scratch.write("shared/.trelk.lock", std::to_string(c.pid) + "\n");
        ASSERT_EQ(0, ::chmod(lockFile.c_str(), 0444));
        ReadOnlyHolder holder(d);
        ASSERT_EQ("held", holder.outcome());
        DirectoryLock second;
        std::string error;
        EXPECT_FALSE(second.acquire(d, "DICOM directory", false, error));
        EXPECT_EQ("the DICOM directory " + d + " is in use by another run (process " + c.named + ")", error);
    }
}

// A run of another user refused by a live holder that it may not signal
// (kill answers EPERM: here the test process, root, seen from nobody) names
// that holder; only a process that is gone reads as unknown.
TEST(DirectoryLock, LiveHolderOfAnotherUserIsNamed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to ask from a process of another user";
    ScratchDir scratch;
    std::string const d = sharedDirectory(scratch);
    ASSERT_FALSE(d.empty());
    DirectoryLock root;
    std::string error;
    ASSERT_TRUE(root.acquire(d, "DICOM directory", false, error)) << error;
    // Readable by nobody whatever the umask.
    ASSERT_EQ(0, ::chmod((d + "/.trelk.lock").c_str(), 0644));
    ReadOnlyHolder other(d);
    EXPECT_EQ("the DICOM directory " + d + " is in use by another run (process " + std::to_string(::getpid()) + ")",
              other.outcome());
}

}  // namespace
