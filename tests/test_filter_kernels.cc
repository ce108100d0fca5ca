// SPDX-License-Identifier: BSD-2-Clause
// The adaptive filters' inner loop: each instruction set's variant against
// the plain C++ reference, on random and extreme values at every order the
// format uses, and whole files decoded through each set's kernels and
// through the reference, sample by sample as the format describes it; and
// the decoder's choice of kernels from what the CPU reports.
#include "support/kernel_sets.h"
#include "support/support.h"
#include "kernels/emulated.h"
#include "support/decoder_stream.h"

#include "../src/tavrel/plugin.h"

#include <fstream>
#include <sstream>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

const int kOrders[] = {16, 32, 64, 256, 1280};
const std::vector<int> kAllOrders(std::begin(kOrders), std::end(kOrders));

struct Rng {
    uint32_t s;
    uint32_t next() { return s = s * 1664525u + 1013904223u; }
    int16_t any() { return (int16_t) (next() >> 16); }
};

// How the values of one case are drawn.
enum class Values { Random, AllMin, AllMax, Corners, Filter };
const Values kValues[] = {Values::Random, Values::AllMin, Values::AllMax, Values::Corners, Values::Filter};
const char *name(Values v)
{
    switch (v) {
    case Values::Random: return "random";
    case Values::AllMin: return "all -32768";
    case Values::AllMax: return "all 32767";
    case Values::Corners: return "corners";
    case Values::Filter: return "filter-like";
    }
    return "?";
}

int16_t draw(Values v, Rng &r, bool adapt)
{
    static const int16_t corners[] = {-32768, -32767, -1, 0, 1, 32767};
    static const int16_t steps[] = {-32, -16, -8, -4, -2, -1, 0, 1, 2, 4, 8, 16, 32};
    switch (v) {
    case Values::Random: return r.any();
    case Values::AllMin: return -32768;
    case Values::AllMax: return 32767;
    case Values::Corners: return corners[r.next() % 6];
    case Values::Filter: return adapt ? steps[r.next() % 13] : (int16_t) ((int32_t) (r.next() >> 20) - 2048);
    }
    return 0;
}

// Inputs: all negative (every update adds), all positive (every update
// subtracts), all zero (none), small mixed, and extremes whose outputs clip
// in the delay line and wrap in 32 bits.
int32_t input(int pattern, Rng &r)
{
    static const int32_t extremes[] = {INT32_MIN, INT32_MAX, -40000, 40000, -32769, 32768, 0, -1, 1};
    switch (pattern) {
    case 0: return -1 - (int32_t) (r.next() >> 20);
    case 1: return 1 + (int32_t) (r.next() >> 20);
    case 2: return 0;
    case 3: return (int32_t) (r.next() % 2001) - 1000;
    default: return extremes[r.next() % 9];
    }
}
const int kInputPatterns = 5;

// One filter's storage as the decoder lays it out (coefficients, then the
// history area with the adaptation window below the delay window), with its
// windows somewhere along the history.
struct Filter {
    std::vector<int16_t> buf;
    APEFilter cur;
    Filter(int order, Values v, Rng &r) : buf(3 * order + APE_FILTER_HISTORY)
    {
        for (size_t i = 0; i < buf.size(); i++)
            buf[i] = draw(v, r, i >= (size_t) order && i < (size_t) (2 * order + APE_FILTER_HISTORY));
        int16_t *history = buf.data() + order;
        int16_t *delay = history + 2 * order + (int) (r.next() % APE_FILTER_HISTORY);
        cur = {buf.data(), delay - order, history, delay, (int32_t) (r.next() % 5000)};
        if (v == Values::AllMax)
            cur.avg = INT32_MAX / 2;
    }
    Filter(const Filter &o) : buf(o.buf), cur(o.cur)
    {
        auto move = [&](int16_t *p) { return buf.data() + (p - o.buf.data()); };
        cur = {move(o.cur.coeffs), move(o.cur.adaptcoeffs), move(o.cur.historybuffer), move(o.cur.delay), o.cur.avg};
    }
    size_t delay_at() const { return (size_t) (cur.delay - buf.data()); }
};

