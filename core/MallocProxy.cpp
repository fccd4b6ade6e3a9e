#include "core/MallocProxy.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

std::map<const char*, int64_t> MallocProxy::m_allocBytes;

namespace {

// The release lock and the tag-table lock belong to the memory service alone:
// no other code takes them, so no release can ever wait on a lock that its
// own caller holds.
std::mutex& releaseMutex() {
    static std::mutex m;
    return m;
}
std::mutex& tableMutex() {
    static std::mutex m;
    return m;
}

std::atomic<MallocProxy::AllocFunction> g_allocFunction(nullptr);

void* systemAlloc(unsigned long bytes) {
    void* block = nullptr;
    // posix_memalign wants a non-zero size for a unique block on every libc.
    if (posix_memalign(&block, 16, bytes == 0 ? 1 : bytes) != 0) return nullptr;
    return block;
}

// The files of the usable-memory figure are a few kB; a longer one is not
// such a file and gives no figure.
const size_t kMaxProbeFileBytes = size_t(1) << 20;

// A limit at or beyond 2^62 bytes is "no limit": cgroup v1 writes 2^63 - 1
// rounded down to the page size there.
const uint64_t kNoLimitBytes = uint64_t(1) << 62;

// The figure of a memory cgroup without headroom: above 0, which means
// unknown, and below any allocation the callers check.
const double kNoHeadroomKB = 1.0;

// The whole text of a small file; false when it cannot be read or is longer
// than kMaxProbeFileBytes.
bool readProbeFile(const std::string& path, std::string& text) {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in.is_open()) return false;
    text.clear();
    char buffer[4096];
    for (;;) {
        in.read(buffer, sizeof(buffer));
        const std::streamsize n = in.gcount();
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
        if (text.size() > kMaxProbeFileBytes) return false;
        if (!in) break;
    }
    return !in.bad();
}

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The number at text[pos]: blanks, decimal digits that fit 64 bits, blanks,
// then (when unit is given) optionally that unit and blanks, and nothing
// else up to the end of the text.
bool parseCount(const std::string& text, size_t pos, const char* unit, uint64_t& value) {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    if (pos == text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) return false;
    uint64_t v = 0;
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
        const uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    if (unit != nullptr && text.compare(pos, std::strlen(unit), unit) == 0) {
        pos += std::strlen(unit);
        while (pos < text.size() && isBlank(text[pos])) ++pos;
    }
    if (pos != text.size()) return false;
    value = v;
    return true;
}

// The lines of a text, without their newlines; a last line without one
// counts.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The number of the first line that starts with key ("MemAvailable:",
// "anon "); false when there is none or it does not parse.
bool keyedCount(const std::string& text, const std::string& key, const char* unit, uint64_t& value) {
    const std::vector<std::string> lines = splitLines(text);
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].compare(0, key.size(), key) == 0) return parseCount(lines[i], key.size(), unit, value);
    return false;
}

// The smallest headroom in bytes (limit less what cannot be reclaimed, at
// least 0) over the group at path under mount and each ancestor up to and
// including the mount's root, which in a cgroup namespace is the container's
// own group. False when no level has a limit that can be read.
bool hierarchyHeadroom(const std::string& mount, const std::string& path, const char* limitFile,
                       const std::string& usedKey, uint64_t& headroom) {
    if (path.find('\0') != std::string::npos) return false;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        // A group outside the namespace's root shows as "/../..": its
        // ancestors are not under the mount.
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    bool limited = false;
    for (size_t depth = parts.size() + 1; depth-- > 0;) {
        std::string dir = mount;
        for (size_t i = 0; i < depth; ++i) dir += "/" + parts[i];
        std::string text;
        uint64_t limit = 0;
        if (!readProbeFile(dir + "/" + limitFile, text) || !parseCount(text, 0, nullptr, limit) ||
            limit >= kNoLimitBytes)
            continue;  // "max", no file or an odd one: no limit at this level
        uint64_t used = 0;
        if (!readProbeFile(dir + "/memory.stat", text) || !keyedCount(text, usedKey, nullptr, used)) used = 0;
        const uint64_t level = limit > used ? limit - used : 0;
        headroom = limited ? std::min(headroom, level) : level;
        limited = true;
    }
    return limited;
}

}  // namespace

MallocProxy::MallocProxy() {}

void* MallocProxy::allocate_memory_default(unsigned long bytes) {
    AllocFunction f = g_allocFunction.load(std::memory_order_acquire);
    return f ? f(bytes) : systemAlloc(bytes);
}

void MallocProxy::free_memory_default(void* block) {
    if (block == nullptr) return;
    std::lock_guard<std::mutex> lock(releaseMutex());
    std::free(block);
}

void FREEfunction(void* block) { MallocProxy::free_memory_default(block); }

