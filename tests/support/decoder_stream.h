/* SPDX-License-Identifier: BSD-2-Clause */
// Test-side tools for the frame decoder: a range encoder for the format's
// two entropy schemes, a packet builder, a plain reference model of the
// filters and the predictor (unbounded history lines, no ring buffers), and
// a thin driver for the plug-in's exported decoder operations.
#pragma once

#include "support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace decoder_test {

using testing_support::Bytes;
using testing_support::api;

inline uint32_t crc32(const uint8_t *p, size_t n, uint32_t crc = 0)
{
    crc = ~crc;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}
inline uint32_t crc32(const Bytes &b) { return crc32(b.data(), b.size()); }

// ---- Range encoder ----

// The code value is kept exactly, as base-256 digits, so carries need no
// special care; the stream is that value shifted left by one bit, as the
// decoder reads its code one bit behind the byte boundaries.
class RangeEncoder {
public:
    // The decoder's range_decode_culshift(shift) then update(sy_f, lt_f).
    bool shifted(uint32_t shift, uint32_t sy_f, uint32_t lt_f)
    {
        normalize();
        uint32_t help = range_ >> shift;
        if (help == 0)
            return false;
        add((uint64_t) help * lt_f);
        range_ = help * sy_f;
        return true;
    }
    // range_decode_culfreq(tot_f) then update(1, value).
    bool freq(uint32_t tot_f, uint32_t value)
    {
        normalize();
        if (tot_f == 0 || range_ / tot_f == 0)
            return false;
        uint32_t help = range_ / tot_f;
        add((uint64_t) help * value);
        range_ = help;
        return true;
    }
    bool bits(uint32_t n, uint32_t value) { return shifted(n, 1, value); }
    // What the decoder's next normalisation would leave as range.
    uint32_t normalized_range() const
    {
        uint32_t r = range_;
        while (r <= (1u << 23))
            r <<= 8;
        return r;
    }
    Bytes finish() const
    {
        Bytes out(low_.size());
        for (size_t i = 0; i < low_.size(); i++)
            out[i] = (uint8_t) ((low_[i] << 1) | (i + 1 < low_.size() ? low_[i + 1] >> 7 : 0));
        return out;
    }

private:
    void normalize()
    {
        while (range_ <= (1u << 23)) {
            low_.push_back(0);
            range_ <<= 8;
        }
    }
    void add(uint64_t v)
    {
        for (size_t i = low_.size(); v != 0;) {
            if (i == 0)
                std::abort(); // outside the interval: a fault in this encoder
            --i;
            uint64_t s = low_[i] + (v & 0xFF);
            low_[i] = (uint8_t) s;
            v = (v >> 8) + (s >> 8);
        }
    }
    Bytes low_{0};
    uint32_t range_ = 128;
};

inline const uint32_t *counts(bool rule_3980)
{
    static const uint32_t c3970[65] = {
        0,     14824, 28224, 39348, 47855, 53994, 58171, 60926, 62682, 63786, 64463, 64878, 65126,
        65276, 65365, 65419, 65450, 65469, 65480, 65487, 65491, 65493, 65494, 65495, 65496, 65497,
        65498, 65499, 65500, 65501, 65502, 65503, 65504, 65505, 65506, 65507, 65508, 65509, 65510,
        65511, 65512, 65513, 65514, 65515, 65516, 65517, 65518, 65519, 65520, 65521, 65522, 65523,
        65524, 65525, 65526, 65527, 65528, 65529, 65530, 65531, 65532, 65533, 65534, 65535, 65536};
    static const uint32_t c3980[65] = {
        0,     19578, 36160, 48417, 56323, 60899, 63265, 64435, 64971, 65232, 65351, 65416, 65447,
        65466, 65476, 65482, 65485, 65488, 65490, 65491, 65492, 65493, 65494, 65495, 65496, 65497,
        65498, 65499, 65500, 65501, 65502, 65503, 65504, 65505, 65506, 65507, 65508, 65509, 65510,
        65511, 65512, 65513, 65514, 65515, 65516, 65517, 65518, 65519, 65520, 65521, 65522, 65523,
        65524, 65525, 65526, 65527, 65528, 65529, 65530, 65531, 65532, 65533, 65534, 65535, 65536};
    return rule_3980 ? c3980 : c3970;
}

