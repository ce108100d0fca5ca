/* SPDX-License-Identifier: BSD-2-Clause */
/**
 * @file tavrel.h
 * @brief What the tavrel plug-in offers a host and its tools, beside the
 * player's own entry (get_plugin_info): the Monkey's Audio container reader,
 * the frame driver that decodes frames into PCM, and the APEv2 tag, as a
 * dictionary of texts or item by item.
 *
 * This header is all a caller outside the plug-in may use; it includes only
 * the host's header. The decoder's state is opaque: a frame driver is made,
 * set up and released through the functions below, and its layout may
 * change from one release to the next without a caller noticing.
 *
 * Every function is exported by tavrel.so under its own name; a host that
 * loads the module with dlopen looks them up by these names and types its
 * pointers from these declarations (decltype in C++, typeof in GNU C).
 *
 * Conventions: functions return 0 (or a count) on success and a negative
 * number on failure, or a gboolean where the host's style is to answer a
 * question; records are allocated zero-filled by their callers unless a
 * function says it makes one. No function takes a lock or keeps a global:
 * one thread may use one frame driver at a time, and distinct drivers,
 * container records and file handles may be used by distinct threads at
 * once.
 */
#ifndef TAVREL_TAVREL_H
#define TAVREL_TAVREL_H

#include <stddef.h>
#include <stdint.h>

#include <orvane/plugin.h>

/** Marks a function or object the module exports. */
#define TAVREL_EXPORT __attribute__((visibility("default")))

/** The host's tag dictionary (libmowgli), keyed without regard to case. */
typedef struct mowgli_dictionary_ mowgli_dictionary_t;

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/** @name Container reader
 * A file's header, seek table and frame table.
 * @{ */

/** One entry of the frame table. */
typedef struct {
    int64_t pos;     /**< file offset of the packet's bytes: the frame's start less skip */
    int32_t nblocks; /**< blocks in the frame */
    int32_t size;    /**< bytes to read from pos, a multiple of 4 */
    int32_t skip;    /**< 0 to 3: bytes from pos to the frame's first byte */
} APEFrame;

/** The container record: what the file's header says, and in playback mode
 * the seek table and the frame table. Allocated zero-filled by the caller,
 * filled by ape_read_header, its tables released by ape_read_close. */
typedef struct {
    uint32_t junklength;   /**< file offset of the "MAC " tag: the bytes in front of the header */
    uint32_t firstframe;   /**< file offset of the first frame */
    uint32_t totalsamples; /**< blocks in the file, as the header counts them (32 bits, wrapping) */
    int32_t currentframe;  /**< the next frame ape_read_packet delivers */
    APEFrame *frames;      /**< the frame table, totalframes entries (playback mode) */

    char magic[4];         /**< left as the caller's zero fill */
    int16_t fileversion;   /**< format version times 1000: 3950 to 3990 */
    int16_t padding1;      /**< the descriptor's 16-bit field after the version */
    uint32_t descriptorlength;
    uint32_t headerlength;
    uint32_t seektablelength;
    uint32_t wavheaderlength;
    uint32_t audiodatalength;      /**< low 32 bits of the audio's length, from 3980 on */
    uint32_t audiodatalength_high; /**< high 32 bits of it */
    uint32_t wavtaillength;
    uint8_t md5[16];               /**< as stored; never checked */

    uint16_t compressiontype;  /**< compression level: 1000 to 5000 */
    uint16_t formatflags;
    uint32_t blocksperframe;   /**< blocks in every frame but the last */
    uint32_t finalframeblocks; /**< blocks in the last frame */
    uint32_t totalframes;
    uint16_t bps;              /**< bits per sample */
    uint16_t channels;
    uint32_t samplerate;       /**< blocks per second */

    uint32_t *seektable;       /**< frame offsets from the "MAC " tag (playback mode, where stored) */

    uint32_t frame_size;       /**< 4608, the chunk's blocks */
    uint64_t duration;         /**< the audio's length in milliseconds */
    uint32_t max_packet_size;  /**< the largest packet a frame of it makes, prefix included (playback mode) */

    /** The frames whose first byte lies inside the file: all of them unless
     * it is cut short. No frame beyond them is read. Playback mode only. */
    uint32_t framesinfile;
    /** Why ape_read_header refused the file (APE_READ_*); 0 when it did not. */
    int32_t refusal;
    /** The file offset where the last frame ends as the file tells it
     * (playback mode): the descriptor's audio length past the first frame
     * where it is stored and agrees with the frames, else the start of the
     * tag the file ends in, else the end of the file. A file that ends
     * before it is cut short inside its last frame. */
    int64_t audioend;
    /** With APE_READ_VERSION_UNSUPPORTED, the version times 1000 that the
     * "MAC " tag at the start gives (3920 for 3.92); 0 otherwise. The
     * fileversion field stays as it was: only a header that is read sets it. */
    int32_t refusedversion;
} APEContext;

