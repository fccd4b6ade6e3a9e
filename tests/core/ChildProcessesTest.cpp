// The programs the process starts: the signal state they really begin with,
// read by a program exec'd directly (a shell would clear its mask itself and
// hide what it inherited), their process group, and what is left of that
// group once the program has ended.

#include "core/ChildProcesses.h"
#include "reference/ProcessState.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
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
// process group of its own.
TEST(ChildProcessesTest, ProgramStartsUnblockedWithSigtermAtDefaultInAGroupOfItsOwn)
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
            ok = runCaptured({"grep", "-E", "^(Pid|NSpgid|SigBlk|SigIgn|SigCgt):", "/proc/self/status"}, &report);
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
        EXPECT_NE(std::to_string(::getpgrp()), f["NSpgid"]) << report;
    }
}

// A program that ends and leaves a child running in its group (a wrapper
// that started the real sender in the background): the child is ended once
// the program has been waited for.
TEST(ChildProcessesTest, WhatTheProgramLeftInItsGroupEndsWithIt)
{
    std::string out;
    ASSERT_TRUE(runCaptured({"sh", "-c", "sleep 60 & echo $!"}, &out));
    pid_t const left = static_cast<pid_t>(std::atol(out.c_str()));
    ASSERT_GT(left, 0) << out;
    bool const ended = processstate::endsWithin(left, 10);
    EXPECT_TRUE(ended) << "the child " << left << " of the program still runs";
    if (!ended)
        ::kill(left, SIGKILL);
}

}  // namespace
