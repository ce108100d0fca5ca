/* The adaptive filters' inner loop, in one variant per instruction set.
 * Private to the frame decoder; the decoder record keeps the variant
 * ape_decode_init chose. Only <stdint.h> here: the vector units include
 * this header and must not compile anything the other units share. */
#ifndef TAVREL_APEDEC_KERNELS_H
#define TAVREL_APEDEC_KERNELS_H

#include <stddef.h>
#include <stdint.h>

#include "apedec_state.h"

/* One filter's moving state: the fields of the decoder's APEFilter. */
struct ape_filter_cursor {
    int16_t *coeffs;
    int16_t *adaptcoeffs;
    int16_t *historybuffer;
    int16_t *delay;
    int32_t avg;
};

/* A run of `count` samples through one filter, or through one filter for
 * each of two channels (f1 and data1 null for one), in place: for each
 * sample the dot product of the coefficients with the delay window, summed
 * in wrapping 32-bit arithmetic; the update of the coefficients by the
 * adaptation window (16-bit, wrapping) by the sign of the input; the
 * output; its clipped value in the delay line and its adaptation value; and
 * the move of the windows at the end of the history. Every variant leaves
 * the outputs, the coefficients, the history and the cursor as the
 * reference does. The vector variants need order to be a multiple of 16,
 * as every order of the format is. */
typedef void (*ape_filter_run_fn)(ape_filter_cursor *f0, int32_t *data0, ape_filter_cursor *f1,
                                  int32_t *data1, int count, int order, int fracbits, int rule_3980);

/* Plain C++, the reference: one sample at a time, one value at a time. */
void ape_filter_run_c(ape_filter_cursor *f0, int32_t *data0, ape_filter_cursor *f1, int32_t *data1, int count,
                      int order, int fracbits, int rule_3980);

#if defined(__i386__) || defined(__x86_64__)
#define TAVREL_X86_KERNELS 1
/* Each compiled for its own instruction set; call only where the CPU has it. */
void ape_filter_run_sse2(ape_filter_cursor *f0, int32_t *data0, ape_filter_cursor *f1, int32_t *data1,
                         int count, int order, int fracbits, int rule_3980);
void ape_filter_run_avx2(ape_filter_cursor *f0, int32_t *data0, ape_filter_cursor *f1, int32_t *data1,
                         int count, int order, int fracbits, int rule_3980);
#endif

/* A stereo chunk's values through the predictor of both channels and the
 * decorrelation, in place: the outputs and every history word a later step
 * reads are those of the decoder's own loop (words no step reads again may
 * differ). */
typedef void (*ape_predict_stereo_fn)(APEPredictor *p, int32_t *decoded0, int32_t *decoded1, int count);

#ifdef TAVREL_X86_KERNELS
/* Needs AVX2. */
void ape_predict_stereo_avx2(APEPredictor *p, int32_t *decoded0, int32_t *decoded1, int count);
#endif

/* A stereo chunk in one pass, block by block: its two values from the range
 * decoder, its one filter level if any, the predictor and the decorrelation,
 * so that the range decoder's chain of divisions overlaps the rest. The
 * records are those of the decoder, left as its passes one after the other
 * leave them (but for predictor history words no later step reads). Returns
 * 0 where a value fails to decode, and the chunk's outputs are then not all
 * written; else 1. */
struct ape_stereo_chunk {
    APERangecoder *rc;
    uint8_t **ptr;
    const uint8_t *end;
    APERice *riceY, *riceX;
    APEPredictor *predictor;
    ape_filter_cursor (*filters)[2]; /* the level's cursors, one per channel */
    const uint16_t *orders, *fracbits;
    int levels; /* 0 or 1 */
    int v3980;  /* the entropy scheme and filter rule of versions from 3980 on */
    int32_t *decoded0, *decoded1;
};
typedef int (*ape_unpack_stereo_fn)(const struct ape_stereo_chunk *c, int count);
#ifdef TAVREL_X86_KERNELS
/* Needs AVX2. */
int ape_unpack_stereo_avx2(const struct ape_stereo_chunk *c, int count);
#endif

/* zlib's CRC-32 of n bytes on from crc (0 for the first bytes). */
typedef uint32_t (*ape_crc32_fn)(uint32_t crc, const uint8_t *p, size_t n);
#ifdef TAVREL_X86_KERNELS
/* Needs PCLMULQDQ and SSE4.1. */
uint32_t ape_crc32_pclmul(uint32_t crc, const uint8_t *p, size_t n);
#endif
struct ape_crc32_kernel {
    const char *name;
    ape_crc32_fn run;
};
/* The CRC variants this CPU can run, the table-driven reference first and
 * the one ape_decode_init chooses last. */
int ape_crc32_kernels(const ape_crc32_kernel **list);

/* The predictor variants this CPU can run, the reference first and the one
 * ape_decode_init chooses last. */
struct ape_predict_kernel {
    const char *name;
    ape_predict_stereo_fn run;
};
int ape_predict_kernels(const ape_predict_kernel **list);

/* The filter variants this CPU can run, the reference first and the one
 * ape_decode_init chooses last. */
struct ape_filter_kernel {
    const char *name;
    ape_filter_run_fn run;
};
int ape_filter_kernels(const ape_filter_kernel **list);

#endif
