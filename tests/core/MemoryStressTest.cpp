#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Data.h"
#include "core/DataHelper.h"
#include "core/MallocProxy.h"
#include "core/ThreadingHelper.h"

namespace {

// Many threads allocate, fill, check and release blocks while they add to the
// tag table and one thread prints the report. Run once under ThreadSanitizer
// (-DTRELK_TSAN=ON) to check the locking; the threads are std::threads because
// the OpenMP run time of g++ is not instrumented.
TEST(MemoryStress, ConcurrentAllocateReleaseAndAccounting) {
    static const char tagA[] = "StressA";
    static const char tagB[] = "StressB";
    const int nThreads = 8;
    const int rounds = 200;
    MallocProxy::trackMemoryClear();
    std::vector<int> failures(nThreads, 0);

    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t) {
        threads.emplace_back([t, rounds, &failures] {
            for (int r = 0; r < rounds; ++r) {
                Data d;
                const long n = 16 + (t * 7 + r) % 48;
                const long bytes = DataHelper::allocate(d, n, 3, 1, 2);
                if (bytes != n * 3 * 2 * 8 || d.m_data == nullptr) {
                    ++failures[t];
                    continue;
                }
                // The block is this thread's alone: fill and check it.
                const std::complex<float> mark(static_cast<float>(t), static_cast<float>(r));
                Data::Set(d, mark);
                for (long i = 0; i < n * 3 * 2; ++i)
                    if (d[static_cast<unsigned>(i)] != mark) ++failures[t];
                void* raw = MallocProxy::allocate_memory_default(100 + t);
                if (raw == nullptr) ++failures[t];
                MallocProxy::trackMemoryAdd(r % 2 ? tagA : tagB, bytes);
                MallocProxy::free_memory_default(raw);
                MallocProxy::free_memory_default(d.m_data);
                (void)ThreadingHelper::getThreadsUsed();
            }
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < 20; ++i) MallocProxy::trackMemoryDump();
    });
    for (std::thread& th : threads) th.join();
    testing::internal::GetCapturedStdout();

    for (int t = 0; t < nThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

    // The totals add up exactly: sum over threads and rounds of n*3*2*8.
    int64_t wantA = 0, wantB = 0;
    for (int t = 0; t < nThreads; ++t)
        for (int r = 0; r < rounds; ++r) {
            const int64_t b = (16 + (t * 7 + r) % 48) * 3 * 2 * 8;
            (r % 2 ? wantA : wantB) += b;
        }
    testing::internal::CaptureStdout();
    MallocProxy::trackMemoryDump();
    const std::string text = testing::internal::GetCapturedStdout();
    std::ostringstream a, b;
    a << "StressA : " << static_cast<double>(wantA) / 1048576.0 << " MB\n";
    b << "StressB : " << static_cast<double>(wantB) / 1048576.0 << " MB\n";
    EXPECT_NE(text.find(a.str()), std::string::npos) << text;
    EXPECT_NE(text.find(b.str()), std::string::npos) << text;
    MallocProxy::trackMemoryClear();
}

// A release made while the caller holds the OpenMP critical section must not
// wait on that section.
TEST(MemoryStress, ReleaseInsideCriticalSectionDoesNotDeadlock) {
    void* p = MallocProxy::allocate_memory_default(256);
    ASSERT_NE(p, nullptr);
    bool done = false;
#pragma omp critical
    {
        MallocProxy::free_memory_default(p);
        done = true;
    }
    EXPECT_TRUE(done);
}

}  // namespace
