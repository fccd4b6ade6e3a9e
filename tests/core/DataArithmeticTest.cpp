/*
 * Tests the element-wise arithmetic and block copies of Data, views over complex float samples
 * laid out as x, y, channel, partition. Arr gives each test a seeded random buffer with a Data
 * view over it, and capture() collects what a call prints, since refusals and warnings show up
 * only as printed text. Results are checked sample by sample against std::complex or against a
 * formula written out with the same operations in the same order, so that equality can be bitwise.
 * After each call the tests also check the view's cursors (m_par, m_cha, m_slice).
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/Data.h"

namespace {

typedef std::complex<float> cfloat;

// A view over storage of its own, with all four lengths stored.
struct Arr {
    // Owns the samples; v points into this storage, so reassigning or resizing buf leaves v
    // pointing at the old memory until its pointers are set again.
    std::vector<cfloat> buf;
    Data v;
    // Holds l0*l1*l2*l3 samples whose real and imaginary parts come from mt19937 with this seed,
    // uniform in [-2, 2); different seeds give operands that differ.
    Arr(long l0, long l1, long l2, long l3, unsigned seed = 1)
        : buf(static_cast<size_t>(l0 * l1 * l2 * l3)) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-2.0f, 2.0f);
        for (cfloat& c : buf) c = cfloat(u(rng), u(rng));
        // The view wraps the raw pointer first; create() then records the four lengths over it.
        v = Data(buf.data());
        v.create(Data::DIM_X, l0, Data::DIM_Y, l1, Data::DIM_CHA, l2, Data::DIM_PAR, l3);
    }
    // Sample i of channel c in partition p: a slice holds n samples, a partition holds n times the
    // channel count. For a 3x2 slice with 2 channels, at(1, 1, 2) is buf[1 + 6 + 2*12] = buf[31].
    cfloat& at(long i, long c, long p) {
        const long n = v.sliceSize();
        return buf[static_cast<size_t>(i + c * n + p * n * v.getLen(Data::DIM_CHA))];
    }
};

// Equal bit for bit, NaNs of any payload counted equal.
bool same(float a, float b) {
    // Outside NaNs the bit patterns are compared, so +0 and -0 count as different and so do two
    // infinities of opposite sign.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    uint32_t ua, ub;
    std::memcpy(&ua, &a, 4);
    std::memcpy(&ub, &b, 4);
    return ua == ub;
}
bool same(cfloat a, cfloat b) { return same(a.real(), b.real()) && same(a.imag(), b.imag()); }

::testing::AssertionResult sameC(cfloat got, cfloat want) {
    if (same(got, want)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.real() << ", " << got.imag()
                                         << ") want (" << want.real() << ", " << want.imag() << ")";
}

struct Captured {
    std::string out, err;
};
// Both streams are captured around f(), so a call's output can be compared whole against the exact
// message text, including when nothing at all is expected.
Captured capture(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    Captured c;
    c.err = testing::internal::GetCapturedStderr();
    c.out = testing::internal::GetCapturedStdout();
    return c;
}

// --- the five walking families against std::complex<float> -----------------

typedef void (*ViewOp)(Data&, Data&, Data&);
// The six overload shapes of each family: into dst from x and a second view, a constant, or a
// plane of one slice of values; and the three in-place forms that use dst's own old value as the
// left operand.
typedef void (*ConstOp)(Data&, Data&, cfloat);
typedef void (*PlaneOp)(Data&, Data&, const cfloat*);
typedef void (*ViewOp1)(Data&, Data&);
typedef void (*ConstOp1)(Data&, cfloat);
typedef void (*PlaneOp1)(Data&, const cfloat*);

// The same name, for example Data::Add, fills every pointer field; the field's type picks the
// matching overload. ref is the rule one sample must follow.
struct Family {
    const char* name;
    ViewOp views;
    ConstOp konst;
    PlaneOp plane;
    ViewOp1 views1;
    ConstOp1 konst1;
    PlaneOp1 plane1;
    std::function<cfloat(cfloat, cfloat)> ref;
};

// References here come from std::complex operators; Div is left out because allFamilies() checks
// it against divFormula instead.
std::vector<Family> stdFamilies() {
    return {
        {"Add", Data::Add, Data::Add, Data::Add, Data::Add, Data::Add, Data::Add,
         [](cfloat s, cfloat t) { return s + t; }},
        {"Sub", Data::Sub, Data::Sub, Data::Sub, Data::Sub, Data::Sub, Data::Sub,
         [](cfloat s, cfloat t) { return s - t; }},
        {"Mul", Data::Mul, Data::Mul, Data::Mul, Data::Mul, Data::Mul, Data::Mul,
         [](cfloat s, cfloat t) { return s * t; }},
        {"MulConj", Data::MulConj, Data::MulConj, Data::MulConj, Data::MulConj, Data::MulConj,
         Data::MulConj, [](cfloat s, cfloat t) { return s * std::conj(t); }},
    };
}

// The quotient spelled out: ((sr tr + si ti)/d, (si tr - sr ti)/d),
// d = tr^2 + ti^2, single precision, no zero test.
cfloat divFormula(cfloat s, cfloat t) {
    // The divisor is computed in single precision with no zero test, so a zero divisor gives NaN
    // or an infinity, never an error: (1, 2) over (0, 0) has zero numerators, and 0/0 gives (NaN,
    // NaN).
    const float d = t.real() * t.real() + t.imag() * t.imag();
    return cfloat((s.real() * t.real() + s.imag() * t.imag()) / d,
                  (s.imag() * t.real() - s.real() * t.imag()) / d);
}

std::vector<Family> allFamilies() {
    std::vector<Family> f = stdFamilies();
    f.push_back({"Div", Data::Div, Data::Div, Data::Div, Data::Div, Data::Div, Data::Div,
                 divFormula});
    return f;
}

// Runs every form of a family on views of 3x2 samples, 2 channels and 3
// partitions at channel 1, and checks: channel 1 of every partition follows
// the rule, channel 0 is untouched, every view ends at partition 0 with its
// channel unchanged, and nothing is printed.
void checkFamily(const Family& fam) {
    SCOPED_TRACE(fam.name);
    // Six samples per slice, two channels and three partitions, so a partition holds 12 samples.
    const long L0 = 3, L1 = 2, L2 = 2, L3 = 3, n = L0 * L1;
    const cfloat c(0.75f, -1.25f);
    std::vector<cfloat> plane(static_cast<size_t>(n));
    // Every sample of the plane differs, so a plane applied at the wrong index would show.
    for (long i = 0; i < n; ++i) plane[i] = cfloat(0.5f + i, 1.0f - 0.25f * i);

    enum Form { VIEWS, CONST, PLANE, VIEWS1, CONST1, PLANE1 };
    for (int form = VIEWS; form <= PLANE1; ++form) {
        SCOPED_TRACE(form);
        // Fresh views for each form, with different seeds, so one form's result never feeds the
        // next.
        Arr dst(L0, L1, L2, L3, 11), x(L0, L1, L2, L3, 12), y(L0, L1, L2, L3, 13);
        // Copies taken before the call are the inputs of the reference rule and the expected
        // contents of every untouched sample.
        const std::vector<cfloat> dst0 = dst.buf, x0 = x.buf;
        for (Arr* a : {&dst, &x, &y}) {
            // Starting at partition 2 shows that the walk covers every partition, not only those
            // from the cursor on, and that the cursor is left at 0 whatever it was.
            a->v.setCha(1);
            a->v.setPar(2);
        }
        const Captured cap = capture([&] {
            switch (form) {
                case VIEWS: fam.views(dst.v, x.v, y.v); break;
                case CONST: fam.konst(dst.v, x.v, c); break;
                case PLANE: fam.plane(dst.v, x.v, plane.data()); break;
                case VIEWS1: fam.views1(dst.v, y.v); break;
                case CONST1: fam.konst1(dst.v, c); break;
                case PLANE1: fam.plane1(dst.v, plane.data()); break;
            }
        });
        EXPECT_EQ(cap.out, "");
        EXPECT_EQ(cap.err, "");
        // The in-place forms take dst's old value as the left operand instead of x's.
        const bool inPlace = form >= VIEWS1;
        for (long p = 0; p < L3; ++p) {
            for (long i = 0; i < n; ++i) {
                // Channel 1 of partition p starts at n + p*n*L2; for p = 2, i = 0 that is 6 + 24 =
                // 30. Channel 0 starts n samples earlier.
                const size_t k1 = static_cast<size_t>(i + n + p * n * L2);
                const size_t k0 = static_cast<size_t>(i + p * n * L2);
                const cfloat s = inPlace ? dst0[k1] : x0[k1];
                const cfloat t = (form == VIEWS || form == VIEWS1) ? y.buf[k1]
                                 : (form == CONST || form == CONST1) ? c
                                                                     : plane[i];
                // The result must equal the rule applied to the saved inputs bit for bit, and
                // channel 0 of the same partition must keep its old value.
                EXPECT_TRUE(sameC(dst.buf[k1], fam.ref(s, t))) << "p " << p << " i " << i;
                EXPECT_TRUE(sameC(dst.buf[k0], dst0[k0])) << "channel 0 changed";
            }
        }
        if (!inPlace) {
            EXPECT_EQ(x.buf, x0);
        }
        const bool usesY = form == VIEWS || form == VIEWS1;
        for (Arr* a : {&dst, &x, &y}) {
            // Views the form never receives still hold the partition 2 set above, so their cursors
            // are not checked.
            if ((inPlace && a == &x) || (!usesY && a == &y)) continue;
            EXPECT_EQ(a->v.m_par, 0);
            EXPECT_EQ(a->v.m_cha, 1);
            // The slice pointer ends on channel 1 of partition 0, n samples into the buffer.
            EXPECT_EQ(a->v.m_slice, a->buf.data() + n);
        }
    }
}

TEST(DataArithmetic, FamiliesFollowTheirSampleRuleInEveryForm) {
    for (const Family& f : allFamilies()) checkFamily(f);
}

// Infinities, NaN, signed zero and values near the float limits, paired every x with every t: 7
// times 6 gives 42 samples in one row.
TEST(DataArithmetic, ProductsMatchStdComplexOnSpecialValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const cfloat xs[] = {{1, 2}, {inf, inf}, {inf, 0}, {0, -0.0f}, {nan, 1}, {-3, 1e-30f},
                         {1e30f, 1e30f}};
    const cfloat ts[] = {{1, 0}, {0, 1}, {-2.5f, 0.5f}, {0, 0}, {inf, 1}, {1e-30f, 1e30f}};
    const long n = sizeof(xs) / sizeof(xs[0]) * (sizeof(ts) / sizeof(ts[0]));
    std::vector<cfloat> a, b;
    for (const cfloat& x : xs)
        for (const cfloat& t : ts) {
            a.push_back(x);
            b.push_back(t);
        }
    // Div is left out here: std::complex division is not its reference.
    for (const Family& fam : stdFamilies()) {
        SCOPED_TRACE(fam.name);
        std::vector<cfloat> out(static_cast<size_t>(n)), xa = a, yb = b;
        Data dst(out.data()), x(xa.data()), y(yb.data());
        for (Data* d : {&dst, &x, &y}) d->create(Data::DIM_X, n, Data::DIM_Y, 1, Data::DIM_CHA, 1,
                                                  Data::DIM_PAR, 1);
        fam.views(dst, x, y);
        for (long i = 0; i < n; ++i) EXPECT_TRUE(sameC(out[i], fam.ref(a[i], b[i]))) << i;
    }
    // The complex product recovers the infinite result where the textbook
    // formula gives (NaN, NaN): (inf, inf) * (1, 0).
    std::vector<cfloat> one = {cfloat(inf, inf)}, two = {cfloat(1, 0)}, r(1), rs(1);
    Data x(one.data()), y(two.data()), d(r.data()), ds(rs.data());
    for (Data* v : {&x, &y, &d, &ds})
        v->create(Data::DIM_X, 1, Data::DIM_Y, 1, Data::DIM_CHA, 1, Data::DIM_PAR, 1);
    // Mul matches the std::complex product, which recovers infinities; MulSlice uses the textbook
    // formula, where inf*1 - inf*0 is inf - NaN, so both parts come out NaN.
    Data::Mul(d, x, y);
    EXPECT_TRUE(std::isinf(r[0].real()) && std::isinf(r[0].imag()));
    Data::MulSlice(ds, x, y, false);
    EXPECT_TRUE(std::isnan(rs[0].real()) && std::isnan(rs[0].imag()));
}

// Results are compared with formulas written in the same operation order, so rounding has to agree
// bit for bit, special values included.
TEST(DataArithmetic, DivAndMulSliceFollowTheExplicitFormulas) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        cfloat s, t;
    } cases[] = {
        {{1, 2}, {3, -4}},     {{-1.5f, 0.25f}, {0.5f, 0.5f}}, {{1, 2}, {0, 0}},
        {{0, 0}, {0, 0}},      {{1, 0}, {0, -0.0f}},            {{inf, 1}, {2, 0}},
        {{1, 1}, {inf, 1}},    {{1e20f, 1e20f}, {1e20f, 1e20f}}, {{0, 1}, {0, 1}},
        {{inf, inf}, {1, 0}},
    };
    const long n = sizeof(cases) / sizeof(cases[0]);
    std::vector<cfloat> s, t;
    for (const Case& c : cases) {
        s.push_back(c.s);
        t.push_back(c.t);
    }
    std::vector<cfloat> q(static_cast<size_t>(n)), m(q), mc(q), ms(q);
    Data vs(s.data()), vt(t.data()), vq(q.data()), vm(m.data()), vmc(mc.data()), vms(ms.data());
    for (Data* d : {&vs, &vt, &vq, &vm, &vmc, &vms})
        d->create(Data::DIM_X, n, Data::DIM_Y, 1, Data::DIM_CHA, 1, Data::DIM_PAR, 1);
    Data::Div(vq, vs, vt);
    Data::MulSlice(vm, vs, vt, false);
    Data::MulSlice(vmc, vs, vt, true);
    // The constant form of MulSlice, with t = (2, -0.5), checked below with the same formula.
    Data::MulSlice(vms, vs, cfloat(2.0f, -0.5f));
    for (long i = 0; i < n; ++i) {
        const float sr = s[i].real(), si = s[i].imag(), tr = t[i].real(), ti = t[i].imag();
        EXPECT_TRUE(sameC(q[i], divFormula(s[i], t[i]))) << i;
        EXPECT_TRUE(sameC(m[i], cfloat(sr * tr - si * ti, sr * ti + si * tr))) << i;
        EXPECT_TRUE(sameC(mc[i], cfloat(sr * tr + si * ti, si * tr - sr * ti))) << i;
        EXPECT_TRUE(sameC(ms[i], cfloat(sr * 2.0f - si * -0.5f, sr * -0.5f + si * 2.0f))) << i;
    }
    // A finite sample over an exact zero, and zero over zero: (NaN, NaN).
    for (int i : {2, 3}) {
        EXPECT_TRUE(std::isnan(q[i].real())) << i;
        EXPECT_TRUE(std::isnan(q[i].imag())) << i;
    }
    // Div by a constant follows the same formula.
    std::vector<cfloat> qc(static_cast<size_t>(n));
    Data vqc(qc.data());
    vqc.create(Data::DIM_X, n, Data::DIM_Y, 1, Data::DIM_CHA, 1, Data::DIM_PAR, 1);
    Data::Div(vqc, vs, cfloat(0, 0));
    for (long i = 0; i < n; ++i) EXPECT_TRUE(sameC(qc[i], divFormula(s[i], cfloat(0, 0)))) << i;
}

// --- size mismatches -------------------------------------------------------

TEST(DataArithmetic, SizeMismatchPrintsTheFamilyMessageAndChangesNothing) {
    // The message names a family; the tests below show MulConj and Div printing the MUL text and
    // MulSlice printing its own, while AddSquared has different wording and writes to stderr.
    const std::string sz = " Data Objects have different size, aborting...\n";
    const std::string add = "Error (ADD):" + sz, sub = "Error (SUB):" + sz,
                      mul = "Error (MUL):" + sz, set = "Error (SET):" + sz,
                      madd = "Error (MADD):" + sz, mslice = "Error (MULSlice):" + sz,
                      addsq = "Data::AddSquared: Error: dimensions do not match, aborting.\n";
    const cfloat c(1, 1);
    // The plane matches the big view's slice of 64*64 samples.
    std::vector<cfloat> plane(64 * 64, cfloat(1, 0));
    // big: 64x64 (slice 4096); small: 32x32 (slice 1024).
    struct Case {
        const char* what;
        std::function<void(Data& big, Data& small, Data& big2)> op;
        std::string out, err;
    } cases[] = {
        {"Add const", [&](Data& b, Data& s, Data&) { Data::Add(s, b, c); }, add, ""},
        {"Add plane", [&](Data& b, Data& s, Data&) { Data::Add(s, b, plane.data()); }, add, ""},
        {"Add views x/dst", [&](Data& b, Data& s, Data& b2) { Data::Add(s, b, b2); }, add, ""},
        {"Add views x/y", [&](Data& b, Data& s, Data& b2) { Data::Add(b2, b, s); }, add, ""},
        {"Add in place", [&](Data& b, Data& s, Data&) { Data::Add(s, b); }, add, ""},
        {"Sub views", [&](Data& b, Data& s, Data& b2) { Data::Sub(b2, s, b); }, sub, ""},
        {"Sub const", [&](Data& b, Data& s, Data&) { Data::Sub(s, b, c); }, sub, ""},
        {"Mul const", [&](Data& b, Data& s, Data&) { Data::Mul(s, b, c); }, mul, ""},
        {"Mul views", [&](Data& b, Data& s, Data& b2) { Data::Mul(b2, b, s); }, mul, ""},
        {"MulConj plane", [&](Data& b, Data& s, Data&) { Data::MulConj(s, b, plane.data()); }, mul, ""},
        {"MulConj views", [&](Data& b, Data& s, Data& b2) { Data::MulConj(b, s, b2); }, mul, ""},
        {"Div views", [&](Data& b, Data& s, Data& b2) { Data::Div(b2, b, s); }, mul, ""},
        {"Div const", [&](Data& b, Data& s, Data&) { Data::Div(s, b, c); }, mul, ""},
        {"Set views", [&](Data& b, Data& s, Data&) { Data::Set(s, b); }, set, ""},
        {"MAdd 4", [&](Data& b, Data& s, Data& b2) { Data::MAdd(b2, c, b, s); }, madd, ""},
        {"MAdd 5", [&](Data& b, Data& s, Data& b2) { Data::MAdd(b2, b, b, s, false); }, madd, ""},
        {"MulSlice const", [&](Data& b, Data& s, Data&) { Data::MulSlice(s, b, c); }, mslice, ""},
        {"MulSlice views", [&](Data& b, Data& s, Data& b2) { Data::MulSlice(b2, s, b, true); }, mslice, ""},
        {"AddSquared", [&](Data& b, Data& s, Data&) { Data::AddSquared(s, b); }, "", addsq},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Two partitions each, with the cursor set to 1, so the check after the call shows that a
        // refused call leaves the cursor and slice where they were.
        Arr big(64, 64, 1, 2, 1), small(32, 32, 1, 2, 2), big2(64, 64, 1, 2, 3);
        for (Arr* a : {&big, &small, &big2}) a->v.setPar(1);
        const std::vector<cfloat> b0 = big.buf, s0 = small.buf, b20 = big2.buf;
        const Captured cap = capture([&] { k.op(big.v, small.v, big2.v); });
        EXPECT_EQ(cap.out, k.out);
        EXPECT_EQ(cap.err, k.err);
        // A refused call writes no sample in any of the three views.
        EXPECT_EQ(big.buf, b0);
        EXPECT_EQ(small.buf, s0);
        EXPECT_EQ(big2.buf, b20);
        for (Arr* a : {&big, &small, &big2}) {
            EXPECT_EQ(a->v.m_par, 1);
            // With one channel, partition 1 begins one slice size into the buffer.
            EXPECT_EQ(a->v.m_slice, a->buf.data() + a->v.sliceSize());
        }
    }
}

// A 2x4 and a 4x2 slice both hold 8 samples; only that count is compared, so the call goes through
// and samples pair up by position in memory.
TEST(DataArithmetic, EqualSliceSizesOfDifferentShapeCombineByLinearIndex) {
    Arr dst(2, 4, 1, 1, 1), x(4, 2, 1, 1, 2), y(2, 4, 1, 1, 3);
    const Captured cap = capture([&] { Data::Add(dst.v, x.v, y.v); });
    EXPECT_EQ(cap.out + cap.err, "");
    for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(sameC(dst.buf[i], x.buf[i] + y.buf[i]));
}

// y has one partition against three: the calls to select its partitions 1 and 2 fail and print
// their SETPAR warning to stderr, and y's partition 0 is paired with every partition of x and dst.
TEST(DataArithmetic, OperandWithFewerPartitionsIsBroadcast) {
    Arr dst(4, 2, 1, 3, 1), x(4, 2, 1, 3, 2), y(4, 2, 1, 1, 3);
    const Captured cap = capture([&] { Data::Add(dst.v, x.v, y.v); });
    EXPECT_EQ(cap.out, "");
    EXPECT_EQ(cap.err, "SETPAR: invalid partition 1\nSETPAR: invalid partition 2\n");
    for (long p = 0; p < 3; ++p)
        for (long i = 0; i < 8; ++i)
            EXPECT_TRUE(sameC(dst.at(i, 0, p), x.at(i, 0, p) + y.at(i, 0, 0))) << p << " " << i;
    for (Arr* a : {&dst, &x, &y}) {
        EXPECT_EQ(a->v.m_par, 0);
        // Every cursor, including y's, ends at partition 0, whose slice starts at the buffer.
        EXPECT_EQ(a->v.m_slice, a->buf.data());
    }
}

// --- Set, MAdd, AddSquared, applyMask -----------------------------------------

TEST(DataArithmetic, SetFillsOrCopiesTheCurrentChannelOfEveryPartition) {
    // 3x2 samples with 2 channels: a slice is 6 samples, a partition 12, so channel 0 of partition
    // p starts at p*12.
    Arr dst(3, 2, 2, 5, 1);
    const std::vector<cfloat> dst0 = dst.buf;
    dst.v.setCha(1);
    dst.v.setPar(3);
    // Starts at partition 3, yet every partition is filled, not only those from the cursor on.
    Data::Set(dst.v, cfloat(7, -7));
    for (long p = 0; p < 5; ++p)
        for (long i = 0; i < 6; ++i) {
            EXPECT_EQ(dst.at(i, 1, p), cfloat(7, -7));
            EXPECT_EQ(dst.at(i, 0, p), dst0[static_cast<size_t>(i + p * 12)]);
        }
    EXPECT_EQ(dst.v.m_par, 0);
    EXPECT_EQ(dst.v.m_cha, 1);

    // Copy between different channels of two views.
    Arr src(3, 2, 2, 5, 2), out(3, 2, 2, 5, 3);
    const std::vector<cfloat> out0 = out.buf;
    // Source and destination channels differ; each view walks its own current channel.
    src.v.setCha(0);
    out.v.setCha(1);
    Data::Set(out.v, src.v);
    for (long p = 0; p < 5; ++p)
        for (long i = 0; i < 6; ++i) {
            EXPECT_EQ(out.at(i, 1, p), src.at(i, 0, p));
            EXPECT_EQ(out.at(i, 0, p), out0[static_cast<size_t>(i + p * 12)]);
        }
    EXPECT_EQ(src.v.m_par, 0);
    EXPECT_EQ(out.v.m_par, 0);

    // The same view twice: nothing at all.
    const std::vector<cfloat> before = out.buf;
    out.v.setPar(2);
    const Captured cap = capture([&] { Data::Set(out.v, out.v); });
    EXPECT_EQ(cap.out + cap.err, "");
    EXPECT_EQ(out.buf, before);
    EXPECT_EQ(out.v.m_par, 2);
}

// MAdd computes a*x + y over x's four partitions only; dst and y have six, so partitions 4 and 5
// of dst keep their values. Unlike Add, the cursors come back to partition 1.
TEST(DataArithmetic, MAddWalksThePartitionsOfXAndLeavesCursors) {
    const cfloat a(0.5f, -2.0f);
    Arr dst(2, 2, 1, 6, 1), x(2, 2, 1, 4, 2), y(2, 2, 1, 6, 3);
    const std::vector<cfloat> dst0 = dst.buf;
    for (Arr* v : {&dst, &x, &y}) v->v.setPar(1);
    const Captured cap = capture([&] { Data::MAdd(dst.v, a, x.v, y.v); });
    EXPECT_EQ(cap.out + cap.err, "");
    for (long p = 0; p < 6; ++p)
        for (long i = 0; i < 4; ++i) {
            // One channel of 2x2 samples, so partition p starts at 4p.
            const size_t k = static_cast<size_t>(i + 4 * p);
            if (p < 4)
                EXPECT_TRUE(sameC(dst.buf[k], a * x.buf[k] + y.buf[k])) << p << " " << i;
            else
                EXPECT_EQ(dst.buf[k], dst0[k]);
        }
    for (Arr* v : {&dst, &x, &y}) EXPECT_EQ(v->v.m_par, 1);

    // dst with fewer partitions than x would be written past its end.
    Arr shortDst(2, 2, 1, 2, 4);
    const std::vector<cfloat> sd0 = shortDst.buf;
    const Captured bad = capture([&] { Data::MAdd(shortDst.v, a, x.v, y.v); });
    EXPECT_EQ(bad.out, "Error (MADD): Data Objects have different size, aborting...\n");
    EXPECT_EQ(shortDst.buf, sd0);

    // Five-argument form on the current slices, plain and conjugated.
    Arr d5(2, 2, 1, 2, 5), x5(2, 2, 1, 2, 6), y5(2, 2, 1, 2, 7), z5(2, 2, 1, 2, 8);
    for (Arr* v : {&d5, &x5, &y5, &z5}) v->v.setPar(1);
    Data::MAdd(d5.v, x5.v, y5.v, z5.v, false);
    for (long i = 0; i < 4; ++i)
        EXPECT_TRUE(sameC(d5.at(i, 0, 1), x5.at(i, 0, 1) * y5.at(i, 0, 1) + z5.at(i, 0, 1)));
    Data::MAdd(d5.v, x5.v, y5.v, z5.v, true);
    for (long i = 0; i < 4; ++i)
        EXPECT_TRUE(sameC(d5.at(i, 0, 1),
                          x5.at(i, 0, 1) * std::conj(y5.at(i, 0, 1)) + z5.at(i, 0, 1)));
    for (Arr* v : {&d5, &x5, &y5, &z5}) EXPECT_EQ(v->v.m_par, 1);
}

// Only the real part changes: re + sr^2 + si^2. For (1, 9) plus (3, 4) that is 1 + 9 + 16 = 26,
// and for (-1, 5) plus (0, -2) it is -1 + 4 = 3.
TEST(DataArithmetic, AddSquaredAddsMagnitudeSquaredToRealPart) {
    Arr dst(3, 1, 1, 1, 1), src(3, 1, 1, 1, 2);
    src.buf = {cfloat(3, 4), cfloat(1e30f, 1e30f), cfloat(0, -2)};
    // Assigning buf may move its storage, so the view's data and slice pointers are aimed at it
    // again.
    src.v.m_data = src.v.m_slice = src.buf.data();
    dst.buf = {cfloat(1, 9), cfloat(0, 0), cfloat(-1, 5)};
    dst.v.m_data = dst.v.m_slice = dst.buf.data();
    Data::AddSquared(dst.v, src.v);
    EXPECT_FLOAT_EQ(dst.buf[0].real(), 26.0f);
    EXPECT_EQ(dst.buf[0].imag(), 9.0f);
    // |(1e30, 1e30)| is finite; its square overflows to +inf (not NaN).
    EXPECT_TRUE(std::isinf(dst.buf[1].real()));
    EXPECT_FLOAT_EQ(dst.buf[2].real(), 3.0f);
    EXPECT_EQ(dst.buf[2].imag(), 5.0f);
}

// Without a mask the call prints a notice, changes no sample and leaves the partition cursor
// alone.
TEST(DataArithmetic, ApplyMask) {
    Arr a(2, 1, 2, 2, 1);
    const std::vector<cfloat> a0 = a.buf;
    a.v.setPar(1);
    const Captured none = capture([&] { a.v.applyMask(); });
    EXPECT_EQ(none.out, "No Mask set\n");
    EXPECT_EQ(a.buf, a0);
    EXPECT_EQ(a.v.m_par, 1);

    // The mask holds one slice of entries per partition and each is multiplied into the current
    // channel. The layout is 2 samples per slice, channel stride 2 and partition stride 4, so
    // at(0, 1, 1) is a0[0 + 2 + 4] = a0[6], scaled by 3.
    unsigned int mask[4] = {0, 1, 3, 1};  // plane of partition 0, then 1
    a.v.setMask(mask);
    a.v.setCha(1);
    a.v.applyMask();
    EXPECT_EQ(a.at(0, 1, 0), cfloat(0, 0));
    EXPECT_EQ(a.at(1, 1, 0), a0[3]);
    EXPECT_EQ(a.at(0, 1, 1), a0[6] * 3.0f);
    EXPECT_EQ(a.at(1, 1, 1), a0[7]);
    // Channel 0 is outside the mask's reach in both partitions.
    for (long i = 0; i < 2; ++i) {
        EXPECT_EQ(a.at(i, 0, 0), a0[static_cast<size_t>(i)]);
        EXPECT_EQ(a.at(i, 0, 1), a0[static_cast<size_t>(i + 4)]);
    }
    // The walk leaves the cursor at partition 0 with the channel unchanged.
    EXPECT_EQ(a.v.m_par, 0);
    EXPECT_EQ(a.v.m_cha, 1);
}

// --- SetSub ------------------------------------------------------------------

// Fills sample (x, y, c, p) with a value that encodes its coordinates.
void encode(Arr& a) {
    // Real part x + 100y, imaginary part c + 100p, so every sample names its own coordinates;
    // sample (3, 1, 2, 1) holds (103, 102).
    const long L0 = a.v.getLen(Data::DIM_X), L1 = a.v.getLen(Data::DIM_Y),
               L2 = a.v.getLen(Data::DIM_CHA), L3 = a.v.getLen(Data::DIM_PAR);
    for (long p = 0; p < L3; ++p)
        for (long c = 0; c < L2; ++c)
            for (long y = 0; y < L1; ++y)
                for (long x = 0; x < L0; ++x)
                    a.buf[static_cast<size_t>(x + L0 * (y + L1 * (c + L2 * p)))] =
                        cfloat(static_cast<float>(x + 100 * y), static_cast<float>(c + 100 * p));
}

TEST(DataSetSub, CopiesCentredAndPlacedBlocks) {
    struct Case {
        const char* what;
        // An argument of -1 asks for the default: the whole length for a size, and for an offset
        // the centred position or, for one channel or partition, the view's cursor.
        long s[4], d[4];  // src and dst lengths
        long args[12];    // nX nY nPar nCha dstX dstY dstPar dstCha srcX srcY srcPar srcCha
        // Cursors are given as (channel, partition).
        long dstCur[2], srcCur[2];  // (cha, par) cursors before the call
        // Expected block: origin in src and dst and its size.
        long sx, sy, sp, sc, dx, dy, dp, dc, nx, ny, np, nc;
    } cases[] = {
        {"centred 4x4 of 8x8 at dst origin", {8, 8, 1, 1}, {4, 4, 1, 1},
         {4, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}, {0, 0}, {0, 0},
         2, 2, 0, 0, 0, 0, 0, 0, 4, 4, 1, 1},
        {"block of 3 in 8 and 4 in 7", {8, 7, 1, 1}, {3, 4, 1, 1},
         {3, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}, {0, 0}, {0, 0},
         2, 1, 0, 0, 0, 0, 0, 0, 3, 4, 1, 1},
        {"small src centred into big dst", {2, 2, 1, 1}, {6, 5, 1, 1},
         {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}, {0, 0}, {0, 0},
         0, 0, 0, 0, 2, 1, 0, 0, 2, 2, 1, 1},
        {"single channel and partition at the cursors", {4, 4, 3, 2}, {4, 4, 2, 3},
         {-1, -1, 1, 1, -1, -1, -1, -1, -1, -1, -1, -1}, {1, 2}, {2, 1},
         0, 0, 1, 2, 0, 0, 2, 1, 4, 4, 1, 1},
        {"explicit offsets", {5, 4, 2, 3}, {6, 6, 3, 3},
         {2, 3, 2, 1, 4, 1, 0, 2, 1, 0, 1, 1}, {0, 0}, {0, 0},
         1, 0, 1, 1, 4, 1, 0, 2, 2, 3, 2, 1},
        {"all channels, centred partitions", {4, 4, 2, 2}, {4, 4, 2, 4},
         {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}, {1, 3}, {1, 1},
         0, 0, 0, 0, 0, 0, 1, 0, 4, 4, 2, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // src is overwritten by encode(); dst is filled with (-1, -1), so any sample outside the
        // block that changes shows up.
        Arr src(k.s[0], k.s[1], k.s[2], k.s[3]), dst(k.d[0], k.d[1], k.d[2], k.d[3]);
        encode(src);
        for (cfloat& c : dst.buf) c = cfloat(-1, -1);
        src.v.setCha(k.srcCur[0]);
        src.v.setPar(k.srcCur[1]);
        dst.v.setCha(k.dstCur[0]);
        dst.v.setPar(k.dstCur[1]);
        const long* a = k.args;
        const Captured cap = capture([&] {
            Data::SetSub(dst.v, src.v, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                         a[10], a[11]);
        });
        EXPECT_EQ(cap.out + cap.err, "");
        const long L0 = k.d[0], L1 = k.d[1], L2 = k.d[2], L3 = k.d[3];
        for (long p = 0; p < L3; ++p)
            for (long c = 0; c < L2; ++c)
                for (long y = 0; y < L1; ++y)
                    for (long x = 0; x < L0; ++x) {
                        // Linear index x + L0*(y + L1*(c + L2*p)), the same layout that encode()
                        // uses.
                        const cfloat got = dst.buf[static_cast<size_t>(x + L0 * (y + L1 * (c + L2 * p)))];
                        const bool inside = x >= k.dx && x < k.dx + k.nx && y >= k.dy &&
                                            y < k.dy + k.ny && p >= k.dp && p < k.dp + k.np &&
                                            c >= k.dc && c < k.dc + k.nc;
                        cfloat want(-1, -1);
                        if (inside) {
                            // A destination sample inside the block maps back to the source by
                            // moving the destination origin onto the source origin.
                            const long sx = x - k.dx + k.sx, sy = y - k.dy + k.sy;
                            const long sc = c - k.dc + k.sc, sp = p - k.dp + k.sp;
                            want = cfloat(static_cast<float>(sx + 100 * sy),
                                          static_cast<float>(sc + 100 * sp));
                        }
                        // ASSERT ends the test at the first wrong sample instead of reporting
                        // every one of a large dst.
                        ASSERT_EQ(got, want) << x << "," << y << "," << c << "," << p;
                    }
        // SetSub leaves the cursors of both views where they were before the call.
        EXPECT_EQ(src.v.m_cha, k.srcCur[0]);
        EXPECT_EQ(src.v.m_par, k.srcCur[1]);
        EXPECT_EQ(dst.v.m_cha, k.dstCur[0]);
        EXPECT_EQ(dst.v.m_par, k.dstCur[1]);
        EXPECT_EQ(dst.v.m_slice, dst.v.data(-1, -1));
    }
}

// Each refusal goes to stderr and leaves dst as it was. A size or offset of -1 means default, so
// -2 and -3 are rejected while -1 is not, and channels 3 + 2 go past a dst of 4.
TEST(DataSetSub, RefusedBlocks) {
    const std::string srcMsg = "Error (SetSub): Invalid source range defined, aborting.\n";
    const std::string dstMsg = "Error (SetSub): Invalid destination range defined, aborting.\n";
    struct Case {
        const char* what;
        long s[4], d[4];
        long args[12];
        std::string err;
    } cases[] = {
        {"whole 8x8 into 4x4", {8, 8, 1, 1}, {4, 4, 1, 1},
         {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}, dstMsg},
        {"channels 3+2 beyond 4", {8, 8, 2, 1}, {8, 8, 4, 1},
         {-1, -1, -1, 2, -1, -1, -1, 3, -1, -1, -1, -1}, dstMsg},
        {"too many channels", {8, 8, 4, 1}, {8, 8, 2, 1},
         {-1, -1, -1, 3, -1, -1, -1, -1, -1, -1, -1, -1},
         "Error (SetSub): Destination data object does not have enough channels, aborting.\n"},
        {"window larger than src", {4, 4, 1, 1}, {8, 8, 1, 1},
         {6, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}, srcMsg},
        {"src offset past the end", {8, 8, 1, 1}, {8, 8, 1, 1},
         {4, 4, -1, -1, 0, 0, -1, -1, 5, 0, -1, -1}, srcMsg},
        {"src offset below -1", {8, 8, 1, 1}, {8, 8, 1, 1},
         {4, 4, -1, -1, 0, 0, -1, -1, -3, 0, -1, -1}, srcMsg},
        {"dst offset below -1", {8, 8, 1, 1}, {8, 8, 1, 1},
         {4, 4, -1, -1, 0, -2, -1, -1, 0, 0, -1, -1}, dstMsg},
        {"negative size", {8, 8, 1, 1}, {8, 8, 1, 1},
         {-4, 4, -1, -1, 0, 0, -1, -1, 0, 0, -1, -1}, srcMsg},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Arr src(k.s[0], k.s[1], k.s[2], k.s[3], 1), dst(k.d[0], k.d[1], k.d[2], k.d[3], 2);
        const std::vector<cfloat> d0 = dst.buf;
        const long* a = k.args;
        const Captured cap = capture([&] {
            Data::SetSub(dst.v, src.v, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                         a[10], a[11]);
        });
        EXPECT_EQ(cap.out, "");
        EXPECT_EQ(cap.err, k.err);
        EXPECT_EQ(dst.buf, d0);
    }
    // The same view as source and destination is refused with its own message.
    Arr v(4, 4, 1, 1);
    const Captured same = capture([&] {
        Data::SetSub(v.v, v.v, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    });
    EXPECT_EQ(same.err, "Error (SetSub): src and dst must not be the same, aborting.\n");
}

}  // namespace