struct Rice {
    uint32_t k = 10, ksum = 16384;
};

// Encodes residuals as the decoder reads them; false where the decoder would
// give up (a Rice state or divisor that only a damaged stream reaches).
class ResidualEncoder {
public:
    explicit ResidualEncoder(int version) : v3980_(version >= 3980) {}

    static uint32_t code_of(int64_t residual)
    {
        return (uint32_t) (residual > 0 ? 2 * residual - 1 : -2 * residual);
    }

    bool value(Rice &rice, int64_t residual) { return code(rice, code_of(residual)); }

    bool code(Rice &rice, uint32_t x)
    {
        if (v3980_) {
            uint32_t pivot = std::max<uint32_t>(rice.ksum >> 5, 1);
            uint32_t overflow = x / pivot, base = x % pivot;
            if (overflow < 63) {
                if (!symbol(overflow))
                    return false;
            } else if (!symbol(63) || !rc.bits(16, overflow >> 16) || !rc.bits(16, overflow & 0xFFFF)) {
                return false;
            }
            if (!rc.freq(pivot, base))
                return false;
        } else {
            uint32_t tmpk = rice.k ? rice.k - 1 : 0;
            uint32_t overflow = tmpk >= 32 ? 0 : x >> tmpk;
            if (tmpk < 32 && overflow < 63) {
                if (!symbol(overflow) || !raw(tmpk, x & (uint32_t) ((1ull << tmpk) - 1)))
                    return false;
            } else {
                uint32_t t = 0;
                while (t < 32 && (x >> t) != 0)
                    t++;
                if (t > 31 || !symbol(63) || !rc.bits(5, t) || !raw(t, x))
                    return false;
            }
        }
        return update(rice, x);
    }

    // The format's Rice adaptation, as the decoder must follow it.
    static bool update(Rice &r, uint32_t x)
    {
        int64_t half = (int64_t) (int32_t) (x + 1u) / 2;
        r.ksum = r.ksum + (uint32_t) half - ((r.ksum + 16) >> 5);
        if (r.k > 0 && r.ksum < (1u << (r.k + 4)))
            r.k--;
        else if (r.k + 5 >= 32)
            return false; // the decoder refuses a shift by 32
        else if ((uint64_t) r.ksum >= (1ull << (r.k + 5)))
            r.k++;
        return true;
    }

    RangeEncoder rc;

private:
    bool symbol(uint32_t s)
    {
        const uint32_t *c = counts(v3980_);
        return rc.shifted(16, c[s + 1] - c[s], c[s]);
    }
    bool raw(uint32_t t, uint32_t v)
    {
        if (t <= 16)
            return rc.bits(t, v);
        return rc.bits(16, v & 0xFFFF) && rc.bits(t - 16, v >> 16);
    }
    bool v3980_;
};

// ---- Packets ----

// Bytes as the decoder reads them (big-endian words) become a packet of
// little-endian words. Unpadded, a partial last word is stored reversed among
// its own bytes, which is how the decoder takes such a word back.
inline Bytes packet_from_stream_order(const Bytes &d, bool pad = true)
{
    Bytes b = d;
    if (pad)
        while (b.size() % 4)
            b.push_back(0);
    size_t whole = b.size() / 4 * 4;
    for (size_t i = 0; i < whole; i += 4) {
        std::swap(b[i], b[i + 3]);
        std::swap(b[i + 1], b[i + 2]);
    }
    std::reverse(b.begin() + (long) whole, b.end());
    return b;
}

inline void put_be32(Bytes &b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back((uint8_t) (v >> s));
}

struct Frame {
    int version = 3990;
    int channels = 2;
    std::optional<int32_t> blocks; // the prefix's block count; unset: the residuals' count
    uint32_t skip = 0;
    uint32_t crc = 0;
    bool flags_word = false; // announce a flags word (bit 31 of the CRC word)
    uint32_t flags = 0;
    std::vector<int64_t> y, x; // residuals of channel Y (first) and X (second)
    Bytes tail;                // bytes after the range-coded stream
    size_t encoded = 0;        // blocks the encoder managed (all, unless it gave up)

