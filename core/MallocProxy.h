#ifndef TRELK_CORE_MALLOCPROXY_H
#define TRELK_CORE_MALLOCPROXY_H

#include <cstdint>
#include <map>

// Process-wide memory service: 16-byte aligned blocks for every large buffer,
// a per-tag byte table that the driver prints after the execution stage, and
// estimates of the memory available on the machine.
//
// Blocks are released explicitly by their owners; the service keeps no list
// of live blocks. Releases and the tag table are serialised by locks of the
// service's own, so a caller may release memory while it holds any other lock.
class MallocProxy {
public:
    MallocProxy();

    // A new block of the given size, aligned to 16 bytes, contents undefined;
    // null when the system cannot provide it. Counts and reports nothing.
    static void* allocate_memory_default(unsigned long bytes);
    // Releases a block of allocate_memory_default; null does nothing.
    static void free_memory_default(void* block);

    // Adds bytes to the tag's count (a new tag starts at 0). Tags are text
    // constants told apart and ordered by their address, not their content.
    static void trackMemoryAdd(const char* tag, long bytes);
    // Empties the tag table.
    static void trackMemoryClear();
    // Prints the memory report on standard output: "Memory usage: ", a line
    // of 15 hyphens, "<tag> : <MB> MB" per tag in table order,
    // "[Total: <MB> MB.]" and the hyphen line again.
    static void trackMemoryDump();

    // Available memory in kB: MemFree + Cached + Buffers of "/proc/meminfo";
    // 0 when the file cannot be read.
    static double getAvailMem();
    // The same sum read from a file of the "/proc/meminfo" format.
    static double getAvailMem(const char* path);

    // Memory in kB that the kernel can give this process before it has to
    // kill: the MemAvailable line of "/proc/meminfo" (getAvailMem's sum where
    // the kernel writes no such line), but no more than the headroom of the
    // process's memory cgroup and of each of its ancestors under the mount,
    // read through "/proc/self/cgroup" under "/sys/fs/cgroup". Headroom is
    // the limit less what the group holds that cannot be reclaimed: cgroup v2
    // "memory.max" less "anon" of "memory.stat", v1 (mounted at "memory")
    // "memory.limit_in_bytes" less "total_rss"; never below 1 kB, so that a
    // group at its limit is not taken for an unknown figure. A level
    // without a limit, or whose files cannot be read or parsed, limits
    // nothing. 0 when no figure is known.
    static double getUsableMem();
    // The same figure from a file of the "/proc/meminfo" format, a file of
    // the "/proc/self/cgroup" format and the directory where the cgroup
    // hierarchies are mounted.
    static double getUsableMem(const char* meminfoPath, const char* cgroupListPath, const char* cgroupRoot);

    // Kept for the callers' bookkeeping points; they report nothing.
    static void printMem();
    static void dumpLeaks();

    // Test seam: the function that provides raw aligned blocks. Null restores
    // the system allocator. Returns the previous function.
    typedef void* (*AllocFunction)(unsigned long bytes);
    static AllocFunction setAllocFunction(AllocFunction f);

private:
    // Tag table: ordered by the tag's address; guarded by the service's lock.
    static std::map<const char*, int64_t> m_allocBytes;
};

// The release of MallocProxy as a free function: the deleter of shared float
// arrays (the spoke angles).
void FREEfunction(void* block);

#endif