// Each set's filter variant; level 5000 (filter set 4) runs every order
// through the filter kernel.
class FilterKernels : public testing::TestWithParam<int> {
protected:
    ape_filter_run_fn variant() const { return ape_choose_kernels(kernel_sets::features(GetParam())).filter_run; }
    const char *variant_name() const { return ape_choose_kernels(kernel_sets::features(GetParam())).filter_name; }
};
INSTANTIATE_TEST_SUITE_P(Sets, FilterKernels, kernel_sets::all(), kernel_sets::name);

TEST(FilterKernelChoice, TheReferenceIsTheChoiceWithoutFeatures)
{
    const APEKernels k = ape_choose_kernels(0);
    EXPECT_EQ(k.filter_run, &ape_filter_run_c);
    EXPECT_STREQ(k.filter_name, "c");
    EXPECT_STREQ(k.predict_name, "c");
    EXPECT_STREQ(k.crc_name, "table");
    EXPECT_EQ(k.unpack_stereo, nullptr) << "the reference decodes in passes";
}

// A variant against the reference at the given orders, from states of
// every kind of values, with inputs of every pattern, under both rules.
void expect_matches_reference(ape_filter_run_fn run, const char *variant_name, const std::vector<int> &orders)
{
    // Runs as the decoder makes them, of a single sample, of odd lengths,
    // and long enough to move the history once or twice.
    const int runs[] = {1, 2, 3, 5, 8, 9, 17, 600, 1201};
    for (int order : orders)
        for (Values v : kValues)
            for (int pattern = 0; pattern < kInputPatterns; pattern++)
                for (int rule = 0; rule < 2; rule++) {
                    SCOPED_TRACE(std::string(variant_name) + " order " + std::to_string(order) + " " + name(v) +
                                 " inputs " + std::to_string(pattern) + (rule ? " rule 3980" : " rule 3970"));
                    Rng r{(uint32_t) (order * 131 + (int) v * 17 + pattern * 7 + rule)};
                    Filter ref0(order, v, r), ref1(order, v, r);
                    Filter got0 = ref0, got1 = ref1;
                    const int fracbits = 10 + (int) (r.next() % 6);
                    for (int count : runs) {
                        std::vector<int32_t> in0(count), in1(count);
                        for (int i = 0; i < count; i++) {
                            in0[i] = input(pattern, r);
                            in1[i] = input(pattern, r);
                        }
                        // One channel, then two side by side.
                        std::vector<int32_t> want0 = in0, have0 = in0;
                        ape_filter_run_c(&ref0.cur, want0.data(), nullptr, nullptr, count, order, fracbits, rule);
                        run(&got0.cur, have0.data(), nullptr, nullptr, count, order, fracbits, rule);
                        ASSERT_EQ(have0, want0) << "run of " << count;
                        std::vector<int32_t> want1 = in1, have1 = in1;
                        want0 = in0;
                        have0 = in0;
                        ape_filter_run_c(&ref0.cur, want0.data(), &ref1.cur, want1.data(), count, order, fracbits,
                                         rule);
                        run(&got0.cur, have0.data(), &got1.cur, have1.data(), count, order, fracbits, rule);
                        ASSERT_EQ(have0, want0) << "run of " << count;
                        ASSERT_EQ(have1, want1) << "run of " << count;
                        for (auto [want, have] : {std::make_pair(&ref0, &got0), std::make_pair(&ref1, &got1)}) {
                            ASSERT_EQ(have->buf, want->buf) << "after a run of " << count;
                            ASSERT_EQ(have->delay_at(), want->delay_at());
                            ASSERT_EQ(have->cur.adaptcoeffs - have->buf.data(),
                                      want->cur.adaptcoeffs - want->buf.data());
                            ASSERT_EQ(have->cur.avg, want->cur.avg);
                        }
                    }
                }
}

