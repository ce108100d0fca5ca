// The adaptive filters' inner loop, every variant this CPU runs, at every
// order the format uses, as the decoder runs it: chunks of 4608 samples of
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
const int kHistory = 512; // the decoder's slack behind the two windows
const int kFracbits[] = {11, 10, 11, 13, 15}; // as the format pairs them with kOrders

// One filter's storage as the decoder lays it out, reset as at a frame
// start, and a chunk of residual-like inputs.
struct Filter {
    std::vector<int16_t> buf;
    std::vector<int32_t> input, data;
    ape_filter_cursor cur;
    int order, fracbits;

    Filter(int n, int bits) : buf(3 * n + kHistory), input(kChunk), data(kChunk), order(n), fracbits(bits)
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

int count_samples(int order, long n, const char *name)
{
    const ape_filter_kernel *k;
    int nk = ape_filter_kernels(&k);
    int fracbits = 15;
    for (size_t i = 0; i < sizeof kOrders / sizeof kOrders[0]; i++)
        if (kOrders[i] == order)
            fracbits = kFracbits[i];
    uint32_t sum = 0;
    for (int i = 0; i < nk; i++) {
        if (std::strcmp(k[i].name, name) != 0)
            continue;
        Filter f(order, fracbits);
        for (long done = 0; done < n; done += kChunk) {
            f.chunk(k[i].run, (int) std::min<long>(kChunk, n - done));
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
    const ape_filter_kernel *k;
    int nk = ape_filter_kernels(&k);
    for (int i = 0; i < nk; i++)
        for (size_t o = 0; o < sizeof kOrders / sizeof kOrders[0]; o++)
            benchmark::RegisterBenchmark(
                ("filter/" + std::string(k[i].name) + "/" + std::to_string(kOrders[o])).c_str(), BM_filter,
                k[i].run, kOrders[o], kFracbits[o]);
    const ape_predict_kernel *pk;
    int np = ape_predict_kernels(&pk);
    for (int i = 0; i < np; i++)
        benchmark::RegisterBenchmark(("predict/" + std::string(pk[i].name)).c_str(), BM_predict, pk[i].run);
    const ape_crc32_kernel *ck;
    int nc = ape_crc32_kernels(&ck);
    for (int i = 0; i < nc; i++)
        benchmark::RegisterBenchmark(("crc/" + std::string(ck[i].name)).c_str(), BM_crc, ck[i].run);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