/** The compression levels, as compressiontype holds them. */
enum {
    APE_COMPRESSION_LEVEL_FAST = 1000,
    APE_COMPRESSION_LEVEL_NORMAL = 2000,
    APE_COMPRESSION_LEVEL_HIGH = 3000,
    APE_COMPRESSION_LEVEL_EXTRA_HIGH = 4000,
    APE_COMPRESSION_LEVEL_INSANE = 5000
};

/** Why ape_read_header refused a file, left in the record's refusal. */
enum {
    APE_READ_ACCEPTED = 0,
    APE_READ_NO_HEADER,           /**< no "MAC " of a version decoded here */
    APE_READ_DESCRIPTOR_TOO_LONG, /**< beyond what a file position can skip */
    APE_READ_TOO_MANY_FRAMES,     /**< more than a frame table's bytes can count */
    APE_READ_NO_SAMPLE_RATE,
    APE_READ_NO_FRAMES,           /**< playback mode needs one at least */
    APE_READ_TABLE_TOO_LARGE,     /**< more frames than the reader holds */
    APE_READ_TOO_MANY_BLOCKS,     /**< more than a file's 32-bit count */
    APE_READ_SEEK_TABLE_SHORT,    /**< fewer entries than frames */
    APE_READ_HEADER_TOO_LONG,     /**< the first frame beyond a file position */
    APE_READ_SEEK_TABLE_TOO_LONG, /**< longer than the file */
    APE_READ_FIRST_FRAME_PAST_END,
    APE_READ_FRAMES_OUT_OF_ORDER,
    APE_READ_FRAME_TOO_LONG,
    APE_READ_FRAME_UNREACHABLE,   /**< ends beyond what a file position can reach */
    APE_READ_NO_MEMORY,
    APE_READ_LAST_FRAME_TOO_LONG, /**< the last frame announces more blocks than a frame holds */
    APE_READ_EMPTY,               /**< the file holds no bytes */
    APE_READ_HEADER_CUT,          /**< "MAC " is there, but the file ends inside the header's fields */
    APE_READ_VERSION_UNSUPPORTED, /**< "MAC " at the start, of a version not decoded here (refusedversion) */
    APE_READ_REFUSALS             /**< the number of the above */
};

/** Reads the header of the file behind @p pb into @p ape.
 * @param ape a zero-filled record of the caller's
 * @param pb the file, positioned at its start
 * @param probe_only non-zero: the header alone, nothing allocated; zero:
 *        also the seek and frame tables (playback mode)
 * @return 0, or -1 with the reason in ape->refusal. Call ape_read_close
 *         afterwards in either case. */
TAVREL_EXPORT int ape_read_header(APEContext *ape, VFSFile *pb, int probe_only);
/** Releases the record's frame and seek tables (not the record). Always 0. */
TAVREL_EXPORT int ape_read_close(APEContext *ape);
/** The reason for a refusal of ape_read_header in a few words ("the header
 * gives a sample rate of 0"); a text for any number, also one out of range. */
TAVREL_EXPORT const char *ape_read_refusal_text(int refusal);

/** @} */

/* ------------------------------------------------------------------------ */
/** @name Frame driver
 * Decodes frames into interleaved signed 16-bit little-endian PCM, chunk by
 * chunk. A driver holds a decoder, the packet of the frame in progress and
 * the PCM of one chunk; it is made once and may serve any number of frames
 * and files, one after the other, keeping its buffers:
 *
 * @code
 * APEFrameDriver *d = ape_driver_new();
 * if (d && ape_driver_open(d, &ctx) == APE_DECODE_ACCEPTED)
 *     for (uint32_t i = 0; i < ctx.totalframes; i++) {
 *         if (ape_driver_read(d, &ctx, file, i, 0) < 0)
 *             break;                      // no such frame in the file
 *         APEChunk c;
 *         int r;
 *         while ((r = ape_driver_decode(d, &c)) == APE_DRIVER_CHUNK || r == APE_DRIVER_FRAME_DONE) {
 *             use(c.pcm, c.bytes);
 *             if (r == APE_DRIVER_FRAME_DONE)
 *                 break;                  // c.crc says whether the frame matched its CRC
 *         }
 *     }
 * ape_driver_free(d);
 * @endcode
 * @{ */

/** Blocks a chunk holds at the most: the unit of one ape_driver_decode call. */
#define APE_CHUNK_BLOCKS 4608

/** Why a stream cannot be decoded (ape_decode_refusal, ape_driver_open). */
enum {
    APE_DECODE_ACCEPTED = 0,
    APE_DECODE_SAMPLE_BITS,
    APE_DECODE_CHANNELS,
    APE_DECODE_COMPRESSION_LEVEL,
    APE_DECODE_NO_MEMORY,
    APE_DECODE_REFUSALS /**< the number of the above */
};

