#ifndef TRELK_TESTS_REFERENCE_TESTTOOLS_H
#define TRELK_TESTS_REFERENCE_TESTTOOLS_H

// Tests that need an outside tool (pydicom, dciodvfy, DCMTK's storescu and
// storescp) skip where it is missing, so that a developer can run the suite
// by hand without them. The test command (scripts/test.sh, which CI runs)
// sets TRELK_REQUIRE_TEST_TOOLS=1: there a missing tool fails the test,
// since a skip would pass without anything being checked.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace testtools {

// TRELK_REQUIRE_TEST_TOOLS is set to anything but empty or "0".
inline bool required()
{
    char const* const v = std::getenv("TRELK_REQUIRE_TEST_TOOLS");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// For a check left out where a tool is missing: `present`, and when it is
// false while tools are required, a failure of the test naming the tool.
inline bool usable(bool present, char const* missing)
{
    if (!present && required())
        ADD_FAILURE() << missing << " (TRELK_REQUIRE_TEST_TOOLS is set)";
    return present;
}

}  // namespace testtools

// Ends the test for a missing tool: skipped, or failed when tools are
// required. `message` is streamed as into GTEST_SKIP().
#define TRELK_MISSING_TOOL(message)                                                   \
    do {                                                                              \
        if (testtools::required())                                                    \
            GTEST_FAIL() << message << " (TRELK_REQUIRE_TEST_TOOLS is set)";          \
        else                                                                          \
            GTEST_SKIP() << message;                                                  \
    } while (0)

#endif
