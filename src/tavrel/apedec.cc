// SPDX-License-Identifier: BSD-2-Clause
/* Frame decoder: range decoding of Rice-coded residuals, adaptive filters,
 * prediction and stereo decorrelation, chunk by chunk.
 *
 * The format's arithmetic wraps at 32 bits, shifts signed values
 * arithmetically and truncates divisions toward zero. Sums and products that
 * may wrap are formed on unsigned values (wadd, wsub, wmul) so that the
 * wrap is defined behaviour; a damaged stream that would need a shift by 32
 * or more, or a division by 0, ends the entropy step with failure. */
#include "ape.h"
#include "apedec_entropy.h"
#include "apedec_filter.h"
#include "apedec_kernels.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#define APE_FRAMECODE_SILENCE 3 /* either bit: the frame is silent */
#define APE_FRAMECODE_PSEUDO_STEREO 4
/* Versions above this may announce a frame-flags word in bit 31 of the CRC. */
#define APE_FRAMEFLAGS_MIN_VERSION 3820

/* Rice state at every frame start: k 10, ksum 16 << 10. */
#define RICE_START_K 10
#define RICE_START_KSUM (16u << RICE_START_K)

#define APE_FILTER_LEVELS 3

static const char error_message[] = "ape: error decoding frame\n";

/* Filter order and fraction bits per filter set (compression level / 1000 - 1)
 * and level; an order of 0 ends the cascade. */
static const uint16_t ape_filter_orders[5][APE_FILTER_LEVELS] = {
    {0, 0, 0}, {16, 0, 0}, {64, 0, 0}, {32, 256, 0}, {16, 256, 1280}};

static const uint16_t ape_filter_fracbits[5][APE_FILTER_LEVELS] = {
    {0, 0, 0}, {11, 0, 0}, {11, 0, 0}, {10, 13, 0}, {11, 13, 15}};

static const int32_t initial_coeffs[4] = {360, 317, -109, 98};

/* Wrapping 32-bit arithmetic. */
static inline int32_t wadd(int32_t a, int32_t b) { return (int32_t) ((uint32_t) a + (uint32_t) b); }
static inline int32_t wsub(int32_t a, int32_t b) { return (int32_t) ((uint32_t) a - (uint32_t) b); }
static inline int32_t wmul(int32_t a, int32_t b) { return (int32_t) ((uint32_t) a * (uint32_t) b); }

/* -1 for a positive value, +1 for a negative one, 0 for 0. */
static inline int32_t negated_sign(int32_t x) { return (x < 0) - (x > 0); }

/* CRC-32 as zlib computes it (reflected polynomial 0xEDB88320), over the PCM
 * bytes a frame produces; the frame's stored CRC is this value >> 1. Eight
 * bytes a step through eight tables: table k holds the CRC of a byte
 * followed by k zero bytes, so the eight lookups are independent. */
struct crc32_table_t {
    uint32_t v[8][256];
};

static constexpr crc32_table_t make_crc32_table()
{
    crc32_table_t t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t.v[0][i] = c;
    }
    for (int k = 1; k < 8; k++)
        for (uint32_t i = 0; i < 256; i++)
            t.v[k][i] = (t.v[k - 1][i] >> 8) ^ t.v[0][t.v[k - 1][i] & 0xFF];
    return t;
}

static constexpr crc32_table_t crc32_table = make_crc32_table();

static inline uint32_t le32(const uint8_t *p)
{
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}

