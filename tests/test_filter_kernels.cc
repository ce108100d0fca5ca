// The adaptive filters' inner step: every variant this CPU runs against the
// plain C++ reference, on random and extreme values at every order the format
// uses, and whole files decoded through each variant and through the
// reference, sample by sample as the format describes it.
#include "support/support.h"

#include "../src/tavrel/apedec_kernels.h"
#include "../src/tavrel/plugin.h"

#include <cstring>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

const int kOrders[] = {16, 32, 64, 256, 1280};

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

// Inputs whose signs pick the update: all negative (always add), all
// positive (always subtract), all zero, or mixed.
int32_t input(int pattern, Rng &r)
{
    switch (pattern) {
    case 0: return -1 - (int32_t) (r.next() >> 1);
    case 1: return 1 + (int32_t) (r.next() >> 2);
    case 2: return 0;
    default: return (int32_t) (r.next() % 3) - 1;
    }
}

// One filter's storage as the decoder lays it out: coefficients, then the
// history area with the adaptation window below the delay window.
struct Storage {
    std::vector<int16_t> coeffs, history;
    Storage(int order, Values v, Rng &r) : coeffs(order), history(2 * order + 512)
    {
        for (auto &c : coeffs)
            c = draw(v, r, false);
        for (size_t i = 0; i < history.size(); i++)
            history[i] = draw(v, r, (int) i < order);
    }
};

TEST(FilterKernels, EveryVariantMatchesTheReference)
{
    const ape_filter_kernel *k;
    int n = ape_filter_kernels(&k);
    ASSERT_GE(n, 1);
    EXPECT_STREQ(k[0].name, "c");
    for (int ki = 1; ki < n; ki++) {
        for (int order : kOrders)
            for (Values v : kValues)
                for (int pattern = 0; pattern < 4; pattern++) {
                    SCOPED_TRACE(std::string(k[ki].name) + " order " + std::to_string(order) + " " + name(v) +
                                 " inputs " + std::to_string(pattern));
                    Rng r{(uint32_t) (order * 131 + (int) v * 17 + pattern)};
                    Storage ref(order, v, r);
                    Storage got = ref;
                    // The windows slide a value a step, so every alignment of
                    // them against the coefficients comes up.
                    for (int pos = 0; pos < 510; pos += 3) {
                        int32_t x0 = input(pattern, r), x1 = input(pattern, r);
                        const int16_t *dr = ref.history.data() + order + pos, *ar = ref.history.data() + pos;
                        const int16_t *dg = got.history.data() + order + pos, *ag = got.history.data() + pos;
                        int32_t want = ape_filter_step_c(ref.coeffs.data(), dr, ar, order, x0);
                        int32_t have = k[ki].step(got.coeffs.data(), dg, ag, order, x0);
                        ASSERT_EQ(have, want) << "step at " << pos;
                        ASSERT_EQ(got.coeffs, ref.coeffs) << "step at " << pos;

                        int32_t want2 = 0, have2 = 0;
                        want = ape_filter_pair_c(ref.coeffs.data(), dr + 1, ar + 1, order, x0, x1, &want2);
                        have = k[ki].pair(got.coeffs.data(), dg + 1, ag + 1, order, x0, x1, &have2);
                        ASSERT_EQ(have, want) << "pair at " << pos;
                        ASSERT_EQ(have2, want2) << "pair at " << pos;
                        ASSERT_EQ(got.coeffs, ref.coeffs) << "pair at " << pos;
                    }
                }
    }
}

// The sums the format wraps: 16 products of -32768 x -32768 are 2^34, which
// is 0 modulo 2^32; one product more gives 2^30.
TEST(FilterKernels, ProductsWrapAt32Bits)
{
    const ape_filter_kernel *k;
    int n = ape_filter_kernels(&k);
    for (int ki = 0; ki < n; ki++)
        for (int order : kOrders) {
            SCOPED_TRACE(std::string(k[ki].name) + " order " + std::to_string(order));
            std::vector<int16_t> c(order, -32768), d(order + 1, -32768), a(order + 1, -32768);
            EXPECT_EQ(k[ki].step(c.data(), d.data(), a.data(), order, 0), 0);
            c[0] = 1;
            d[0] = 1;
            // order - 1 products of 2^30 and one of 1.
            EXPECT_EQ((uint32_t) k[ki].step(c.data(), d.data(), a.data(), order, 0),
                      (uint32_t) (order - 1) * (1u << 30) + 1u);
            // -32768 + -32768 wraps to 0; 1 + -32768 is -32767.
            k[ki].step(c.data(), d.data(), a.data(), order, -5);
            EXPECT_EQ(c[0], -32767);
            EXPECT_EQ(c[order - 1], 0);
            // 0 - -32768 wraps to -32768.
            k[ki].step(c.data(), d.data(), a.data(), order, 5);
            EXPECT_EQ(c[order - 1], -32768);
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
        std::vector<uint8_t> pkt(c.max_packet_size), chunk((size_t) c.channels * 9216);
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

TEST(FilterKernels, DecoderChoosesTheLastVariantAndCanBeToldToUseTheReference)
{
    const ape_filter_kernel *k;
    int n = ape_filter_kernels(&k);
    APEContext c{};
    c.fileversion = 3990;
    c.compressiontype = 3000;
    c.channels = 2;
    c.bps = 16;
    auto *d = static_cast<APEDecoderContext *>(std::calloc(1, sizeof(APEDecoderContext)));
    ASSERT_EQ(ape_decode_init(d, &c), 0);
    EXPECT_EQ(d->filter_step, k[n - 1].step) << k[n - 1].name;
    EXPECT_EQ(d->filter_pair, n > 1 ? k[n - 1].pair : nullptr);
    ape_decode_use_reference_kernels(d);
    EXPECT_EQ(d->filter_step, &ape_filter_step_c);
    EXPECT_EQ(d->filter_pair, nullptr);
    ape_decode_close(d);
    std::free(d);
}

// Every level with filters, both filter rules, one and two channels, frames
// of an odd length so that a chunk ends on a single sample; music and a
// full-scale square, whose outputs clip into the delay lines.
TEST(FilterKernels, FilesDecodeAlikeThroughEveryVariantAndTheReference)
{
    const ape_filter_kernel *k;
    int n = ape_filter_kernels(&k);
    const std::string dir = temp_dir();
    int files = 0;
    for (const char *signal : {"music", "square"})
        for (int version : {3970, 3990})
            for (int level : {2000, 3000, 4000, 5000})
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

                    Decoded ref = decode(file, [](APEDecoderContext *d) { ape_decode_use_reference_kernels(d); });
                    EXPECT_TRUE(ref.pcm == want) << "reference";
                    for (int crc : ref.crc)
                        EXPECT_EQ(crc, APE_CRC_OK) << "reference";
                    for (int ki = 0; ki < n; ki++) {
                        Decoded got = decode(file, [&](APEDecoderContext *d) {
                            d->filter_step = k[ki].step;
                            d->filter_pair = k[ki].pair;
                        });
                        EXPECT_TRUE(got.pcm == want) << k[ki].name;
                        EXPECT_EQ(got.crc, ref.crc) << k[ki].name;
                    }
                }
}

} // namespace