TEST_P(FilterKernels, MatchesTheReference)
{
    SKIP_UNLESS_SET_BRINGS(GetParam(), filter_run);
    expect_matches_reference(variant(), variant_name(), kAllOrders);
}

// A filter's arithmetic on a hand-made state: products of 16-bit values
// summed modulo 2^32, coefficients updated modulo 2^16.
void expect_products_and_updates_wrap(ape_filter_run_fn run, const std::vector<int> &orders)
{
    for (int order : orders) {
        SCOPED_TRACE("order " + std::to_string(order));
        std::vector<int16_t> buf(3 * order + APE_FILTER_HISTORY, -32768);
        int16_t *history = buf.data() + order;
        APEFilter cur = {buf.data(), history + order, history, history + 2 * order, 0};
        // order products of 2^30 are 0 modulo 2^32 (order is a multiple
        // of 4): the output is the input. A negative input then adds
        // -32768 to every coefficient, which wraps to 0.
        int32_t data[2] = {-7, 5};
        run(&cur, data, nullptr, nullptr, 1, order, 11, 1);
        EXPECT_EQ(data[0], -7);
        EXPECT_EQ(buf[0], 0);
        EXPECT_EQ(buf[(size_t) order - 1], 0);
        // -7 enters the delay line; the adaptation value of a negative
        // output is +32 with an average of 0.
        EXPECT_EQ(history[2 * order], -7);
        EXPECT_EQ(history[order], 32);
        // All coefficients 0 now: the next output is its input again, and
        // a positive input subtracts the adaptation window: 0 - -32768
        // wraps to -32768 for all but the newest value, 32 (halved once
        // after its sample: 16).
        run(&cur, data + 1, nullptr, nullptr, 1, order, 11, 1);
        EXPECT_EQ(data[1], 5);
        EXPECT_EQ(buf[0], -32768);
        EXPECT_EQ(buf[(size_t) order - 1], -32);
        EXPECT_EQ(history[order], 16);
    }
}

TEST(FilterKernelChoice, ReferenceProductsAndUpdatesWrap)
{
    expect_products_and_updates_wrap(ape_filter_run_c, kAllOrders);
}

TEST_P(FilterKernels, ProductsAndUpdatesWrap)
{
    SKIP_UNLESS_SET_BRINGS(GetParam(), filter_run);
    expect_products_and_updates_wrap(variant(), kAllOrders);
}

// The adaptation value of an output under the rule from version 3980 on:
// 32, 16 or 8 by how far the output's magnitude is above the running
// average, for a negative output, its negation for a positive one, and
// nothing for an output of 0, also where the average has gone negative (an
// output of -2^31, whose magnitude wraps, takes it there).
struct AdaptCase {
    int32_t avg, input;
    int16_t want;
};
const AdaptCase kAdaptCases[] = {
    {-1, 0, 0}, {-134217728, 0, 0}, {INT32_MIN, 0, 0}, {0, 0, 0}, {4, 0, 0},
    {-1, 5, -32}, {-1, -5, 32}, {4, 13, -32}, {4, -12, 16}, {4, 6, -16}, {4, -5, 8},
};

// What the filter writes as the adaptation value of one sample, its
// coefficients all 0 so that the output is the input.
int16_t adaptation_of(ape_filter_run_fn run, int order, int32_t avg, int32_t input)
{
    std::vector<int16_t> buf(3 * order + APE_FILTER_HISTORY, 0);
    int16_t *history = buf.data() + order;
    APEFilter f = {buf.data(), history + order, history, history + 2 * order, avg};
    int32_t data = input;
    run(&f, &data, nullptr, nullptr, 1, order, 11, 1);
    EXPECT_EQ(data, input);
    return history[order];
}

