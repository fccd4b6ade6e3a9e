#include "core/ChildProcesses.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>

namespace {

// A slot holds 0 (free), kStarting (claimed, the program being started) or
// the program's process id.
const pid_t kStarting = -1;

// Static storage: zero, that is free, before main runs.
std::atomic<pid_t> g_slots[ChildProcesses::SLOTS];
// Set by the first endAll(); no program is started afterwards.
std::atomic<bool> g_ending(false);

// Loads of a slot endAll() waits through while another thread starts its
// program (that thread has all signals blocked); a start stuck in the
// system must not keep the run alive.
const unsigned long kMaxWait = 100000000ul;

static_assert(ATOMIC_INT_LOCK_FREE == 2, "the signal handler needs lock-free slots");

}  // namespace

int ChildProcesses::spawn(const char* file, char* const argv[], char* const envp[], pid_t* pid, int* slot)
{
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    int result = EAGAIN;
    for (size_t i = 0; i < SLOTS; ++i) {
        pid_t expected = 0;
        if (!g_slots[i].compare_exchange_strong(expected, kStarting))
            continue;
        // The claim above and this check pair with endAll's store of
        // g_ending and its scan (both sequentially consistent): either this
        // thread sees the run ending, or endAll sees the slot taken and
        // waits for the id.
        if (g_ending.load()) {
            g_slots[i].store(0);
            result = EINTR;
            break;
        }
        // A program inherits the signal mask and the ignored signals across
        // exec. Started with signals blocked (as this thread has them now, or
        // as a caller or the run's own parent may have them) or with SIGTERM
        // ignored (as some schedulers start jobs), it would not end when the
        // run is cancelled; and a shell script clears its mask at start, so
        // only a program exec'd directly shows the difference.
        //
        // It leads a session of its own (and so a process group of its own,
        // both of its id): endAll reaches the children of a wrapper script
        // as well, and the program has no controlling terminal, so job
        // control can never stop it. As a background group of the run's
        // terminal it was stopped by its first line there under `stty
        // tostop` (SIGTTOU), and by any read of /dev/tty (SIGTTIN), and the
        // run waited for it for good. Now its lines reach the terminal
        // through the descriptors it inherits, and /dev/tty cannot be
        // opened: a question on it fails at once instead of waiting.
        // Standard input is /dev/null for the same reason (the run's input
        // is not the sender's to read); an output stream this process has
        // closed is /dev/null too, so that the sender's connection cannot
        // take descriptor 1 or 2 and receive its log.
        posix_spawn_file_actions_t actions;
        result = posix_spawn_file_actions_init(&actions);
        if (result == 0) {
            result = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            for (int fd = 1; fd <= 2 && result == 0; ++fd)
                if (::fcntl(fd, F_GETFD) < 0)
                    result = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
            posix_spawnattr_t attributes;
            if (result == 0)
                result = posix_spawnattr_init(&attributes);
            if (result == 0) {
                sigset_t none, terminate;
                sigemptyset(&none);
                sigemptyset(&terminate);
                sigaddset(&terminate, SIGTERM);
                posix_spawnattr_setsigmask(&attributes, &none);
                posix_spawnattr_setsigdefault(&attributes, &terminate);
                posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK |
                                                                         POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID));
                pid_t child = -1;
                result = ::posix_spawnp(&child, file, &actions, &attributes, argv, envp);
                posix_spawnattr_destroy(&attributes);
                if (result == 0) {
                    *pid = child;
                    *slot = static_cast<int>(i);
                    g_slots[i].store(child);
                }
            }
            posix_spawn_file_actions_destroy(&actions);
            if (result == 0)
                break;
        }
        g_slots[i].store(0);
        break;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

pid_t ChildProcesses::wait(int slot, int* status)
{
    if (slot < 0 || static_cast<size_t>(slot) >= SLOTS || g_slots[slot].load() <= 0) {
        errno = EINVAL;
        return -1;
    }
    pid_t const pid = g_slots[slot].load();
    // Waited for without reaping: until waitpid below the id stays the
    // program's, so endAll never signals another process under it.
    siginfo_t info;
    int r = -1;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    int const waitError = errno;
    // The leader has ended: its slot is freed before it is reaped (until
    // then its id names only its group), so a cancel never signals an id
    // that is no longer the transfer's. What it left running in its group
    // (a transfer a wrapper handed off to the background) is the site's
    // choice and is left alone.
    g_slots[slot].store(0);
    if (r < 0) {
        errno = waitError;
        return -1;
    }
    pid_t w = -1;
    do {
        w = ::waitpid(pid, status, 0);
    } while (w < 0 && errno == EINTR);
    return w;
}

void ChildProcesses::endAll()
{
    g_ending.store(true);
    for (std::atomic<pid_t>& s : g_slots) {
        for (unsigned long waited = 0; waited < kMaxWait; ++waited) {
            pid_t const pid = s.load();
            if (pid == kStarting)
                continue;
            // The whole group: a wrapper's children as well as the program.
            if (pid > 0)
                ::kill(-pid, SIGTERM);
            break;
        }
    }
}
