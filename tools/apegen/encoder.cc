// SPDX-License-Identifier: BSD-2-Clause
#include "encoder.h"

#include "tables.h"

#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace apegen {

namespace {

// The decoder's arithmetic wraps at 32 bits; so does ours, without relying on
// signed overflow.
inline int32_t wadd(int32_t a, int32_t b) { return (int32_t) ((uint32_t) a + (uint32_t) b); }
inline int32_t wsub(int32_t a, int32_t b) { return (int32_t) ((uint32_t) a - (uint32_t) b); }
inline int32_t wmul(int32_t a, int32_t b) { return (int32_t) ((uint32_t) a * (uint32_t) b); }

// The predictor's sign function is negated: -1 for positive values.
inline int32_t apesign(int32_t v) { return v > 0 ? -1 : (v < 0 ? 1 : 0); }

// ---------------------------------------------------------------------------
// Range encoder.
//
// The decoder keeps a 31-bit window `low` on the code value and feeds it one
// byte at a time from the right, one bit behind the byte boundaries: its
// first byte gives 7 bits, and after the first normalisation (three more
// bytes) the window holds the code's first 31 bits with `range` = 2^31.
// The encoder therefore starts at low = 0, range = 2^31, and its window's
// bits 30..23 are exactly the next byte of the stream. A carry out of the
// window (bit 31) belongs to the last byte already written and is added to
// it there. Both sides normalise at the same moments (range <= 2^23) and
// compute the same step sizes, so their ranges never differ.
//
// In front of the stream sits the one byte the decoder passes over; a carry
// could only reach it if the interval left [0, 1), which nested intervals
// never do.
class RangeEncoder {
public:
    explicit RangeEncoder(std::vector<uint8_t> &out) : out_(out)
    {
        first_ = out_.size();
        out_.push_back(0); // the byte the decoder passes over
    }

    // A symbol of width sy_f at cumulative position lt_f, out of 2^shift.
    void encode_shift(uint32_t lt_f, uint32_t sy_f, int shift)
    {
        normalize();
        uint32_t r = range_ >> shift;
        add(r * lt_f);
        range_ = r * sy_f;
    }

    // A value below tot_f, coded uniformly.
    void encode_freq(uint32_t value, uint32_t tot_f)
    {
        normalize();
        uint32_t r = range_ / tot_f;
        if (r == 0)
            throw EncodeError("signal too loud for the entropy coder (pivot " + std::to_string(tot_f) + ")");
        add(r * value);
        range_ = r;
    }

    // A raw n-bit number.
    void encode_bits(uint32_t value, int n) { encode_shift(value, 1, n); }

    // Ends the stream. The decoder normalised before the last value, not
    // after it, so it stops at the end of our window as it stood then: four
    // bytes past what we had written. What it reads there must lie inside
    // the final interval at its precision, which holds for any code value
    // inside it at ours. Once normalised, the interval is wider than 2^23,
    // so the window's top byte plus one, followed by zeros, is such a value;
    // encoders end their frames the same way. Bytes the normalisation adds
    // here are left unread.
    void flush()
    {
        normalize();
        add((1u << 23) - (low_ & ((1u << 23) - 1)));
        out_.push_back((uint8_t) (low_ >> 23));
        out_.push_back(0);
        out_.push_back(0);
        out_.push_back(0);
    }

private:
    void normalize()
    {
        while (range_ <= (1u << 23)) {
            out_.push_back((uint8_t) (low_ >> 23));
            low_ = (low_ << 8) & 0x7FFFFFFFu;
            range_ <<= 8;
        }
    }

