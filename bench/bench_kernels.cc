// SPDX-License-Identifier: BSD-2-Clause
// The adaptive filters' inner loop, the reference and each instruction
// set's variant this CPU runs (as the decoder's one choice takes them), at
// every order the format uses, as the decoder runs it: chunks of 4608 samples of
// one channel through one filter whose state carries from chunk to chunk.
// Then the stereo predictor's and the CRC's variants on chunks of the same
// size (4608 blocks, their 18432 bytes of output).
//
//   bench_kernels [GOOGLE BENCHMARK OPTIONS]
//   bench_kernels --samples ORDER N NAME   N samples through variant NAME
//                                          at ORDER and nothing else, for
//                                          counting instructions per sample
//                                          under valgrind --tool=callgrind
#include "../src/tavrel/apedec_kernels.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kOrders[] = {16, 32, 64, 256, 1280};
const int kChunk = 4608;
const int kFracbits[] = {11, 10, 11, 13, 15}; // as the format pairs them with kOrders

// One filter's storage as the decoder lays it out, reset as at a frame
// start, and a chunk of residual-like inputs.
struct Filter {
    std::vector<int16_t> buf;
    std::vector<int32_t> input, data;
    APEFilter cur;
    int order, fracbits;

    Filter(int n, int bits) : buf(3 * n + APE_FILTER_HISTORY), input(kChunk), data(kChunk), order(n), fracbits(bits)
    {
        cur = {buf.data(), buf.data() + 2 * n, buf.data() + n, buf.data() + 3 * n, 0};
        uint32_t s = 12345;
        for (auto &x : input) {
            s = s * 1664525u + 1013904223u;
            x = (int32_t) (s >> 22) - 512; // a third or so of full scale after the filter's gain
        }
    }
    void chunk(ape_filter_run_fn run, int count)
    {
        std::memcpy(data.data(), input.data(), (size_t) count * sizeof(int32_t));
        run(&cur, data.data(), nullptr, nullptr, count, order, fracbits, 1);
    }
};

void BM_filter(benchmark::State &state, ape_filter_run_fn run, int order, int fracbits)
{
    Filter f(order, fracbits);
    for (auto _ : state) {
        f.chunk(run, kChunk);
        benchmark::DoNotOptimize(f.data.data());
    }
    state.SetItemsProcessed(state.iterations() * kChunk);
}

// A chunk of residual-like values through the stereo predictor, whose
// state carries on as in a frame.
void BM_predict(benchmark::State &state, ape_predict_stereo_fn run)
{
    static const int32_t initial[4] = {360, 317, -109, 98};
    APEPredictor p;
    std::memset(&p, 0, sizeof p);
    p.buf = p.historybuffer;
    std::memcpy(p.coeffsA[0], initial, sizeof initial);
    std::memcpy(p.coeffsA[1], initial, sizeof initial);
    std::vector<int32_t> in(2 * kChunk), y(kChunk), x(kChunk);
    uint32_t s = 777;
    for (auto &v : in) {
        s = s * 1664525u + 1013904223u;
        v = (int32_t) (s >> 22) - 512;
    }
    for (auto _ : state) {
        std::memcpy(y.data(), in.data(), kChunk * sizeof(int32_t));
        std::memcpy(x.data(), in.data() + kChunk, kChunk * sizeof(int32_t));
        run(&p, y.data(), x.data(), kChunk);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations() * kChunk);
}

void BM_crc(benchmark::State &state, ape_crc32_fn run)
{
    std::vector<uint8_t> out(4 * kChunk);
    uint32_t s = 99;
    for (auto &b : out)
        b = (uint8_t) ((s = s * 1664525u + 1013904223u) >> 24);
    uint32_t crc = 0;
    for (auto _ : state) {
        crc = run(crc, out.data(), out.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t) out.size());
}

// The reference and what each set this CPU has brings of one kind of kernel,
// in the order of the sets, each once: the lists the decoder's one choice
// makes for the CPU's features.
template <typename Fn> struct Named {
    std::string name;
    Fn run;
};
template <typename Fn, typename Get> std::vector<Named<Fn>> variants(Get get)
{
    std::vector<Named<Fn>> list;
    auto add = [&](uint32_t features) {
        const APEKernels k = ape_choose_kernels(features);
        Named<Fn> v = get(k);
        for (const auto &have : list)
            if (have.run == v.run)
                return;
        list.push_back(v);
    };
    add(0);
    for (int i = 0; i < ape_cpu_set_count; i++) {
        const uint32_t features = ape_cpu_sets[i].bit | ape_cpu_sets[i].requires;
        if ((ape_cpu_features() & features) == features)
            add(features);
    }
    return list;
}

std::vector<Named<ape_filter_run_fn>> filters()
{
    return variants<ape_filter_run_fn>(
        [](const APEKernels &k) { return Named<ape_filter_run_fn>{k.filter_name, k.filter_run}; });
}

int count_samples(int order, long n, const char *name)
{
    int fracbits = 15;
    for (size_t i = 0; i < sizeof kOrders / sizeof kOrders[0]; i++)
        if (kOrders[i] == order)
            fracbits = kFracbits[i];
    uint32_t sum = 0;
    for (const auto &k : filters()) {
        if (k.name != name)
            continue;
        Filter f(order, fracbits);
        for (long done = 0; done < n; done += kChunk) {
            f.chunk(k.run, (int) std::min<long>(kChunk, n - done));
            sum += (uint32_t) f.data[0];
        }
    }
    std::printf("%u\n", sum);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--samples") == 0)
        return count_samples(std::atoi(argv[2]), std::atol(argv[3]), argv[4]);
    for (const auto &k : filters())
        for (size_t o = 0; o < sizeof kOrders / sizeof kOrders[0]; o++)
            benchmark::RegisterBenchmark(("filter/" + k.name + "/" + std::to_string(kOrders[o])).c_str(), BM_filter,
                                         k.run, kOrders[o], kFracbits[o]);
    for (const auto &k : variants<ape_predict_stereo_fn>([](const APEKernels &c) {
             return Named<ape_predict_stereo_fn>{c.predict_name, c.predict_stereo};
         }))
        benchmark::RegisterBenchmark(("predict/" + k.name).c_str(), BM_predict, k.run);
    for (const auto &k : variants<ape_crc32_fn>(
             [](const APEKernels &c) { return Named<ape_crc32_fn>{c.crc_name, c.crc32}; }))
        benchmark::RegisterBenchmark(("crc/" + k.name).c_str(), BM_crc, k.run);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
