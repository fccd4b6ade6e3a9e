// The programs the process starts: the signal state they really begin with,
// read by a program exec'd directly (a shell would clear its mask itself and
// hide what it inherited), their process group, and what is left of that
// group once the program has ended.

#include "core/ChildProcesses.h"
#include "reference/ProcessState.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Starts the program through ChildProcesses and waits for it; its standard
// output is returned in *out. False when it could not be started or did not
// exit with status 0.
bool runCaptured(std::vector<std::string> args, std::string* out)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    pid_t pid = -1;
    int slot = -1;
    int status = -1;
    bool const started = ChildProcesses::spawn(argv[0], argv.data(), environ, &pid, &slot) == 0;
    bool const waited = started && ChildProcesses::wait(slot, &status) == pid;
    *out = ::testing::internal::GetCapturedStdout();
    return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "Key:\tvalue" lines as a map.
std::map<std::string, std::string> fields(std::string const& text)
{
    std::map<std::string, std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t const colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        size_t const value = line.find_first_not_of(" \t", colon + 1);
        result[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return result;
}

uint64_t bit(int sig)
{
    return uint64_t(1) << (sig - 1);
}

// The disposition of a signal for the object's lifetime.
class Disposition {
public:
    Disposition(int sig, void (*handler)(int)) : m_sig(sig)
    {
        struct sigaction action = {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, &m_old);
    }
    ~Disposition() { ::sigaction(m_sig, &m_old, nullptr); }

private:
    int m_sig;
    struct sigaction m_old;
};

void ignoreSignal(int) {}

// Whatever the starting thread blocks and the process ignores, the program
// starts with no signal blocked and SIGTERM at its default action, so that
// a cancel can end it; other ignored signals stay ignored (a hang-up under
// nohup, the broken pipe of a log reader that went away). It leads a
// session and a process group of its own.
TEST(ChildProcessesTest, ProgramStartsUnblockedWithSigtermAtDefaultInASessionOfItsOwn)
{
    struct Row {
        char const* what;
        bool blockAll;             // in the starting thread
        std::vector<int> ignored;  // by the process
        void (*sigintHandler)(int);
    } const rows[] = {
        {"all blocked, SIGTERM SIGHUP SIGPIPE ignored, SIGINT caught", true, {SIGTERM, SIGHUP, SIGPIPE},
         &ignoreSignal},
        {"nothing blocked or ignored", false, {}, SIG_DFL},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::unique_ptr<Disposition>> dispositions;
        for (int sig : {SIGTERM, SIGHUP, SIGPIPE}) {
            bool ignored = false;
            for (int s : row.ignored)
                ignored = ignored || s == sig;
            dispositions.emplace_back(new Disposition(sig, ignored ? SIG_IGN : SIG_DFL));
        }
        dispositions.emplace_back(new Disposition(SIGINT, row.sigintHandler));

        std::string report;
        bool ok = false;
        std::thread starter([&]() {
            if (row.blockAll) {
                sigset_t all;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, nullptr);
            }
            ok = runCaptured({"grep", "-E", "^(Pid|NSpgid|NSsid|SigBlk|SigIgn|SigCgt):", "/proc/self/status"},
                             &report);
        });
        starter.join();
        ASSERT_TRUE(ok) << report;

        std::map<std::string, std::string> f = fields(report);
        for (char const* key : {"Pid", "NSpgid", "SigBlk", "SigIgn", "SigCgt"})
            ASSERT_EQ(1u, f.count(key)) << key << " missing in:\n" << report;
        uint64_t const blocked = std::stoull(f["SigBlk"], nullptr, 16);
        uint64_t const ignored = std::stoull(f["SigIgn"], nullptr, 16);
        uint64_t const caught = std::stoull(f["SigCgt"], nullptr, 16);
        EXPECT_EQ(0u, blocked) << report;
        EXPECT_EQ(0u, (ignored | caught) & bit(SIGTERM)) << report;
        EXPECT_EQ(0u, (ignored | caught) & bit(SIGINT)) << report;
        for (int sig : {SIGHUP, SIGPIPE}) {
            bool const wasIgnored = !row.ignored.empty();
            EXPECT_EQ(wasIgnored, (ignored & bit(sig)) != 0) << "signal " << sig << "\n" << report;
        }
        EXPECT_EQ(f["Pid"], f["NSpgid"]) << report;
        EXPECT_EQ(f["Pid"], f["NSsid"]) << report;
        EXPECT_NE(std::to_string(::getpgrp()), f["NSpgid"]) << report;
    }
}