    bool mono_path() const { return channels == 1 || (flags & 4); }
    bool silent() const { return flags & 3; }
};

// The frame's bytes in the decoder's reading order, prefix included;
// `stream` receives the range-coded bytes alone.
inline Bytes stream_order(Frame &f, Bytes *stream = nullptr)
{
    ResidualEncoder enc(f.version);
    Rice ry, rx;
    f.encoded = 0;
    if (!f.silent()) {
        for (size_t i = 0; i < f.y.size(); i++) {
            if (!enc.value(ry, f.y[i]))
                break;
            if (!f.mono_path() && !enc.value(rx, f.x[i]))
                break;
            f.encoded++;
        }
    }
    Bytes s = enc.rc.finish();
    if (stream)
        *stream = s;
    Bytes d;
    put_be32(d, (uint32_t) (f.blocks ? *f.blocks : (int32_t) f.y.size()));
    put_be32(d, f.skip);
    for (uint32_t i = 0; i < f.skip; i++)
        d.push_back(0xA5);
    put_be32(d, f.crc | (f.flags_word ? 0x80000000u : 0));
    if (f.flags_word)
        put_be32(d, f.flags);
    d.push_back(0x00); // passed over
    d.insert(d.end(), s.begin(), s.end());
    d.insert(d.end(), f.tail.begin(), f.tail.end());
    return d;
}

// Header bytes in front of the range-coded stream: prefix, skip, CRC word,
// flags word, the passed-over byte.
inline size_t header_bytes(const Frame &f) { return 8 + f.skip + 4 + (f.flags_word ? 4 : 0) + 1; }

// The frame as the packet reader hands it over.
inline Bytes build(Frame &f, Bytes *stream = nullptr) { return packet_from_stream_order(stream_order(f, stream)); }

// ---- Reference model ----

inline int32_t w32(int64_t v) { return (int32_t) (uint32_t) (uint64_t) v; }
inline int32_t negsign(int32_t v) { return v > 0 ? -1 : v < 0 ? 1 : 0; }

// One adaptive filter with every past output and adaptation value kept.
struct ModelFilter {
    int order, fracbits, version;
    std::vector<int16_t> coeffs;
    std::vector<int16_t> delay, adapt; // by sample index
    int32_t avg = 0;

    ModelFilter(int o, int f, int v) : order(o), fracbits(f), version(v), coeffs((size_t) o, 0) {}

    int16_t at(const std::vector<int16_t> &line, int64_t i) const { return i < 0 ? 0 : line[(size_t) i]; }

    int32_t step(int32_t x)
    {
        int64_t t = (int64_t) delay.size();
        int64_t sum = 0;
        for (int k = 0; k < order; k++)
            sum += (int64_t) coeffs[(size_t) k] * at(delay, t - order + k);
        for (int k = 0; k < order; k++) {
            int16_t a = at(adapt, t - order + k);
            if (x < 0)
                coeffs[(size_t) k] = (int16_t) (coeffs[(size_t) k] + a);
            else if (x > 0)
                coeffs[(size_t) k] = (int16_t) (coeffs[(size_t) k] - a);
        }
        int32_t res = w32((int64_t) x + (w32(sum + (1 << (fracbits - 1))) >> fracbits));
        delay.push_back((int16_t) std::min(32767, std::max(-32768, res)));
        int16_t a;
        if (version >= 3980) {
            int32_t absres = res < 0 ? w32(-(int64_t) res) : res;
            int16_t m = absres > w32(3LL * avg) ? 32 : absres > w32(4LL * avg) / 3 ? 16 : absres > 0 ? 8 : 0;
            a = res < 0 ? m : res > 0 ? (int16_t) -m : 0; // 0 for 0, whatever avg says
            avg = w32((int64_t) avg + w32((int64_t) absres - avg) / 16);
        } else {
            a = res < 0 ? 4 : res > 0 ? -4 : 0;
        }
        adapt.push_back(a);
        auto halve = [&](int64_t back) {
            if (t - back >= 0)
                adapt[(size_t) (t - back)] = (int16_t) (adapt[(size_t) (t - back)] >> 1);
        };
        if (version >= 3980) {
            halve(1);
            halve(2);
            halve(8);
        } else {
            halve(4);
            halve(8);
        }
        return res;
    }
};

