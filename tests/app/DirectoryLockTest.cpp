// The lock a run takes on each directory it writes into.

#include "TestFiles.h"
#include "app/DirectoryLock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <sys/stat.h>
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
// a regular file: a planted link, dangling or not, or a pipe refuses the
// directory, and what the link points to stays as it was.
TEST(DirectoryLock, LockFileIsNeverFollowed)
{
    ScratchDir scratch;
    std::string const outside = scratch.write("outside.txt", "keep\n");
    struct Case {
        char const* what;
        std::string target;  // link target; empty: a pipe
    };
    Case const cases[] = {
        {"link to a file", outside},
        {"dangling link", scratch.path() + "/created-through-link"},
        {"pipe", ""},
    };
    int k = 0;
    for (Case const& c : cases) {
        std::string const d = scratch.path() + "/d" + std::to_string(k++);
        std::string const lockFile = d + "/.trelk.lock";
        ASSERT_EQ(0, ::mkdir(d.c_str(), 0777));
        if (c.target.empty())
            ASSERT_EQ(0, ::mkfifo(lockFile.c_str(), 0600));
        else
            ASSERT_EQ(0, ::symlink(c.target.c_str(), lockFile.c_str()));
        DirectoryLock lock;
        std::string error;
        EXPECT_FALSE(lock.acquire(d, "temporary directory", true, error)) << c.what;
        EXPECT_EQ(0u, error.find("the temporary directory " + d + " cannot be locked: its lock file " + lockFile))
            << c.what << ": " << error;
    }
    EXPECT_EQ("keep\n", trelktest::readFile(outside));
    struct stat st;
    EXPECT_NE(0, ::lstat((scratch.path() + "/created-through-link").c_str(), &st));
}

}  // namespace
