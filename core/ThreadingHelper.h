#ifndef TRELK_CORE_THREADINGHELPER_H
#define TRELK_CORE_THREADINGHELPER_H

#include <atomic>
#include <cstdint>

// The processor count and the process-wide number of threads in use. The
// driver sets the count before the execution stage; the parallel cost terms
// read it inside their regions.
class ThreadingHelper {
public:
    // Number of processors reported by the OpenMP run time.
    static int getMaxThreads();
    static void setThreadsUsed(int n);
    static int getThreadsUsed();

private:
    static std::atomic<int32_t> m_threadsUsed;  // 1 at program start
};

#endif