void expect_adaptation_rule(ape_filter_run_fn run, const std::vector<int> &orders)
{
    for (int order : orders)
        for (const AdaptCase &c : kAdaptCases)
            EXPECT_EQ(adaptation_of(run, order, c.avg, c.input), c.want)
                << "order " << order << ", average " << c.avg << ", output " << c.input;
    // The same from a frame's start: -2^31 passes through (all coefficients
    // 0) and leaves the average at -2^31 / 16; the 0 after it adapts by
    // nothing. The test model of the format agrees.
    for (int order : orders) {
        std::vector<int16_t> buf(3 * order + APE_FILTER_HISTORY, 0);
        int16_t *history = buf.data() + order;
        APEFilter f = {buf.data(), history + order, history, history + 2 * order, 0};
        int32_t data[2] = {INT32_MIN, 0};
        decoder_test::ModelFilter model(order, 11, 3990);
        run(&f, data, nullptr, nullptr, 1, order, 11, 1);
        EXPECT_EQ(data[0], model.step(INT32_MIN));
        EXPECT_EQ(f.avg, -134217728);
        run(&f, data + 1, nullptr, nullptr, 1, order, 11, 1);
        EXPECT_EQ(data[1], model.step(0));
        EXPECT_EQ(history[order + 1], 0) << "order " << order;
        EXPECT_EQ(model.adapt[1], 0) << "the model, order " << order;
        EXPECT_EQ(f.avg, model.avg);
    }
}

TEST(FilterKernelChoice, ReferenceAdaptsAnOutputOfZeroByNothing)
{
    expect_adaptation_rule(ape_filter_run_c, kAllOrders);
}

TEST_P(FilterKernels, AdaptsAnOutputOfZeroByNothing)
{
    SKIP_UNLESS_SET_BRINGS(GetParam(), filter_run);
    expect_adaptation_rule(variant(), kAllOrders);
}

TEST(FilterModel, AdaptsAsTheFormatSays)
{
    for (const AdaptCase &c : kAdaptCases) {
        decoder_test::ModelFilter model(16, 11, 3990);
        model.avg = c.avg;
        EXPECT_EQ(model.step(c.input), c.input);
        EXPECT_EQ(model.adapt[0], c.want) << "average " << c.avg << ", output " << c.input;
    }
}

// ---- Whole files. ----

struct Decoded {
    std::vector<uint8_t> pcm;
    std::vector<int> crc;
};

// Decodes with the units linked in, the kernels set by `choose` after
// ape_decode_init, the way the playback loop calls the decoder.
template <typename Choose> Decoded decode(const Bytes &file, Choose choose)
{
    static bool plugin_ready = [] {
        get_plugin_info(orvane::host_table())->ip_list[0]->init();
        return true;
    }();
    (void) plugin_ready;
    Decoded out;
    VFSFile *f = memory_file(file);
    APEContext c;
    std::memset(&c, 0, sizeof c);
    auto *d = static_cast<APEDecoderContext *>(std::calloc(1, sizeof(APEDecoderContext)));
    if (ape_read_header(&c, f, 0) == 0 && ape_decode_init(d, &c) == 0) {
        choose(d);
        std::vector<uint8_t> pkt(c.max_packet_size), chunk((size_t) c.channels * APE_CHUNK_BYTES_PER_CHANNEL);
        int size = 0;
        while (ape_read_packet(&c, f, pkt.data(), &size) == 0) {
            int ret;
            do {
                int n = (int) chunk.size();
                ret = ape_decode_frame(d, chunk.data(), &n, pkt.data(), size);
                if (ret < 0)
                    break;
                out.pcm.insert(out.pcm.end(), chunk.begin(), chunk.begin() + n);
            } while (d->samples > 0);
            out.crc.push_back(d->crc_status);
            d->samples = 0;
        }
    }
    ape_decode_close(d);
    std::free(d);
    ape_read_close(&c);
    close_file(f);
    return out;
}

