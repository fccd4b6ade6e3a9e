/*
 * Tests CostFunction, which adds up the values returned by a list of CostItem terms, writes their
 * summed gradient into g, and can print each evaluation as one line. StubTerm returns fixed values
 * and writes a gradient pattern that encodes its tag. It also counts calls and records whether g
 * was all zero when handed to it. Image allocates a Data through DataHelper and frees it through
 * MallocProxy. The tests cover the printed format, which terms are skipped because of their
 * weights, how weight schedules advance, how gradient workspaces follow the shape of x, and how
 * deletion and the evaluation counters behave.
 */
#include "reconstruction/CostFunction.h"

#include "core/DataHelper.h"
#include "core/MallocProxy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

namespace {

// A term with fixed values whose gradient is element i := (tag + i, -tag) over
// the whole of g, so every term's contribution can be told apart.
class StubTerm : public CostItem {
public:
    // The weights go to the CostItem base. The optional counter is incremented by the destructor,
    // so a test can tell how many terms CostFunction has deleted.
    StubTerm(std::vector<float> values, std::vector<float> weights, float tag, int* deleted = nullptr)
        : CostItem(weights), m_values(values), m_tag(tag), m_deleted(deleted)
    {
    }
    ~StubTerm() override
    {
        if (m_deleted)
            ++*m_deleted;
    }
    std::vector<float> evaluateF(Data*) override
    {
        ++callsF;
        return m_values;
    }
    // Records whether g arrived all zero. The tests expect true even for the second term, which
    // shows that each term writes into a cleared buffer and not into the running sum.
    std::vector<float> evaluateFG(Data* x, Data* g) override
    {
        ++callsFG;
        gradientWasZero = isZero(*g);
        fill(*g);
        return m_values;
    }
    void evaluateG(Data*, Data* g) override
    {
        ++callsG;
        gradientWasZero = isZero(*g);
        fill(*g);
    }
    // In the schedule test the weights {2,1,0} become {1,0}, then {0}, and then stay {0}, so each
    // step drops the first entry until one is left.
    void iterationDone() override { advanceSchedule(); }

    int callsF = 0, callsG = 0, callsFG = 0;
    bool gradientWasZero = false;

    // Counts complex elements over the X, Y, CHA and PAR lengths only. It must agree with the
    // allocation Image makes.
    static size_t count(const Data& d)
    {
        return (size_t)d.getLen(Data::DIM_X) * d.getLen(Data::DIM_Y) * d.getLen(Data::DIM_CHA) *
               d.getLen(Data::DIM_PAR);
    }
    // Real part tag + i and imaginary part -tag, so the sum of two terms with different tags is
    // unique per element.
    std::complex<float> expected(size_t i) const { return {m_tag + (float)i, -m_tag}; }

private:
    static bool isZero(const Data& g)
    {
        for (size_t i = 0; i < count(g); ++i)
            if (g.m_data[i] != std::complex<float>(0.0f, 0.0f))
                return false;
        return true;
    }
    void fill(Data& g) const
    {
        for (size_t i = 0; i < count(g); ++i)
            g.m_data[i] = expected(i);
    }
    std::vector<float> m_values;
    float m_tag;
    int* m_deleted;
};

struct Image {
    Data d;
    Image(long L0, long L1, long L2, long L3) { DataHelper::allocate(d, L0, L1, L2, L3); }
    ~Image() { MallocProxy::free_memory_default(d.m_data); }
    void fill(std::complex<float> v)
    {
        for (size_t i = 0; i < StubTerm::count(d); ++i)
            d.m_data[i] = v;
    }
};

// A null g selects evaluateF. Otherwise evaluateFG runs, and only the text it prints is returned.
std::string runVerbose(CostFunction& cf, Data* x, Data* g)
{
    testing::internal::CaptureStdout();
    if (g)
        cf.evaluateFG(x, g);
    else
        cf.evaluateF(x);
    return testing::internal::GetCapturedStdout();
}

} // namespace