    void add(uint32_t v)
    {
        low_ += v; // low < 2^31 and v < range <= 2^31: no 32-bit overflow
        if (low_ & 0x80000000u) {
            low_ &= 0x7FFFFFFFu;
            size_t i = out_.size();
            do {
                if (i == first_ + 1)
                    throw EncodeError("internal error: range coder carry past the stream start");
                --i;
            } while (++out_[i] == 0);
            carries++;
            if (i + 1 < out_.size())
                long_carries++;
        }
    }

public:
    uint64_t carries = 0, long_carries = 0; // carries, and those that ran through 0xFF bytes

private:
    std::vector<uint8_t> &out_;
    size_t first_;
    uint32_t low_ = 0;
    uint32_t range_ = 1u << 31;
};

// ---------------------------------------------------------------------------
// Adaptive Rice model and the two value schemes.

struct Rice {
    uint32_t k = 10;
    uint32_t ksum = 16384;
};

void update_rice(Rice &rice, uint32_t x)
{
    int32_t half = ((int32_t) x + 1) / 2; // x < 2^31 - 1 here, so no overflow
    rice.ksum += (uint32_t) half - ((rice.ksum + 16) >> 5);
    if (rice.k > 0 && (uint64_t) rice.ksum < ((uint64_t) 1 << (rice.k + 4)))
        rice.k--;
    else if (((uint64_t) rice.ksum >> (rice.k + 5)) != 0)
        rice.k++;
}

// Residual to code: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
uint32_t code_of(int32_t e)
{
    if (e >= (1 << 30) || e <= -(1 << 30))
        throw EncodeError("residual " + std::to_string(e) + " is beyond what the entropy coder carries");
    return e > 0 ? 2u * (uint32_t) e - 1 : 2u * (uint32_t) -e;
}

int bit_length(uint32_t v)
{
    int n = 0;
    while (v) {
        n++;
        v >>= 1;
    }
    return n;
}

class ValueCoder {
public:
    ValueCoder(RangeEncoder &rc, bool scheme_3980, Stats &stats)
        : rc_(rc), scheme_3980_(scheme_3980), stats_(stats)
    {
    }

    void encode(Rice &rice, int32_t residual)
    {
        uint32_t x = code_of(residual);
        if (scheme_3980_)
            encode_3980(rice, x);
        else
            encode_3970(rice, x);
        update_rice(rice, x);
        stats_.values++;
        if (rice.k > stats_.max_k)
            stats_.max_k = rice.k;
    }

private:
    void symbol(const uint32_t *counts, uint32_t s)
    {
        rc_.encode_shift(counts[s], counts[s + 1] - counts[s], 16);
    }

    // Raw bits of the 3970 scheme: more than 16 go low half first.
    void raw_3970(uint32_t v, int n)
    {
        if (n <= 16) {
            rc_.encode_bits(v, n);
        } else {
            stats_.long_raw++;
            rc_.encode_bits(v & 0xFFFF, 16);
            rc_.encode_bits(v >> 16, n - 16);
        }
    }

    // The top of x picks a symbol and k - 1 low bits follow raw; when the
    // top is 63 or more, the escape carries a 5-bit width and x whole.
    void encode_3970(const Rice &rice, uint32_t x)
    {
        int tmpk = rice.k ? (int) rice.k - 1 : 0;
        uint32_t overflow = x >> tmpk;
        if (overflow < (uint32_t) ESCAPE_SYMBOL) {
            symbol(counts_3970, overflow);
            raw_3970(x & (uint32_t) (((uint64_t) 1 << tmpk) - 1), tmpk);
        } else {
            stats_.escapes++;
            symbol(counts_3970, ESCAPE_SYMBOL);
            int width = bit_length(x); // at most 31
            rc_.encode_bits((uint32_t) width, 5);
            raw_3970(x, width);
        }
    }

    // x = overflow * pivot + base with pivot = ksum / 32; the overflow is a
    // symbol, or after the escape 32 raw bits, high half first.
    void encode_3980(const Rice &rice, uint32_t x)
    {
        uint32_t pivot = rice.ksum >> 5;
        if (pivot == 0)
            pivot = 1;
        if (pivot > stats_.max_pivot)
            stats_.max_pivot = pivot;
        uint32_t overflow = x / pivot, base = x % pivot;
        if (overflow < (uint32_t) ESCAPE_SYMBOL) {
            symbol(counts_3980, overflow);
        } else {
            stats_.escapes++;
            symbol(counts_3980, ESCAPE_SYMBOL);
            rc_.encode_bits(overflow >> 16, 16);
            rc_.encode_bits(overflow & 0xFFFF, 16);
        }
        rc_.encode_freq(base, pivot);
    }

