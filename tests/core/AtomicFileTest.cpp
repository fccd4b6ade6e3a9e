// The atomic writer where the file system fails it or holds something else
// at its name: a failing close, pipes, sockets and devices inside the run's
// directories, and the partial files that earlier runs left there.

#include "core/AtomicFile.h"
#include "core/PartialFiles.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

std::string readFile(const std::string& path)
{
    std::ifstream f(path.c_str(), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream f(path.c_str(), std::ios::binary | std::ios::trunc);
    f << text;
    ASSERT_TRUE(f.good()) << path;
}

// Names in a directory, sorted, without "." and "..".
std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A close that fails as a network file system reports a write it could not
// complete: the descriptor is released all the same.
int failingClose(int fd)
{
    ::close(fd);
    errno = EIO;
    return -1;
}

}  // namespace

// Each case in a new private directory, removed afterwards.
class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = testing::TempDir() + "trelk_atomic_XXXXXX";
        ASSERT_NE(::mkdtemp(&templ[0]), nullptr);
        dir = templ;
    }
    void TearDown() override { ::nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

    static void failCloses(AtomicFile& f) { f.m_close = &failingClose; }

    std::string dir;
};

// Write errors that a file system reports only at the close: commit() fails
// with the reason, the temporary file is gone and the earlier file at the
// name keeps its bytes.
TEST_F(AtomicFileTest, FailedCloseFailsTheCommit)
{
    const std::string path = dir + "/reco.000.000.dcm";
    writeFile(path, "the earlier image\n");
    AtomicFile f(path);
    ASSERT_TRUE(f.open()) << f.error();
    const std::string bytes = "the new image\n";
    ASSERT_TRUE(f.write(bytes.data(), bytes.size())) << f.error();
    failCloses(f);
    EXPECT_FALSE(f.commit());
    EXPECT_EQ(f.error(), std::strerror(EIO));
    EXPECT_EQ(readFile(path), "the earlier image\n");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"reco.000.000.dcm"});
}

// Every way a file ends gives its temporary name's entry back: many more
// files than the table of partial files holds are written one after another.
TEST_F(AtomicFileTest, EveryEndGivesTheTemporaryNameBack)
{
    const std::string path = dir + "/a.data";
    for (size_t i = 0; i < 2 * PartialFiles::SLOTS; ++i) {
        AtomicFile committed(path), discarded(path), dropped(path), failed(path);
        ASSERT_TRUE(committed.open() && committed.commit()) << i << ": " << committed.error();
        ASSERT_TRUE(discarded.open()) << i << ": " << discarded.error();
        discarded.discard();
        ASSERT_TRUE(dropped.open()) << i << ": " << dropped.error();
        ASSERT_TRUE(failed.open()) << i << ": " << failed.error();
        failCloses(failed);
        ASSERT_FALSE(failed.commit());
    }
    EXPECT_EQ(entries(dir), std::vector<std::string>{"a.data"});
}

// A pipe, a socket and a device at a name in a guarded directory are refused
// by open() without being opened: nothing reaches a pipe's reader, every
// entry stays what it was and no temporary file is left. Outside the guarded
// directory a pipe is still written in place.
TEST_F(AtomicFileTest, PipesSocketsAndDevicesInAGuardedDirectoryAreRefused)
{
    const std::string run = dir + "/run", other = dir + "/other";
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    ASSERT_TRUE(AtomicFile::guardDirectory(run));

    // The pipes have a reader, so that a writer would not wait for one.
    const std::string pipe = run + "/a.pipe", otherPipe = other + "/a.pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(otherPipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    const int otherReader = ::open(otherPipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_GE(otherReader, 0);
    const std::string socketPath = run + "/a.socket";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The null device (1, 3) where the file system allows devices and we may make them.
    const std::string device = run + "/a.device";
    const bool haveDevice = ::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

    struct Case {
        std::string path;
        const char* reason;
        mode_t type;
    };
    std::vector<Case> cases = {{pipe, "is a pipe", S_IFIFO}, {socketPath, "is a socket", S_IFSOCK}};
    if (haveDevice) cases.push_back({device, "is a device", S_IFCHR});
    const std::string bytes = "an image\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        AtomicFile f(c.path);
        EXPECT_FALSE(f.open());
        EXPECT_EQ(f.error(), c.reason);
        struct stat st;
        ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    }
    char got[64];
    EXPECT_LE(::read(reader, got, sizeof(got)), 0) << "the pipe was written";
    std::vector<std::string> expected = {"a.pipe", "a.socket"};
    if (haveDevice) expected.insert(expected.begin(), "a.device");
    EXPECT_EQ(entries(run), expected);

    std::string error;
    EXPECT_TRUE(AtomicFile::writeAll(otherPipe, bytes, &error)) << error;
    EXPECT_EQ(::read(otherReader, got, sizeof(got)), static_cast<ssize_t>(bytes.size()));
    ::close(sock);
    ::close(reader);
    ::close(otherReader);
    if (!haveDevice) GTEST_SKIP() << "no device node can be made here; pipe and socket checked";
}