static uint32_t crc32_update(uint32_t crc, const uint8_t *p, size_t n)
{
    const uint32_t(*t)[256] = crc32_table.v;
    crc = ~crc;
    for (; n >= 8; n -= 8, p += 8) {
        uint32_t lo = le32(p) ^ crc, hi = le32(p + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    while (n--)
        crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

/* Left then right, little-endian, one store a block; then their CRC. */
static uint32_t output_stereo_c(uint32_t crc, const int32_t *left, const int32_t *right, uint8_t *out, int count)
{
    for (int i = 0; i < count; i++) {
        const uint32_t w = (uint32_t) (uint16_t) left[i] | (uint32_t) (uint16_t) right[i] << 16;
        const uint8_t b[4] = {(uint8_t) w, (uint8_t) (w >> 8), (uint8_t) (w >> 16), (uint8_t) (w >> 24)};
        memcpy(out + 4 * i, b, 4);
    }
    return crc32_update(crc, out, (size_t) count * 4);
}

/* ---- Filter kernels. The plain C++ loop is the reference; the decoder
 * reaches the filters through its record, so ape_choose_kernels can give
 * it a vector variant the CPU runs (apedec_sse2.cc, apedec_avx2.cc,
 * apedec_avx512.cc). ---- */

static int32_t scalarproduct(const int16_t *v1, const int16_t *v2, int order)
{
    uint32_t res = 0;
    for (int i = 0; i < order; i++)
        res += (uint32_t) (v1[i] * v2[i]);
    return (int32_t) res;
}

static void vector_add(int16_t *v1, const int16_t *v2, int order)
{
    for (int i = 0; i < order; i++)
        v1[i] = (int16_t) (v1[i] + v2[i]);
}

static void vector_sub(int16_t *v1, const int16_t *v2, int order)
{
    for (int i = 0; i < order; i++)
        v1[i] = (int16_t) (v1[i] - v2[i]);
}

/* One filter, one sample at a time, as the format describes it. */
static void do_apply_filter(APEFilter *f, int32_t *data, int count, int order, int fracbits, int rule_3980)
{
    const int16_t *end = f->historybuffer + APE_FILTER_HISTORY + order * 2;
    for (; count > 0; count--, data++) {
        /* The dot product uses the coefficients from before this sample's
         * adaptation. */
        int32_t dot = scalarproduct(f->delay - order, f->coeffs, order);
        if (*data < 0)
            vector_add(f->coeffs, f->adaptcoeffs - order, order);
        else if (*data > 0)
            vector_sub(f->coeffs, f->adaptcoeffs - order, order);

        int32_t res = ape_filter_output(*data, dot, fracbits);
        *data = res;
        *f->delay++ = ape_filter_clip(res);
        ape_filter_adapt(f->adaptcoeffs++, res, &f->avg, rule_3980);

        /* At the end of the history the two live windows move back to the
         * start; every window keeps its contents. */
        if (f->delay == end) {
            memmove(f->historybuffer, f->delay - order * 2, (size_t) order * 2 * sizeof(int16_t));
            f->delay = f->historybuffer + order * 2;
            f->adaptcoeffs = f->historybuffer + order;
        }
    }
}

void ape_filter_run_c(APEFilter *f0, int32_t *data0, APEFilter *f1, int32_t *data1, int count, int order,
                      int fracbits, int rule_3980)
{
    do_apply_filter(f0, data0, count, order, fracbits, rule_3980);
    if (f1)
        do_apply_filter(f1, data1, count, order, fracbits, rule_3980);
}

static void ape_predict_stereo_c(APEPredictor *p, int32_t *decoded0, int32_t *decoded1, int count);

/* ---- What the CPU offers, and the one choice of kernels. ---- */

const APECpuSet ape_cpu_sets[] = {
    {"sse2", APE_CPU_SSE2, 0},
    {"pclmul", APE_CPU_PCLMUL, 0},
    {"avx2", APE_CPU_AVX2, APE_CPU_SSE2},
    {"avx512", APE_CPU_AVX512, APE_CPU_AVX2 | APE_CPU_SSE2},
    {"avx512vnni", APE_CPU_AVX512_VNNI, APE_CPU_AVX512 | APE_CPU_AVX2 | APE_CPU_SSE2},
};
const int ape_cpu_set_count = (int) (sizeof ape_cpu_sets / sizeof ape_cpu_sets[0]);

static uint32_t probe_cpu(void)
{
    uint32_t has = 0;
#ifdef TAVREL_X86_KERNELS
    /* The compiler's runtime asks CPUID, and the operating system whether
     * it saves the wider registers, for each of these. */
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2"))
        has |= APE_CPU_SSE2;
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"))
        has |= APE_CPU_PCLMUL;
    if ((has & APE_CPU_SSE2) && __builtin_cpu_supports("avx2"))
        has |= APE_CPU_AVX2;
    if ((has & APE_CPU_AVX2) && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl"))
        has |= APE_CPU_AVX512;
    if ((has & APE_CPU_AVX512) && __builtin_cpu_supports("avx512vnni"))
        has |= APE_CPU_AVX512_VNNI;
#endif
    return has;
}

uint32_t ape_cpu_sets_named(const char *names)
{
    uint32_t allowed = 0;
    for (const char *p = names; *p;) {
        const char *end = strchr(p, ',');
        const size_t len = end ? (size_t) (end - p) : strlen(p);
        for (int i = 0; i < ape_cpu_set_count; i++)
            if (strlen(ape_cpu_sets[i].name) == len && memcmp(ape_cpu_sets[i].name, p, len) == 0)
                allowed |= ape_cpu_sets[i].bit | ape_cpu_sets[i].requires;
        p = end ? end + 1 : p + len;
    }
    return allowed;
}

static uint32_t probe_cpu_allowed(void)
{
    const char *names = getenv("TAVREL_CPU_SETS");
    return probe_cpu() & (names ? ape_cpu_sets_named(names) : ~0u);
}

uint32_t ape_cpu_features(void)
{
    static const uint32_t features = probe_cpu_allowed();
    return features;
}

APEKernels ape_choose_kernels(uint32_t features)
{
    APEKernels k = {"c",  ape_filter_run_c, "c",     ape_predict_stereo_c, NULL, NULL, "table", crc32_update,
                    "c", output_stereo_c};
#ifdef TAVREL_X86_KERNELS
    /* Each set's kernels replace those of the sets before it. The one pass
     * (the range decoder's chain overlapping the filters' and predictor's
     * work) is taken at every level, where the benchmarks have it ahead
     * of the passes one after the other. */
    if (features & APE_CPU_SSE2)
        k.filter_name = "sse2", k.filter_run = ape_filter_run_sse2;
    if (features & APE_CPU_PCLMUL) {
        k.crc_name = "pclmul", k.crc32 = ape_crc32_pclmul;
        k.output_name = "pclmul", k.output_stereo = ape_output_stereo_pclmul;
    }
    if (features & APE_CPU_AVX2) {
        k.filter_name = "avx2", k.filter_run = ape_filter_run_avx2;
        k.predict_name = "avx2", k.predict_stereo = ape_predict_stereo_avx2;
        k.unpack_name = "avx2", k.unpack_stereo = ape_unpack_stereo_avx2;
    }
    if (features & APE_CPU_AVX512)
        k.filter_name = "avx512", k.filter_run = ape_filter_run_avx512;
    if (features & APE_CPU_AVX512_VNNI)
        k.filter_name = "avx512vnni", k.filter_run = ape_filter_run_avx512_vnni;
#else
    (void) features; /* the plain kernels are all there are */
#endif
    return k;
}

void ape_decode_use_kernels(APEDecoderContext *s, uint32_t features)
{
    const APEKernels k = ape_choose_kernels(features);
    s->filter_run = k.filter_run;
    s->predict_stereo = k.predict_stereo;
    s->unpack_stereo = k.unpack_stereo;
    s->crc32 = k.crc32;
    s->output_stereo = k.output_stereo;
}

/* ---- Packet copy and header reads. ---- */

/* Reverses every 32-bit word, so the stream reads big-endian byte by byte.
 * A last partial word is reversed among its own bytes, so every byte before
 * data_end is written. */
static void bswap_buf(uint8_t *dst, const uint8_t *src, int len)
{
    int words = len / 4;
    for (int i = 0; i < words; i++, src += 4, dst += 4) {
        uint32_t w;
        memcpy(&w, src, 4);
        w = __builtin_bswap32(w);
        memcpy(dst, &w, 4);
    }
    int rest = len % 4;
    for (int i = 0; i < rest; i++)
        dst[i] = src[rest - 1 - i];
}

static uint32_t bytestream_get_be32(uint8_t **p)
{
    const uint8_t *b = *p;
    *p += 4;
    return ((uint32_t) b[0] << 24) | ((uint32_t) b[1] << 16) | ((uint32_t) b[2] << 8) | b[3];
}

static uint8_t bytestream_get_byte(uint8_t **p) { return *(*p)++; }

/* ---- Range decoder. Each step that may read returns false when the frame's
 * bytes run out or the state would need an undefined operation. ---- */

static void range_start_decoding(APEDecoderContext *ctx)
{
    ctx->rc.buffer = bytestream_get_byte(&ctx->ptr);
    ctx->rc.low = ctx->rc.buffer >> (8 - EXTRA_BITS);
    ctx->rc.range = 1u << EXTRA_BITS;
}

/* The values of one chunk: Y, then X when stereo, block by block. The state
 * goes back into the record however the chunk ends, with every byte read
 * before a failure counted as consumed. */
template <bool rule_3980, bool stereo>
static bool entropy_decode_values(APEDecoderContext *ctx, int blockstodecode)
{
    int32_t *decoded0 = ctx->decoded0;
    int32_t *decoded1 = ctx->decoded1;
    range_state st = {ctx->rc, ctx->ptr, ctx->data_end};
    APERice riceY = ctx->riceY, riceX = ctx->riceX;
    bool ok = true;

    for (int i = 0; i < blockstodecode; i++) {
        int32_t v;
        if (!ape_decode_value<rule_3980>(st, &riceY, &v)) {
            ok = false;
            break;
        }
        decoded0[i] = v;
        if (stereo) {
            if (!ape_decode_value<rule_3980>(st, &riceX, &v)) {
                ok = false;
                break;
            }
            decoded1[i] = v;
        }
    }
    ctx->rc = st.rc;
    ctx->ptr = st.ptr;
    ctx->riceY = riceY;
    ctx->riceX = riceX;
    return ok;
}

static bool entropy_decode(APEDecoderContext *ctx, int blockstodecode, bool stereo)
{
    ctx->blocksdecoded = blockstodecode;

    if (ctx->frameflags & APE_FRAMECODE_SILENCE) {
        memset(ctx->decoded0, 0, (size_t) blockstodecode * sizeof(int32_t));
        memset(ctx->decoded1, 0, (size_t) blockstodecode * sizeof(int32_t));
        return true;
    }
    if (ctx->fileversion >= 3980)
        return stereo ? entropy_decode_values<true, true>(ctx, blockstodecode)
                      : entropy_decode_values<true, false>(ctx, blockstodecode);
    return stereo ? entropy_decode_values<false, true>(ctx, blockstodecode)
                  : entropy_decode_values<false, false>(ctx, blockstodecode);
}

static void init_entropy_decoder(APEDecoderContext *ctx)
{
    ctx->CRC = bytestream_get_be32(&ctx->ptr);
    ctx->frameflags = 0;
    if (ctx->fileversion > APE_FRAMEFLAGS_MIN_VERSION && (ctx->CRC & 0x80000000u)) {
        ctx->CRC &= ~0x80000000u;
        ctx->frameflags = (int32_t) bytestream_get_be32(&ctx->ptr);
    }
    ctx->blocksdecoded = 0;
    ctx->riceX.k = RICE_START_K;
    ctx->riceX.ksum = RICE_START_KSUM;
    ctx->riceY.k = RICE_START_K;
    ctx->riceY.ksum = RICE_START_KSUM;
    /* The byte before the range-coded stream is passed over. */
    ctx->ptr++;
    range_start_decoding(ctx);
}

/* ---- Prediction. ---- */

static void init_predictor_decoder(APEDecoderContext *ctx)
{
    APEPredictor *p = &ctx->predictor;

    /* Words above the first 50 are written before they are read. */
    memset(p->historybuffer, 0, PREDICTOR_SIZE * sizeof(int32_t));
    p->buf = p->historybuffer;
    memcpy(p->coeffsA[0], initial_coeffs, sizeof(initial_coeffs));
    memcpy(p->coeffsA[1], initial_coeffs, sizeof(initial_coeffs));
    memset(p->coeffsB, 0, sizeof(p->coeffsB));
    p->lastA[0] = p->lastA[1] = 0;
    p->filterA[0] = p->filterA[1] = 0;
    p->filterB[0] = p->filterB[1] = 0;
}

/* Moves the base one word on; at the end of the history the 50 live words
 * go back to the start, which changes no result. */
static inline void predictor_advance(APEPredictor *p)
{
    p->buf++;
    if (p->buf == p->historybuffer + HISTORY_SIZE) {
        memmove(p->historybuffer, p->buf, PREDICTOR_SIZE * sizeof(int32_t));
        p->buf = p->historybuffer;
    }
}

/* The predictor's numbers while a chunk goes through, copied out of the
 * record so that they stay in registers: stores to the history could
 * otherwise alias them. */
struct predictor_state {
    int32_t lastA[2];
    int32_t filterA[2];
    int32_t filterB[2];
    int32_t coeffsA[2][4];
    int32_t coeffsB[2][5];
};

static inline void predictor_load(predictor_state &st, const APEPredictor *p)
{
    memcpy(st.lastA, p->lastA, sizeof st.lastA);
    memcpy(st.filterA, p->filterA, sizeof st.filterA);
    memcpy(st.filterB, p->filterB, sizeof st.filterB);
    memcpy(st.coeffsA, p->coeffsA, sizeof st.coeffsA);
    memcpy(st.coeffsB, p->coeffsB, sizeof st.coeffsB);
}

static inline void predictor_store(APEPredictor *p, const predictor_state &st)
{
    memcpy(p->lastA, st.lastA, sizeof st.lastA);
    memcpy(p->filterA, st.filterA, sizeof st.filterA);
    memcpy(p->filterB, st.filterB, sizeof st.filterB);
    memcpy(p->coeffsA, st.coeffsA, sizeof st.coeffsA);
    memcpy(p->coeffsB, st.coeffsB, sizeof st.coeffsB);
}

/* Inlined into the stereo loop with its constant offsets. */
static inline __attribute__((always_inline)) int32_t
predictor_update_filter(predictor_state &p, int32_t *h, const int32_t decoded, const int filter,
                        const int delayA, const int delayB, const int adaptA, const int adaptB)
{
    const int other = 1 - filter;

    h[delayA] = p.lastA[filter];
    h[adaptA] = negated_sign(h[delayA]);
    h[delayA - 1] = wsub(h[delayA], h[delayA - 1]);
    h[adaptA - 1] = negated_sign(h[delayA - 1]);

    int32_t predictionA = wadd(wadd(wmul(h[delayA], p.coeffsA[filter][0]),
                                    wmul(h[delayA - 1], p.coeffsA[filter][1])),
                               wadd(wmul(h[delayA - 2], p.coeffsA[filter][2]),
                                    wmul(h[delayA - 3], p.coeffsA[filter][3])));

    h[delayB] = wsub(p.filterA[other], wmul(p.filterB[filter], 31) >> 5);
    h[adaptB] = negated_sign(h[delayB]);
    h[delayB - 1] = wsub(h[delayB], h[delayB - 1]);
    h[adaptB - 1] = negated_sign(h[delayB - 1]);
    p.filterB[filter] = p.filterA[other];

    int32_t predictionB = wadd(wadd(wadd(wmul(h[delayB], p.coeffsB[filter][0]),
                                         wmul(h[delayB - 1], p.coeffsB[filter][1])),
                                    wadd(wmul(h[delayB - 2], p.coeffsB[filter][2]),
                                         wmul(h[delayB - 3], p.coeffsB[filter][3]))),
                               wmul(h[delayB - 4], p.coeffsB[filter][4]));

    p.lastA[filter] = wadd(decoded, wadd(predictionA, predictionB >> 1) >> 10);
    p.filterA[filter] = wadd(p.lastA[filter], wmul(p.filterA[filter], 31) >> 5);

    /* The sign of a residual is close to a coin toss: no branch on it. The
     * sign words are -1, 0 or 1, so their product with it is too. */
    const int32_t sign = (decoded > 0) - (decoded < 0);
    for (int k = 0; k < 4; k++)
        p.coeffsA[filter][k] = wsub(p.coeffsA[filter][k], sign * h[adaptA - k]);
    for (int k = 0; k < 5; k++)
        p.coeffsB[filter][k] = wsub(p.coeffsB[filter][k], sign * h[adaptB - k]);
    return p.filterA[filter];
}

static void predictor_decode_stereo(APEPredictor *p, int32_t *decoded0, int32_t *decoded1, int count)
{
    predictor_state st;
    predictor_load(st, p);

    for (int i = 0; i < count; i++) {
        /* Channel 0 first: channel 1's stage B reads its output of this block. */
        int32_t r0 = predictor_update_filter(st, p->buf, decoded0[i], 0, YDELAYA, YDELAYB, YADAPTCOEFFSA,
                                             YADAPTCOEFFSB);
        int32_t r1 = predictor_update_filter(st, p->buf, decoded1[i], 1, XDELAYA, XDELAYB, XADAPTCOEFFSA,
                                             XADAPTCOEFFSB);
        decoded0[i] = r0;
        decoded1[i] = r1;
        predictor_advance(p);
    }
    predictor_store(p, st);
}

static void predictor_decode_mono(APEDecoderContext *ctx, int count)
{
    APEPredictor *p = &ctx->predictor;
    int32_t *decoded0 = ctx->decoded0;
    predictor_state st;
    predictor_load(st, p);
    int32_t A = st.lastA[0];

    for (int i = 0; i < count; i++) {
        int32_t *h = p->buf;
        const int32_t x = decoded0[i];

        h[YDELAYA] = A;
        h[YDELAYA - 1] = wsub(h[YDELAYA], h[YDELAYA - 1]);
        int32_t predictionA = wadd(wadd(wmul(h[YDELAYA], st.coeffsA[0][0]),
                                        wmul(h[YDELAYA - 1], st.coeffsA[0][1])),
                                   wadd(wmul(h[YDELAYA - 2], st.coeffsA[0][2]),
                                        wmul(h[YDELAYA - 3], st.coeffsA[0][3])));
        h[YADAPTCOEFFSA] = negated_sign(h[YDELAYA]);
        h[YADAPTCOEFFSA - 1] = negated_sign(h[YDELAYA - 1]);

        A = wadd(x, predictionA >> 10);

        const int32_t sign = (x > 0) - (x < 0);
        for (int k = 0; k < 4; k++)
            st.coeffsA[0][k] = wsub(st.coeffsA[0][k], sign * h[YADAPTCOEFFSA - k]);
        predictor_advance(p);

        st.filterA[0] = wadd(A, wmul(st.filterA[0], 31) >> 5);
        decoded0[i] = st.filterA[0];
    }
    st.lastA[0] = A;
    predictor_store(p, st);
}

static void ape_decorrelate(int32_t *decoded0, int32_t *decoded1, int count)
{
    for (int i = 0; i < count; i++)
        ape_decorrelate_block(decoded0[i], decoded1[i], &decoded0[i], &decoded1[i]);
}

/* The predictor of both channels, then the decorrelation: the reference for
 * the vector variants. */
static void ape_predict_stereo_c(APEPredictor *p, int32_t *decoded0, int32_t *decoded1, int count)
{
    predictor_decode_stereo(p, decoded0, decoded1, count);
    ape_decorrelate(decoded0, decoded1, count);
}

/* Without filters (level 1000) each block's two values go straight from the
 * entropy decoder through the predictor. One loop over both lets the CPU
 * overlap the entropy decoder's chain of divisions with the predictor's
 * arithmetic, where two loops run each on its own. Stops at the first value
 * that fails, like entropy_decode; the frame is silent from there on. */
template <bool rule_3980> static bool unpack_stereo_unfiltered(APEDecoderContext *ctx, int count)
{
    int32_t *decoded0 = ctx->decoded0;
    int32_t *decoded1 = ctx->decoded1;
    APEPredictor *p = &ctx->predictor;
    range_state st = {ctx->rc, ctx->ptr, ctx->data_end};
    APERice riceY = ctx->riceY, riceX = ctx->riceX;
    predictor_state ps;
    predictor_load(ps, p);
    bool ok = true;

    ctx->blocksdecoded = count;
    for (int i = 0; i < count; i++) {
        int32_t y, x;
        if (!ape_decode_value<rule_3980>(st, &riceY, &y) || !ape_decode_value<rule_3980>(st, &riceX, &x)) {
            ok = false;
            break;
        }
        y = predictor_update_filter(ps, p->buf, y, 0, YDELAYA, YDELAYB, YADAPTCOEFFSA, YADAPTCOEFFSB);
        x = predictor_update_filter(ps, p->buf, x, 1, XDELAYA, XDELAYB, XADAPTCOEFFSA, XADAPTCOEFFSB);
        predictor_advance(p);
        ape_decorrelate_block(y, x, &decoded0[i], &decoded1[i]);
    }
    ctx->rc = st.rc;
    ctx->ptr = st.ptr;
    ctx->riceY = riceY;
    ctx->riceX = riceX;
    predictor_store(p, ps);
    return ok;
}

/* ---- Adaptive filters. ---- */

static void do_init_filter(APEFilter *f, int16_t *buf, int order)
{
    f->coeffs = buf;
    f->historybuffer = buf + order;
    f->delay = f->historybuffer + order * 2;
    f->adaptcoeffs = f->historybuffer + order;

    /* Both initial windows; the rest of the history is written before read. */
    memset(f->historybuffer, 0, (size_t) order * 2 * sizeof(int16_t));
    memset(f->coeffs, 0, (size_t) order * sizeof(int16_t));
    f->avg = 0;
}

static void init_filter(APEFilter *f, int16_t *buf, int order)
{
    do_init_filter(&f[0], buf, order);
    do_init_filter(&f[1], buf + order * 3 + APE_FILTER_HISTORY, order);
}

/* One level for both channels, or for the first alone. */
static void apply_filter(APEDecoderContext *ctx, APEFilter *f, int32_t *data0, int32_t *data1, int count,
                         int order, int fracbits)
{
    ctx->filter_run(&f[0], data0, data1 ? &f[1] : NULL, data1, count, order, fracbits, ctx->fileversion >= 3980);
}

/* The cascade from `level` on. */
static void ape_apply_filters_from(APEDecoderContext *ctx, int level, int32_t *decoded0, int32_t *decoded1,
                                   int count)
{
    for (int i = level; i < APE_FILTER_LEVELS; i++) {
        int order = ape_filter_orders[ctx->fset][i];
        if (!order)
            break;
        apply_filter(ctx, ctx->filters[i], decoded0, decoded1, count, order,
                     ape_filter_fracbits[ctx->fset][i]);
    }
}

static void ape_apply_filters(APEDecoderContext *ctx, int32_t *decoded0, int32_t *decoded1, int count)
{
    ape_apply_filters_from(ctx, 0, decoded0, decoded1, count);
}

/* ---- Frames and chunks. ---- */

static void init_frame_decoder(APEDecoderContext *ctx)
{
    init_entropy_decoder(ctx);
    init_predictor_decoder(ctx);
    for (int i = 0; i < APE_FILTER_LEVELS; i++) {
        int order = ape_filter_orders[ctx->fset][i];
        if (!order)
            break;
        init_filter(ctx->filters[i], ctx->filterbuf[i], order);
    }
}

static bool ape_unpack_mono(APEDecoderContext *ctx, int count)
{
    if (ctx->broken_frame)
        return true;
    if (ctx->frameflags & APE_FRAMECODE_SILENCE)
        return entropy_decode(ctx, count, false); /* clears both channels */

    if (!entropy_decode(ctx, count, false))
        return false;
    ape_apply_filters(ctx, ctx->decoded0, NULL, count);
    predictor_decode_mono(ctx, count);
    if (ctx->channels == 2)
        memcpy(ctx->decoded1, ctx->decoded0, (size_t) count * sizeof(int32_t));
    return true;
}

/* How many filter levels the one pass takes: the first two at most (the
 * longest, of order 1280, does better several samples at a time over the
 * whole chunk, after the pass). */
#define APE_ONE_PASS_LEVELS 2

static int filter_levels(int fset)
{
    int n = 0;
    while (n < APE_FILTER_LEVELS && ape_filter_orders[fset][n])
        n++;
    return n;
}

static bool unpack_stereo_one_pass(APEDecoderContext *ctx, int count)
{
    const int levels = filter_levels(ctx->fset);
    const int in_pass = levels < APE_ONE_PASS_LEVELS ? levels : APE_ONE_PASS_LEVELS;
    const APEStereoChunk chunk = {&ctx->rc,
                                    &ctx->ptr,
                                    ctx->data_end,
                                    &ctx->riceY,
                                    &ctx->riceX,
                                    &ctx->predictor,
                                    ctx->filters,
                                    ape_filter_orders[ctx->fset],
                                    ape_filter_fracbits[ctx->fset],
                                    in_pass,
                                    in_pass == levels,
                                    ctx->fileversion >= 3980,
                                    ctx->decoded0,
                                    ctx->decoded1};
    ctx->blocksdecoded = count;
    if (!ctx->unpack_stereo(&chunk, count))
        return false;
    if (!chunk.predict) {
        ape_apply_filters_from(ctx, in_pass, ctx->decoded0, ctx->decoded1, count);
        ctx->predict_stereo(&ctx->predictor, ctx->decoded0, ctx->decoded1, count);
    }
    return true;
}

static bool ape_unpack_stereo(APEDecoderContext *ctx, int count)
{
    if (ctx->broken_frame)
        return true;
    /* A silent frame's work arrays still hold the zeros of its start. */
    if (ctx->frameflags & APE_FRAMECODE_SILENCE)
        return true;

    if (ctx->unpack_stereo)
        return unpack_stereo_one_pass(ctx, count);
    if (!ape_filter_orders[ctx->fset][0])
        return ctx->fileversion >= 3980 ? unpack_stereo_unfiltered<true>(ctx, count)
                                        : unpack_stereo_unfiltered<false>(ctx, count);
    if (!entropy_decode(ctx, count, true))
        return false;
    ape_apply_filters(ctx, ctx->decoded0, ctx->decoded1, count);
    ctx->predict_stereo(&ctx->predictor, ctx->decoded0, ctx->decoded1, count);
    return true;
}

static gpointer decoder_realloc(APEDecoderContext *s, gpointer mem, gsize size)
{
    return s->try_realloc ? s->try_realloc(mem, size) : g_try_realloc(mem, size);
}

static void release_packet(APEDecoderContext *s)
{
    g_free(s->data);
    s->data = NULL;
    s->data_capacity = 0;
    s->data_end = s->ptr = s->last_ptr = NULL;
}

/* Whether the packet holds what the frame header needs after the prefix and
 * skip: the CRC word, a flags word when the CRC announces one, the
 * passed-over byte and the first range byte. */
static bool frame_header_fits(const APEDecoderContext *s)
{
    ptrdiff_t left = s->data_end - s->ptr;
    if (left < 4)
        return false;
    uint32_t crc = ((uint32_t) s->ptr[0] << 24) | ((uint32_t) s->ptr[1] << 16) |
                   ((uint32_t) s->ptr[2] << 8) | s->ptr[3];
    ptrdiff_t need = 4 + 2;
    if (s->fileversion > APE_FRAMEFLAGS_MIN_VERSION && (crc & 0x80000000u))
        need += 4;
    return left >= need;
}

/* Starts a frame from the packet: 1 when decoding goes on, 0 for a frame of
 * no blocks (the decoder is idle again), -1 when the packet is refused, with
 * the reason in *why. */
static int start_frame(APEDecoderContext *s, const uint8_t *buf, int buf_size, const char **why)
{
    s->crc_status = APE_CRC_NONE;
    s->pcm_crc = 0;

    if (buf_size < 8) {
        *why = "the packet is shorter than its prefix";
        release_packet(s);
        return -1;
    }
    if ((size_t) buf_size > s->data_capacity) {
        uint8_t *copy = (uint8_t *) decoder_realloc(s, s->data, (gsize) buf_size);
        if (!copy) {
            *why = "no memory for the packet's copy";
            release_packet(s);
            return -1;
        }
        s->data = copy;
        s->data_capacity = (size_t) buf_size;
    }
    bswap_buf(s->data, buf, buf_size);
    s->ptr = s->last_ptr = s->data;
    s->data_end = s->data + buf_size;

    int32_t nblocks = (int32_t) bytestream_get_be32(&s->ptr);
    s->samples = nblocks;
    uint32_t skip = bytestream_get_be32(&s->ptr);
    if (skip > 3 || (uint32_t) (s->data_end - s->ptr) < skip) {
        *why = skip > 3 ? "the packet's skip is more than 3 bytes" : "the packet ends inside its skip";
        release_packet(s);
        return -1;
    }
    s->ptr += skip;
    s->currentframeblocks = nblocks;

    if (nblocks <= 0) {
        s->samples = 0;
        return 0;
    }
    if (!frame_header_fits(s)) {
        *why = "the frame's header does not fit its packet";
        release_packet(s);
        return -1;
    }

    memset(s->decoded0, 0, sizeof(s->decoded0));
    memset(s->decoded1, 0, sizeof(s->decoded1));
    init_frame_decoder(s);
    s->broken_frame = 0;
    return 1;
}

/* The next n blocks of the frame into the work arrays; false where the bit
 * stream ran out in them. */
static bool unpack_chunk(APEDecoderContext *s, int n)
{
    return (s->channels == 1 || (s->frameflags & APE_FRAMECODE_PSEUDO_STEREO)) ? ape_unpack_mono(s, n)
                                                                                 : ape_unpack_stereo(s, n);
}

static void output_chunk(APEDecoderContext *s, uint8_t *out, int n)
{
    int bytes = s->channels * 2 * n;
    if (s->broken_frame) {
        memset(out, 0, (size_t) bytes);
    } else if (s->channels == 2) {
        s->pcm_crc = s->output_stereo(s->pcm_crc, s->decoded0, s->decoded1, out, n);
        return;
    } else {
        for (int i = 0; i < n; i++) {
            uint16_t v = (uint16_t) s->decoded0[i];
            out[2 * i] = (uint8_t) v;
            out[2 * i + 1] = (uint8_t) (v >> 8);
        }
    }
    s->pcm_crc = s->crc32(s->pcm_crc, out, (size_t) bytes);
}

/* n blocks are out: the frame's verdict once they were its last. */
static void chunk_done(APEDecoderContext *s, int n)
{
    s->samples -= n;
    if (s->samples == 0)
        s->crc_status = (s->pcm_crc >> 1) == s->CRC ? APE_CRC_OK : APE_CRC_BAD;
}

/* The reason for each refusal of ape_decode_init, in the order of its
 * status (tavrel.h). */
static const char *const decode_refusal_texts[] = {
    "accepted",
    "only 16-bit samples are decoded",
    "only 1 or 2 channels are decoded",
    "only compression levels 1000, 2000, 3000, 4000 and 5000 are decoded",
    "the decoder could not allocate its buffers",
};
static_assert(sizeof decode_refusal_texts / sizeof decode_refusal_texts[0] == APE_DECODE_REFUSALS,
              "one reason for each refusal");

extern "C" const char *ape_decode_refusal_text(int refusal)
{
    if (refusal < 0 || refusal >= APE_DECODE_REFUSALS)
        return "refused for a reason this plug-in does not know";
    return decode_refusal_texts[refusal];
}

extern "C" int ape_decode_refusal(const APEContext *ctx)
{
    if (ctx->bps != 16)
        return APE_DECODE_SAMPLE_BITS;
    if (ctx->channels != 1 && ctx->channels != 2)
        return APE_DECODE_CHANNELS;
    if (ctx->compressiontype % 1000 || ctx->compressiontype < APE_COMPRESSION_LEVEL_FAST ||
        ctx->compressiontype > APE_COMPRESSION_LEVEL_INSANE)
        return APE_DECODE_COMPRESSION_LEVEL;
    return APE_DECODE_ACCEPTED;
}

/* Sets the decoder up for the stream, no frame in progress: the stream's
 * numbers, a filter buffer for every level its compression level uses (one
 * that already holds enough stays), the kernels the CPU runs.
 * APE_DECODE_ACCEPTED, or why not. */
static int decoder_setup(APEDecoderContext *s, const APEContext *ctx)
{
    const int refusal = ape_decode_refusal(ctx);
    if (refusal != APE_DECODE_ACCEPTED)
        return refusal;

    s->samples = 0;
    s->channels = ctx->channels;
    s->fileversion = ctx->fileversion;
    s->fset = ctx->compressiontype / 1000 - 1;

    for (int i = 0; i < APE_FILTER_LEVELS; i++) {
        int order = ape_filter_orders[s->fset][i];
        if (!order)
            break;
        const size_t entries = (size_t) (order * 3 + APE_FILTER_HISTORY) * 2;
        if (s->filterbuf_entries[i] >= entries)
            continue;
        int16_t *buf = (int16_t *) decoder_realloc(s, s->filterbuf[i], (gsize) entries * sizeof(int16_t));
        if (!buf)
            return APE_DECODE_NO_MEMORY;
        s->filterbuf[i] = buf;
        s->filterbuf_entries[i] = entries;
    }

    ape_decode_use_kernels(s, ape_cpu_features());
    s->crc_status = APE_CRC_NONE;
    return APE_DECODE_ACCEPTED;
}

static void release_filter_buffers(APEDecoderContext *s)
{
    for (int i = 0; i < APE_FILTER_LEVELS; i++) {
        g_free(s->filterbuf[i]);
        s->filterbuf[i] = NULL;
        s->filterbuf_entries[i] = 0;
    }
}

extern "C" int ape_decode_init(APEDecoderContext *s, APEContext *ctx)
{
    const int r = decoder_setup(s, ctx);
    if (r == APE_DECODE_NO_MEMORY)
        release_filter_buffers(s);
    return r == APE_DECODE_ACCEPTED ? 0 : -1;
}

void ape_say_frame_error(void) { fputs(error_message, stderr); }

extern "C" int ape_decode_frame(APEDecoderContext *s, void *data, int *data_size, const uint8_t *buf,
                                int buf_size)
{
    if (buf_size == 0 && s->samples == 0) {
        *data_size = 0;
        return 0;
    }
    if (*data_size < s->channels * APE_CHUNK_BYTES_PER_CHANNEL)
        return -1;

    if (s->samples == 0) {
        const char *why;
        int r = start_frame(s, buf, buf_size, &why);
        if (r < 0)
            return -1;
        if (r == 0) {
            *data_size = 0;
            return buf_size;
        }
    }
    if (!s->data) {
        *data_size = 0;
        return buf_size;
    }

    int n = s->samples < BLOCKS_PER_LOOP ? s->samples : BLOCKS_PER_LOOP;
    if (!unpack_chunk(s, n)) {
        if (!s->quiet)
            ape_say_frame_error();
        s->broken_frame = 1;
    }
    output_chunk(s, (uint8_t *) data, n);
    chunk_done(s, n);

    *data_size = s->channels * 2 * n;
    int consumed;
    if (s->samples > 0) {
        /* Only the call that ends the frame returns buf_size: the player's
         * loop stops there. The first chunk counts the packet from its
         * start, so where it has read every byte it says one less. */
        consumed = (int) (s->ptr - s->last_ptr);
        if (consumed >= buf_size && buf_size > 0)
            consumed = buf_size - 1;
    } else {
        consumed = buf_size;
    }
    s->last_ptr = s->ptr;
    return consumed;
}

extern "C" int ape_decode_close(APEDecoderContext *s)
{
    release_filter_buffers(s);
    release_packet(s);
    return 0;
}

/* ---- The frame driver: one decoder, its packet and one chunk of PCM,
 * for frames read by their index. ---- */

struct APEFrameDriver {
    APEDecoderContext dec;
    bool open;           /* set up for a stream */
    enum { IDLE, READ, DECODING } state;
    uint8_t *packet;     /* the frame's packet as the container reads it */
    size_t packet_capacity;
    int packet_size;
    uint32_t frame;      /* the frame read, for the log */
    uint32_t block;      /* of it, the blocks decoded so far */
    uint32_t drop;       /* blocks still to be decoded but not handed out */
    APELogFn log;
    void *log_opaque;
    uint8_t pcm[2 * APE_CHUNK_BYTES_PER_CHANNEL];
};

static void driver_log(APEFrameDriver *d, int event, uint32_t block, const char *text)
{
    if (!d->log)
        return;
    const APELogEvent e = {event, d->frame, block, text};
    d->log(d->log_opaque, &e);
}

static bool driver_room(APEFrameDriver *d, size_t bytes)
{
    if (bytes <= d->packet_capacity)
        return true;
    uint8_t *p = (uint8_t *) decoder_realloc(&d->dec, d->packet, (gsize) bytes);
    if (!p)
        return false;
    d->packet = p;
    d->packet_capacity = bytes;
    return true;
}

extern "C" APEFrameDriver *ape_driver_new(void)
{
    return g_try_new0(APEFrameDriver, 1);
}

extern "C" void ape_driver_free(APEFrameDriver *d)
{
    if (!d)
        return;
    ape_decode_close(&d->dec);
    g_free(d->packet);
    g_free(d);
}

extern "C" int ape_driver_open(APEFrameDriver *d, const APEContext *ctx)
{
    d->state = APEFrameDriver::IDLE;
    const int r = decoder_setup(&d->dec, ctx);
    d->open = r == APE_DECODE_ACCEPTED;
    return r;
}

extern "C" int ape_driver_reserve(APEFrameDriver *d, uint32_t packet_bytes)
{
    if (!driver_room(d, packet_bytes))
        return -1;
    APEDecoderContext *s = &d->dec;
    if (packet_bytes > s->data_capacity) {
        uint8_t *copy = (uint8_t *) decoder_realloc(s, s->data, (gsize) packet_bytes);
        if (!copy)
            return -1;
        s->data = copy;
        s->data_capacity = packet_bytes;
    }
    return 0;
}

extern "C" int ape_driver_read(APEFrameDriver *d, const APEContext *ctx, VFSFile *file, uint32_t frame,
                               uint32_t from_block)
{
    d->state = APEFrameDriver::IDLE;
    d->dec.samples = 0;
    if (!d->open || ctx->frames == NULL || frame >= ctx->totalframes || frame >= ctx->framesinfile)
        return APE_DRIVER_NO_FRAME;
    if (!driver_room(d, (size_t) ctx->frames[frame].size + 8))
        return APE_DRIVER_NO_MEMORY;
    if (ape_read_frame(ctx, file, frame, d->packet, &d->packet_size) < 0)
        return APE_DRIVER_NO_FRAME;
    d->state = APEFrameDriver::READ;
    d->frame = frame;
    d->block = 0;
    d->drop = from_block;
    return d->packet_size;
}

extern "C" int ape_driver_decode(APEFrameDriver *d, APEChunk *chunk)
{
    APEDecoderContext *s = &d->dec;
    chunk->pcm = d->pcm;
    chunk->bytes = 0;
    chunk->blocks = 0;
    chunk->crc = APE_CRC_NONE;
    if (d->state == APEFrameDriver::IDLE)
        return APE_DRIVER_IDLE;
    if (d->state == APEFrameDriver::READ) {
        const char *why = NULL;
        const int r = start_frame(s, d->packet, d->packet_size, &why);
        if (r <= 0) {
            d->state = APEFrameDriver::IDLE;
            if (r < 0) {
                driver_log(d, APE_LOG_REFUSED, 0, why);
                return APE_DRIVER_REFUSED;
            }
            return APE_DRIVER_FRAME_DONE; /* no blocks */
        }
        d->state = APEFrameDriver::DECODING;
    }
    const size_t block_bytes = (size_t) s->channels * 2;
    for (;;) {
        const int n = s->samples < BLOCKS_PER_LOOP ? s->samples : BLOCKS_PER_LOOP;
        if (!unpack_chunk(s, n)) {
            /* What the decoder would make up for the rest of the frame is
             * not the file's: the frame ends here. */
            s->broken_frame = 1;
            s->samples = 0;
            d->state = APEFrameDriver::IDLE;
            driver_log(d, APE_LOG_RAN_OUT, d->block, "the bit stream ran out");
            return APE_DRIVER_RAN_OUT;
        }
        output_chunk(s, d->pcm, n);
        chunk_done(s, n);
        d->block += (uint32_t) n;
        const uint32_t dropped = d->drop < (uint32_t) n ? d->drop : (uint32_t) n;
        d->drop -= dropped;
        chunk->pcm = d->pcm + dropped * block_bytes;
        chunk->blocks = (uint32_t) n - dropped;
        chunk->bytes = chunk->blocks * block_bytes;
        if (s->samples == 0) {
            d->state = APEFrameDriver::IDLE;
            chunk->crc = s->crc_status;
            return APE_DRIVER_FRAME_DONE;
        }
        if (chunk->blocks > 0)
            return APE_DRIVER_CHUNK;
    }
}

extern "C" void ape_driver_reset(APEFrameDriver *d)
{
    d->state = APEFrameDriver::IDLE;
    d->dec.samples = 0;
}

extern "C" void ape_driver_set_log(APEFrameDriver *d, APELogFn log, void *opaque)
{
    d->log = log;
    d->log_opaque = opaque;
}

void ape_driver_use_kernels(APEFrameDriver *d, uint32_t features) { ape_decode_use_kernels(&d->dec, features); }

void ape_driver_use_allocator(APEFrameDriver *d, void *(*try_realloc)(void *mem, size_t size))
{
    d->dec.try_realloc = try_realloc;
}