TEST(CostFunction, VerboseLineAndLastValues)
{
    Image x(3, 2, 1, 2), g(3, 2, 1, 2);
    StubTerm fid({2.5f, 1.25f}, {1.0f, 1.0f}, 1.0f);
    StubTerm tv({0.5f}, {1.0f}, 10.0f);
    StubTerm tvOff({0.75f}, {0.0f}, 100.0f);
    CostFunction cf(&x.d);
    cf.addElement(&fid);
    cf.addElement(&tv);
    // Each term value is followed by " + " and then " = total". Both evaluation paths print the
    // same line: 2.5 + 1.25 + 0.5 = 4.25.
    EXPECT_EQ(runVerbose(cf, &x.d, nullptr), "2.5 + 1.25 + 0.5 +  = 4.25\n");
    EXPECT_EQ(runVerbose(cf, &x.d, &g.d), "2.5 + 1.25 + 0.5 +  = 4.25\n");
    // The last values list each term value in order and then the total.
    EXPECT_EQ(cf.getLastValues(), (std::vector<float>{2.5f, 1.25f, 0.5f, 4.25f}));

    cf.addElement(&tvOff);
    // evaluateF evaluates the zero-weight term and shows it without adding it.
    EXPECT_EQ(runVerbose(cf, &x.d, nullptr), "2.5 + 1.25 + 0.5 +  0*( 0.75 ) +  = 4.25\n");
    EXPECT_EQ(cf.getLastValues(), (std::vector<float>{2.5f, 1.25f, 0.5f, 0.75f, 4.25f}));
    // evaluateFG does not call it and prints nothing for it.
    EXPECT_EQ(runVerbose(cf, &x.d, &g.d), "2.5 + 1.25 + 0.5 +  = 4.25\n");
    EXPECT_EQ(cf.getLastValues(), (std::vector<float>{2.5f, 1.25f, 0.5f, 4.25f}));
    EXPECT_EQ(tvOff.callsFG, 0);
    EXPECT_EQ(tvOff.callsF, 1);

    // With verbose off, neither path prints anything.
    cf.setVerbose(false);
    EXPECT_EQ(runVerbose(cf, &x.d, &g.d), "");
    EXPECT_EQ(runVerbose(cf, &x.d, nullptr), "");
}