// A program that ends and leaves a child running in its group (a wrapper
// that hands the transfer off to the background and exits 0): the child is
// not signalled when the program is waited for, and goes on to its end.
TEST(ChildProcessesTest, WhatTheProgramLeftRunningGoesOn)
{
    std::string d = testing::TempDir() + "trelk_children_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(&d[0]));
    char const* const files[] = {"ready", "release", "outcome", "outcome.new"};
    // The child records "ended by SIGTERM" when one reaches it, otherwise
    // "went on" once released.
    std::string const child = "trap 'echo \"ended by SIGTERM\" > " + d + "/outcome; exit 143' TERM; "
                              "echo ready > " + d + "/ready; "
                              "i=0; while [ ! -e " + d + "/release ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); "
                              "done; echo \"went on\" > " + d + "/outcome.new && mv " + d + "/outcome.new " + d +
                              "/outcome";
    std::string out;
    ASSERT_TRUE(runCaptured({"sh", "-c",
                             "sh -c \"$1\" > /dev/null & while [ ! -e " + d + "/ready ]; do sleep 0.01; done; echo $!",
                             "sh", child},
                            &out));
    pid_t const left = static_cast<pid_t>(std::atol(out.c_str()));
    ASSERT_GT(left, 0) << out;
    std::ofstream(d + "/release").close();
    bool const ended = processstate::endsWithin(left, 30);
    EXPECT_TRUE(ended) << "the child " << left << " does not end";
    if (!ended)
        ::kill(left, SIGKILL);
    std::ifstream in(d + "/outcome");
    std::string outcome;
    std::getline(in, outcome);
    EXPECT_EQ("went on", outcome);
    for (char const* name : files)
        ::unlink((d + "/" + name).c_str());
    ::rmdir(d.c_str());
}

// The starting thread finds its signal mask as it was, whatever it was
// (spawn() blocks every signal while it starts the program): a thread left
// with everything blocked would never take a cancel again.
TEST(ChildProcessesTest, StartingThreadKeepsItsSignalMask)
{
    std::vector<int> const allButUsr1 = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGALRM, SIGUSR2};
    for (bool const blockMost : {false, true}) {
        SCOPED_TRACE(blockMost ? "most signals blocked" : "none blocked");
        std::string report;
        bool ok = false;
        std::vector<int> changed;
        std::thread starter([&]() {
            sigset_t before;
            sigemptyset(&before);
            if (blockMost)
                for (int sig : allButUsr1)
                    sigaddset(&before, sig);
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            ok = runCaptured({"true"}, &report);
            sigset_t after;
            pthread_sigmask(SIG_SETMASK, nullptr, &after);
            for (int sig = 1; sig < SIGRTMIN; ++sig)
                if (sigismember(&before, sig) != sigismember(&after, sig))
                    changed.push_back(sig);
        });
        starter.join();
        EXPECT_TRUE(ok) << report;
        EXPECT_EQ(std::vector<int>(), changed) << "signals whose blocking spawn() changed";
    }
}

// Begins the ending and tries to start a program; exits with 0 when the
// start was refused with EINTR and nothing was started, not even for a
// moment (the process then has no child at all).
void spawnAfterEndAllAndExit()
{
    ChildProcesses::endAll();
    char sh[] = "sh";
    char c[] = "-c";
    char script[] = "exit 0";
    char* argv[] = {sh, c, script, nullptr};
    pid_t pid = -1;
    int slot = -1;
    int const result = ChildProcesses::spawn("sh", argv, environ, &pid, &slot);
    int status = 0;
    bool const noChild = ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
    std::_Exit(result == EINTR && pid == -1 && slot == -1 && noChild ? 0 : 1);
}