// One channel of the predictor, its lines as plain shifting arrays.
struct ModelChannel {
    int32_t lastA = 0, filterA = 0, filterB = 0;
    int32_t cA[4] = {360, 317, -109, 98};
    int32_t cB[5] = {0, 0, 0, 0, 0};
    int32_t a[4] = {0, 0, 0, 0}; // stage-A input, then its first differences, newest first
    int32_t b[5] = {0, 0, 0, 0, 0};

    static void push(int32_t *line, int n, int32_t input)
    {
        // The previous input sits in line[0]; the differences shift down.
        int32_t diff = w32((int64_t) input - line[0]);
        for (int i = n - 1; i >= 2; i--)
            line[i] = line[i - 1];
        line[1] = diff;
        line[0] = input;
    }

    // Stage A only (mono) or both stages (stereo, with the other channel's
    // latest output).
    int32_t step(int32_t x, bool stage_b, int32_t other_filterA)
    {
        push(a, 4, lastA);
        int64_t pA = 0;
        for (int k = 0; k < 4; k++)
            pA += (int64_t) a[k] * cA[k];
        int32_t predA = w32(pA), predB = 0;
        if (stage_b) {
            push(b, 5, w32((int64_t) other_filterA - (w32((int64_t) filterB * 31) >> 5)));
            filterB = other_filterA;
            int64_t pB = 0;
            for (int k = 0; k < 5; k++)
                pB += (int64_t) b[k] * cB[k];
            predB = w32(pB);
        }
        int32_t pred = stage_b ? (w32((int64_t) predA + (predB >> 1)) >> 10) : (predA >> 10);
        lastA = w32((int64_t) x + pred);
        filterA = w32((int64_t) lastA + (w32((int64_t) filterA * 31) >> 5));
        if (x != 0) {
            int dir = x > 0 ? -1 : 1;
            for (int k = 0; k < 4; k++)
                cA[k] = w32((int64_t) cA[k] + dir * negsign(a[k]));
            if (stage_b)
                for (int k = 0; k < 5; k++)
                    cB[k] = w32((int64_t) cB[k] + dir * negsign(b[k]));
        }
        return filterA;
    }
};

inline void level_table(int level, int &n, int orders[3], int fracbits[3])
{
    static const int o[5][3] = {{0, 0, 0}, {16, 0, 0}, {64, 0, 0}, {32, 256, 0}, {16, 256, 1280}};
    static const int f[5][3] = {{0, 0, 0}, {11, 0, 0}, {11, 0, 0}, {10, 13, 0}, {11, 13, 15}};
    int set = level / 1000 - 1;
    n = 0;
    for (int i = 0; i < 3 && o[set][i]; i++, n++) {
        orders[i] = o[set][i];
        fracbits[i] = f[set][i];
    }
}

