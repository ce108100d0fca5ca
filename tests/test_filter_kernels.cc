// The adaptive filters' inner loop: every variant this CPU runs against the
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
    ape_filter_cursor cur;
    Filter(int order, Values v, Rng &r) : buf(3 * order + 512)
    {
        for (size_t i = 0; i < buf.size(); i++)
            buf[i] = draw(v, r, i >= (size_t) order && i < (size_t) (2 * order + 512));
        int16_t *history = buf.data() + order;
        int16_t *delay = history + 2 * order + (int) (r.next() % 512);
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

TEST(FilterKernels, EveryVariantMatchesTheReference)
{
    const ape_filter_kernel *k;
    int n = ape_filter_kernels(&k);
    ASSERT_GE(n, 1);
    EXPECT_STREQ(k[0].name, "c");
    EXPECT_EQ(k[0].run, &ape_filter_run_c);
    // Runs as the decoder makes them, of a single sample, of odd lengths,
    // and long enough to move the history once or twice.
    const int runs[] = {1, 2, 3, 17, 600, 1201};
    for (int ki = 1; ki < n; ki++)
        for (int order : kOrders)
            for (Values v : kValues)
                for (int pattern = 0; pattern < kInputPatterns; pattern++)
                    for (int rule = 0; rule < 2; rule++) {
                        SCOPED_TRACE(std::string(k[ki].name) + " order " + std::to_string(order) + " " + name(v) +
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
                            k[ki].run(&got0.cur, have0.data(), nullptr, nullptr, count, order, fracbits, rule);
                            ASSERT_EQ(have0, want0) << "run of " << count;
                            std::vector<int32_t> want1 = in1, have1 = in1;
                            want0 = in0;
                            have0 = in0;
                            ape_filter_run_c(&ref0.cur, want0.data(), &ref1.cur, want1.data(), count, order, fracbits,
                                             rule);
                            k[ki].run(&got0.cur, have0.data(), &got1.cur, have1.data(), count, order, fracbits, rule);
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

// The reference's own arithmetic on a hand-made state: products of 16-bit
// values summed modulo 2^32, coefficients updated modulo 2^16.
TEST(FilterKernels, ProductsAndUpdatesWrap)
{
    const ape_filter_kernel *k;
    int n = ape_filter_kernels(&k);
    for (int ki = 0; ki < n; ki++)
        for (int order : kOrders) {
            SCOPED_TRACE(std::string(k[ki].name) + " order " + std::to_string(order));
            std::vector<int16_t> buf(3 * order + 512, -32768);
            int16_t *history = buf.data() + order;
            ape_filter_cursor cur = {buf.data(), history + order, history, history + 2 * order, 0};
            // order products of 2^30 are 0 modulo 2^32 (order is a multiple
            // of 4): the output is the input. A negative input then adds
            // -32768 to every coefficient, which wraps to 0.
            int32_t data[2] = {-7, 5};
            k[ki].run(&cur, data, nullptr, nullptr, 1, order, 11, 1);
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
            k[ki].run(&cur, data + 1, nullptr, nullptr, 1, order, 11, 1);
            EXPECT_EQ(data[1], 5);
            EXPECT_EQ(buf[0], -32768);
            EXPECT_EQ(buf[(size_t) order - 1], -32);
            EXPECT_EQ(history[order], 16);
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
    EXPECT_EQ(d->filter_run, k[n - 1].run) << k[n - 1].name;
    const ape_predict_kernel *p;
    int np = ape_predict_kernels(&p);
    EXPECT_EQ(d->predict_stereo, p[np - 1].run) << p[np - 1].name;
    const ape_crc32_kernel *crc;
    int ncrc = ape_crc32_kernels(&crc);
    EXPECT_EQ(d->crc32, crc[ncrc - 1].run) << crc[ncrc - 1].name;
    ape_decode_use_reference_kernels(d);
    EXPECT_EQ(d->filter_run, &ape_filter_run_c);
    EXPECT_EQ(d->predict_stereo, p[0].run);
    EXPECT_EQ(d->unpack_stereo, nullptr);
    EXPECT_EQ(d->crc32, crc[0].run);
    ape_decode_close(d);
    std::free(d);
}

// Every level, both filter rules, one and two channels, frames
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

                    Decoded ref = decode(file, [](APEDecoderContext *d) { ape_decode_use_reference_kernels(d); });
                    EXPECT_TRUE(ref.pcm == want) << "reference";
                    for (int crc : ref.crc)
                        EXPECT_EQ(crc, APE_CRC_OK) << "reference";
                    for (int ki = 0; ki < n; ki++) {
                        Decoded got = decode(file, [&](APEDecoderContext *d) {
                            d->filter_run = k[ki].run;
                            d->unpack_stereo = nullptr;
                        });
                        EXPECT_TRUE(got.pcm == want) << k[ki].name;
                        EXPECT_EQ(got.crc, ref.crc) << k[ki].name;
                    }
                    // As ape_decode_init set it up: in one pass where it chose that.
                    Decoded got = decode(file, [](APEDecoderContext *) {});
                    EXPECT_TRUE(got.pcm == want) << "as set up";
                    EXPECT_EQ(got.crc, ref.crc) << "as set up";
                }
}

} // namespace