    RangeEncoder &rc_;
    bool scheme_3980_;
    Stats &stats_;
};

// ---------------------------------------------------------------------------
// Predictor, run backwards. Each step builds exactly the history the
// decoder builds, then solves the decoder's output equation for its input.

constexpr int HISTORY_SIZE = 512;
constexpr int PREDICTOR_SIZE = 50;

class Predictor {
public:
    Predictor()
    {
        std::memset(hist_, 0, sizeof hist_);
        for (int c = 0; c < 2; c++) {
            for (int k = 0; k < 4; k++)
                coeffsA_[c][k] = initial_coeffs[k];
            for (int k = 0; k < 5; k++)
                coeffsB_[c][k] = 0;
            lastA_[c] = filterA_[c] = filterB_[c] = 0;
        }
    }

    // One channel of a two-channel block: `out` is what the decoder's step
    // must return; the result is the input it must be given.
    int32_t inverse_stereo(int32_t out, int c, int dA, int dB, int aA, int aB)
    {
        int32_t *h = hist_ + b_;
        const int o = 1 - c;
        h[dA] = lastA_[c];
        h[aA] = apesign(h[dA]);
        h[dA - 1] = wsub(h[dA], h[dA - 1]);
        h[aA - 1] = apesign(h[dA - 1]);
        int32_t pA = 0;
        for (int k = 0; k < 4; k++)
            pA = wadd(pA, wmul(h[dA - k], coeffsA_[c][k]));

        h[dB] = wsub(filterA_[o], wmul(filterB_[c], 31) >> 5);
        h[aB] = apesign(h[dB]);
        h[dB - 1] = wsub(h[dB], h[dB - 1]);
        h[aB - 1] = apesign(h[dB - 1]);
        filterB_[c] = filterA_[o];
        int32_t pB = 0;
        for (int k = 0; k < 5; k++)
            pB = wadd(pB, wmul(h[dB - k], coeffsB_[c][k]));

        int32_t a = wsub(out, wmul(filterA_[c], 31) >> 5);
        int32_t x = wsub(a, wadd(pA, pB >> 1) >> 10);
        lastA_[c] = a;
        filterA_[c] = out;

        if (x > 0) {
            for (int k = 0; k < 4; k++)
                coeffsA_[c][k] = wsub(coeffsA_[c][k], h[aA - k]);
            for (int k = 0; k < 5; k++)
                coeffsB_[c][k] = wsub(coeffsB_[c][k], h[aB - k]);
        } else if (x < 0) {
            for (int k = 0; k < 4; k++)
                coeffsA_[c][k] = wadd(coeffsA_[c][k], h[aA - k]);
            for (int k = 0; k < 5; k++)
                coeffsB_[c][k] = wadd(coeffsB_[c][k], h[aB - k]);
        }
        return x;
    }

    // After both channels of a block.
    void advance()
    {
        if (++b_ == HISTORY_SIZE) {
            std::memcpy(hist_, hist_ + HISTORY_SIZE, PREDICTOR_SIZE * sizeof(int32_t));
            b_ = 0;
        }
    }