#ifdef TAVREL_X86_KERNELS
// The sets /proc/cpuinfo names, as the probe should find them: the kernel
// reports a set only where the CPU has it and the system saves its
// registers.
uint32_t features_in_cpuinfo(bool &found)
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    found = false;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0)
            continue;
        found = true;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::set<std::string> f;
        for (std::string w; words >> w;)
            f.insert(w);
        auto has = [&](const char *w) { return f.count(w) != 0; };
        uint32_t bits = 0;
        if (has("sse2"))
            bits |= APE_CPU_SSE2;
        if (has("pclmulqdq") && has("sse4_1"))
            bits |= APE_CPU_PCLMUL;
        if ((bits & APE_CPU_SSE2) && has("avx2"))
            bits |= APE_CPU_AVX2;
        if ((bits & APE_CPU_AVX2) && has("avx512f") && has("avx512bw") && has("avx512vl"))
            bits |= APE_CPU_AVX512;
        if ((bits & APE_CPU_AVX512) && has("avx512_vnni"))
            bits |= APE_CPU_AVX512_VNNI;
        return bits;
    }
    return 0;
}
#endif

TEST(FilterKernelChoice, TheProbeFindsWhatTheSystemReports)
{
#ifndef TAVREL_X86_KERNELS
    EXPECT_EQ(ape_cpu_features(), 0u) << "no kernels for this CPU in this build";
#else
    bool found;
    uint32_t want = features_in_cpuinfo(found);
    if (!found)
        GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    if (const char *names = std::getenv("TAVREL_CPU_SETS"))
        want &= ape_cpu_sets_named(names);
    EXPECT_EQ(ape_cpu_features(), want);
#endif
    // A set is only ever reported with the sets it builds on.
    for (int i = 0; i < ape_cpu_set_count; i++) {
        if (ape_cpu_features() & ape_cpu_sets[i].bit) {
            EXPECT_EQ(ape_cpu_features() & ape_cpu_sets[i].requires, ape_cpu_sets[i].requires)
                << ape_cpu_sets[i].name;
        }
    }
}

