// Vector work of the three optimisers per iteration on an image of realistic
// size (256 x 256 x 32 frames: 2^21 complex samples, 4.2 million floats)
// with a cheap separable cost 1/2 sum a_i |x_i - c_i|^2, a_i in [1, 10].
//
// Each case runs a given number of iterations and reports (CPU time of the
// thread; the runs are single-threaded):
//   run_ms       a whole run, with its set-up (work allocation and zeroing,
//                start, first evaluation)
//   iter_ms      one iteration, measured between the first and the last
//                completed iteration
//   evals/iter   cost-function calls per iteration (F, G, FG counted alike)
//   opt_ms/iter  the optimiser's own work per iteration: iter_ms minus the
//                cost-function calls, each costed at the calibrated time of
//                its kind on the same image
// The calibration cases (CostFunction_*) are the baseline.
#include <benchmark/benchmark.h>

#include "reconstruction/CgDescentOptimizer.h"
#include "reconstruction/CostFunction.h"
#include "reconstruction/LBFGSOptimizer.h"
#include "reconstruction/NlCgOptimizer.h"

#include <algorithm>
#include <ctime>
#include <complex>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr long kNx = 256, kNy = 256, kNp = 32;
constexpr long kN = kNx * kNy * kNp;

// 1/2 sum a_i |x_i - c_i|^2 over the flat floats; gradient a_i (x_i - c_i).
class SeparableQuadratic : public CostItem
{
public:
    SeparableQuadratic() : CostItem(std::vector<float>{1.0f}), m_a(2 * kN), m_c(2 * kN)
    {
        for (long i = 0; i < 2 * kN; ++i) {
            m_a[i] = 1.0f + 9.0f * (float)((i * 7919) % 1000) / 999.0f;
            m_c[i] = (float)((i * 104729) % 2001) / 1000.0f - 1.0f;
        }
    }
    std::vector<float> evaluateF(Data* x) override
    {
        callsF++;
        const float* p = reinterpret_cast<const float*>(x->m_data);
        float f = 0.0f;
        for (long i = 0; i < 2 * kN; ++i) {
            const float r = p[i] - m_c[i];
            f += 0.5f * m_a[i] * r * r;
        }
        return {f};
    }
    void evaluateG(Data* x, Data* g) override
    {
        callsG++;
        const float* p = reinterpret_cast<const float*>(x->m_data);
        float* q = reinterpret_cast<float*>(g->m_data);
        for (long i = 0; i < 2 * kN; ++i)
            q[i] = m_a[i] * (p[i] - m_c[i]);
    }
    std::vector<float> evaluateFG(Data* x, Data* g) override
    {
        callsFG++;
        const float* p = reinterpret_cast<const float*>(x->m_data);
        float* q = reinterpret_cast<float*>(g->m_data);
        float f = 0.0f;
        for (long i = 0; i < 2 * kN; ++i) {
            const float r = p[i] - m_c[i];
            q[i] = m_a[i] * r;
            f += 0.5f * m_a[i] * r * r;
        }
        return {f};
    }
    long callsF = 0, callsG = 0, callsFG = 0;

private:
    std::vector<float> m_a, m_c;
};

struct Image
{
    std::vector<std::complex<float> > buf;
    Data view;
    Image() : buf(kN), view(buf.data())
    {
        view.create(Data::DIM_X, kNx, Data::DIM_Y, kNy, Data::DIM_CHA, 1, Data::DIM_PAR, kNp);
    }
};

struct Bench
{
    Image x, g;
    SeparableQuadratic* term = new SeparableQuadratic();
    std::unique_ptr<CostFunction> cf{new CostFunction(&x.view)};
    Bench()
    {
        cf->setVerbose(false);
        cf->addElement(term);
    }
    ~Bench() { cf->deleteAll(); }
};

// CPU time of the calling thread: the runs are single-threaded, and on a
// shared machine wall time mostly measures the neighbours.
double cpuNow()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

// Seconds per call of each evaluation kind (median of a few calls).
struct Calibration
{
    double f = 0, g = 0, fg = 0;
};

Calibration& calibration()
{
    static Calibration c = [] {
        Bench b;
        Calibration r;
        auto time = [&](auto fn) {
            std::vector<double> t;
            for (int k = 0; k < 5; ++k) {
                const double s = cpuNow();
                fn();
                t.push_back(cpuNow() - s);
            }
            std::sort(t.begin(), t.end());
            return t[2];
        };
        r.f = time([&] { benchmark::DoNotOptimize(b.cf->evaluateF(&b.x.view)); });
        r.g = time([&] { b.cf->evaluateG(&b.x.view, &b.g.view); });
        r.fg = time([&] { benchmark::DoNotOptimize(b.cf->evaluateFG(&b.x.view, &b.g.view)); });
        return r;
    }();
    return c;
}

