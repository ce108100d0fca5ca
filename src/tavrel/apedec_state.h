/* The frame decoder's range decoder, Rice and predictor records, apart from
 * the rest of the decoder record so that the vector units can work on them:
 * this header includes nothing but <stdint.h>. */
#ifndef TAVREL_APEDEC_STATE_H
#define TAVREL_APEDEC_STATE_H

#include <stdint.h>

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

#ifdef __cplusplus
}
#endif

#endif