// The sets a list of names allows: each named set with those it builds
// on, nothing for names of no set.
TEST(CpuSets, NamesAllowTheirSetsWithThoseTheyBuildOn)
{
    const struct {
        const char *names;
        uint32_t allowed;
    } cases[] = {
        {"", 0},
        {"none", 0},
        {"sse3", 0},
        {"avx", 0},
        {"avx22", 0},
        {"sse2", APE_CPU_SSE2},
        {"pclmul", APE_CPU_PCLMUL},
        {"avx2", APE_CPU_AVX2 | APE_CPU_SSE2},
        {"sse2,pclmul", APE_CPU_SSE2 | APE_CPU_PCLMUL},
        {"pclmul,avx2", APE_CPU_PCLMUL | APE_CPU_AVX2 | APE_CPU_SSE2},
        {"avx512", APE_CPU_AVX512 | APE_CPU_AVX2 | APE_CPU_SSE2},
        {"avx512vnni", APE_CPU_AVX512_VNNI | APE_CPU_AVX512 | APE_CPU_AVX2 | APE_CPU_SSE2},
        {"none,avx2,", APE_CPU_AVX2 | APE_CPU_SSE2},
        {",,sse2,,", APE_CPU_SSE2},
        {"AVX2", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ape_cpu_sets_named(c.names), c.allowed) << '"' << c.names << '"';
}

// What the probe reports in a program started with TAVREL_CPU_SETS: this
// test program again, running only the test below, which prints it.
uint32_t features_under(const char *names)
{
    RunOptions o;
    o.argv = {"/proc/self/exe", "--gtest_filter=CpuSets.PrintsTheFeaturesItFinds"};
    o.env = {std::string("TAVREL_CPU_SETS=") + names};
    o.timeout_seconds = 60;
    const RunResult r = run_with(o);
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find("features=");
    EXPECT_NE(at, std::string::npos) << r.out;
    return at == std::string::npos ? ~0u : (uint32_t) std::stoul(r.out.substr(at + 9));
}

TEST(CpuSets, PrintsTheFeaturesItFinds) { std::printf("features=%u\n", ape_cpu_features()); }

TEST(CpuSets, TheEnvironmentKeepsOnlyTheNamedSetsTheCpuHas)
{
    if (std::getenv("TAVREL_CPU_SETS"))
        GTEST_SKIP() << "TAVREL_CPU_SETS is set for this test program itself";
    const uint32_t all = ape_cpu_features();
    EXPECT_EQ(features_under("none"), 0u);
    EXPECT_EQ(features_under(""), 0u);
    EXPECT_EQ(features_under("sse2"), all & APE_CPU_SSE2);
    EXPECT_EQ(features_under("avx2,pclmul"), all & (APE_CPU_AVX2 | APE_CPU_SSE2 | APE_CPU_PCLMUL));
    EXPECT_EQ(features_under("avx512vnni,pclmul"), all);
}

TEST(FilterKernelChoice, DecoderTakesTheChoiceForWhatTheCpuReports)
{
    for (int level = 1000; level <= 5000; level += 1000) {
        SCOPED_TRACE(level);
        APEContext c{};
        c.fileversion = 3990;
        c.compressiontype = (uint16_t) level;
        c.channels = 2;
        c.bps = 16;
        auto *d = static_cast<APEDecoderContext *>(std::calloc(1, sizeof(APEDecoderContext)));
        ASSERT_EQ(ape_decode_init(d, &c), 0);
        const APEKernels want = ape_choose_kernels(ape_cpu_features());
        EXPECT_EQ(d->filter_run, want.filter_run) << want.filter_name;
        EXPECT_EQ(d->predict_stereo, want.predict_stereo) << want.predict_name;
        EXPECT_EQ(d->unpack_stereo, want.unpack_stereo);
        EXPECT_EQ(d->crc32, want.crc32) << want.crc_name;
        ape_decode_use_kernels(d, 0);
        EXPECT_EQ(d->filter_run, &ape_filter_run_c);
        EXPECT_EQ(d->unpack_stereo, nullptr);
        EXPECT_EQ(d->crc32, ape_choose_kernels(0).crc32);
        EXPECT_EQ(d->predict_stereo, ape_choose_kernels(0).predict_stereo);
        ape_decode_close(d);
        std::free(d);
    }
}

// Every level, both filter rules, one and two channels, frames of an odd
// length so that a chunk ends on a single sample; music and a full-scale
// square, whose outputs clip into the delay lines: decoded through the
// reference, through the set's kernels as the decoder chooses them, and
// through them in passes where the choice is the one pass.
class FileDecodes : public testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Sets, FileDecodes, kernel_sets::all(), kernel_sets::name);

// Every file of the table above decoded through the reference and through
// the decoders `setups` make (each a name and what it does to a decoder
// after ape_decode_init), all alike and as apegen encoded them.
typedef std::function<void(APEDecoderContext *)> DecoderSetup;
void expect_files_decode_alike(const std::vector<std::pair<std::string, DecoderSetup>> &setups)
{
    const std::string dir = temp_dir();
    int files = 0;
    for (const char *signal : {"music", "square"})
        for (int version : {3970, 3990})
            for (int level : {1000, 2000, 3000, 4000, 5000})
                for (int channels : {1, 2}) {
                    std::string what = std::string(signal) + " " + std::to_string(version) + " " +
                                       std::to_string(level) + " ch" + std::to_string(channels);
                    SCOPED_TRACE(what);
                    std::string ape = dir + "/f" + std::to_string(files) + ".ape";
                    std::string wav = dir + "/f" + std::to_string(files) + ".wav";
                    files++;
                    std::vector<std::string> argv = {bin("apegen"), "--signal", signal, "--blocks", "10001",
                                                     "--version", std::to_string(version), "--level",
                                                     std::to_string(level), "--channels", std::to_string(channels),
                                                     "-o", ape, "--pcm-out", wav};
                    if (version >= 3980)
                        argv.insert(argv.end(), {"--blocks-per-frame", "4001"});
                    RunResult r = run(argv);
                    ASSERT_EQ(r.status, 0) << r.err;
                    Bytes file = read_file(ape);
                    Bytes want = read_file(wav);
                    want.erase(want.begin(), want.begin() + 44);

                    Decoded ref = decode(file, [](APEDecoderContext *d) { ape_decode_use_kernels(d, 0); });
                    EXPECT_TRUE(ref.pcm == want) << "reference";
                    for (int crc : ref.crc)
                        EXPECT_EQ(crc, APE_CRC_OK) << "reference";
                    for (const auto &named : setups) {
                        const auto &setup = named.second;
                        Decoded got = decode(file, [&](APEDecoderContext *d) { setup(d); });
                        EXPECT_TRUE(got.pcm == want) << named.first;
                        EXPECT_EQ(got.crc, ref.crc) << named.first;
                    }
                }
}

