/* Frame decoder: range decoding of Rice-coded residuals, adaptive filters,
 * prediction and stereo decorrelation, chunk by chunk. */
#include "ape.h"

extern "C" int ape_decode_init(APEDecoderContext *s, APEContext *ctx)
{
    (void) s;
    (void) ctx;
    return -1; /* TODO(decoder) */
}

extern "C" int ape_decode_frame(APEDecoderContext *s, void *data, int *data_size,
                                const uint8_t *buf, int buf_size)
{
    (void) s; (void) data; (void) data_size; (void) buf; (void) buf_size;
    return -1; /* TODO(decoder) */
}

extern "C" int ape_decode_close(APEDecoderContext *s)
{
    (void) s;
    return 0;
}
