/* SPDX-License-Identifier: BSD-2-Clause */
/* The frame decoder's range decoder, Rice, predictor and filter records,
 * apart from the rest of the decoder record so that the vector units can
 * work on them: this header includes nothing but <stdint.h>. */
#ifndef TAVREL_APEDEC_STATE_H
#define TAVREL_APEDEC_STATE_H

#include <stdint.h>

/* The predictor's history: 512 words of slack behind its 50 live words. */
#define HISTORY_SIZE 512
#define PREDICTOR_ORDER 8
#define PREDICTOR_SIZE 50

/* Stereo predictor offsets into the history, channel 0 then channel 1. */
#define YDELAYA (18 + PREDICTOR_ORDER * 4)
#define YDELAYB (18 + PREDICTOR_ORDER * 3)
#define XDELAYA (18 + PREDICTOR_ORDER * 2)
#define XDELAYB (18 + PREDICTOR_ORDER)
#define YADAPTCOEFFSA 18
#define XADAPTCOEFFSA 14
#define YADAPTCOEFFSB 10
#define XADAPTCOEFFSB 5

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t low;
    uint32_t range;
    uint32_t help;
    uint32_t buffer;
} APERangecoder;

typedef struct {
    uint32_t k;
    uint32_t ksum;
} APERice;

typedef struct {
    int32_t *buf;
    int32_t lastA[2];
    int32_t filterA[2];
    int32_t filterB[2];
    int32_t coeffsA[2][4];
    int32_t coeffsB[2][5];
    int32_t historybuffer[HISTORY_SIZE + PREDICTOR_SIZE];
} APEPredictor;

/* A filter's history area: its two windows of `order` values and 512
 * values of slack behind them, moved down once the slack is used up. */
#define APE_FILTER_HISTORY 512

/* One adaptive filter: its coefficients, the write positions of its
 * adaptation and delay lines inside its history area, and the running
 * average of the output's magnitude. */
typedef struct {
    int16_t *coeffs;
    int16_t *adaptcoeffs;
    int16_t *historybuffer;
    int16_t *delay;
    int32_t avg;
} APEFilter;

/* Stereo decorrelation of one block's predicted values Y and X: left =
 * X - Y / 2 (truncating toward zero), right = left + Y, wrapping. Every
 * stereo path ends with it. */
static inline void ape_decorrelate_block(int32_t y, int32_t x, int32_t *left, int32_t *right)
{
    const int32_t l = (int32_t) ((uint32_t) x - (uint32_t) (y / 2));
    *left = l;
    *right = (int32_t) ((uint32_t) l + (uint32_t) y);
}

#ifdef __cplusplus
}
#endif

#endif