// Partial files of earlier runs in a guarded directory: those of the names
// written go (a name longer than the temporary name keeps counts by its
// first 200 bytes), every other hidden file stays: another name's, one
// without six characters of [0-9A-Za-z] before ".part", the lock file, a
// user's note, and a directory of the partial files' form.
TEST_F(AtomicFileTest, GuardedDirectoryLosesThePartialFilesOfNamesWritten)
{
    const std::string longName = std::string(230, 'L') + ".data";
    const std::vector<std::string> stale = {".reco.000.000.dcm.Ab3dEf.part", ".reco.000.000.dcm.000000.part",
                                            "." + longName.substr(0, 200) + ".zZ09aQ.part"};
    const std::vector<std::string> kept = {
        ".reco.000.001.dcm.Ab3dEf.part", ".reco.000.000.dcm.part",      ".reco.000.000.dcm.Ab3d-f.part",
        ".reco.000.000.dcm.Ab3dEfG.part", ".reco.000.000.dcm.Ab3dE.part", "reco.000.000.dcm.Ab3dEf.part",
        ".trelk.lock",                    ".notes",                        ".reco.000.000.dcm.Ab3dEf.part.old"};
    for (const std::string& name : stale) writeFile(dir + "/" + name, "a partial file\n");
    for (const std::string& name : kept) writeFile(dir + "/" + name, "stays\n");
    const std::string keptDirectory = ".reco.000.000.dcm.Qq1234.part";
    ASSERT_EQ(::mkdir((dir + "/" + keptDirectory).c_str(), 0700), 0);
    ASSERT_TRUE(AtomicFile::guardDirectory(dir));
    // A second guard of the same directory changes nothing.
    ASSERT_TRUE(AtomicFile::guardDirectory(dir + "/."));

    for (const std::string& name : {std::string("reco.000.000.dcm"), longName}) {
        std::string error;
        EXPECT_TRUE(AtomicFile::writeAll(dir + "/" + name, "new\n", &error)) << error;
    }
    std::vector<std::string> expected = kept;
    expected.push_back(keptDirectory);
    expected.push_back("reco.000.000.dcm");
    expected.push_back(longName);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(dir), expected);
    for (const std::string& name : kept) EXPECT_EQ(readFile(dir + "/" + name), "stays\n") << name;
}

// Freeing a name before a run writes it anew: a file and a link go (the
// link's target stays), a free name needs nothing; a directory and a pipe
// stay where they are and the reason is given.
TEST_F(AtomicFileTest, RemoveEarlierTakesFilesAndLinksOnly)
{
    const std::string target = dir + "/target";
    writeFile(target, "a user's file\n");
    writeFile(dir + "/file", "an earlier result\n");
    ASSERT_EQ(::symlink(target.c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), (dir + "/dangling").c_str()), 0);
    ASSERT_EQ(::mkdir((dir + "/directory").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
    const struct {
        const char* name;
        bool removed;
        const char* reason;
    } cases[] = {{"file", true, ""},       {"link", true, ""},       {"dangling", true, ""},
                 {"missing", true, ""},    {"directory", false, "is a directory"}, {"pipe", false, "is a pipe"}};
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(AtomicFile::removeEarlier(dir + "/" + c.name, &error), c.removed) << c.name;
        EXPECT_EQ(error, c.reason) << c.name;
    }
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"directory", "pipe", "target"}));
    EXPECT_EQ(readFile(target), "a user's file\n");
}

// A directory the run writes into without holding its lock refuses a pipe
// at a name as a guarded one does, but keeps the partial files it holds,
// which may be another run's.
TEST_F(AtomicFileTest, DirectoryBesideANameRefusesPipesAndKeepsPartialFiles)
{
    const std::string pipe = dir + "/r.data";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // A reader, so that a writer would not wait for one.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string partial = ".s.data.Ab3dEf.part";
    writeFile(dir + "/" + partial, "a partial file\n");

    ASSERT_TRUE(AtomicFile::refuseSpecialFilesBeside(pipe));
    AtomicFile f(pipe);
    EXPECT_FALSE(f.open());
    EXPECT_EQ(f.error(), "is a pipe");
    char got[8];
    EXPECT_LE(::read(reader, got, sizeof(got)), 0) << "the pipe was written";
    ::close(reader);
    std::string error;
    EXPECT_TRUE(AtomicFile::writeAll(dir + "/s.data", "new\n", &error)) << error;
    EXPECT_EQ(entries(dir), (std::vector<std::string>{partial, "r.data", "s.data"}));
}