TEST(CostFunction, SkipRulesAndGradientSum)
{
    // Weight vectors of the second term: a zero first weight skips it in
    // evaluateFG only; NaN counts as not zero.
    struct Case {
        const char* name;
        std::vector<float> weights;
        bool inFG;
    } cases[] = {
        {"weight 1", {1.0f}, true},
        {"weight 0", {0.0f}, false},
        {"weight NaN", {std::numeric_limits<float>::quiet_NaN()}, true},
        {"schedule starting at 0", {0.0f, 2.0f}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image x(4, 3, 1, 2), g(4, 3, 1, 2);
        StubTerm* a = new StubTerm({1.0f, 2.0f}, {1.0f, 1.0f}, 1.0f);
        // The second term's weight vector varies by case. Only its first entry decides whether
        // evaluateFG skips it.
        StubTerm* b = new StubTerm({8.0f}, c.weights, 50.0f);
        CostFunction cf(&x.d);
        cf.setVerbose(false);
        cf.addElement(a);
        cf.addElement(b);

        // evaluateF drops b's 8 only when the first weight is exactly 0, giving 1 + 2 = 3. NaN
        // compares unequal to zero, so b is kept and the total is 11.
        EXPECT_EQ(cf.evaluateF(&x.d), c.weights[0] == 0.0f ? 3.0f : 11.0f);
        EXPECT_EQ(b->callsF, 1);

        // g starts as NaN garbage, yet the result must still equal the exact sums, so nothing from
        // the old contents survives.
        g.fill({std::nanf(""), 7.0f}); // garbage is overwritten
        const float f = cf.evaluateFG(&x.d, &g.d);
        EXPECT_EQ(f, c.inFG ? 11.0f : 3.0f);
        EXPECT_EQ(b->callsFG, c.inFG ? 1 : 0);
        EXPECT_TRUE(a->gradientWasZero);
        for (size_t i = 0; i < StubTerm::count(g.d); ++i) {
            const std::complex<float> want = a->expected(i) + (c.inFG ? b->expected(i) : 0.0f);
            ASSERT_EQ(g.d.m_data[i], want) << "element " << i;
        }
        // Two values from a, one from b if it is included, then the total.
        EXPECT_EQ(cf.getLastValues().size(), c.inFG ? 4u : 3u);

        g.fill({3.0f, 3.0f});
        // evaluateG calls every term, including the zero-weight ones, and b still receives a
        // zeroed g after a has filled its own.
        cf.evaluateG(&x.d, &g.d); // no weight test at all
        EXPECT_EQ(b->callsG, 1);
        EXPECT_TRUE(b->gradientWasZero);
        for (size_t i = 0; i < StubTerm::count(g.d); ++i)
            ASSERT_EQ(g.d.m_data[i], a->expected(i) + b->expected(i)) << "element " << i;
        EXPECT_TRUE(cf.deleteAll());
    }
}

// With no x at construction, the workspace is created on the first gradient call. It is then
// checked against five differing shapes in turn.
TEST(CostFunction, GradientOfEveryChannelAndFrameIsAddedAndWorkspaceFollowsX)
{
    StubTerm* a = new StubTerm({1.0f}, {1.0f}, 2.0f);
    StubTerm* b = new StubTerm({1.0f}, {1.0f}, -5.0f);
    CostFunction cf(nullptr); // workspace made by the first gradient evaluation
    cf.setVerbose(false);
    cf.addElement(a);
    cf.addElement(b);
    const long shapes[][4] = {{2, 3, 2, 3}, {4, 3, 1, 3}, {5, 5, 1, 1}, {3, 2, 2, 3}, {4, 4, 1, 6}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1] << "x" << s[2] << "x" << s[3]);
        Image x(s[0], s[1], s[2], s[3]), g(s[0], s[1], s[2], s[3]);
        cf.evaluateFG(&x.d, &g.d);
        for (size_t i = 0; i < StubTerm::count(g.d); ++i)
            ASSERT_EQ(g.d.m_data[i], a->expected(i) + b->expected(i)) << "element " << i;
        // After the sum, g's channel index is 0 and x is labelled "x".
        EXPECT_EQ(g.d.m_cha, 0);
        EXPECT_STREQ(x.d.getDescription(), "x");
    }
    cf.deleteAll();
}

// No terms: the total is 0, the last values hold only that total, and both gradient calls
// overwrite g with zeros.
TEST(CostFunction, EmptyListGivesZero)
{
    Image x(3, 3, 1, 2), g(3, 3, 1, 2);
    g.fill({1.0f, 1.0f});
    CostFunction cf(&x.d);
    cf.setVerbose(false);
    EXPECT_EQ(cf.evaluateF(&x.d), 0.0f);
    EXPECT_EQ(cf.getLastValues(), std::vector<float>{0.0f});
    EXPECT_EQ(cf.evaluateFG(&x.d, &g.d), 0.0f);
    EXPECT_EQ(cf.getLastValues(), std::vector<float>{0.0f});
    for (size_t i = 0; i < StubTerm::count(g.d); ++i)
        ASSERT_EQ(g.d.m_data[i], std::complex<float>(0.0f, 0.0f));
    g.fill({1.0f, 1.0f});
    cf.evaluateG(&x.d, &g.d);
    for (size_t i = 0; i < StubTerm::count(g.d); ++i)
        ASSERT_EQ(g.d.m_data[i], std::complex<float>(0.0f, 0.0f));
}

