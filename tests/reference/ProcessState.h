#ifndef TRELK_TESTS_REFERENCE_PROCESSSTATE_H
#define TRELK_TESTS_REFERENCE_PROCESSSTATE_H

// Whether a process still runs, read from /proc: for the tests of programs
// that a run starts and must end.

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace processstate {

// True while the process exists and has not ended. A process that ended but
// is not reaped yet (a zombie, state 'Z', say one whose parent has gone and
// that the system's first process has not reaped) counts as ended.
inline bool running(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat))
        return false;
    // "pid (name) S ...": the name may hold blanks and parentheses.
    size_t const close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return false;
    char const state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

// Waits up to `seconds` for the process to end; true when it has.
inline bool endsWithin(pid_t pid, int seconds)
{
    for (long waited = 0; waited <= 1000L * seconds; waited += 10) {
        if (!running(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace processstate

#endif
