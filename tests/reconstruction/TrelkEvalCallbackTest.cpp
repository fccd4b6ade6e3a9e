// The evaluation log callback: evaluation and dump periods, the values it
// logs, exclusive creation of its log file, and calls without init.
#include "reconstruction/TrelkEvalCallback.h"

#include "RecoTestUtil.h"
#include "reference/OwnedArray.h"

#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

typedef std::complex<float> cf;

// A fresh directory, removed with its files on scope exit.
struct TempDir {
    std::string path;
    // mkdtemp rewrites the X characters of tmpl in place and returns null on failure, leaving path
    // empty; each test checks that before using it.
    TempDir()
    {
        char tmpl[] = "/tmp/trelk-cb-XXXXXX";
        path = mkdtemp(tmpl) != nullptr ? tmpl : "";
    }
    // unlink removes symbolic links themselves, not their targets, so planted links go away
    // without touching the files they point at; rmdir succeeds only once every entry is gone.
    ~TempDir()
    {
        for (const std::string& f : files())
            unlink((path + "/" + f).c_str());
        rmdir(path.c_str());
    }
    // Sorted so listings compare equal whatever order readdir returns; "." and ".." are dropped.
    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    out.push_back(e->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// A file that cannot be opened gives an empty vector, since the first getline already fails.
std::vector<std::string> lines(const std::string& file)
{
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// lstat does not follow links, so a dangling symbolic link still counts as existing.
bool exists(const std::string& file)
{
    struct stat st;
    return lstat(file.c_str(), &st) == 0;
}

// Identity model with two coil maps; k-space k, zero image x.
struct EvalJob {
    static constexpr int N = 4, C = 2, T = 3;
    // maps is declared before model and so outlives it; the model holds a pointer into maps.view
    // from the constructor on.
    OwnedArray k{N, N, C, T}, x{N, N, 1, T}, maps{N, N, C, 1};
    boost::shared_ptr<IdentityModel> model{new IdentityModel(N, N)};
    EvalJob()
    {
        // Fixed seeds make k-space and coil maps the same in every run.
        k.fillRandom(1);
        maps.fillRandom(2);
        model->setCoilProfiles(&maps.view);
    }
};

TEST(TrelkEvalCallbackTest, PeriodsOfEvaluationAndDumps)
{
    struct Row {
        int evalEvery, dumpEvery, calls;
        std::vector<int> dumps; // 1-based call numbers
    };
    // Log lines are calls / evalEvery in integer division, and dumps fall on calls that are
    // multiples of dumpEvery; {2, 3, 6} gives 3 log lines and dumps at calls 3 and 6, while a
    // period of 0 turns that output off.
    const std::vector<Row> rows = {
        {3, 0, 9, {}}, {0, 1, 3, {1, 2, 3}}, {1, 1, 1, {1}}, {2, 3, 6, {3, 6}}, {0, 1000, 1000, {1000}}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.evalEvery) + "," + std::to_string(r.dumpEvery));
        TempDir dir;
        ASSERT_FALSE(dir.path.empty());
        EvalJob job;
        std::string name;
        {
            std::unique_ptr<TrelkEvalCallback> cb;
            std::string out;
            quietly(
                [&] {
                    cb.reset(new TrelkEvalCallback(r.evalEvery, r.dumpEvery, dir.path));
                    cb->init(&job.x.view, &job.k.view, std::vector<float>(EvalJob::T, 1.0f), job.model.get());
                    for (int i = 0; i < r.calls; ++i)
                        cb->iterationDone(&job.x.view);
                    // The callback is destroyed inside quietly, so its closing output is captured
                    // and the log is complete before it is read.
                    cb.reset();
                },
                &out);
            ASSERT_EQ(dir.files().empty(), false);
            // Dump names extend the log's name, so after sorting the log name comes first.
            name = dir.path + "/" + dir.files()[0];
            EXPECT_NE(out.find("Logging to file " + name), std::string::npos);
        }
        const std::vector<std::string> log = lines(name);
        const int evaluations = r.evalEvery == 0 ? 0 : r.calls / r.evalEvery;
        EXPECT_EQ((int)log.size(), evaluations);
        std::vector<std::string> want{name.substr(dir.path.size() + 1)};
        for (int n : r.dumps) {
            char suffix[32];
            // %03d only sets a minimum width: call 7 gives "_i007.data", call 1000 gives
            // "_i1000.data".
            snprintf(suffix, sizeof(suffix), "_i%03d.data", n);
            want.push_back(want[0] + suffix);
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(dir.files(), want);
    }
}

TEST(TrelkEvalCallbackTest, LoggedValuesAreTheReferenceCost)
{
    // At x = 0: fidelity_c = 0.5 sum_p ||k_c,p||^2 (weights 1), TV = 0.
    TempDir dir;
    EvalJob job;
    std::string name;
    quietly([&] {
        // Evaluate on every call and never dump, so the log holds one evaluation line between the
        // two message lines.
        TrelkEvalCallback cb(1, 0, dir.path);
        name = cb.logFileName();
        cb.init(&job.x.view, &job.k.view, std::vector<float>(EvalJob::T, 1.0f), job.model.get());
        cb.addLogMessage("first");
        cb.iterationDone(&job.x.view);
        cb.addLogMessage("second");
    });
    const std::vector<std::string> log = lines(name);
    ASSERT_EQ(log.size(), 3u);
    // Message lines start with "#" and end with a space and the message text.
    EXPECT_EQ(log[0].substr(0, 1), "#");
    EXPECT_EQ(log[0].substr(log[0].size() - 6), " first");
    EXPECT_EQ(log[2].substr(log[2].size() - 7), " second");
    std::istringstream in(log[1]);
    long s, ns;
    in >> s >> ns;
    std::vector<double> v;
    for (double d; in >> d;)
        v.push_back(d);
    ASSERT_EQ(v.size(), (size_t)EvalJob::C + 2);
    double total = 0.0;
    for (int c = 0; c < EvalJob::C; ++c) {
        double want = 0.0;
        for (int p = 0; p < EvalJob::T; ++p)
            for (int i = 0; i < EvalJob::N * EvalJob::N; ++i)
                want += 0.5 * std::norm(std::complex<double>(job.k.view.data(c, p)[i]));
        EXPECT_NEAR(v[c], want, 1e-5 * want);
        total += want;
    }
    // A constant image has zero TV, so an exact 0 is expected.
    EXPECT_EQ(v[EvalJob::C], 0.0);
    EXPECT_NEAR(v[EvalJob::C + 1], total, 1e-5 * total);
}

TEST(TrelkEvalCallbackTest, PlantedLinkAtADumpNameIsNeverWrittenThrough)
{
    TempDir dir;
    const std::string victim = dir.path + "/victim.txt";
    std::ofstream(victim) << "keep me\n";
    EvalJob job;
    std::string err, logName;
    quietly(
        [&] {
            TrelkEvalCallback cb(0, 1, dir.path);
            logName = cb.logFileName();
            ASSERT_FALSE(logName.empty());
            // The first dump's name is known once the log exists.
            ASSERT_EQ(symlink(victim.c_str(), (logName + "_i001.data").c_str()), 0);
            cb.iterationDone(&job.x.view);
            cb.iterationDone(&job.x.view);
        },
        nullptr, &err);
    EXPECT_EQ(lines(victim), std::vector<std::string>{"keep me"});
    struct stat st;
    ASSERT_EQ(lstat((logName + "_i001.data").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Exactly one refusal is reported, and dump 2 below still gets its own name, so the dump count
    // advances past a refused dump.
    EXPECT_EQ(countOf(err, "not written"), 1) << err;
    // The next dump has a fresh name and is written.
    ASSERT_EQ(lstat((logName + "_i002.data").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_GT(st.st_size, 0);
}

TEST(TrelkEvalCallbackTest, PlantedLinkIsNeverOpenedAndMissingInitDoesNotCrash)
{
    TempDir dir;
    const std::string victim = dir.path + "/victim.txt";
    std::ofstream(victim) << "keep me\n";
    // The names the constructor draws first in this second and the next.
    const time_t now = time(nullptr);
    // Links for both this second and the next still catch the constructor if the clock ticks
    // before it runs.
    for (time_t t : {now, now + 1}) {
        srand((unsigned)t);
        char name[32];
        snprintf(name, sizeof(name), "CB-%06d.txt", rand() % 1000000);
        ASSERT_EQ(symlink(victim.c_str(), (dir.path + "/" + name).c_str()), 0);
    }
    EvalJob job;
    std::string err, logName;
    quietly(
        [&] {
            TrelkEvalCallback cb(1, 0, dir.path);
            logName = cb.logFileName();
            cb.iterationDone(&job.x.view); // init skipped
            cb.iterationDone(&job.x.view);
            cb.addLogMessage("after");
        },
        nullptr, &err);
    EXPECT_EQ(lines(victim), std::vector<std::string>{"keep me"});
    ASSERT_FALSE(logName.empty());
    struct stat st;
    ASSERT_EQ(lstat(logName.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Without init neither call writes an evaluation line, so the only line is the "after"
    // message, and the missing init is reported once, not once per call.
    EXPECT_EQ(lines(logName).size(), 1u);
    EXPECT_EQ(countOf(err, "init() was not called"), 1);

    // A directory that does not exist: no log, no dumps, no crash.
    quietly(
        [&] {
            // Even with both periods 1, the callback must not create the missing directory.
            TrelkEvalCallback cb(1, 1, dir.path + "/missing");
            EXPECT_EQ(cb.logFileName(), "");
            cb.addLogMessage("nothing");
            cb.iterationDone(&job.x.view);
        },
        nullptr, &err);
    EXPECT_NE(err.find("TrelkEvalCallback: unable to create log file"), std::string::npos);
    EXPECT_FALSE(exists(dir.path + "/missing"));
}

} // namespace