TEST_P(FileDecodes, AlikeThroughTheSetsKernelsAndTheReference)
{
    const int set = GetParam();
    if (!kernel_sets::cpu_has(set))
        GTEST_SKIP() << "this CPU lacks " << kernel_sets::set(set).name;
    const uint32_t features = kernel_sets::features(set);
    expect_files_decode_alike(
        {{"as chosen", [=](APEDecoderContext *d) { ape_decode_use_kernels(d, features); }},
         {"in passes", [=](APEDecoderContext *d) {
              ape_decode_use_kernels(d, features);
              d->unpack_stereo = nullptr;
          }}});
}

#ifdef TAVREL_X86_KERNELS
// ---- The AVX-512 unit under emulation. Its own source compiled against
// plain C++ versions of the intrinsics it uses (tests/kernels), so that it
// is checked on CPUs without AVX-512 too, on the same inputs as the other
// variants. ----

struct Emulated {
    const char *name;
    ape_filter_run_fn run;
};
const Emulated kEmulated[] = {{"avx512", ape_filter_run_avx512_emulated},
                              {"avx512vnni", ape_filter_run_avx512_vnni_emulated}};

class EmulatedAvx512 : public testing::TestWithParam<int> {
protected:
    const Emulated &variant() const { return kEmulated[GetParam()]; }
    // The unit hands order 16, shorter than its registers, to the AVX2
    // variant, which runs only where the CPU has AVX2.
    static std::vector<int> orders()
    {
        std::vector<int> o;
        for (int order : kOrders)
            if (order >= 32 || (ape_cpu_features() & APE_CPU_AVX2))
                o.push_back(order);
        return o;
    }
};
INSTANTIATE_TEST_SUITE_P(Units, EmulatedAvx512, testing::Range(0, 2),
                         [](const testing::TestParamInfo<int> &i) { return std::string(kEmulated[i.param].name); });

TEST_P(EmulatedAvx512, MatchesTheReference) { expect_matches_reference(variant().run, variant().name, orders()); }

TEST_P(EmulatedAvx512, ProductsAndUpdatesWrap) { expect_products_and_updates_wrap(variant().run, orders()); }

TEST_P(EmulatedAvx512, AdaptsAnOutputOfZeroByNothing) { expect_adaptation_rule(variant().run, orders()); }

TEST_P(EmulatedAvx512, FilesDecodeAlike)
{
    if (!(ape_cpu_features() & APE_CPU_AVX2))
        GTEST_SKIP() << "this CPU lacks avx2, which the unit hands order 16 to";
    const ape_filter_run_fn run = variant().run;
    // Every filter through the emulated unit, the rest as the CPU's best.
    expect_files_decode_alike({{variant().name, [=](APEDecoderContext *d) {
                                           ape_decode_use_kernels(d, ape_cpu_features());
                                           d->filter_run = run;
                                           d->unpack_stereo = nullptr;
                                       }}});
}
#endif

} // namespace
