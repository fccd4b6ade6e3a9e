// The rule for tests whose outside tool is missing: skipped where a
// developer runs the suite by hand, failed under the test command (which
// sets TRELK_REQUIRE_TEST_TOOLS), so that a missing tool never passes
// without checking anything.

#include "reference/TestTools.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// TRELK_REQUIRE_TEST_TOOLS as given (null: unset) for the object's
// lifetime.
class RequireTools {
public:
    explicit RequireTools(char const* value)
    {
        char const* const old = std::getenv(kName);
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        set(value);
    }
    ~RequireTools() { set(m_had ? m_old.c_str() : nullptr); }

private:
    static void set(char const* value)
    {
        if (value)
            ::setenv(kName, value, 1);
        else
            ::unsetenv(kName);
    }
    static constexpr char const* kName = "TRELK_REQUIRE_TEST_TOOLS";
    bool m_had = false;
    std::string m_old;
};

void missingTool()
{
    TRELK_MISSING_TOOL("sometool is not installed");
}

bool usableMissingTool()
{
    return testtools::usable(false, "sometool is not installed");
}

// The results a call records in the running test, kept from it.
std::vector<testing::TestPartResult> recorded(void (*call)())
{
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        call();
    }
    std::vector<testing::TestPartResult> all;
    for (int i = 0; i < results.size(); ++i)
        all.push_back(results.GetTestPartResult(i));
    return all;
}

TEST(TestTools, MissingToolFailsWhereToolsAreRequiredAndSkipsElsewhere)
{
    struct Case {
        char const* value;  // null: unset
        bool required;
    } const cases[] = {{"1", true}, {"yes", true}, {nullptr, false}, {"", false}, {"0", false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : std::string("unset"));
        RequireTools const env(c.value);
        EXPECT_EQ(testtools::required(), c.required);

        std::vector<testing::TestPartResult> const ended = recorded(missingTool);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].type(), c.required ? testing::TestPartResult::kFatalFailure
                                              : testing::TestPartResult::kSkip);
        EXPECT_NE(std::string(ended[0].message()).find("sometool is not installed"), std::string::npos)
            << ended[0].message();

        std::vector<testing::TestPartResult> const checked =
            recorded([] { EXPECT_FALSE(usableMissingTool()); });
        ASSERT_EQ(checked.size(), c.required ? 1u : 0u);
        if (c.required) {
            EXPECT_EQ(checked[0].type(), testing::TestPartResult::kNonFatalFailure);
            EXPECT_NE(std::string(checked[0].message())
                          .find("sometool is not installed (TRELK_REQUIRE_TEST_TOOLS is set)"),
                      std::string::npos)
                << checked[0].message();
        }
        EXPECT_TRUE(testtools::usable(true, "sometool is not installed"));
    }
}

}  // namespace
