#include "core/PartialFiles.h"

#include "core/ChildProcesses.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// A slot's word is generation << 2 | state. Every claim raises the
// generation, so the handler, which copies a name while other threads go on,
// can tell whether the slot changed during the copy (a sequence lock).
const uint32_t kFree = 0;      // no name
const uint32_t kCreating = 1;  // name written, file being created
const uint32_t kOpen = 2;      // the file may exist under the name
const uint32_t kStateMask = 3;
const uint32_t kGenerationStep = 4;

struct Slot {
    std::atomic<uint32_t> word;
    char name[PartialFiles::NAME_BYTES];
};

// Static storage: zero, that is free, before main runs.
Slot g_slots[PartialFiles::SLOTS];
// Set by the first handler; no file is created afterwards.
std::atomic<bool> g_ending(false);
// The process that installed the handlers: a child between fork and exec
// shares the table but not the files' ownership.
pid_t g_owner = 0;

// Loads of a slot the handler waits through while another thread creates
// its file (that thread has all signals blocked and needs a few system
// calls); a create stuck in the file system must not keep the run alive.
const unsigned long kMaxWait = 100000000ul;

}  // namespace

void PartialFiles::removeOnSignals()
{
    g_owner = ::getpid();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction current;
        if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = &PartialFiles::removeAllAndExit;
        sigfillset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }
}

int PartialFiles::create(const std::string& path, int extraFlags, mode_t mode, int* slot)
{
    if (path.size() >= NAME_BYTES) {
        errno = ENAMETOOLONG;
        return -1;
    }
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    int fd = -1;
    int err = EMFILE;
    for (size_t i = 0; i < SLOTS; ++i) {
        Slot& s = g_slots[i];
        uint32_t w = s.word.load(std::memory_order_relaxed);
        if ((w & kStateMask) != kFree)
            continue;
        uint32_t const generation = (w & ~kStateMask) + kGenerationStep;
        if (!s.word.compare_exchange_strong(w, generation | kCreating))
            continue;
        // The claim above and this check pair with the handler's store of
        // g_ending and its scan (both sequentially consistent): either this
        // thread sees the run ending, or the handler sees the slot taken and
        // waits for the file.
        if (g_ending.load()) {
            s.word.store(generation | kFree);
            err = EINTR;
            break;
        }
        std::memcpy(s.name, path.c_str(), path.size() + 1);
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | extraFlags, mode);
        if (fd >= 0) {
            *slot = static_cast<int>(i);
            s.word.store(generation | kOpen, std::memory_order_release);
        } else {
            err = errno;
            s.word.store(generation | kFree, std::memory_order_release);
        }
        break;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0)
        errno = err;
    return fd;
}

void PartialFiles::release(int slot)
{
    if (slot < 0 || static_cast<size_t>(slot) >= SLOTS)
        return;
    std::atomic<uint32_t>& word = g_slots[slot].word;
    word.store((word.load(std::memory_order_relaxed) & ~kStateMask) | kFree, std::memory_order_release);
}

void PartialFiles::removeAll()
{
    g_ending.store(true);
    char name[NAME_BYTES];
    for (Slot& s : g_slots) {
        for (unsigned long waited = 0;; ++waited) {
            uint32_t const w = s.word.load();
            uint32_t const state = w & kStateMask;
            if (state == kFree || (state == kCreating && waited >= kMaxWait))
                break;
            if (state == kCreating)
                continue;
            std::memcpy(name, s.name, NAME_BYTES);
            name[NAME_BYTES - 1] = '\0';
            std::atomic_thread_fence(std::memory_order_acquire);
            if (s.word.load(std::memory_order_relaxed) == w) {
                ::unlink(name);
                break;
            }
        }
    }
}

namespace {

// Whether what was written to fd so far ends with a line end (or nothing
// was written): only a regular file tells, read back through a descriptor
// of its own. Async-signal-safe.
bool atLineStart(int fd, char const* procPath)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (st.st_size == 0)
        return true;
    int const reader = ::open(procPath, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (reader < 0)
        return false;
    char last = 0;
    bool const ended = ::pread(reader, &last, 1, st.st_size - 1) == 1 && last == '\n';
    ::close(reader);
    return ended;
}

// "ERROR: cancelled by signal 15 (SIGTERM)" and a line end on standard
// error, on a line of its own: the text before it may end without a line end
// (the progress dots of a sender). Async-signal-safe: no stdio, no
// allocation; a stream that cannot be written loses the line.
void reportCancel(int sig)
{
    char line[96];
    size_t n = 0;
    auto const append = [&](char const* text) {
        while (*text != '\0' && n < sizeof line)
            line[n++] = *text++;
    };
    if (!atLineStart(2, "/proc/self/fd/2"))
        append("\n");
    append("ERROR: cancelled by signal ");
    char digits[12];
    size_t d = 0;
    for (unsigned v = static_cast<unsigned>(sig); d == 0 || v > 0; v /= 10)
        digits[d++] = static_cast<char>('0' + v % 10);
    while (d > 0 && n < sizeof line)
        line[n++] = digits[--d];
    append(sig == SIGINT    ? " (SIGINT)\n"
           : sig == SIGTERM ? " (SIGTERM)\n"
           : sig == SIGHUP  ? " (SIGHUP)\n"
           : sig == SIGQUIT ? " (SIGQUIT)\n"
                            : "\n");
    for (size_t done = 0; done < n;) {
        ssize_t const w = ::write(2, line + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
}

}  // namespace

void PartialFiles::removeAllAndExit(int sig)
{
    if (::getpid() == g_owner) {
        ChildProcesses::endAll();
        removeAll();
        reportCancel(sig);
    }
    ::_exit(128 + sig);
}