    // One block of a one-channel frame: stage A of channel 0 alone.
    int32_t inverse_mono(int32_t out)
    {
        int32_t *h = hist_ + b_;
        h[50] = lastA_[0];
        h[49] = wsub(h[50], h[49]);
        int32_t pA = 0;
        for (int k = 0; k < 4; k++)
            pA = wadd(pA, wmul(h[50 - k], coeffsA_[0][k]));
        h[18] = apesign(h[50]);
        h[17] = apesign(h[49]);
        int32_t a = wsub(out, wmul(filterA_[0], 31) >> 5);
        int32_t x = wsub(a, pA >> 10);
        if (x > 0) {
            for (int k = 0; k < 4; k++)
                coeffsA_[0][k] = wsub(coeffsA_[0][k], h[18 - k]);
        } else if (x < 0) {
            for (int k = 0; k < 4; k++)
                coeffsA_[0][k] = wadd(coeffsA_[0][k], h[18 - k]);
        }
        advance();
        lastA_[0] = a;
        filterA_[0] = out;
        return x;
    }

private:
    int32_t hist_[HISTORY_SIZE + PREDICTOR_SIZE];
    int b_ = 0;
    int32_t lastA_[2], filterA_[2], filterB_[2];
    int32_t coeffsA_[2][4], coeffsB_[2][5];
};

// ---------------------------------------------------------------------------
// Adaptive filter, run backwards: the decoder adds a rounded dot product of
// its coefficients and its last `order` clipped outputs to the input; we
// know the output, so we subtract it. Everything after that (coefficient
// update by the input's sign, delay and adaptation lines) is the decoder's
// own bookkeeping, repeated.

int32_t dot16(const int16_t *a, const int16_t *b, int n)
{
#if defined(__SSE2__)
    // pmaddwd's pair sums wrap like the rest of the 32-bit arithmetic, so the
    // result is the same modulo 2^32.
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < n; i += 8) {
        __m128i va = _mm_loadu_si128((const __m128i *) (a + i));
        __m128i vb = _mm_loadu_si128((const __m128i *) (b + i));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(va, vb));
    }
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
    return _mm_cvtsi128_si32(acc);
#else
    uint32_t s = 0;
    for (int i = 0; i < n; i++)
        s += (uint32_t) ((int32_t) a[i] * b[i]);
    return (int32_t) s;
#endif
}

void vadd16(int16_t *c, const int16_t *a, int n)
{
#if defined(__SSE2__)
    for (int i = 0; i < n; i += 8) {
        __m128i vc = _mm_loadu_si128((const __m128i *) (c + i));
        __m128i va = _mm_loadu_si128((const __m128i *) (a + i));
        _mm_storeu_si128((__m128i *) (c + i), _mm_add_epi16(vc, va));
    }
#else
    for (int i = 0; i < n; i++)
        c[i] = (int16_t) (uint16_t) ((uint16_t) c[i] + (uint16_t) a[i]);
#endif
}

void vsub16(int16_t *c, const int16_t *a, int n)
{
#if defined(__SSE2__)
    for (int i = 0; i < n; i += 8) {
        __m128i vc = _mm_loadu_si128((const __m128i *) (c + i));
        __m128i va = _mm_loadu_si128((const __m128i *) (a + i));
        _mm_storeu_si128((__m128i *) (c + i), _mm_sub_epi16(vc, va));
    }
#else
    for (int i = 0; i < n; i++)
        c[i] = (int16_t) (uint16_t) ((uint16_t) c[i] - (uint16_t) a[i]);
#endif
}

class Filter {
public:
    Filter(int order, int fracbits, bool rule_3980)
        : n_(order), fracbits_(fracbits), rule_3980_(rule_3980), coeffs_((size_t) order, 0),
          delay_((size_t) order + SLACK, 0), adapt_((size_t) order + SLACK, 0), pos_((size_t) order)
    {
    }

