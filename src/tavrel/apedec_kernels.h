/* SPDX-License-Identifier: BSD-2-Clause */
/* The frame decoder's kernels (the adaptive filters, the stereo predictor,
 * a stereo chunk in one pass, the frame CRC), each in a plain C++ reference
 * and in variants for instruction sets; what the CPU offers, probed once;
 * and the one choice of every kernel from it. Private to the decoder, its
 * tests and benchmarks. Only <stdint.h> and the state records here: the
 * vector units include this header and must not compile anything the other
 * units share.
 *
 * The x86 variants exist where the build defines TAVREL_X86_KERNELS. */
#ifndef TAVREL_APEDEC_KERNELS_H
#define TAVREL_APEDEC_KERNELS_H

#include <stddef.h>
#include <stdint.h>

#include "apedec_state.h"

/* ---- What the CPU offers: one bit per instruction set a kernel is written
 * for. A set's bit is only ever reported with the bits it builds on. ---- */
enum {
    APE_CPU_SSE2 = 1u << 0,
    APE_CPU_PCLMUL = 1u << 1,      /* PCLMULQDQ with SSE4.1 */
    APE_CPU_AVX2 = 1u << 2,        /* with SSE2 */
    APE_CPU_AVX512 = 1u << 3,      /* AVX-512 F, BW and VL, with AVX2 */
    APE_CPU_AVX512_VNNI = 1u << 4, /* with AVX-512 F, BW and VL */
};

struct APECpuSet {
    const char *name;
    uint32_t bit;      /* its own */
    uint32_t requires; /* those of the sets it builds on */
};
/* Every set a kernel is written for, in the order of their bits. */
extern const struct APECpuSet ape_cpu_sets[];
extern const int ape_cpu_set_count;

/* The sets this CPU has (and this build has kernels for), probed on the
 * first call; where the environment names sets in TAVREL_CPU_SETS, only
 * those of them the CPU has (so a benchmark or a bug report can run the
 * AVX2 path on an AVX-512 CPU, or the plain one anywhere). */
uint32_t ape_cpu_features(void);

/* The features a list of set names allows: the names of ape_cpu_sets,
 * separated by commas, each with the sets it builds on; "none", an empty
 * list and names of no set allow nothing of their own. */
uint32_t ape_cpu_sets_named(const char *names);

/* ---- The kernels. ---- */

/* A run of `count` samples through one filter, or through one filter for
 * each of two channels (f1 and data1 null for one), in place: for each
 * sample the dot product of the coefficients with the delay window, summed
 * in wrapping 32-bit arithmetic; the update of the coefficients by the
 * adaptation window (16-bit, wrapping) by the sign of the input; the
 * output; its clipped value in the delay line and its adaptation value; and
 * the move of the windows at the end of the history. Every variant leaves
 * the outputs, the coefficients, the history and the record as the
 * reference does. The vector variants need order to be a multiple of 16,
 * as every order of the format is. */
typedef void (*ape_filter_run_fn)(APEFilter *f0, int32_t *data0, APEFilter *f1, int32_t *data1, int count,
                                  int order, int fracbits, int rule_3980);

/* A stereo chunk's values through the predictor of both channels and the
 * decorrelation, in place: the outputs and every history word a later step
 * reads are those of the decoder's own loop (words no step reads again may
 * differ). */
typedef void (*ape_predict_stereo_fn)(APEPredictor *p, int32_t *decoded0, int32_t *decoded1, int count);

/* A stereo chunk in one pass, block by block: its two values from the range
 * decoder, its first filter levels (none, one or two), and the predictor and
 * the decorrelation where no level is left, so that the range decoder's
 * chain of divisions overlaps the rest. Where levels are left, the pass
 * leaves the last level's outputs in decoded0 and decoded1 for them. The
 * records are those of the decoder, left as its passes one after the other
 * leave them (but for predictor history words no later step reads). Returns
 * 0 where a value fails to decode, and the chunk's outputs are then not all
 * written; else 1. */
struct APEStereoChunk {
    APERangecoder *rc;
    uint8_t **ptr;
    const uint8_t *end;
    APERice *riceY, *riceX;
    APEPredictor *predictor;
    APEFilter (*filters)[2]; /* each level's filters, one per channel */
    const uint16_t *orders, *fracbits;
    int levels;  /* in the pass: 0, 1 or 2 */
    int predict; /* whether the predictor follows in the pass (no level left) */
    int rule_3980;   /* the entropy scheme and filter rule of versions from 3980 on */
    int32_t *decoded0, *decoded1;
};
typedef int (*ape_unpack_stereo_fn)(const struct APEStereoChunk *c, int count);

/* zlib's CRC-32 of n bytes on from crc (0 for the first bytes). */
typedef uint32_t (*ape_crc32_fn)(uint32_t crc, const uint8_t *p, size_t n);

/* A stereo chunk's PCM: for each block the low 16 bits of left then of
 * right, little-endian, at out (4 bytes a block); returns the CRC-32 of
 * those bytes on from crc, worked out as they are written. */
typedef uint32_t (*ape_output_stereo_fn)(uint32_t crc, const int32_t *left, const int32_t *right, uint8_t *out,
                                         int count);

/* Plain C++, the reference: one sample at a time, one value at a time. */
void ape_filter_run_c(APEFilter *f0, int32_t *data0, APEFilter *f1, int32_t *data1, int count, int order,
                      int fracbits, int rule_3980);

#ifdef TAVREL_X86_KERNELS
/* Each compiled for its own instruction set; call only where the CPU has it. */
void ape_filter_run_sse2(APEFilter *f0, int32_t *data0, APEFilter *f1, int32_t *data1, int count, int order,
                         int fracbits, int rule_3980);
void ape_filter_run_avx2(APEFilter *f0, int32_t *data0, APEFilter *f1, int32_t *data1, int count, int order,
                         int fracbits, int rule_3980);
void ape_filter_run_avx512(APEFilter *f0, int32_t *data0, APEFilter *f1, int32_t *data1, int count, int order,
                           int fracbits, int rule_3980);
void ape_filter_run_avx512_vnni(APEFilter *f0, int32_t *data0, APEFilter *f1, int32_t *data1, int count,
                                int order, int fracbits, int rule_3980);
void ape_predict_stereo_avx2(APEPredictor *p, int32_t *decoded0, int32_t *decoded1, int count);
int ape_unpack_stereo_avx2(const struct APEStereoChunk *c, int count);
uint32_t ape_crc32_pclmul(uint32_t crc, const uint8_t *p, size_t n);
uint32_t ape_output_stereo_pclmul(uint32_t crc, const int32_t *left, const int32_t *right, uint8_t *out, int count);
#endif

/* ---- The one choice. ---- */

struct APEKernels {
    const char *filter_name;
    ape_filter_run_fn filter_run;
    const char *predict_name;
    ape_predict_stereo_fn predict_stereo;
    /* null where a stereo chunk goes through the passes one after another */
    const char *unpack_name;
    ape_unpack_stereo_fn unpack_stereo;
    const char *crc_name;
    ape_crc32_fn crc32;
    const char *output_name;
    ape_output_stereo_fn output_stereo;
};

/* Every kernel for a CPU with the sets in `features`; features 0 gives the
 * reference. The same for every compression level: the filters' kernels
 * take any order. */
struct APEKernels ape_choose_kernels(uint32_t features);

#endif
