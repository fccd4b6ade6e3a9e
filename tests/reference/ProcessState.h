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

// The state letter of the process ('R', 'S', 'T' ...); '\0' when there is
// no such process.
inline char state(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat))
        return '\0';
    // "pid (name) S ...": the name may hold blanks and parentheses.
    size_t const close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return '\0';
    return stat[close + 2];
}

// True while the process exists and has not ended. A process that ended but
// is not reaped yet (a zombie, state 'Z', say one whose parent has gone and
// that the system's first process has not reaped) counts as ended.
inline bool running(pid_t pid)
{
    char const s = state(pid);
    return s != '\0' && s != 'Z' && s != 'X';
}

// True while the process is stopped by job control (SIGTSTP, SIGTTIN,
// SIGTTOU, SIGSTOP).
inline bool stopped(pid_t pid)
{
    return state(pid) == 'T';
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