// The PCM a frame should decode to: residuals through the filter cascade,
// prediction, decorrelation, low 16 bits out.
inline Bytes model_pcm(const Frame &fr, int level)
{
    size_t n = fr.y.size();
    std::vector<int32_t> y(n), x(n);
    for (size_t i = 0; i < n; i++) {
        y[i] = fr.silent() ? 0 : w32(fr.y[i]);
        x[i] = fr.silent() || fr.mono_path() ? 0 : w32(fr.x[i]);
    }
    if (!fr.silent()) {
        int levels, orders[3], fracbits[3];
        level_table(level, levels, orders, fracbits);
        for (int l = 0; l < levels; l++) {
            ModelFilter f0(orders[l], fracbits[l], fr.version), f1(orders[l], fracbits[l], fr.version);
            for (size_t i = 0; i < n; i++)
                y[i] = f0.step(y[i]);
            if (!fr.mono_path())
                for (size_t i = 0; i < n; i++)
                    x[i] = f1.step(x[i]);
        }
        ModelChannel c0, c1;
        for (size_t i = 0; i < n; i++) {
            if (fr.mono_path()) {
                y[i] = c0.step(y[i], false, 0);
                x[i] = y[i];
            } else {
                int32_t r0 = c0.step(y[i], true, c1.filterA);
                int32_t r1 = c1.step(x[i], true, c0.filterA);
                int32_t left = w32((int64_t) r1 - r0 / 2);
                y[i] = left;
                x[i] = w32((int64_t) left + r0);
            }
        }
    }
    Bytes pcm;
    for (size_t i = 0; i < n; i++) {
        for (int c = 0; c < fr.channels; c++) {
            uint16_t v = (uint16_t) (c == 0 ? y[i] : x[i]);
            pcm.push_back((uint8_t) v);
            pcm.push_back((uint8_t) (v >> 8));
        }
    }
    return pcm;
}

// ---- Driving the plug-in's decoder ----

// Collects what the process writes on standard error meanwhile.
class StderrCapture {
public:
    StderrCapture()
    {
        fflush(stderr);
        char tmpl[] = "/tmp/tavrel-stderr-XXXXXX";
        fd_ = mkstemp(tmpl);
        unlink(tmpl);
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    std::string text()
    {
        fflush(stderr);
        std::string s;
        char buf[4096];
        ssize_t n;
        lseek(fd_, 0, SEEK_SET);
        while ((n = read(fd_, buf, sizeof buf)) > 0)
            s.append(buf, (size_t) n);
        return s;
    }
    ~StderrCapture()
    {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        close(fd_);
    }

private:
    int fd_, saved_;
};

struct Call {
    int ret;
    int size; // *data_size on return
    Bytes pcm;
};

class Decoder {
public:
    APEContext ctx{};
    APEDecoderContext *d;

    Decoder() : d(static_cast<APEDecoderContext *>(std::calloc(1, sizeof(APEDecoderContext)))) {}
    ~Decoder()
    {
        if (inited_)
            api().ape_decode_close(d);
        std::free(d);
    }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    int init(int version, int level, int channels, int bps = 16)
    {
        ctx.fileversion = (int16_t) version;
        ctx.compressiontype = (uint16_t) level;
        ctx.channels = (uint16_t) channels;
        ctx.bps = (uint16_t) bps;
        int r = api().ape_decode_init(d, &ctx);
        inited_ = r == 0;
        return r;
    }

    // Set up from a container record, as the playback loop does.
    int init(const APEContext &c)
    {
        ctx = c;
        int r = api().ape_decode_init(d, &ctx);
        inited_ = r == 0;
        return r;
    }

    int capacity() const { return d->channels * APE_CHUNK_BYTES_PER_CHANNEL; }

    Call call(const Bytes &pkt, int cap = -1, int len = -1)
    {
        Call c;
        c.size = cap < 0 ? capacity() : cap;
        Bytes out((size_t) std::max(c.size, 1), 0xEE);
        c.ret = api().ape_decode_frame(d, out.data(), &c.size, pkt.data(), len < 0 ? (int) pkt.size() : len);
        if (c.ret >= 0 && c.size > 0)
            c.pcm.assign(out.begin(), out.begin() + c.size);
        return c;
    }

    // Every chunk of the frame, until no blocks are left or a call refuses.
    std::vector<Call> frame(const Bytes &pkt, int len = -1)
    {
        std::vector<Call> calls;
        do {
            calls.push_back(call(pkt, -1, len));
        } while (calls.back().ret >= 0 && d->samples > 0 && calls.size() < 100000);
        return calls;
    }

    static Bytes joined(const std::vector<Call> &calls)
    {
        Bytes b;
        for (auto &c : calls)
            b.insert(b.end(), c.pcm.begin(), c.pcm.end());
        return b;
    }

private:
    bool inited_ = false;
};

} // namespace decoder_test
