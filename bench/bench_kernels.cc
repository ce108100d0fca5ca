// The adaptive filters' inner step, every variant this CPU runs, at every
// order the format uses, as the decoder calls it: the delay and adaptation
// windows slide one value a step through a history area, and the input's
// sign picks addition, subtraction or no update.
//
//   bench_kernels [GOOGLE BENCHMARK OPTIONS]
//   bench_kernels --steps ORDER N   N steps of each variant at ORDER and
//                                   nothing else, for counting instructions
//                                   per step under valgrind --tool=callgrind
#include "../src/tavrel/apedec_kernels.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kOrders[] = {16, 32, 64, 256, 1280};
const int kHistory = 512; // the decoder's slack behind the two windows

// One filter's storage and a fixed sequence of inputs, the same for every
// variant.
struct Filter {
    std::vector<int16_t> coeffs, history;
    std::vector<int32_t> inputs;
    int order, pos = 0;
    size_t next = 0;

    explicit Filter(int n) : coeffs(n), history(2 * n + kHistory), inputs(4096), order(n)
    {
        uint32_t s = 12345;
        auto rnd = [&] { return s = s * 1664525u + 1013904223u; };
        for (auto &c : coeffs)
            c = (int16_t) (rnd() >> 20);
        for (auto &h : history)
            h = (int16_t) (rnd() >> 16);
        for (auto &x : inputs)
            x = (int32_t) (rnd() % 3) - 1; // a third each: add, subtract, none
    }
    int32_t step(ape_filter_step_fn fn)
    {
        int32_t r = fn(coeffs.data(), history.data() + pos + order, history.data() + pos, order,
                       inputs[next]);
        next = (next + 1) % inputs.size();
        pos = (pos + 1) % kHistory;
        return r;
    }
};

void BM_filter_step(benchmark::State &state, ape_filter_step_fn fn, int order)
{
    Filter f(order);
    for (auto _ : state)
        benchmark::DoNotOptimize(f.step(fn));
    state.SetItemsProcessed(state.iterations());
    state.counters["coeffs"] = order;
}

int count_steps(int order, long n)
{
    const ape_filter_kernel *k;
    int nk = ape_filter_kernels(&k);
    uint32_t sum = 0;
    for (int i = 0; i < nk; i++) {
        Filter f(order);
        for (long j = 0; j < n; j++)
            sum += (uint32_t) f.step(k[i].step);
    }
    std::printf("%u\n", sum);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--steps") == 0)
        return count_steps(std::atoi(argv[2]), std::atol(argv[3]));
    const ape_filter_kernel *k;
    int nk = ape_filter_kernels(&k);
    for (int i = 0; i < nk; i++)
        for (int order : kOrders)
            benchmark::RegisterBenchmark(("filter_step/" + std::string(k[i].name) + "/" + std::to_string(order)).c_str(),
                                         BM_filter_step, k[i].step, order);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
