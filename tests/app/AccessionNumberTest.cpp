// The accession number must fit a DICOM short string.

#include "app/AccessionNumber.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Only part of each reason is checked, and positions count from 1: in AB\CD the backslash is at
// position 3. The NUL case gives its length, 3, so the bytes after the zero are kept.
TEST(AccessionNumberTest, ShortStringRules)
{
    struct Case {
        std::string value;  // Latin-1 bytes
        char const* problem;  // part of the reason, or null when accepted
    };
    std::vector<Case> const cases = {
        {"", nullptr},
        {"A", nullptr},
        {"1234567890123456", nullptr},
        {"ACC 2026/12-01.x", nullptr},
        {"M\xfcller", nullptr},  // Latin-1 letters are text
        {"12345678901234567", "17 characters, at most 16"},
        {std::string(300, 'x'), "300 characters"},
        {"AB\\CD", "backslash at position 3"},
        {"\\", "backslash at position 1"},
        {"AB\tC", "control character at position 3"},
        {"A\nB", "control character at position 2"},
        {"\x1b(B", "control character at position 1"},
        {"AB\x7f", "control character at position 3"},
        {"A\x85", "control character at position 2"},
        {std::string("A\0B", 3), "control character at position 2"},
    };
    for (Case const& c : cases) {
        // fromLatin1 turns each byte into one character, so the 17 bytes of the long case are 17
        // characters and byte positions are character positions.
        QString const value = QString::fromLatin1(c.value.data(), static_cast<int>(c.value.size()));
        std::string const p = AccessionNumber::problem(value).toStdString();
        // An accepted value must give an empty reason.
        if (c.problem == nullptr)
            EXPECT_EQ("", p) << c.value;
        else
            EXPECT_NE(std::string::npos, p.find(c.problem)) << c.value << ": " << p;
    }
}

}  // namespace
