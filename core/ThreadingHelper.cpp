/*
 * Keeps the process-wide thread count in one relaxed atomic, 1 until set, and asks OpenMP for the
 * processor count.
 */
#include "core/ThreadingHelper.h"

#include <omp.h>

std::atomic<int32_t> ThreadingHelper::m_threadsUsed(1);

int ThreadingHelper::getMaxThreads() { return omp_get_num_procs(); }

// Relaxed ordering publishes only the count itself; it orders no other memory.
void ThreadingHelper::setThreadsUsed(int n) { m_threadsUsed.store(n, std::memory_order_relaxed); }

int ThreadingHelper::getThreadsUsed() { return m_threadsUsed.load(std::memory_order_relaxed); }