/** The checks the decoder makes of a container record before it allocates
 * anything: APE_DECODE_ACCEPTED, or the first one that fails. */
TAVREL_EXPORT int ape_decode_refusal(const APEContext *ctx);
/** The reason for a decoder refusal in a few words; a text for any number. */
TAVREL_EXPORT const char *ape_decode_refusal_text(int refusal);

/** A frame's stored CRC against the CRC-32 of the PCM it gave. */
enum {
    APE_CRC_NONE = 0, /**< no verdict: the frame held no blocks */
    APE_CRC_OK = 1,
    APE_CRC_BAD = 2
};

/** The frame driver: a decoder, its buffers and the frame in progress. */
typedef struct APEFrameDriver APEFrameDriver;

/** What one call of ape_driver_decode gave. */
enum {
    APE_DRIVER_CHUNK = 0,  /**< a chunk of PCM; more of the frame follows */
    APE_DRIVER_FRAME_DONE, /**< the frame's last PCM (it may be none), and its CRC verdict */
    APE_DRIVER_RAN_OUT,    /**< the frame's bit stream ran out: no PCM from this call, and the frame ends */
    APE_DRIVER_REFUSED,    /**< the frame's packet could not be decoded at all */
    APE_DRIVER_IDLE        /**< no frame in progress: read one first */
};

/** Why ape_driver_read read no frame. */
enum {
    APE_DRIVER_NO_FRAME = -1, /**< past the last frame, or past the end of a file cut short */
    APE_DRIVER_NO_MEMORY = -2 /**< the frame is larger than memory gives */
};

/** The PCM of one ape_driver_decode call, valid until the next call on the
 * driver. */
typedef struct {
    const uint8_t *pcm; /**< interleaved signed 16-bit little-endian samples */
    size_t bytes;       /**< blocks times 2 times channels */
    uint32_t blocks;
    int crc;            /**< with APE_DRIVER_FRAME_DONE: APE_CRC_*; else APE_CRC_NONE */
} APEChunk;

/** What the decoder reports to a driver's log. */
enum {
    APE_LOG_RAN_OUT = 1, /**< a frame's bit stream ran out */
    APE_LOG_REFUSED      /**< a frame's packet could not be decoded */
};

/** One report: what happened, where, and in a few words why. */
typedef struct {
    int event;        /**< APE_LOG_* */
    uint32_t frame;   /**< the frame, as ape_driver_read was given it */
    uint32_t block;   /**< where in the frame: the first block of the chunk that ran out; 0 when refused */
    const char *text; /**< "the bit stream ran out", "the packet's skip is more than 3 bytes", ... */
} APELogEvent;

/** A driver's log: called on the thread that calls ape_driver_decode, at
 * most once per frame. */
typedef void (*APELogFn)(void *opaque, const APELogEvent *event);

/** A new driver, set up for no stream; null when memory runs out. */
TAVREL_EXPORT APEFrameDriver *ape_driver_new(void);
/** Releases the driver and all it holds. A null driver is allowed. */
TAVREL_EXPORT void ape_driver_free(APEFrameDriver *d);
/** Sets the driver up for the stream a container record describes (either
 * mode), dropping any frame in progress. Buffers that are large enough stay.
 * @return APE_DECODE_ACCEPTED, or the reason it cannot decode the stream
 *         (the driver is then set up for none). */
TAVREL_EXPORT int ape_driver_open(APEFrameDriver *d, const APEContext *ctx);
/** Makes room for packets of @p packet_bytes (a playback-mode record's
 * max_packet_size), so that no later frame allocates. 0, or -1 when memory
 * runs out. */
TAVREL_EXPORT int ape_driver_reserve(APEFrameDriver *d, uint32_t packet_bytes);
/** Reads frame @p frame of the file into the driver and makes it the frame
 * in progress, whatever the handle's position and state; decoding starts at
 * the frame's first block, and the @p from_block blocks before that block
 * are decoded but not handed out (a seek to a block).
 * @param ctx the playback-mode record the driver was opened with
 * @return the packet's length in bytes (at least 8), or APE_DRIVER_NO_FRAME,
 *         or APE_DRIVER_NO_MEMORY. On failure no frame is in progress. */
TAVREL_EXPORT int ape_driver_read(APEFrameDriver *d, const APEContext *ctx, VFSFile *file, uint32_t frame,
                                  uint32_t from_block);
/** Decodes the next chunk of the frame in progress into @p chunk.
 * @return APE_DRIVER_CHUNK, APE_DRIVER_FRAME_DONE, APE_DRIVER_RAN_OUT,
 *         APE_DRIVER_REFUSED or APE_DRIVER_IDLE. After anything but
 *         APE_DRIVER_CHUNK no frame is in progress. */