    int32_t inverse(int32_t out, Stats &stats)
    {
        const int16_t *d = &delay_[pos_ - (size_t) n_];
        const int16_t *a = &adapt_[pos_ - (size_t) n_];
        int32_t res = dot16(coeffs_.data(), d, n_);
        int32_t x = wsub(out, wadd(res, 1 << (fracbits_ - 1)) >> fracbits_);
        if (x < 0)
            vadd16(coeffs_.data(), a, n_);
        else if (x > 0)
            vsub16(coeffs_.data(), a, n_);

        int16_t clipped = out < -32768 ? -32768 : (out > 32767 ? 32767 : (int16_t) out);
        if (clipped != out)
            stats.clipped++;
        delay_[pos_] = clipped;

        int16_t *ap = &adapt_[pos_];
        if (rule_3980_) {
            int32_t absres = out < 0 ? wsub(0, out) : out;
            int16_t v;
            if (out == 0) // whatever the average (negative after an output of -2^31)
                v = 0;
            else if (absres > wmul(avg_, 3))
                v = out < 0 ? 32 : -32;
            else if (absres > wmul(avg_, 4) / 3)
                v = out < 0 ? 16 : -16;
            else if (absres > 0)
                v = out < 0 ? 8 : -8;
            else
                v = 0;
            ap[0] = v;
            avg_ = wadd(avg_, wsub(absres, avg_) / 16);
            ap[-1] = (int16_t) (ap[-1] >> 1);
            ap[-2] = (int16_t) (ap[-2] >> 1);
            ap[-8] = (int16_t) (ap[-8] >> 1);
        } else {
            ap[0] = out < 0 ? 4 : (out > 0 ? -4 : 0);
            ap[-4] = (int16_t) (ap[-4] >> 1);
            ap[-8] = (int16_t) (ap[-8] >> 1);
        }

        if (++pos_ == (size_t) n_ + SLACK) {
            std::memmove(delay_.data(), delay_.data() + SLACK, (size_t) n_ * sizeof(int16_t));
            std::memmove(adapt_.data(), adapt_.data() + SLACK, (size_t) n_ * sizeof(int16_t));
            pos_ = (size_t) n_;
        }
        return x;
    }

private:
    static constexpr size_t SLACK = 4096;
    int n_, fracbits_;
    bool rule_3980_;
    std::vector<int16_t> coeffs_, delay_, adapt_;
    size_t pos_;
    int32_t avg_ = 0;
};

// The cascade of one channel; the decoder runs level 0 first, so we undo
// the last level first.
class Cascade {
public:
    Cascade(int level, int version)
    {
        const int set = level / 1000 - 1;
        for (int i = 0; i < 3 && filter_orders[set][i]; i++)
            levels_.emplace_back(filter_orders[set][i], filter_fracbits[set][i], version >= 3980);
    }

    int32_t inverse(int32_t v, Stats &stats)
    {
        for (size_t i = levels_.size(); i-- > 0;)
            v = levels_[i].inverse(v, stats);
        return v;
    }

private:
    std::vector<Filter> levels_;
};

void put_be32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back((uint8_t) (v >> s));
}

// The frame flags a frame of this kind carries, once its PCM is seen to be
// what the kind says.
uint32_t frame_flags(const StreamParams &p, const int16_t *pcm, uint32_t nblocks, FrameKind kind)
{
    const size_t nsamples = (size_t) nblocks * (size_t) p.channels;
    uint32_t flags = 0;
    if (kind == FrameKind::Silent) {
        for (size_t i = 0; i < nsamples; i++)
            if (pcm[i] != 0)
                throw EncodeError("internal error: a silent frame with sound in it");
        flags = p.silent_flags ? p.silent_flags
                : p.channels == 2
                    ? FRAME_FLAG_SILENT_LEFT | FRAME_FLAG_SILENT_RIGHT | FRAME_FLAG_PSEUDO_STEREO
                    : FRAME_FLAG_SILENT_LEFT;
        if (!(flags & (FRAME_FLAG_SILENT_LEFT | FRAME_FLAG_SILENT_RIGHT)))
            throw EncodeError("internal error: silent-frame flags without a silence bit");
    } else if (kind == FrameKind::PseudoStereo) {
        if (p.channels != 2)
            throw EncodeError("internal error: a pseudo-stereo frame needs two channels");
        for (uint32_t i = 0; i < nblocks; i++)
            if (pcm[2 * i] != pcm[2 * i + 1])
                throw EncodeError("internal error: a pseudo-stereo frame with unequal channels");
        flags = FRAME_FLAG_PSEUDO_STEREO;
    }
    return flags;
}

