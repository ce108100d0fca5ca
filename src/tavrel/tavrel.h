/* The plug-in's exported operations, for the host and its tools: the
 * container reader and frame decoder with their records (ape.h), the
 * refusals each of them can make and their reasons, and the APEv2 tag, as a
 * dictionary of texts or item by item. Everything else in the module is
 * hidden; this header and what it includes are all a caller may use. */
#ifndef TAVREL_TAVREL_H
#define TAVREL_TAVREL_H

#include <stddef.h>
#include <stdint.h>

#include <orvane/plugin.h>

#include "ape.h"
#include "../mowgli/mowgli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Why ape_read_header refused a file, left in the record's `refusal`. */
enum {
    APE_READ_ACCEPTED = 0,
    APE_READ_NO_HEADER,           /* no "MAC " of a version decoded here */
    APE_READ_DESCRIPTOR_TOO_LONG, /* beyond what a file position can skip */
    APE_READ_TOO_MANY_FRAMES,     /* more than a frame table's bytes can count */
    APE_READ_NO_SAMPLE_RATE,
    APE_READ_NO_FRAMES,           /* playback mode needs one at least */
    APE_READ_TABLE_TOO_LARGE,     /* more frames than the reader holds */
    APE_READ_TOO_MANY_BLOCKS,     /* more than a file's 32-bit count */
    APE_READ_SEEK_TABLE_SHORT,    /* fewer entries than frames */
    APE_READ_HEADER_TOO_LONG,     /* the first frame beyond a file position */
    APE_READ_SEEK_TABLE_TOO_LONG, /* longer than the file */
    APE_READ_FIRST_FRAME_PAST_END,
    APE_READ_FRAMES_OUT_OF_ORDER,
    APE_READ_FRAME_TOO_LONG,
    APE_READ_FRAME_UNREACHABLE,   /* ends beyond what a file position can reach */
    APE_READ_NO_MEMORY,
    APE_READ_LAST_FRAME_TOO_LONG, /* more blocks than a frame holds */
    APE_READ_REFUSALS             /* the number of the above */
};

/* Why ape_decode_init refuses a stream. */
enum {
    APE_DECODE_ACCEPTED = 0,
    APE_DECODE_SAMPLE_BITS,
    APE_DECODE_CHANNELS,
    APE_DECODE_COMPRESSION_LEVEL,
    APE_DECODE_NO_MEMORY,
    APE_DECODE_REFUSALS
};

/* The reason for a refusal, in a few words ("the header gives a sample rate
 * of 0"); a text for any number, also one out of range. */
TAVREL_EXPORT const char *ape_read_refusal_text(int refusal);
TAVREL_EXPORT const char *ape_decode_refusal_text(int refusal);
/* The checks ape_decode_init makes of a container record before it
 * allocates anything: APE_DECODE_ACCEPTED, or the first one that fails. */
TAVREL_EXPORT int ape_decode_refusal(const APEContext *ctx);

/* The tag as a dictionary of key to text value (case-insensitive keys), or
 * null when the file has none. Destroy it with destroy_cb's equivalent:
 * every value is released with g_free. */
TAVREL_EXPORT mowgli_dictionary_t *parse_apev2_tag(VFSFile *vfd);
/* Replaces the file's tag by one made from the dictionary: an entry that
 * still reads as the item the reader showed brings back every old item
 * under its key as it stood, any other entry becomes a text item. */
TAVREL_EXPORT gboolean write_apev2_tag(VFSFile *vfd, mowgli_dictionary_t *tag);

/* Item flags of the APEv2 layout: bit 0 read-only, bits 1 and 2 the kind. */
#define APE_ITEM_READ_ONLY 1u
#define APE_ITEM_KIND_MASK 6u
#define APE_ITEM_TEXT 0u
#define APE_ITEM_BINARY 2u
#define APE_ITEM_LINK 4u

/* One item of a tag as the file holds it. A text or link value may hold
 * several texts, each ended by the next NUL. */
typedef struct {
    char *key;       /* NUL-terminated, spelt as in the file */
    uint32_t flags;
    uint8_t *value;  /* `size` bytes, and a NUL behind them */
    uint32_t size;
} APETagItem;

/* The items of the file's tag, in file order, as a version-2 tag holds
 * them: an old version-1 tag's values come converted to UTF-8 as the
 * dictionary shows them. TRUE with no items for a file without tag; FALSE
 * when a tag is there and cannot be read whole (a seek failed, more than
 * the reader holds, out of memory): an edit from it would lose items.
 * Release the items with free_apev2_items. */
TAVREL_EXPORT gboolean read_apev2_items(VFSFile *vfd, APETagItem **items, size_t *count);
TAVREL_EXPORT void free_apev2_items(APETagItem *items, size_t count);
/* Replaces the file's tag by one holding exactly these items, in this
 * order, with the checks write_apev2_tag makes of where the old tag may
 * begin; no items removes the tag. FALSE, the file unchanged, for a key of
 * no or more than 255 bytes, or where the tag cannot be placed. */
TAVREL_EXPORT gboolean write_apev2_items(VFSFile *vfd, const APETagItem *items, size_t count);

#ifdef __cplusplus
}
#endif

#endif