// Once endAll() has begun (a cancel), spawn() refuses with EINTR and starts
// nothing: a sender started then would outlive the cancel. Run in a child
// process of its own, as endAll() ends every later start in the process.
TEST(ChildProcessesTest, NoProgramStartsOnceEndAllHasBegun)
{
    EXPECT_EXIT(spawnAfterEndAllAndExit(), ::testing::ExitedWithCode(0), "");
}

// The program's standard input is /dev/null, open read-only, whatever the
// starting process has there: a wrapper that reads its input (a question, a
// `read` in a loop) gets end-of-file at once instead of the run's input or
// a wait on a terminal. Here the starter's input is a file with a line to
// read.
TEST(ChildProcessesTest, ProgramReadsEndOfFileFromDevNull)
{
    std::string const path = testing::TempDir() + "trelk_children_input_" + std::to_string(::getpid());
    std::ofstream(path) << "an answer meant for the run\n";
    int const file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    int const saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(file, 0), 0);
    std::string out;
    // Where descriptor 0 points, what a read of it gives, and its access
    // mode (the flags of /proc/<pid>/fdinfo, octal).
    bool const ok = runCaptured({"sh", "-c",
                                 "readlink /proc/$$/fd/0; "
                                 "if IFS= read -r line; then echo \"read $line\"; else echo eof; fi; "
                                 "f=$(sed -n 's/^flags:[[:space:]]*//p' /proc/$$/fdinfo/0); echo mode $((0$f & 3))"},
                                &out);
    ::dup2(saved, 0);
    ::close(saved);
    ::close(file);
    std::remove(path.c_str());
    EXPECT_TRUE(ok) << out;
    EXPECT_EQ("/dev/null\neof\nmode " + std::to_string(O_RDONLY) + "\n", out);
}


// In a child process of its own: closes the descriptors of closedMask (bit
// n: descriptor n, of 1 and 2), starts a shell through ChildProcesses that
// writes where its descriptors 1 and 2 point and their access modes into
// `report`, and exits with a bit per closed descriptor that the program did
// not get as /dev/null open write-only (bit 8: it did not run or report).
void startWithClosedOutputAndExit(int closedMask, std::string const& report)
{
    for (int fd = 1; fd <= 2; ++fd)
        if (closedMask & (1 << fd))
            ::close(fd);
    std::vector<std::string> args = {
        "sh", "-c",
        "t1=$(readlink /proc/$$/fd/1); f1=$(sed -n 's/^flags:[[:space:]]*//p' /proc/$$/fdinfo/1 2> /dev/null); "
        "t2=$(readlink /proc/$$/fd/2); f2=$(sed -n 's/^flags:[[:space:]]*//p' /proc/$$/fdinfo/2 2> /dev/null); "
        "echo \"${t1:-closed} $((0${f1:-7} & 3)) ${t2:-closed} $((0${f2:-7} & 3))\" > \"$1\"",
        "sh", report};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    int slot = -1;
    int status = -1;
    bool const ran = ChildProcesses::spawn("sh", argv.data(), environ, &pid, &slot) == 0 &&
                     ChildProcesses::wait(slot, &status) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::ifstream in(report);
    std::string target[3];
    int mode[3] = {-1, -1, -1};
    in >> target[1] >> mode[1] >> target[2] >> mode[2];
    int wrong = ran && in ? 0 : 8;
    for (int fd = 1; fd <= 2; ++fd)
        if ((closedMask & (1 << fd)) && (target[fd] != "/dev/null" || mode[fd] != O_WRONLY))
            wrong |= 1 << fd;
    std::_Exit(wrong);
}

// A program started while this process has standard output or error
// closed gets /dev/null there, write-only: with the number free, the
// program's first open (a sender's connection to the archive) would take
// it and receive the program's log.
TEST(ChildProcessesTest, ClosedOutputStreamsAreDevNullInTheProgram)
{
    std::string const report = testing::TempDir() + "trelk_children_streams_" + std::to_string(::getpid());
    for (int closedMask : {2, 4, 6}) {
        SCOPED_TRACE("closed mask " + std::to_string(closedMask));
        std::remove(report.c_str());
        EXPECT_EXIT(startWithClosedOutputAndExit(closedMask, report), ::testing::ExitedWithCode(0), "");
    }
    std::remove(report.c_str());
}

}  // namespace
