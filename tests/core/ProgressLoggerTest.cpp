#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/ProgressLogger.h"

namespace {

std::string tempPath(const std::string& name) {
    return std::string(TRELK_BINARY_DIR) + "/progresslogger_" + name;
}

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path.c_str());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

TEST(ProgressLogger, LineFormats) {
    const std::string path = tempPath("format.txt");
    {
        std::ofstream old(path.c_str());
        old << "stale content that must go\n";
    }
    testing::internal::CaptureStdout();
    {
        ProgressLogger log(path);
        log.append(std::string("start"));
        log.append(std::vector<float>{1.5f, 2.0f});
        log.append(std::vector<float>{});
        log.append(std::vector<float>{1234567.0f, 0.1f, -0.25f});
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Logging to file " + path + "\n");

    const std::vector<std::string> lines = readLines(path);
    ASSERT_EQ(lines.size(), 4u);
    // Time stamp: seconds and unpadded nanoseconds (0 .. 999999999).
    const std::string ts = "([0-9]+) (0|[1-9][0-9]{0,8}) ";
    const std::regex msg("#" + ts + "start");
    const std::regex two(ts + "1\\.5 2 ");
    const std::regex none(ts);
    const std::regex fmt(ts + "1\\.23457e\\+06 0\\.1 -0\\.25 ");
    EXPECT_TRUE(std::regex_match(lines[0], msg)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], two)) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], none)) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], fmt)) << lines[3];

    // The clock is monotonic: stamps never go backwards.
    long double prev = -1;
    for (const std::string& l : lines) {
        std::istringstream in(l[0] == '#' ? l.substr(1) : l);
        long long s = 0, ns = 0;
        in >> s >> ns;
        const long double t = s + ns * 1e-9L;
        EXPECT_GE(t, prev);
        prev = t;
    }
    std::remove(path.c_str());
}

TEST(ProgressLogger, UnopenableFileIsReportedOnceAndAppendsDoNothing) {
    const std::string path = tempPath("no/such/dir/log.txt");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ProgressLogger log(path);
    log.append(std::string("ignored"));
    log.append(std::vector<float>{1.0f});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ProgressLogger: unable to open log file " + path + "\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Logging to file " + path + "\n");
    std::ifstream in(path.c_str());
    EXPECT_FALSE(in.is_open());
}

}  // namespace
