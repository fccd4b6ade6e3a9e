/*
 * Tests the string splitting and parsing helpers by table. Each case gives the input, the returned
 * value and what the caller's string holds afterwards, since the helpers take it by reference.
 * parseString and parseFloat consume the head they return. subTail and subHead leave the text as
 * it was, and parseFloats only trims it at a line feed. The pp functions read "name = value" forms
 * and fall back to zero or empty when the value is missing or unreadable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/StringHelper.h"

namespace {

// result is what the call returns; after is what the passed string holds once the call is done.
struct SplitCase {
    std::string in;
    std::string result;
    std::string after;
};

TEST(StringHelper, ParseStringSplitsAtFirstColonAndDropsAfterLineFeed) {
    // Without a separator the whole text is both returned and left in place. With one, the result
    // is the part before the first separator and the text keeps the rest, cut at a line feed:
    // "a:b\nc" leaves "b".
    const SplitCase cases[] = {
        {"dataFid:1;0.5", "dataFid", "1;0.5"},
        {"abc:", "abc", ""},
        {"abc", "abc", "abc"},
        {":x", "", "x"},
        {"a:b\nc", "a", "b"},
        {"a:b:c", "a", "b:c"},
    };
    for (const SplitCase& c : cases) {
        std::string text = c.in;
        EXPECT_EQ(StringHelper::parseString(text, ':'), c.result) << "input " << c.in;
        EXPECT_EQ(text, c.after) << "input " << c.in;
    }
}

TEST(StringHelper, SubTailAndSubHead) {
    // subTail gives what follows the first separator, so "a.b.c" gives "b.c". A leading separator
    // gives back the whole text, while an empty input, no separator or one only at the end gives
    // an empty string.
    const SplitCase tails[] = {
        {"optiConfig.maxIters", "maxIters", "optiConfig.maxIters"},
        {"a.b.c", "b.c", "a.b.c"},
        {".x", ".x", ".x"},
        {"", "", ""},
        // No separator: empty name instead of an exception.
        {"abc", "", "abc"},
        {"abc.", "", "abc."},
    };
    for (const SplitCase& c : tails) {
        std::string text = c.in;
        EXPECT_EQ(StringHelper::subTail(text, '.'), c.result) << "input " << c.in;
        EXPECT_EQ(text, c.after) << "input " << c.in;
    }
    std::string ab = "a.b";
    EXPECT_EQ(StringHelper::subHead(ab, '.'), "a");
    EXPECT_EQ(ab, "a.b");
    std::string noSep = "abc";
    EXPECT_EQ(StringHelper::subHead(noSep, '.'), "abc");
}

struct FloatsCase {
    std::string in;
    std::vector<float> values;
    std::string after;
};

// Items that do not start with a number read as 0, a trailing separator adds a 0, and empty input
// gives a single 0. So "1;2;" yields three entries. Blanks before a number and junk after it are
// skipped, as in " 7 ;-2.5abc".
TEST(StringHelper, ParseFloatsTable) {
    const FloatsCase cases[] = {
        {"1;2;", {1.0f, 2.0f, 0.0f}, "1;2;"},
        {"", {0.0f}, ""},
        {"1e-3;x", {0.001f, 0.0f}, "1e-3;x"},
        {"1;0.5", {1.0f, 0.5f}, "1;0.5"},
        {"1;0.5\n", {1.0f, 0.5f}, "1;0.5"},
        // Two lines: the list ends at the last line feed, the text at the first.
        {"1;2\n3\n", {1.0f, 2.0f}, "1;2"},
        {" 7 ;-2.5abc", {7.0f, -2.5f}, " 7 ;-2.5abc"},
    };
    for (const FloatsCase& c : cases) {
        std::string text = c.in;
        const std::vector<float> v = StringHelper::parseFloats(text, ';', '\n');
        EXPECT_EQ(v, c.values) << "input [" << c.in << "]";
        EXPECT_EQ(text, c.after) << "input [" << c.in << "]";
    }
}

// Each call returns the number before the first separator and removes it along with the separator;
// the last item empties the string, and an empty item reads as 0.
TEST(StringHelper, ParseFloatConsumesOneItem) {
    std::string text = "2.5;7";
    EXPECT_FLOAT_EQ(StringHelper::parseFloat(text, ';'), 2.5f);
    EXPECT_EQ(text, "7");
    EXPECT_FLOAT_EQ(StringHelper::parseFloat(text, ';'), 7.0f);
    EXPECT_EQ(text, "");
    std::string lead = ";7";
    EXPECT_FLOAT_EQ(StringHelper::parseFloat(lead, ';'), 0.0f);
    EXPECT_EQ(lead, "7");
}

// A name without '=' gives 0, an empty string or an empty list. An empty value after '=' gives an
// empty string but a list holding one 0. The string form keeps only the first word after skipping
// leading blanks.
TEST(StringHelper, NameEqualsValueForms) {
    EXPECT_FLOAT_EQ(StringHelper::ppParseFloatParam("lambda = 0.5"), 0.5f);
    EXPECT_FLOAT_EQ(StringHelper::ppParseFloatParam("lambda"), 0.0f);
    EXPECT_FLOAT_EQ(StringHelper::ppParseFloatParam("lambda = x"), 0.0f);
    EXPECT_EQ(StringHelper::ppParseStringParam("mode= fast slow"), "fast");
    EXPECT_EQ(StringHelper::ppParseStringParam("mode"), "");
    EXPECT_EQ(StringHelper::ppParseStringParam("mode="), "");

    const std::vector<float> w = StringHelper::ppParseFloatParamList("w=1;2;3");
    EXPECT_EQ(w, (std::vector<float>{1.0f, 2.0f, 3.0f}));
    EXPECT_TRUE(StringHelper::ppParseFloatParamList("w").empty());
    EXPECT_EQ(StringHelper::ppParseFloatParamList("w="), (std::vector<float>{0.0f}));
    EXPECT_EQ(StringHelper::ppParseFloatParamList("w=1;x;3"), (std::vector<float>{1.0f, 0.0f, 3.0f}));
}

}  // namespace
