/* SPDX-License-Identifier: BSD-2-Clause */
/* The plug-in's units among themselves: the container reader's and frame
 * decoder's records and operations beyond the public header, the decoder
 * record whole, and what the player's own exports are. Nothing outside the
 * plug-in's units includes this but their own tests, fuzz targets and
 * benchmarks. */
#ifndef TAVREL_APE_H
#define TAVREL_APE_H

#include <stddef.h>
#include <stdint.h>

#include <tavrel/tavrel.h>

#include "apedec_state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks decoded per ape_decode_frame call at the most. */
#define BLOCKS_PER_LOOP APE_CHUNK_BLOCKS
/* Output bytes per channel of such a chunk (16-bit samples): the output
 * area of ape_decode_frame holds at least channels times this. */
#define APE_CHUNK_BYTES_PER_CHANNEL (BLOCKS_PER_LOOP * 2)

struct APEStereoChunk;

/* The frame decoder's whole state. */
typedef struct {
    int32_t channels;
    int32_t samples;
    int32_t fileversion;
    int32_t fset;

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

    uint8_t broken_frame;

    /* Beyond the format's own state: the CRC-32 of the PCM output so far in
     * this frame, and the verdict against the stored CRC. */
    uint32_t pcm_crc;
    int32_t crc_status;

    /* What the filter buffers and the packet copy can hold, so that a
     * decoder set up again, or given a shorter packet, keeps them. */
    size_t filterbuf_entries[3];
    size_t data_capacity;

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
    int (*unpack_stereo)(const struct APEStereoChunk *c, int count);

    /* The CRC-32 of the output, chosen the same way; and a stereo chunk's
     * PCM written with its CRC-32 in the same pass. */
    uint32_t (*crc32)(uint32_t crc, const uint8_t *p, size_t n);
    uint32_t (*output_stereo)(uint32_t crc, const int32_t *left, const int32_t *right, uint8_t *out, int count);

    /* Where the filter buffers and the packet copy come from: null for
     * g_try_realloc. It returns null on failure, and what it hands out must
     * be releasable with g_free. */
    void *(*try_realloc)(void *mem, size_t size);

    /* Where set, a broken frame is not reported on stderr: the decoding is
     * a check, not a playback. */
    uint8_t quiet;
} APEDecoderContext;

/* The player's own exports, beside the public header's, by the names the
 * player looks them up by: the byte-order helpers (put_le32 among them,
 * though no unit of the plug-in writes a number alone), the packet reader
 * with the record's frame cursor, and the decoder on a record the caller
 * allocates zero-filled. The player's loop calls ape_decode_frame again and
 * again with one packet: a result equal to the packet's size ends the
 * frame, and only the call that ends it returns that. */
TAVREL_EXPORT uint16_t get_le16(VFSFile *vfd);
TAVREL_EXPORT uint32_t get_le32(VFSFile *vfd);
TAVREL_EXPORT uint64_t get_le64(VFSFile *vfd);
TAVREL_EXPORT int put_le32(uint32_t val, VFSFile *vfd);
TAVREL_EXPORT int ape_read_packet(APEContext *ape, VFSFile *pb, uint8_t *pkt, int *pkt_size);
TAVREL_EXPORT int ape_decode_init(APEDecoderContext *s, APEContext *ctx);
TAVREL_EXPORT int ape_decode_frame(APEDecoderContext *s, void *data, int *data_size, const uint8_t *buf,
                                   int buf_size);
TAVREL_EXPORT int ape_decode_close(APEDecoderContext *s);

/* The file offset where the seek table begins, for a record that
 * ape_read_header has filled in either mode. */
uint64_t ape_seektable_offset(const APEContext *ape);

/* Reads the header from the file's start as the recogniser does (probe
 * mode) into *ctx, zero-filled first, with its tables released and their
 * pointers null: two such reads of one file give equal records. 1, or 0
 * where the container refuses the file. */
int ape_probe_header(VFSFile *vfd, APEContext *ctx);
/* Whether two records that ape_probe_header filled say the same: the whole
 * record is compared, so a field added to it counts without more ado. */
int ape_same_header(const APEContext *a, const APEContext *b);

/* What a file's Monkey's Audio header says about where its audio ends: the
 * bytes a tag at the end may replace begin no earlier. */
typedef struct {
    uint64_t floor;         /* the header, seek table and stored WAV header end here */
    uint64_t earliest_end;  /* the audio cannot have ended before this */
    uint8_t end_stored;     /* earliest_end is where the header says the audio ends */
    uint64_t last_span_end; /* the end of the last frame's estimated span (all ones: unbounded) */
    APEContext header;      /* as ape_probe_header read it */
} APEAudioBounds;

/* Fills *a from the file's header. 0 for a file the plug-in does not
 * recognise: nothing in it can be told from audio. */
int ape_audio_bounds(VFSFile *vfd, APEAudioBounds *a);

/* Frame `frame`'s packet into pkt (room for the frame table's size + 8),
 * whatever the handle's state: 0, with *pkt_size the prefix and the bytes
 * the file holds, or -1 where the frame lies beyond the file's frames. */
int ape_read_frame(const APEContext *ape, VFSFile *pb, uint32_t frame, uint8_t *pkt, int *pkt_size);

/* Makes a decoder set up by ape_decode_init use the kernels chosen for the
 * instruction sets in `features` (bits of apedec_kernels.h, a subset of what
 * the CPU has): 0 gives the plain C++ reference, which the vector variants
 * are checked against. */
void ape_decode_use_kernels(APEDecoderContext *s, uint32_t features);
/* The same for a driver's decoder (after ape_driver_open). */
void ape_driver_use_kernels(APEFrameDriver *d, uint32_t features);
/* Where a driver's buffers come from from now on, as try_realloc above:
 * null for g_try_realloc. */
void ape_driver_use_allocator(APEFrameDriver *d, void *(*try_realloc)(void *mem, size_t size));

/* The player's message for a frame whose bit stream ran out, on standard
 * error: "ape: error decoding frame". */
void ape_say_frame_error(void);

#ifdef __cplusplus
}
#endif

#endif