TEST(CostFunction, ScheduleStepsAndWeightSnapshot)
{
    Image x(2, 2, 1, 2), g(2, 2, 1, 2);
    StubTerm* fid = new StubTerm({4.0f}, {1.0f}, 1.0f);
    StubTerm* tv = new StubTerm({1.0f}, {2.0f, 1.0f, 0.0f}, 3.0f);
    CostFunction cf(&x.d);
    cf.setVerbose(false);
    cf.addElement(fid);
    cf.addElement(tv);
    // The snapshot lists every term's weights in order: fid {1}, then tv {2,1,0}.
    const std::vector<float> snapshot{1.0f, 2.0f, 1.0f, 0.0f};
    EXPECT_EQ(cf.getWeights(), snapshot);

    // Values are added unscaled: 4 + 1 = 5 while tv's first weight is 2 or 1. After that it is 4,
    // because tv is skipped once its first weight is 0. So tv is evaluated exactly twice.
    const float expectTotal[] = {5.0f, 5.0f, 4.0f, 4.0f};
    const std::vector<float> expectWeights[] = {{2.0f, 1.0f, 0.0f}, {1.0f, 0.0f}, {0.0f}, {0.0f}};
    for (int it = 0; it < 4; ++it) {
        SCOPED_TRACE(it);
        EXPECT_EQ(tv->getWeights(), expectWeights[it]);
        EXPECT_EQ(cf.evaluateFG(&x.d, &g.d), expectTotal[it]);
        cf.iterationDone();
    }
    EXPECT_EQ(tv->callsFG, 2);
    // Advancing the schedules does not change the snapshot taken when the terms were added.
    EXPECT_EQ(cf.getWeights(), snapshot);
    cf.deleteAll();
}

TEST(CostFunction, ElementDeletionAndCounters)
{
    int deleted = 0;
    Image x(2, 2, 1, 1), g(2, 2, 1, 1);
    std::string out;
    {
        CostFunction cf(&x.d);
        cf.setVerbose(false);
        EXPECT_TRUE(cf.deleteAll()); // empty list
        StubTerm* t[3];
        for (int i = 0; i < 3; ++i) {
            t[i] = new StubTerm({(float)i}, {1.0f}, (float)i, &deleted);
            cf.addElement(t[i]);
        }
        // With three items, indices 5 and 3 are both out of range and are rejected without
        // deleting anything.
        EXPECT_FALSE(cf.deleteElement(5u));
        EXPECT_FALSE(cf.deleteElement(3u));
        EXPECT_EQ(cf.numberItems(), 3u);
        EXPECT_EQ(deleted, 0);

        EXPECT_TRUE(cf.deleteElement(1u));
        EXPECT_EQ(deleted, 1);
        EXPECT_EQ(cf.numberItems(), 2u);
        // After term 1 is deleted, terms 0 and 2 remain and sum to 0 + 2.
        EXPECT_EQ(cf.evaluateF(&x.d), 2.0f); // terms 0 and 2 moved up
        EXPECT_EQ(cf.getWeights().size(), 3u); // the snapshot keeps its entries

        StubTerm stranger({1.0f}, {1.0f}, 0.0f);
        // A term that was never added is refused and must not be deleted, since it lives on the
        // stack.
        EXPECT_FALSE(cf.deleteElement(&stranger));
        EXPECT_TRUE(cf.deleteElement(t[2]));
        EXPECT_EQ(deleted, 2);

        for (int i = 0; i < 3; ++i)
            cf.evaluateFG(&x.d, &g.d);
        cf.evaluateG(&x.d, &g.d);
        cf.evaluateG(&x.d, &g.d);
        EXPECT_TRUE(cf.deleteAll());
        EXPECT_EQ(deleted, 3);
        EXPECT_EQ(cf.numberItems(), 0u);
        EXPECT_TRUE(cf.getWeights().empty());
        EXPECT_TRUE(cf.getLastValues().empty());
        // Capture starts before cf goes out of scope. The destructor then prints the counters: one
        // evaluateF (the call that totals 2), two evaluateG and three evaluateFG.
        testing::internal::CaptureStdout();
    }
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "CostFunction (0): #evalF = 1\nCostFunction (0): #evalG = 2\nCostFunction (0): #evalFG = 3\n");
}