// Observer that stamps every completed iteration with the thread's CPU time
// and the term's call counts: the work between the first and the last stamp
// is pure iteration work (no allocation, zeroing or first evaluation).
struct Stamps : OptiCallback
{
    SeparableQuadratic* term = nullptr;
    std::vector<double> t;
    std::vector<long> f, g, fg;
    void iterationDone(Data*) override
    {
        t.push_back(cpuNow());
        f.push_back(term->callsF);
        g.push_back(term->callsG);
        fg.push_back(term->callsFG);
    }
};

template <typename Opt>
void runOptimizer(benchmark::State& state, int verbose)
{
    const int iters = (int)state.range(0);
    Bench b;
    const Calibration& cal = calibration();
    double runTotal = 0, iterTotal = 0, iterEval = 0;
    long runs = 0, spans = 0, evals = 0;
    for (auto _ : state) {
        Opt o;
        o.setVerbose(verbose);
        Stamps st;
        st.term = b.term;
        o.addCallback(&st);
        o.init(b.cf.get(), {{"maxIters", std::to_string(iters)}});
        std::streambuf* outBuf = std::cout.rdbuf(nullptr);
        std::streambuf* errBuf = std::cerr.rdbuf(nullptr);
        const double s = cpuNow();
        o.runOptimization(&b.x.view, nullptr, nullptr, nullptr);
        runTotal += cpuNow() - s;
        std::cout.rdbuf(outBuf);
        std::cerr.rdbuf(errBuf);
        runs++;
        const size_t k = st.t.size();
        if (k >= 2) {
            const long nF = st.f[k - 1] - st.f[0], nG = st.g[k - 1] - st.g[0], nFG = st.fg[k - 1] - st.fg[0];
            iterTotal += st.t[k - 1] - st.t[0];
            iterEval += nF * cal.f + nG * cal.g + nFG * cal.fg;
            evals += nF + nG + nFG;
            spans += (long)k - 1;
        }
    }
    if (spans == 0)
        spans = 1;
    state.counters["run_ms"] = 1e3 * runTotal / runs;
    state.counters["iter_ms"] = 1e3 * iterTotal / spans;
    state.counters["evals/iter"] = (double)evals / spans;
    state.counters["opt_ms/iter"] = 1e3 * (iterTotal - iterEval) / spans;
}

void BM_CostFunction_evaluateF(benchmark::State& state)
{
    Bench b;
    for (auto _ : state)
        benchmark::DoNotOptimize(b.cf->evaluateF(&b.x.view));
    state.SetItemsProcessed(state.iterations() * kN);
}
void BM_CostFunction_evaluateG(benchmark::State& state)
{
    Bench b;
    for (auto _ : state)
        b.cf->evaluateG(&b.x.view, &b.g.view);
    state.SetItemsProcessed(state.iterations() * kN);
}
void BM_CostFunction_evaluateFG(benchmark::State& state)
{
    Bench b;
    for (auto _ : state)
        benchmark::DoNotOptimize(b.cf->evaluateFG(&b.x.view, &b.g.view));
    state.SetItemsProcessed(state.iterations() * kN);
}

void BM_CgDescent(benchmark::State& state) { runOptimizer<CgDescentOptimizer>(state, 0); }
void BM_LBFGS(benchmark::State& state) { runOptimizer<LBFGSOptimizer>(state, 0); }
// Observers of the nonlinear CG run only when verbose, which adds one inner
// product per iteration (its progress line) to the measured work.
void BM_NlCg(benchmark::State& state) { runOptimizer<NlCgOptimizer>(state, 2); }
} // namespace

BENCHMARK(BM_CostFunction_evaluateF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CostFunction_evaluateG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CostFunction_evaluateFG)->Unit(benchmark::kMillisecond);
// The argument is the iteration limit of a run.
BENCHMARK(BM_CgDescent)->Unit(benchmark::kMillisecond)->Iterations(2)->Arg(12);
BENCHMARK(BM_LBFGS)->Unit(benchmark::kMillisecond)->Iterations(2)->Arg(12);
BENCHMARK(BM_NlCg)->Unit(benchmark::kMillisecond)->Iterations(2)->Arg(12);
