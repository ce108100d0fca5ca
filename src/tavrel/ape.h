/* Monkey's Audio container reader and frame decoder: records and operations
 * shared by the plug-in's units and exported for the host's tools. */
#ifndef TAVREL_APE_H
#define TAVREL_APE_H

#include <stddef.h>
#include <stdint.h>

#include <orvane/plugin.h>

#include "apedec_state.h"

#define TAVREL_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of the frame table. */
typedef struct {
    int64_t pos;     /* file offset of the packet's bytes: frame start - skip */
    int32_t nblocks; /* blocks in the frame */
    int32_t size;    /* bytes to read from pos, a multiple of 4 */
    int32_t skip;    /* 0 to 3: bytes from pos to the frame's first byte */
    int64_t pts;     /* not filled */
} APEFrame;

/* The container record. Field order is part of the design. */
typedef struct {
    uint32_t junklength;
    uint32_t firstframe;
    uint32_t totalsamples;
    int32_t currentframe;
    APEFrame *frames;

    char magic[4];
    int16_t fileversion;
    int16_t padding1;
    uint32_t descriptorlength;
    uint32_t headerlength;
    uint32_t seektablelength;
    uint32_t wavheaderlength;
    uint32_t audiodatalength;
    uint32_t audiodatalength_high;
    uint32_t wavtaillength;
    uint8_t md5[16];

    uint16_t compressiontype;
    uint16_t formatflags;
    uint32_t blocksperframe;
    uint32_t finalframeblocks;
    uint32_t totalframes;
    uint16_t bps;
    uint16_t channels;
    uint32_t samplerate;

    uint32_t *seektable;

    uint32_t frame_size;
    uint64_t duration;
    uint32_t max_packet_size;

    /* Beyond the format's own fields: the frames whose first byte lies
     * inside the file, all of them unless it is cut short (or its length
     * cannot be told); the packet reader delivers no frame beyond them.
     * Playback mode only. */
    uint32_t framesinfile;
    /* Why ape_read_header refused the file (APE_READ_*, tavrel.h); 0 when
     * it did not. */
    int32_t refusal;
} APEContext;

/* Blocks decoded per ape_decode_frame call at the most. */
#define BLOCKS_PER_LOOP 4608
/* Output bytes per channel of such a chunk (16-bit samples): the output
 * area of ape_decode_frame holds at least channels times this. */
#define APE_CHUNK_BYTES_PER_CHANNEL (BLOCKS_PER_LOOP * 2)

enum {
    COMPRESSION_LEVEL_FAST = 1000,
    COMPRESSION_LEVEL_NORMAL = 2000,
    COMPRESSION_LEVEL_HIGH = 3000,
    COMPRESSION_LEVEL_EXTRA_HIGH = 4000,
    COMPRESSION_LEVEL_INSANE = 5000
};

/* Verdict of a frame's stored CRC, kept after its last chunk is out. */
enum {
    APE_CRC_NONE = 0, /* no frame finished since the last frame start */
    APE_CRC_OK = 1,
    APE_CRC_BAD = 2
};

struct ape_stereo_chunk;

/* The frame decoder's whole state. */
typedef struct {
    APEContext *apectx;
    int32_t channels;
    int32_t samples;
    int32_t fileversion;
    int32_t compression_level;
    int32_t fset;
    int32_t flags;

    uint32_t CRC;
    int32_t frameflags;
    int32_t currentframeblocks;
    int32_t blocksdecoded;
    APEPredictor predictor;

    int32_t decoded0[BLOCKS_PER_LOOP];
    int32_t decoded1[BLOCKS_PER_LOOP];

    int16_t *filterbuf[3];

    APERangecoder rc;
    APERice riceX;
    APERice riceY;
    APEFilter filters[3][2];

    uint8_t *data;
    uint8_t *data_end;
    uint8_t *ptr;
    uint8_t *last_ptr;

    uint32_t max_packet_size;
    uint8_t broken_frame;

    /* Beyond the format's own state: the CRC-32 of the PCM output so far in
     * this frame, and the verdict against the stored CRC. */
    uint32_t pcm_crc;
    int32_t crc_status;

    /* The filters' inner loop, chosen by ape_decode_init for the CPU: a run
     * of samples through one level's filter of one or both channels
     * (apedec_kernels.h). */
    void (*filter_run)(APEFilter *f0, int32_t *data0, APEFilter *f1, int32_t *data1, int count, int order,
                       int fracbits, int rule_3980);

    /* The stereo predictor and decorrelation after the filters, chosen the
     * same way (apedec_kernels.h). */
    void (*predict_stereo)(APEPredictor *p, int32_t *decoded0, int32_t *decoded1, int count);

    /* Where not null, a stereo chunk goes through this in one pass instead:
     * the values, filters, predictor and decorrelation block by block. */
    int (*unpack_stereo)(const struct ape_stereo_chunk *c, int count);

    /* The CRC-32 of the output, chosen the same way. */
    uint32_t (*crc32)(uint32_t crc, const uint8_t *p, size_t n);

    /* Where the filter buffers and the packet copy come from: null for
     * g_try_realloc. It returns null on failure, and what it hands out must
     * be releasable with g_free. */
    void *(*try_realloc)(void *mem, size_t size);

    /* Where set, a broken frame is not reported on stderr: the decoding is
     * a check, not a playback. */
    uint8_t quiet;
} APEDecoderContext;

/* Byte-order helpers: one host read or write each, at the current position.
 * A short read yields all bits set. */
TAVREL_EXPORT uint16_t get_le16(VFSFile *vfd);
TAVREL_EXPORT uint32_t get_le32(VFSFile *vfd);
TAVREL_EXPORT uint64_t get_le64(VFSFile *vfd);
TAVREL_EXPORT int put_le32(uint32_t val, VFSFile *vfd);

/* Container: 0 on success, -1 on failure. */
TAVREL_EXPORT int ape_read_header(APEContext *ape, VFSFile *pb, int probe_only);
TAVREL_EXPORT int ape_read_packet(APEContext *ape, VFSFile *pb, uint8_t *pkt,
                                  int *pkt_size);
TAVREL_EXPORT int ape_read_close(APEContext *ape);
/* Not exported: the file offset where the seek table begins, for a record
 * that ape_read_header has filled in either mode. */
uint64_t ape_seektable_offset(const APEContext *ape);

/* Decoder. */
TAVREL_EXPORT int ape_decode_init(APEDecoderContext *s, APEContext *ctx);
TAVREL_EXPORT int ape_decode_frame(APEDecoderContext *s, void *data,
                                   int *data_size, const uint8_t *buf,
                                   int buf_size);
TAVREL_EXPORT int ape_decode_close(APEDecoderContext *s);

/* Not exported: makes a decoder set up by ape_decode_init use the kernels
 * chosen for the instruction sets in `features` (bits of apedec_kernels.h,
 * a subset of what the CPU has): 0 gives the plain C++ reference, which the
 * vector variants are checked against. */
void ape_decode_use_kernels(APEDecoderContext *s, uint32_t features);

#ifdef __cplusplus
}
#endif

#endif