// The frame's CRC word: over the PCM exactly as the decoder outputs it,
// 16-bit little-endian, channels interleaved; the top bit announces a flags
// word.
uint32_t crc_word(const int16_t *pcm, size_t nsamples, uint32_t flags)
{
    std::vector<uint8_t> le(nsamples * 2);
    for (size_t i = 0; i < nsamples; i++) {
        le[2 * i] = (uint8_t) pcm[i];
        le[2 * i + 1] = (uint8_t) ((uint16_t) pcm[i] >> 8);
    }
    uint32_t crc = crc32(le.data(), le.size()) >> 1;
    if (flags)
        crc |= 0x80000000u;
    return crc;
}

// Every block of a normal or pseudo-stereo frame through the chain
// backwards into the range coder; chunk_done(blocks) after each block.
template <class ChunkDone>
void code_blocks(const StreamParams &p, const int16_t *pcm, uint32_t nblocks, FrameKind kind, RangeEncoder &rc,
                 Stats &stats, const ChunkDone &chunk_done)
{
    ValueCoder coder(rc, p.version >= 3980, stats);
    Predictor predictor;
    Rice riceY, riceX;
    Cascade cascade0(p.level, p.version), cascade1(p.level, p.version);

    if (p.channels == 2 && kind == FrameKind::Normal) {
        for (uint32_t i = 0; i < nblocks; i++) {
            int32_t left = pcm[2 * i], right = pcm[2 * i + 1];
            // The decoder forms left = X - Y / 2 and right = left + Y.
            int32_t Y = right - left;
            int32_t X = left + Y / 2;
            int32_t y = predictor.inverse_stereo(Y, 0, 50, 42, 18, 10);
            int32_t x = predictor.inverse_stereo(X, 1, 34, 26, 14, 5);
            predictor.advance();
            coder.encode(riceY, cascade0.inverse(y, stats));
            coder.encode(riceX, cascade1.inverse(x, stats));
            chunk_done(i + 1);
        }
    } else {
        for (uint32_t i = 0; i < nblocks; i++) {
            int32_t m = predictor.inverse_mono(pcm[(size_t) i * (size_t) p.channels]);
            coder.encode(riceY, cascade0.inverse(m, stats));
            chunk_done(i + 1);
        }
    }
}

} // namespace

uint32_t crc32(const uint8_t *data, size_t n, uint32_t crc)
{
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < n; i++)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::vector<uint8_t> encode_frame(const StreamParams &p, const int16_t *pcm, uint32_t nblocks,
                                  FrameKind kind, Stats &stats, size_t &first_chunk_read)
{
    const size_t nsamples = (size_t) nblocks * (size_t) p.channels;
    const uint32_t flags = frame_flags(p, pcm, nblocks, kind);

    std::vector<uint8_t> out;
    out.reserve(16 + nsamples * 2);
    put_be32(out, crc_word(pcm, nsamples, flags));
    if (flags)
        put_be32(out, flags);

    RangeEncoder rc(out);
    if (kind == FrameKind::Silent) {
        // The decoder still starts its range decoder on the first byte, and
        // reads nothing more.
        first_chunk_read = out.size() + 1;
        rc.flush();
        return out;
    }
    // The decoder's window runs 4 bytes ahead of what we have written (its
    // first byte plus the three of its first normalisation), and it reads a
    // byte whenever we write one.
    first_chunk_read = 0;
    auto chunk_done = [&](uint32_t blocks_done) {
        if (blocks_done == CHUNK_BLOCKS || (blocks_done == nblocks && first_chunk_read == 0))
            first_chunk_read = out.size() + 4;
    };
    code_blocks(p, pcm, nblocks, kind, rc, stats, chunk_done);
    rc.flush();
    stats.carries += rc.carries;
    stats.long_carries += rc.long_carries;
    return out;
}

} // namespace apegen
