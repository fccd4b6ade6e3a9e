#include "core/MallocProxy.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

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

void MallocProxy::printMem() {}

void MallocProxy::dumpLeaks() {}

MallocProxy::AllocFunction MallocProxy::setAllocFunction(AllocFunction f) {
    return g_allocFunction.exchange(f, std::memory_order_acq_rel);
}
