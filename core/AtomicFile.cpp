#include "core/AtomicFile.h"

#include "core/PartialFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Longest part of the target's name kept in the temporary name, so that the
// temporary name stays within the 255 bytes a directory entry may have.
const size_t kMaxBaseInTemp = 200;

// Largest single write request (Linux moves at most about 2 GB per call).
const size_t kMaxWrite = size_t(1) << 30;

// Six characters from [0-9A-Za-z] for a temporary name. The names are
// created exclusively, so a repeated draw only costs another attempt; the
// clock and the process id stand in when the kernel has no random bytes.
std::string randomSuffix(unsigned attempt)
{
    static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t x = uint64_t(ts.tv_nsec) ^ (uint64_t(ts.tv_sec) << 30) ^ (uint64_t(getpid()) << 20) ^
                     (uint64_t(attempt) * 0x9E3779B97F4A7C15ull) ^ uint64_t(reinterpret_cast<uintptr_t>(&ts));
        for (unsigned char& b : bytes) {
            x ^= x >> 29;
            x *= 0xBF58476D1CE4E5B9ull;
            b = static_cast<unsigned char>(x >> 56);
        }
    }
    std::string s(sizeof(bytes), '0');
    for (size_t i = 0; i < sizeof(bytes); ++i) s[i] = kAlphabet[bytes[i] % 62];
    return s;
}

// Length of ".<6 characters>.part" after the name in a temporary name.
const size_t kTempTail = 12;

bool isSuffixCharacter(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The name part <X> of a directory entry ".<X>.<6 characters>.part" that
// open() could have made, or an empty text.
std::string partialFileBase(const std::string& entry)
{
    if (entry.size() < 2 + kTempTail || entry[0] != '.' || entry.compare(entry.size() - 5, 5, ".part") != 0 ||
        entry[entry.size() - kTempTail] != '.')
        return std::string();
    for (size_t i = entry.size() - kTempTail + 1; i < entry.size() - 5; ++i)
        if (!isSuffixCharacter(entry[i])) return std::string();
    const std::string base = entry.substr(1, entry.size() - 1 - kTempTail);
    return base.size() <= kMaxBaseInTemp ? base : std::string();
}

// The guarded directories (see the header). The partial files found when a
// directory was guarded are kept by the name part they belong to, so that
// writing a name costs one look-up, not a scan of a directory that may hold
// thousands of DICOM files; the entries of a name go once they are removed.
struct GuardedDirectory {
    dev_t device;
    ino_t inode;
    std::map<std::string, std::vector<std::string>> partials;  // name part -> entries
};

struct GuardedDirectories {
    std::mutex lock;  // open() runs in several threads at once
    std::vector<GuardedDirectory> dirs;
};

GuardedDirectories& guardedDirectories()
{
    static GuardedDirectories registry;
    return registry;
}

// Whether the directory with the status dirStat is guarded; if it is and
// partials is given, the partial files noted there for the name `base` are
// moved into *partials.
bool isGuarded(const struct stat& dirStat, const std::string& base, std::vector<std::string>* partials)
{
    GuardedDirectories& registry = guardedDirectories();
    std::lock_guard<std::mutex> hold(registry.lock);
    for (GuardedDirectory& g : registry.dirs) {
        if (g.device != dirStat.st_dev || g.inode != dirStat.st_ino) continue;
        const auto it = partials ? g.partials.find(base.substr(0, kMaxBaseInTemp)) : g.partials.end();
        if (it != g.partials.end()) {
            partials->swap(it->second);
            g.partials.erase(it);
        }
        return true;
    }
    return false;
}

const char* refusedKind(mode_t mode)
{
    if (S_ISFIFO(mode)) return "is a pipe";
    if (S_ISSOCK(mode)) return "is a socket";
    return "is a device";
}

// Enters the directory `dir` into the registry, with sweep noting the
// partial files of earlier runs in it; a directory entered already is left
// as it is.
bool registerDirectory(const std::string& dir, bool sweep, std::string* error)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (error) *error = "is not a directory";
        return false;
    }
    GuardedDirectories& registry = guardedDirectories();
    std::lock_guard<std::mutex> hold(registry.lock);
    for (const GuardedDirectory& g : registry.dirs)
        if (g.device == st.st_dev && g.inode == st.st_ino) return true;
    GuardedDirectory guarded{st.st_dev, st.st_ino, {}};
    // A directory that cannot be listed is still guarded; it only keeps
    // whatever partial files it holds.
    DIR* d = sweep ? ::opendir(dir.c_str()) : nullptr;
    if (d) {
        while (const dirent* e = ::readdir(d)) {
            const std::string entry = e->d_name;
            const std::string base = partialFileBase(entry);
            if (!base.empty()) guarded.partials[base].push_back(entry);
        }
        ::closedir(d);
    }
    registry.dirs.push_back(std::move(guarded));
    return true;
}

}  // namespace

bool AtomicFile::guardDirectory(const std::string& dir, std::string* error)
{
    return registerDirectory(dir, true, error);
}