TAVREL_EXPORT int ape_driver_decode(APEFrameDriver *d, APEChunk *chunk);
/** Drops the frame in progress, if any (a seek elsewhere). */
TAVREL_EXPORT void ape_driver_reset(APEFrameDriver *d);
/** Where the driver reports frames that ran out or were refused; null (the
 * default) reports nothing. */
TAVREL_EXPORT void ape_driver_set_log(APEFrameDriver *d, APELogFn log, void *opaque);

/** @} */

/* ------------------------------------------------------------------------ */
/** @name The player's tag fields
 * The fields of the player's record that the tag gives and that the
 * player's update writes back, one row each, in the order the update writes
 * them. Each row is X(field, key, number, name, vorbis, vorbis_total):
 *  - field: the record's FIELD_* (orvane/plugin.h)
 *  - key: the APEv2 item that holds it (keys are compared without regard to
 *    case)
 *  - number: 1 where the record holds the item's number ("3/12" gives 3),
 *    0 where it holds the text
 *  - name: the field's name for tools, the key in lower case
 *  - vorbis: the Vorbis comment that holds the same (as FLAC files carry)
 *  - vorbis_total: where a text "N/M" splits, the comment that takes M;
 *    NULL where it does not
 * @{ */
#define TAVREL_TAG_FIELDS(X)                                                   \
    X(FIELD_TITLE, "Title", 0, "title", "TITLE", NULL)                         \
    X(FIELD_ARTIST, "Artist", 0, "artist", "ARTIST", NULL)                     \
    X(FIELD_ALBUM, "Album", 0, "album", "ALBUM", NULL)                         \
    X(FIELD_COMMENT, "Comment", 0, "comment", "COMMENT", NULL)                 \
    X(FIELD_GENRE, "Genre", 0, "genre", "GENRE", NULL)                         \
    X(FIELD_YEAR, "Year", 1, "year", "DATE", NULL)                             \
    X(FIELD_TRACK_NUMBER, "Track", 1, "track", "TRACKNUMBER", "TRACKTOTAL")
/** @} */

/* ------------------------------------------------------------------------ */
/** @name APEv2 tag
 * The tag at the end of a file (APEv2, and the version-1000 tags before it).
 * @{ */

/** The tag as a dictionary of key to text value (keys without regard to
 * case), or null when the file has none. Destroy it with
 * mowgli_dictionary_destroy, releasing every value with g_free. */
TAVREL_EXPORT mowgli_dictionary_t *parse_apev2_tag(VFSFile *vfd);
/** Replaces the file's tag by one made from the dictionary: an entry that
 * still reads as the item the reader showed brings back every old item
 * under its key as it stood, any other entry becomes a text item. */
TAVREL_EXPORT gboolean write_apev2_tag(VFSFile *vfd, mowgli_dictionary_t *tag);

/** Item flags of the APEv2 layout: bit 0 read-only, bits 1 and 2 the kind. */
#define APE_ITEM_READ_ONLY 1u
#define APE_ITEM_KIND_MASK 6u
#define APE_ITEM_TEXT 0u
#define APE_ITEM_BINARY 2u
#define APE_ITEM_LINK 4u

/** One item of a tag as the file holds it. A text or link value may hold
 * several texts, each ended by the next NUL. */
typedef struct {
    char *key;      /**< NUL-terminated, spelt as in the file */
    uint32_t flags; /**< APE_ITEM_* */
    uint8_t *value; /**< size bytes, and a NUL behind them */
    uint32_t size;
} APETagItem;

/** The items of the file's tag, in file order, as a version-2 tag holds
 * them: an old version-1 tag's values come converted to UTF-8 as the
 * dictionary shows them.
 * @return TRUE with no items for a file without tag; FALSE when a tag is
 *         there and cannot be read whole (a seek failed, more than the reader
 *         holds, out of memory): an edit from it would lose items. Release
 *         the items with free_apev2_items. */
TAVREL_EXPORT gboolean read_apev2_items(VFSFile *vfd, APETagItem **items, size_t *count);
/** Releases what read_apev2_items gave. */
TAVREL_EXPORT void free_apev2_items(APETagItem *items, size_t count);
/** Replaces the file's tag by one holding exactly these items, in this
 * order, with the checks write_apev2_tag makes of where the old tag may
 * begin; no items removes the tag.
 * @return FALSE, the file unchanged, for a key of no or more than 255
 *         bytes, or where the tag cannot be placed. */
TAVREL_EXPORT gboolean write_apev2_items(VFSFile *vfd, const APETagItem *items, size_t count);

/** @} */

#ifdef __cplusplus
}
#endif

#endif
