/* Frame decoder: range decoding of Rice-coded residuals, adaptive filters,
 * prediction and stereo decorrelation, chunk by chunk.
 *
 * The format's arithmetic wraps at 32 bits, shifts signed values
 * arithmetically and truncates divisions toward zero. Sums and products that
 * may wrap are formed on unsigned values (wadd, wsub, wmul) so that the
 * wrap is defined behaviour; a damaged stream that would need a shift by 32
 * or more, or a division by 0, ends the entropy step with failure. */
#include "tavrel.h"
#include "apedec_entropy.h"
#include "apedec_filter.h"
#include "apedec_kernels.h"

#include <stdio.h>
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
static inline int32_t APESIGN(int32_t x) { return (x < 0) - (x > 0); }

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

const ape_cpu_set ape_cpu_sets[] = {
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

uint32_t ape_cpu_features(void)
{
    static const uint32_t features = probe_cpu();
    return features;
}

ape_kernels ape_choose_kernels(uint32_t features, int fset)
{
    ape_kernels k = {"c", ape_filter_run_c, "c", ape_predict_stereo_c, NULL, NULL, "table", crc32_update};
    (void) fset;
#ifdef TAVREL_X86_KERNELS
    /* Each set's kernels replace those of the sets before it. The one pass
     * (the range decoder's chain overlapping the filters' and predictor's
     * work) pays at every level: measured against the passes one after the
     * other, 8% at level 4000 and 2% at 5000, where it takes the first two
     * filters. The filter set may change a choice; none does yet. */
    if (features & APE_CPU_SSE2)
        k.filter_name = "sse2", k.filter_run = ape_filter_run_sse2;
    if (features & APE_CPU_PCLMUL)
        k.crc_name = "pclmul", k.crc32 = ape_crc32_pclmul;
    if (features & APE_CPU_AVX2) {
        k.filter_name = "avx2", k.filter_run = ape_filter_run_avx2;
        k.predict_name = "avx2", k.predict_stereo = ape_predict_stereo_avx2;
        k.unpack_name = "avx2", k.unpack_stereo = ape_unpack_stereo_avx2;
    }
    if (features & APE_CPU_AVX512)
        k.filter_name = "avx512", k.filter_run = ape_filter_run_avx512;
    if (features & APE_CPU_AVX512_VNNI)
        k.filter_name = "avx512vnni", k.filter_run = ape_filter_run_avx512_vnni;
#endif
    return k;
}

void ape_decode_use_kernels(APEDecoderContext *s, uint32_t features)
{
    const ape_kernels k = ape_choose_kernels(features, s->fset);
    s->filter_run = k.filter_run;
    s->predict_stereo = k.predict_stereo;
    s->unpack_stereo = k.unpack_stereo;
    s->crc32 = k.crc32;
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
template <bool scheme_3980, bool stereo>
static bool entropy_decode_values(APEDecoderContext *ctx, int blockstodecode)
{
    int32_t *decoded0 = ctx->decoded0;
    int32_t *decoded1 = ctx->decoded1;
    range_state st = {ctx->rc, ctx->ptr, ctx->data_end};
    APERice riceY = ctx->riceY, riceX = ctx->riceX;
    bool ok = true;

    for (int i = 0; i < blockstodecode; i++) {
        int32_t v;
        if (!ape_decode_value<scheme_3980>(st, &riceY, &v)) {
            ok = false;
            break;
        }
        decoded0[i] = v;
        if (stereo) {
            if (!ape_decode_value<scheme_3980>(st, &riceX, &v)) {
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
    h[adaptA] = APESIGN(h[delayA]);
    h[delayA - 1] = wsub(h[delayA], h[delayA - 1]);
    h[adaptA - 1] = APESIGN(h[delayA - 1]);

    int32_t predictionA = wadd(wadd(wmul(h[delayA], p.coeffsA[filter][0]),
                                    wmul(h[delayA - 1], p.coeffsA[filter][1])),
                               wadd(wmul(h[delayA - 2], p.coeffsA[filter][2]),
                                    wmul(h[delayA - 3], p.coeffsA[filter][3])));

    h[delayB] = wsub(p.filterA[other], wmul(p.filterB[filter], 31) >> 5);
    h[adaptB] = APESIGN(h[delayB]);
    h[delayB - 1] = wsub(h[delayB], h[delayB - 1]);
    h[adaptB - 1] = APESIGN(h[delayB - 1]);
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
        h[YADAPTCOEFFSA] = APESIGN(h[YDELAYA]);
        h[YADAPTCOEFFSA - 1] = APESIGN(h[YDELAYA - 1]);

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
template <bool scheme_3980> static bool unpack_stereo_unfiltered(APEDecoderContext *ctx, int count)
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
        if (!ape_decode_value<scheme_3980>(st, &riceY, &y) || !ape_decode_value<scheme_3980>(st, &riceX, &x)) {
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
    const ape_stereo_chunk chunk = {&ctx->rc,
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

/* Starts a frame from the packet: 1 when decoding goes on, else the call's
 * result (-1 refused, 0 empty frame) with *data_size set as needed. */
static int start_frame(APEDecoderContext *s, int *data_size, const uint8_t *buf, int buf_size)
{
    s->crc_status = APE_CRC_NONE;
    s->pcm_crc = 0;

    if (buf_size < 8) { /* not even the prefix */
        release_packet(s);
        return -1;
    }
    uint8_t *copy = (uint8_t *) decoder_realloc(s, s->data, (gsize) buf_size);
    if (!copy) {
        release_packet(s);
        return -1;
    }
    s->data = copy;
    bswap_buf(s->data, buf, buf_size);
    s->ptr = s->last_ptr = s->data;
    s->data_end = s->data + buf_size;

    int32_t nblocks = (int32_t) bytestream_get_be32(&s->ptr);
    s->samples = nblocks;
    uint32_t skip = bytestream_get_be32(&s->ptr);
    if (skip > 3 || (uint32_t) (s->data_end - s->ptr) < skip) {
        release_packet(s);
        return -1;
    }
    s->ptr += skip;
    s->currentframeblocks = nblocks;

    if (nblocks <= 0) {
        s->samples = 0;
        *data_size = 0;
        return 0;
    }
    if (!frame_header_fits(s)) {
        release_packet(s);
        return -1;
    }

    memset(s->decoded0, 0, sizeof(s->decoded0));
    memset(s->decoded1, 0, sizeof(s->decoded1));
    init_frame_decoder(s);
    s->broken_frame = 0;
    return 1;
}

static void output_chunk(APEDecoderContext *s, uint8_t *out, int n)
{
    int bytes = s->channels * 2 * n;
    if (s->broken_frame) {
        memset(out, 0, (size_t) bytes);
    } else if (s->channels == 2) {
        for (int i = 0; i < n; i++) {
            /* Little-endian left then right, one store. */
            const uint32_t w = (uint32_t) (uint16_t) s->decoded0[i] | (uint32_t) (uint16_t) s->decoded1[i] << 16;
            const uint8_t b[4] = {(uint8_t) w, (uint8_t) (w >> 8), (uint8_t) (w >> 16), (uint8_t) (w >> 24)};
            memcpy(out + 4 * i, b, 4);
        }
    } else {
        for (int i = 0; i < n; i++) {
            uint16_t v = (uint16_t) s->decoded0[i];
            out[2 * i] = (uint8_t) v;
            out[2 * i + 1] = (uint8_t) (v >> 8);
        }
    }
    s->pcm_crc = s->crc32(s->pcm_crc, out, (size_t) bytes);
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
    if (ctx->compressiontype % 1000 || ctx->compressiontype < COMPRESSION_LEVEL_FAST ||
        ctx->compressiontype > COMPRESSION_LEVEL_INSANE)
        return APE_DECODE_COMPRESSION_LEVEL;
    return APE_DECODE_ACCEPTED;
}

extern "C" int ape_decode_init(APEDecoderContext *s, APEContext *ctx)
{
    if (ape_decode_refusal(ctx) != APE_DECODE_ACCEPTED)
        return -1;

    s->apectx = ctx;
    s->channels = ctx->channels;
    s->fileversion = ctx->fileversion;
    s->compression_level = ctx->compressiontype;
    s->flags = ctx->formatflags;
    s->max_packet_size = ctx->max_packet_size;
    s->fset = s->compression_level / 1000 - 1;

    for (int i = 0; i < APE_FILTER_LEVELS; i++) {
        int order = ape_filter_orders[s->fset][i];
        if (!order)
            break;
        s->filterbuf[i] = (int16_t *) decoder_realloc(
            s, NULL, (gsize) (order * 3 + APE_FILTER_HISTORY) * 2 * sizeof(int16_t));
        if (!s->filterbuf[i]) {
            for (int j = 0; j < i; j++) {
                g_free(s->filterbuf[j]);
                s->filterbuf[j] = NULL;
            }
            return -1;
        }
    }

    ape_decode_use_kernels(s, ape_cpu_features());
    s->crc_status = APE_CRC_NONE;
    return 0;
}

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
        int r = start_frame(s, data_size, buf, buf_size);
        if (r < 0)
            return -1;
        if (r == 0)
            return buf_size;
    }
    if (!s->data) {
        *data_size = 0;
        return buf_size;
    }

    int n = s->samples < BLOCKS_PER_LOOP ? s->samples : BLOCKS_PER_LOOP;

    bool ok = (s->channels == 1 || (s->frameflags & APE_FRAMECODE_PSEUDO_STEREO))
                  ? ape_unpack_mono(s, n)
                  : ape_unpack_stereo(s, n);
    if (!ok) {
        if (!s->quiet)
            fputs(error_message, stderr);
        s->broken_frame = 1;
    }

    output_chunk(s, (uint8_t *) data, n);

    s->samples -= n;
    *data_size = s->channels * 2 * n;
    int consumed;
    if (s->samples > 0) {
        /* Callers take a result of buf_size for the end of the frame. A first
         * chunk that has read every byte of the packet would say so too and
         * cut the frame short, so it reports one byte less. */
        consumed = (int) (s->ptr - s->last_ptr);
        if (consumed >= buf_size && buf_size > 0)
            consumed = buf_size - 1;
    } else {
        consumed = buf_size;
        s->crc_status = (s->pcm_crc >> 1) == s->CRC ? APE_CRC_OK : APE_CRC_BAD;
    }
    s->last_ptr = s->ptr;
    return consumed;
}

extern "C" int ape_decode_close(APEDecoderContext *s)
{
    for (int i = 0; i < APE_FILTER_LEVELS; i++) {
        g_free(s->filterbuf[i]);
        s->filterbuf[i] = NULL;
    }
    release_packet(s);
    return 0;
}