bool AtomicFile::refuseSpecialFilesBeside(const std::string& path, std::string* error)
{
    const size_t slash = path.rfind('/');
    return registerDirectory(slash == std::string::npos ? "." : path.substr(0, slash + 1), false, error);
}

AtomicFile::AtomicFile(const std::string& path) : m_path(path), m_close(&::close) {}

AtomicFile::~AtomicFile()
{
    discard();
}

bool AtomicFile::fail(const std::string& reason)
{
    m_error = reason;
    return false;
}

bool AtomicFile::failErrno(int err)
{
    if (err == EISDIR) return fail("is a directory");
    return fail(std::strerror(err));
}

bool AtomicFile::open()
{
    if (m_fd >= 0) return fail("is already open");
    m_error.clear();
    const size_t slash = m_path.rfind('/');
    const std::string base = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
    const std::string dir = slash == std::string::npos ? std::string() : m_path.substr(0, slash + 1);
    if (m_path.empty()) return fail("no file name");
    if (base.empty() || base == "." || base == "..") return fail("is a directory");

    struct stat dirStat;
    const bool guarded = ::stat(dir.empty() ? "." : dir.c_str(), &dirStat) == 0 && isGuarded(dirStat, base, nullptr);

    struct stat st;
    if (lstat(m_path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail("is a directory");
        if (S_ISREG(st.st_mode)) {
            // Renaming over a file needs only the directory's permission; a
            // file the user may not write is someone else's and stays.
            if (access(m_path.c_str(), W_OK) != 0) {
                const int err = errno;
                return err == EACCES || err == EPERM ? fail("is not writable") : failErrno(err);
            }
        } else if (!S_ISLNK(st.st_mode) && guarded) {
            // Opening a pipe blocks until a reader comes and then feeds the
            // reader; a device takes the bytes away. Neither is the run's file.
            return fail(refusedKind(st.st_mode));
        } else if (!S_ISLNK(st.st_mode)) {
            // A device or FIFO: written where it stands, never replaced.
            const int fd = ::open(m_path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) return failErrno(errno);
            struct stat now;
            if (fstat(fd, &now) != 0 || S_ISREG(now.st_mode) || S_ISDIR(now.st_mode)) {
                ::close(fd);
                return fail("changed while it was opened");
            }
            m_fd = fd;
            return true;
        }
    } else if (errno != ENOENT) {
        return failErrno(errno);
    }

    // The run writes this name: partial files earlier runs left under it go.
    // Only regular files: what open() leaves behind is never anything else.
    std::vector<std::string> partials;
    if (guarded) isGuarded(dirStat, base, &partials);
    for (const std::string& entry : partials) {
        const std::string stale = dir + entry;
        if (lstat(stale.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(stale.c_str());
    }

    const std::string prefix = dir + "." + base.substr(0, kMaxBaseInTemp) + ".";
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = prefix + randomSuffix(attempt) + ".part";
        const int fd = PartialFiles::create(temp, O_NOFOLLOW | O_CLOEXEC, 0666, &m_slot);
        if (fd >= 0) {
            m_fd = fd;
            m_temp = temp;
            return true;
        }
        if (errno != EEXIST) return failErrno(errno);
    }
    return fail("no free temporary name in its directory");
}

bool AtomicFile::write(const void* bytes, size_t count)
{
    if (m_fd < 0) return fail("is not open");
    const char* p = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t n = ::write(m_fd, p, std::min(count, kMaxWrite));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            discard();
            return failErrno(err);
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

bool AtomicFile::commit()
{
    if (m_fd < 0) return fail("is not open");
    const int fd = m_fd;
    m_fd = -1;
    // A file system may report a failed write only at the close.
    if (m_close(fd) != 0) {
        const int err = errno;
        discard();
        return failErrno(err);
    }
    if (m_temp.empty()) return true;
    if (::rename(m_temp.c_str(), m_path.c_str()) != 0) {
        const int err = errno;
        discard();
        return failErrno(err);
    }
    m_temp.clear();
    PartialFiles::release(m_slot);
    m_slot = -1;
    return true;
}

void AtomicFile::discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_temp.empty()) {
        ::unlink(m_temp.c_str());
        m_temp.clear();
        PartialFiles::release(m_slot);
        m_slot = -1;
    }
}

bool AtomicFile::writeAll(const std::string& path, const std::string& bytes, std::string* error)
{
    AtomicFile f(path);
    const bool ok = f.open() && f.write(bytes.data(), bytes.size()) && f.commit();
    if (!ok && error) *error = f.error();
    return ok;
}

bool AtomicFile::removeEarlier(const std::string& path, std::string* error)
{
    struct stat st;
    std::string reason;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        reason = std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        reason = "is a directory";
    } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        reason = refusedKind(st.st_mode);
    } else if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
        return true;
    } else {
        reason = std::strerror(errno);
    }
    if (error) *error = reason;
    return false;
}
