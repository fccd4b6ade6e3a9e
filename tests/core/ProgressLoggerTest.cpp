/*
 * Tests a logger that writes timestamped lines to a file. Each test points it at a path under the
 * build directory, appends strings and float vectors, then checks what reached stdout, stderr and
 * the file. splitStamp cuts each written line into an optional leading '#', the seconds, the
 * nanoseconds and the remaining text. That lets the text be compared without knowing the clock's
 * values. The timestamps themselves are only checked to never decrease from one line to the next.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/ProgressLogger.h"

namespace {

std::string tempPath(const std::string& name) {
    return std::string(TRELK_BINARY_DIR) + "/progresslogger_" + name;
}

// Reads with getline, which drops each line feed, so the strings hold no '\n'.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path.c_str());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// One logged line as splitStamp cuts it; hash is true only when the line starts with '#'.
struct Stamped {
    bool hash;
    long long seconds, nanos;
    std::string rest;
};

// Splits "[#]<seconds> <nanoseconds> <rest>"; both numbers plain decimals,
// the nanoseconds below 10^9 and without leading zeros.
bool splitStamp(const std::string& line, Stamped* s) {
    size_t pos = 0;
    s->hash = !line.empty() && line[0] == '#';
    if (s->hash) pos = 1;
    long long* fields[2] = {&s->seconds, &s->nanos};
    for (int f = 0; f < 2; ++f) {
        const size_t blank = line.find(' ', pos);
        // Rejects a missing blank and an empty field, so two blanks in a row or a line such as "12
        // " fails.
        if (blank == std::string::npos || blank == pos) return false;
        const std::string digits = line.substr(pos, blank - pos);
        if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
        // A lone "0" passes, since the leading-zero rule needs at least two digits.
        if (f == 1 && (digits.size() > 9 || (digits.size() > 1 && digits[0] == '0'))) return false;
        *fields[f] = std::stoll(digits);
        pos = blank + 1;
    }
    // The rest keeps everything after the second blank, including a trailing blank; for an empty
    // vector it is the empty string.
    s->rest = line.substr(pos);
    return true;
}

// The stale line written first must be gone, so the logger replaces its file instead of appending
// to it. Strings are prefixed with '#', and vector values are each followed by a blank in
// six-digit default notation: 1234567 prints as 1.23457e+06.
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
    // Each line: optional "#", seconds, blank, unpadded nanoseconds, blank, rest.
    struct Expect {
        bool hash;
        std::string rest;
    } expect[] = {{true, "start"}, {false, "1.5 2 "}, {false, ""}, {false, "1.23457e+06 0.1 -0.25 "}};
    long double prev = -1;
    for (size_t k = 0; k < lines.size(); ++k) {
        Stamped s;
        ASSERT_TRUE(splitStamp(lines[k], &s)) << lines[k];
        EXPECT_EQ(s.hash, expect[k].hash) << lines[k];
        EXPECT_EQ(s.rest, expect[k].rest) << lines[k];
        // Seconds and nanoseconds are joined into one value so that two lines in the same second
        // still compare by their nanoseconds.
        const long double t = s.seconds + s.nanos * 1e-9L;
        EXPECT_GE(t, prev) << "the clock is monotonic";
        prev = t;
    }
    std::remove(path.c_str());
}

// A path inside a missing directory cannot be opened: the path is still announced on stdout, one
// error appears on stderr for all three calls, and no file is created.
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