void MallocProxy::trackMemoryAdd(const char* tag, long bytes) {
    std::lock_guard<std::mutex> lock(tableMutex());
    m_allocBytes[tag] += bytes;
}

void MallocProxy::trackMemoryClear() {
    std::lock_guard<std::mutex> lock(tableMutex());
    m_allocBytes.clear();
}

void MallocProxy::trackMemoryDump() {
    // Build the report under the lock, print it after: the figures are bytes
    // * 2^-20 in double, general notation with 6 significant digits.
    std::ostringstream report;
    {
        std::lock_guard<std::mutex> lock(tableMutex());
        const double mb = 1.0 / 1048576.0;
        double total = 0.0;
        report << "Memory usage: " << "\n";
        report << "---------------" << "\n";
        for (std::map<const char*, int64_t>::const_iterator it = m_allocBytes.begin();
             it != m_allocBytes.end(); ++it) {
            report << it->first << " : " << static_cast<double>(it->second) * mb << " MB" << "\n";
            total += static_cast<double>(it->second) * mb;
        }
        report << "[Total: " << total << " MB.]" << "\n";
        report << "---------------" << "\n";
    }
    std::cout << report.str() << std::flush;
}

double MallocProxy::getAvailMem() { return getAvailMem("/proc/meminfo"); }

double MallocProxy::getAvailMem(const char* path) {
    std::ifstream in(path);
    if (!in.is_open()) return 0.0;
    double sum = 0.0;
    char line[256];
    // A line of more than 255 characters sets failbit and ends the reading.
    while (in.good()) {
        if (!in.getline(line, sizeof(line))) break;
        // "<name>: <number>", name of 1 to 15 characters before the colon.
        const char* colon = std::strchr(line, ':');
        if (colon == nullptr) continue;
        const size_t nameLen = static_cast<size_t>(colon - line);
        if (nameLen == 0 || nameLen > 15) continue;
        const char* p = colon + 1;
        while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (!std::isdigit(static_cast<unsigned char>(*p))) continue;
        // 64-bit parse: machines with 2^32 kB and more of a kind are counted.
        const unsigned long long value = std::strtoull(p, nullptr, 10);
        const std::string name(line, nameLen);
        if (name == "MemFree" || name == "Cached" || name == "Buffers")
            sum += static_cast<double>(value);
    }
    return sum;
}

double MallocProxy::getUsableMem() {
    return getUsableMem("/proc/meminfo", "/proc/self/cgroup", "/sys/fs/cgroup");
}

double MallocProxy::getUsableMem(const char* meminfoPath, const char* cgroupListPath, const char* cgroupRoot) {
    // MemAvailable counts what the kernel can reclaim besides the page cache
    // (reclaimable slab, ...) and leaves out the reserves it keeps.
    std::string text;
    uint64_t availableKB = 0;
    const double machine = readProbeFile(meminfoPath, text) && keyedCount(text, "MemAvailable:", "kB", availableKB)
                               ? static_cast<double>(availableKB)
                               : getAvailMem(meminfoPath);

    // "<id>:<controllers>:<path>" per hierarchy: v2 is "0::<path>", a v1
    // memory hierarchy names "memory" among its controllers. The page cache
    // that a group's usage counts can be reclaimed, so its usage is not what
    // stands between the limit and the kernel's killing.
    bool limited = false;
    uint64_t headroom = 0;
    if (readProbeFile(cgroupListPath, text)) {
        const std::vector<std::string> lines = splitLines(text);
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            const size_t first = line.find(':');
            const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
            if (second == std::string::npos) continue;
            const std::string id = line.substr(0, first);
            const std::string controllers = line.substr(first + 1, second - first - 1);
            const std::string path = line.substr(second + 1);
            uint64_t level = 0;
            bool found = false;
            if (id == "0" && controllers.empty()) {
                found = hierarchyHeadroom(cgroupRoot, path, "memory.max", "anon ", level);
            } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
                found = hierarchyHeadroom(std::string(cgroupRoot) + "/memory", path, "memory.limit_in_bytes",
                                          "total_rss ", level);
            }
            if (!found) continue;
            headroom = limited ? std::min(headroom, level) : level;
            limited = true;
        }
    }
    if (!limited) return machine;
    // A group whose limit is reached has no headroom, but 0 reads as "no
    // figure": the smallest figure still refuses every allocation that matters.
    const double headroomKB = std::max(static_cast<double>(headroom) / 1024.0, kNoHeadroomKB);
    return machine > 0.0 ? std::min(machine, headroomKB) : headroomKB;
}

void MallocProxy::printMem() {}

void MallocProxy::dumpLeaks() {}

MallocProxy::AllocFunction MallocProxy::setAllocFunction(AllocFunction f) {
    return g_allocFunction.exchange(f, std::memory_order_acq_rel);
}
