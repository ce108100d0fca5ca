// SPDX-License-Identifier: BSD-2-Clause
/* Container reader: header search, both header layouts, seek and frame
 * tables, packets; and the byte-order helpers every unit reads files with. */
#include "ape.h"
#include "apev2.h"

#include <stdlib.h>
#include <string.h>

#include "host_table.h"

/* Frame-table byte size must fit an unsigned 32-bit number. */
#define APE_MAX_FRAMES 153391689u
#define APE_SEARCH_BYTES 65536
#define APE_SEARCH_LAST 65529
#define APE_MIN_VERSION 3950
#define APE_MAX_VERSION 3990
#define APE_OLD_BLOCKSPERFRAME (73728 * 4)
/* What a frame table may hold, so that no header makes the reader take more
 * than a few tens of MiB: frames (32 bytes each; a file counts at most 2^32
 * blocks, which encoders' 73,728 blocks per frame spread over 58,255
 * frames), and bytes per frame (the longest frames encoders write, 1,179,648
 * blocks of two 16-bit channels, take about 4.7 MB at most). */
#define APE_MAX_TABLE_FRAMES 262144u
#define APE_MAX_FRAME_BYTES (16u << 20)

/* The reason for each refusal of ape_read_header, in the order of its
 * status (tavrel.h). */
static const char *const read_refusal_texts[] = {
    "accepted",
    "no Monkey's Audio header of version 3950 to 3990 found",
    "the header's descriptor is longer than a file position can reach",
    "the header announces more than 153391689 frames",
    "the header gives a sample rate of 0",
    "the header announces no frames",
    "the header announces more than the 262144 frames a frame table holds",
    "the frames announce more blocks than a file counts (4294967295)",
    "the seek table holds fewer entries than the header announces frames",
    "the header's lengths put the first frame beyond what a file position can reach",
    "the seek table is longer than the file",
    "the first frame begins past the end of the file",
    "the seek table's frames are out of order",
    "a frame is longer than 16 MiB",
    "a frame ends beyond what a file position can reach",
    "out of memory",
    "the last frame announces more blocks than the header's blocks per frame",
    "the file is empty",
    "the file ends inside its Monkey's Audio header",
    "the Monkey's Audio header is of a version other than 3950 to 3990",
};
static_assert(sizeof read_refusal_texts / sizeof read_refusal_texts[0] == APE_READ_REFUSALS,
              "one reason for each refusal");

extern "C" const char *ape_read_refusal_text(int refusal)
{
    if (refusal < 0 || refusal >= APE_READ_REFUSALS)
        return "refused for a reason this plug-in does not know";
    return read_refusal_texts[refusal];
}

/* A refusal: its reason in the record, -1 for the caller. */
static int refuse(APEContext *ape, int refusal)
{
    ape->refusal = refusal;
    return -1;
}

/* Old-layout format flags. */
#define MAC_FORMAT_FLAG_8_BIT 1
#define MAC_FORMAT_FLAG_HAS_PEAK_LEVEL 4
#define MAC_FORMAT_FLAG_24_BIT 8
#define MAC_FORMAT_FLAG_HAS_SEEK_ELEMENTS 16
#define MAC_FORMAT_FLAG_CREATE_WAV_HEADER 32

extern "C" {

uint16_t get_le16(VFSFile *vfd)
{
    uint8_t b[2];
    if (vfs_fread(b, 1, 2, vfd) != 2)
        return 0xFFFF;
    return (uint16_t) (b[0] | (b[1] << 8));
}

uint32_t get_le32(VFSFile *vfd)
{
    uint8_t b[4];
    if (vfs_fread(b, 1, 4, vfd) != 4)
        return 0xFFFFFFFFu;
    return (uint32_t) b[0] | ((uint32_t) b[1] << 8) | ((uint32_t) b[2] << 16) |
           ((uint32_t) b[3] << 24);
}

uint64_t get_le64(VFSFile *vfd)
{
    uint8_t b[8];
    if (vfs_fread(b, 1, 8, vfd) != 8)
        return ~(uint64_t) 0;
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | b[i];
    return v;
}

int put_le32(uint32_t val, VFSFile *vfd)
{
    uint8_t b[4] = {(uint8_t) val, (uint8_t) (val >> 8), (uint8_t) (val >> 16),
                    (uint8_t) (val >> 24)};
    return (int) vfs_fwrite(b, 1, 4, vfd);
}

} /* extern "C" */

/* Offset of the first "MAC " tag with a decodable version in the bytes
 * read, or -1. Positions 0 to 65529 are examined, as far as the bytes reach,
 * so a file shorter than the window is searched too. */
static int search_window(const uint8_t *buf, int n, int16_t *ver)
{
    const int last = n - 6 < APE_SEARCH_LAST ? n - 6 : APE_SEARCH_LAST;
    for (int i = 0; i <= last; i++) {
        const int16_t v = (int16_t) (uint16_t) (buf[i + 4] | (buf[i + 5] << 8));
        if (memcmp(buf + i, "MAC ", 4) == 0 && v >= APE_MIN_VERSION && v <= APE_MAX_VERSION) {
            *ver = v;
            return i;
        }
    }
    return -1;
}

/* Length of an ID3v2 tag that starts at p (n bytes there), or 0 when none
 * does: a 10-byte header "ID3", version and revision (never 0xFF), flags,
 * and the size of what follows it in four bytes of seven bits; flag 0x10
 * announces a 10-byte footer after that. */
static uint32_t id3v2_length(const uint8_t *p, int n)
{
    if (n < 10 || memcmp(p, "ID3", 3) != 0 || p[3] == 0xFF || p[4] == 0xFF)
        return 0;
    if ((p[6] | p[7] | p[8] | p[9]) & 0x80)
        return 0;
    const uint32_t size = ((uint32_t) p[6] << 21) | ((uint32_t) p[7] << 14) | ((uint32_t) p[8] << 7) | p[9];
    return 10 + size + (p[5] & 0x10 ? 10 : 0);
}

/* ID3v2 tags one behind the other in front of the audio are skipped by the
 * lengths they declare; a few at most. */
#define APE_MAX_ID3V2_TAGS 8

/* What find_header returns besides an offset. */
#define APE_FIND_NONE (-1)
#define APE_FIND_NO_MEMORY (-2)
#define APE_FIND_EMPTY (-3)
#define APE_FIND_CUT (-4)
#define APE_FIND_VERSION (-5)

/* Versions are written as the version times 1000, 1.000 and up. One whose
 * high byte is a control character (below 0x20) cannot come from text that
 * happens to begin "MAC ", so a tag with a version from 1000 to 8191 is a
 * header of another version, not words; a smaller number is no version. */
#define APE_MIN_FOREIGN_VERSION 1000
#define APE_MAX_FOREIGN_VERSION 0x1FFF

/* Where the audio starts (the file's start, or behind its ID3v2 tags) and
 * no header of a decodable version was found: "MAC " there with no version
 * after it is a header cut short, and with a version outside the decoded
 * ones it is a header of a version not decoded here (its version goes to
 * *other). Anything else is no header. */
static int start_verdict(const uint8_t *p, int n, int32_t *other)
{
    if (n < 4 || memcmp(p, "MAC ", 4) != 0)
        return APE_FIND_NONE;
    if (n < 6)
        return APE_FIND_CUT;
    const int16_t v = (int16_t) (uint16_t) (p[4] | (p[5] << 8));
    if (v < APE_MIN_FOREIGN_VERSION || v > APE_MAX_FOREIGN_VERSION)
        return APE_FIND_NONE;
    *other = v;
    return APE_FIND_VERSION;
}

static glong file_length(VFSFile *pb);

/* Offset of the header tag counted from the start of the file, or one of
 * the APE_FIND_* when there is none: no header, memory for the search ran
 * out, the file is empty, the audio starts with a header cut short or of
 * another version (*other). The
 * search window begins behind any ID3v2 tags at the start (their cover art
 * can be longer than the window, and a header inside one is not the
 * file's); where nothing is found there, the window from the start is
 * searched, as for a tag whose declared length is wrong. Only a header that
 * is found sets the version. */
static int find_header(VFSFile *pb, int16_t *ver, int32_t *other)
{
    uint8_t *buf = (uint8_t *) g_try_malloc(APE_SEARCH_BYTES);
    if (buf == NULL)
        return APE_FIND_NO_MEMORY;
    const int n = (int) vfs_fread(buf, 1, APE_SEARCH_BYTES, pb);
    int found = -1;
    int verdict = APE_FIND_NONE;

    uint64_t skip = 0;
    uint8_t id3[10];
    for (int k = 0; k < APE_MAX_ID3V2_TAGS; k++) {
        int got;
        if (skip + 10 <= (uint64_t) n) {
            memcpy(id3, buf + skip, 10);
            got = 10;
        } else if (skip > (uint64_t) G_MAXLONG - 10 || vfs_fseek(pb, (glong) skip, SEEK_SET) != 0) {
            break;
        } else {
            got = (int) vfs_fread(id3, 1, 10, pb);
        }
        const uint32_t len = id3v2_length(id3, got);
        if (len == 0)
            break;
        skip += len;
    }
    if (skip > 0 && skip <= (uint64_t) G_MAXLONG - APE_SEARCH_BYTES) {
        uint8_t *behind = (uint8_t *) g_try_malloc(APE_SEARCH_BYTES);
        if (behind != NULL && vfs_fseek(pb, (glong) skip, SEEK_SET) == 0) {
            const int m = (int) vfs_fread(behind, 1, APE_SEARCH_BYTES, pb);
            const int at = search_window(behind, m, ver);
            if (at >= 0 && skip + (uint64_t) at <= (uint64_t) INT32_MAX)
                found = (int) skip + at;
            else if (at < 0 && m > 0)
                verdict = start_verdict(behind, m, other);
        }
        g_free(behind);
    }
    if (found < 0)
        found = search_window(buf, n, ver);
    if (found < 0 && verdict == APE_FIND_NONE) {
        if (n == 0 && file_length(pb) == 0)
            verdict = APE_FIND_EMPTY;
        else if (skip == 0)
            verdict = start_verdict(buf, n, other);
    }
    g_free(buf);
    return found >= 0 ? found : verdict;
}

/* Whether n bytes are more than a host position (a glong) can count. */
static bool past_a_position(uint64_t n) { return n > (uint64_t) G_MAXLONG; }

/* Length of the file, or -1 where the host cannot tell. Leaves the position
 * where it was. */
static glong file_length(VFSFile *pb)
{
    glong here = vfs_ftell(pb);
    if (here < 0 || vfs_fseek(pb, 0, SEEK_END) != 0)
        return -1;
    glong len = vfs_ftell(pb);
    vfs_fseek(pb, here, SEEK_SET);
    return len;
}

static void read_old_layout(APEContext *ape, VFSFile *pb)
{
    ape->descriptorlength = 0;
    ape->headerlength = 32;
    ape->compressiontype = get_le16(pb);
    ape->formatflags = get_le16(pb);
    ape->channels = get_le16(pb);
    ape->samplerate = get_le32(pb);
    ape->wavheaderlength = get_le32(pb);
    ape->wavtaillength = get_le32(pb);
    ape->totalframes = get_le32(pb);
    ape->finalframeblocks = get_le32(pb);

    if (ape->formatflags & MAC_FORMAT_FLAG_HAS_PEAK_LEVEL) {
        vfs_fseek(pb, 4, SEEK_CUR);
        ape->headerlength += 4;
    }
    if (ape->formatflags & MAC_FORMAT_FLAG_HAS_SEEK_ELEMENTS) {
        ape->seektablelength = get_le32(pb) * 4u;
        ape->headerlength += 4;
    } else {
        ape->seektablelength = ape->totalframes * 4u;
    }

    if (ape->formatflags & MAC_FORMAT_FLAG_8_BIT)
        ape->bps = 8;
    else if (ape->formatflags & MAC_FORMAT_FLAG_24_BIT)
        ape->bps = 24;
    else
        ape->bps = 16;

    ape->blocksperframe = APE_OLD_BLOCKSPERFRAME;
    if (!(ape->formatflags & MAC_FORMAT_FLAG_CREATE_WAV_HEADER))
        vfs_fseek(pb, (glong) ape->wavheaderlength, SEEK_CUR);
}

static void read_descriptor_layout(APEContext *ape, VFSFile *pb)
{
    ape->padding1 = (int16_t) get_le16(pb);
    ape->descriptorlength = get_le32(pb);
    ape->headerlength = get_le32(pb);
    ape->seektablelength = get_le32(pb);
    ape->wavheaderlength = get_le32(pb);
    ape->audiodatalength = get_le32(pb);
    ape->audiodatalength_high = get_le32(pb);
    ape->wavtaillength = get_le32(pb);
    vfs_fread(ape->md5, 1, 16, pb);

    if (ape->descriptorlength > 52)
        vfs_fseek(pb, (glong) (ape->descriptorlength - 52), SEEK_CUR);

    ape->compressiontype = get_le16(pb);
    ape->formatflags = get_le16(pb);
    ape->blocksperframe = get_le32(pb);
    ape->finalframeblocks = get_le32(pb);
    ape->totalframes = get_le32(pb);
    ape->bps = get_le16(pb);
    ape->channels = get_le16(pb);
    ape->samplerate = get_le32(pb);
}

/* What a frame holds at the least: its CRC word, the byte passed over and
 * the range decoder's first byte. */
static const uint64_t APE_MIN_FRAME_BYTES = 6;

/* The descriptor's end of the frame data (its 64-bit audio length past the
 * first frame), where it agrees with a last frame starting at `last`: it
 * leaves that frame at least its least and no more than any frame may be. */
static bool stored_audio_end(const APEContext *ctx, uint64_t last, uint64_t *end)
{
    const uint64_t length = ((uint64_t) ctx->audiodatalength_high << 32) | ctx->audiodatalength;
    if (ctx->fileversion < 3980 || length == 0)
        return false;
    const uint64_t first = (uint64_t) ctx->junklength + ctx->descriptorlength + ctx->headerlength +
                           ctx->seektablelength + ctx->wavheaderlength;
    const uint64_t at = first + length;
    if (at < last + APE_MIN_FRAME_BYTES || at - last > APE_MAX_FRAME_BYTES)
        return false;
    *end = at;
    return true;
}

/* An APEv2 footer: "APETAGEX", version, size of the items and footer, item
 * count, flags, 8 zero bytes. */
#define APE_TAG_BYTES 32
#define ID3V1_TAG_BYTES 128

static bool bytes_at(VFSFile *pb, uint64_t at, uint8_t *b, size_t n)
{
    return !past_a_position(at) && vfs_fseek(pb, (glong) at, SEEK_SET) == 0 && vfs_fread(b, 1, n, pb) == n;
}

static uint32_t le32_of(const uint8_t *b)
{
    return (uint32_t) b[0] | ((uint32_t) b[1] << 8) | ((uint32_t) b[2] << 16) | ((uint32_t) b[3] << 24);
}

/* Whether the bytes at `at` (n of them up to the footer) begin with an
 * item: a value size the tag holds, flags, and a key of printable ASCII
 * ended by a NUL. A footer's size that reaches back into the audio lands
 * where audio bytes hardly ever read so. */
static bool reads_as_item(VFSFile *pb, uint64_t at, uint64_t n)
{
    uint8_t b[8 + 256];
    const size_t want = (size_t) MIN(n, (uint64_t) sizeof b);
    if (want < 8 + 2 || !bytes_at(pb, at, b, want))
        return false;
    const uint64_t value = le32_of(b);
    for (size_t i = 8; i < want; i++) {
        if (b[i] == 0)
            return i > 8 && 8 + (uint64_t) (i - 8) + 1 + value <= n;
        if (b[i] < 0x20 || b[i] > 0x7E)
            return false;
    }
    return false;
}

/* Where the tag at the end of the file begins, found as the tag writer finds
 * it: an APEv2 footer at the end or in front of an ID3v1 tag, its header
 * where one agrees; else an ID3v1 tag; else the end of the file. A footer
 * whose size cannot be right, or without a header agreeing places no item
 * where it says the items begin, vouches for itself alone; a tag that would
 * begin before the last frame does is not one. */
typedef struct {
    uint64_t start;
    bool headed; /* a header agrees with the footer */
} APETrailingTag;

static APETrailingTag trailing_tag(VFSFile *pb, glong len, uint64_t last)
{
    APETrailingTag t = {UINT64_MAX, false};
    if (len < 0)
        return t;
    const uint64_t size = (uint64_t) len;
    t.start = size;
    APETagPlace p;
    ape_tag_place(pb, len, &p);
    /* A read that fails finds no footer or header there, as none. */
    uint64_t start = size;
    if (!p.found) {
        if (p.id3v1_alone)
            start = size - ID3V1_TAG_BYTES;
    } else {
        const uint64_t end = (uint64_t) p.end;
        start = end - APE_TAG_BYTES;
        if (p.located) {
            start = (uint64_t) p.start;
            t.headed = p.headed;
            if (!t.headed && p.count != 0 &&
                !(p.count > 0 && reads_as_item(pb, (uint64_t) p.items_start, p.size - APE_TAG_BYTES)))
                start = end - APE_TAG_BYTES;
        }
    }
    if (start < last + APE_MIN_FRAME_BYTES) {
        t.headed = false;
        return t;
    }
    t.start = start;
    return t;
}

/* Reads the seek table and builds the frame table. Refuses tables that lie
 * about the file: too few entries, entries that do not increase, frames
 * longer than any encoder writes. A file cut short keeps its table: the
 * frames it still holds are read as far as it goes, and framesinfile stops
 * the packet reader at the first frame that is not there. */
static int build_frame_table(APEContext *ape, VFSFile *pb)
{
    /* Entries past the frame count are not needed: they are not kept. */
    const uint32_t entries = ape->seektablelength / 4 < ape->totalframes ? ape->seektablelength / 4
                                                                         : ape->totalframes;
    if (ape->seektablelength != 0) {
        ape->seektable = (uint32_t *) g_try_malloc((gsize) entries * 4 + 4);
        if (ape->seektable == NULL)
            return refuse(ape, APE_READ_NO_MEMORY);
        for (uint32_t i = 0; i < entries; i++)
            ape->seektable[i] = get_le32(pb);
    }

    const glong len = file_length(pb);
    APEFrame *f = ape->frames;
    f[0].pos = ape->firstframe;
    f[0].nblocks = (int32_t) ape->blocksperframe;
    f[0].skip = 0;
    if (len >= 0 && (int64_t) ape->firstframe >= (int64_t) len)
        return refuse(ape, APE_READ_FIRST_FRAME_PAST_END);
    for (uint32_t i = 1; i < ape->totalframes; i++) {
        uint32_t pos = ape->seektable[i] + ape->junklength;
        if ((int64_t) pos <= f[i - 1].pos)
            return refuse(ape, APE_READ_FRAMES_OUT_OF_ORDER);
        f[i].pos = pos;
        f[i].nblocks = (int32_t) ape->blocksperframe;
        f[i].skip = (int32_t) ((pos - (uint32_t) f[0].pos) & 3);
        /* Of a frame that the end of the file cuts, only what is there is
         * read. */
        uint64_t size = pos - (uint32_t) f[i - 1].pos;
        if (len >= 0 && (int64_t) pos > (int64_t) len)
            size = f[i - 1].pos < (int64_t) len ? (uint64_t) (len - f[i - 1].pos) : 0;
        if (size > APE_MAX_FRAME_BYTES)
            return refuse(ape, APE_READ_FRAME_TOO_LONG);
        f[i - 1].size = (int32_t) size;
    }

    /* The last frame reaches to the end of the audio: no encoder's frame of
     * a few blocks (or of noise that does not compress) fits any estimate
     * by its block count. */
    APEFrame *last = &f[ape->totalframes - 1];
    const uint64_t file_end = len >= 0 ? (uint64_t) len : UINT64_MAX;
    const uint64_t start = (uint64_t) last->pos;
    const APETrailingTag tag = trailing_tag(pb, len, start);
    uint64_t end;
    if (!stored_audio_end(ape, start, &end))
        end = tag.start < file_end ? tag.start : file_end;
    ape->audioend = end > (uint64_t) INT64_MAX ? INT64_MAX : (int64_t) end;
    /* Bytes of the file only; and not a tag's that its header vouches for,
     * which a file cut inside its last frame and tagged again ends in. */
    uint64_t read_end = MIN(end, file_end);
    if (tag.headed && tag.start < read_end)
        read_end = tag.start;
    const uint64_t last_size = read_end > start ? read_end - start : 0;
    last->size = (int32_t) MIN(last_size, (uint64_t) APE_MAX_FRAME_BYTES);
    last->nblocks = (int32_t) ape->finalframeblocks;

    ape->max_packet_size = 0;
    ape->framesinfile = 0;
    for (uint32_t i = 0; i < ape->totalframes; i++) {
        /* Host file positions are glongs, 32 bits on the plug-in's target: a
         * frame it cannot seek to or read to the end of is refused rather
         * than read from wherever a wrapped position lands. */
        const int64_t size = ((int64_t) f[i].size + f[i].skip + 3) & ~(int64_t) 3;
        if ((uint64_t) f[i].pos - f[i].skip + (uint64_t) size > (uint64_t) G_MAXLONG)
            return refuse(ape, APE_READ_FRAME_UNREACHABLE);
        if (len < 0 || f[i].pos < (int64_t) len)
            ape->framesinfile = i + 1;
        f[i].pos -= f[i].skip;
        f[i].size = (int32_t) size;
        uint32_t pkt = (uint32_t) f[i].size + 8;
        if (pkt > ape->max_packet_size)
            ape->max_packet_size = pkt;
    }
    return 0;
}

extern "C" int ape_read_header(APEContext *ape, VFSFile *pb, int probe_only)
{
    ape->refusal = APE_READ_ACCEPTED;
    ape->refusedversion = 0;
    int offset = find_header(pb, &ape->fileversion, &ape->refusedversion);
    switch (offset) {
    case APE_FIND_NO_MEMORY: return refuse(ape, APE_READ_NO_MEMORY);
    case APE_FIND_EMPTY: return refuse(ape, APE_READ_EMPTY);
    case APE_FIND_CUT: return refuse(ape, APE_READ_HEADER_CUT);
    case APE_FIND_VERSION: return refuse(ape, APE_READ_VERSION_UNSUPPORTED);
    default:
        if (offset < 0)
            return refuse(ape, APE_READ_NO_HEADER);
    }
    vfs_fseek(pb, offset + 6, SEEK_SET);
    ape->junklength = (uint32_t) offset;

    const bool old_layout = ape->fileversion <= 3979;
    if (old_layout)
        read_old_layout(ape, pb);
    else
        read_descriptor_layout(ape, pb);
    /* Reads past the end give all-ones fields: a file that ends inside the
     * fields it reads (the old layout's, as its flags lengthen them; the
     * descriptor's 52 bytes and, where it says, the header's 24) is said to
     * be cut rather than judged by them. Where the host cannot tell the
     * length (a stream), the fields are judged as they are. */
    const glong len = file_length(pb);
    const uint64_t fixed = (uint64_t) ape->junklength + (old_layout ? ape->headerlength : 52);
    if (len >= 0 && (uint64_t) len < fixed)
        return refuse(ape, APE_READ_HEADER_CUT);
    /* A descriptor longer than a host position can skip (a glong, 32 bits
     * on the plug-in's target) leaves the header to be read from where it
     * is not: no header, on every target. */
    if (ape->descriptorlength > 52 && past_a_position(ape->descriptorlength - 52))
        return refuse(ape, APE_READ_DESCRIPTOR_TOO_LONG);
    if (!old_layout && len >= 0 &&
        (uint64_t) len < (uint64_t) ape->junklength + MAX(ape->descriptorlength, 52u) + 24)
        return refuse(ape, APE_READ_HEADER_CUT);

    if (ape->totalframes > APE_MAX_FRAMES)
        return refuse(ape, APE_READ_TOO_MANY_FRAMES);
    if (ape->samplerate == 0)
        return refuse(ape, APE_READ_NO_SAMPLE_RATE);

    if (!probe_only) {
        /* A table of frames needs at least one frame, and a seek-table entry
         * for every frame after the first. */
        if (ape->totalframes == 0)
            return refuse(ape, APE_READ_NO_FRAMES);
        if (ape->totalframes > APE_MAX_TABLE_FRAMES)
            return refuse(ape, APE_READ_TABLE_TOO_LARGE);
        /* The file counts its blocks in 32 bits: frames that announce more
         * lie, and would have every reader make up hours of audio. */
        if ((uint64_t) (ape->totalframes - 1) * ape->blocksperframe + ape->finalframeblocks > UINT32_MAX)
            return refuse(ape, APE_READ_TOO_MANY_BLOCKS);
        /* An encoder fills every frame but the last, which holds what is
         * left: one that announces more than a frame holds lies, and its
         * silence or its running out would be made up block by block. */
        if (ape->finalframeblocks > ape->blocksperframe)
            return refuse(ape, APE_READ_LAST_FRAME_TOO_LONG);
        if (ape->totalframes > 1 && ape->seektablelength / 4 < ape->totalframes)
            return refuse(ape, APE_READ_SEEK_TABLE_SHORT);
        /* Lengths whose sum wraps, or that no host position can hold (a
         * skip by them went nowhere on a 32-bit host), would put the first
         * frame where it is not. */
        const uint64_t first = (uint64_t) ape->junklength + ape->descriptorlength +
                               ape->headerlength + ape->seektablelength + ape->wavheaderlength;
        if (first > UINT32_MAX || first > (uint64_t) G_MAXLONG)
            return refuse(ape, APE_READ_HEADER_TOO_LONG);
        if (len >= 0 && (uint64_t) ape->seektablelength > (uint64_t) len)
            return refuse(ape, APE_READ_SEEK_TABLE_TOO_LONG);
        ape->frames = (APEFrame *) g_try_malloc0_n(ape->totalframes, sizeof(APEFrame));
        if (ape->frames == NULL)
            return refuse(ape, APE_READ_NO_MEMORY);
    }

    ape->firstframe = ape->junklength + ape->descriptorlength + ape->headerlength +
                      ape->seektablelength + ape->wavheaderlength;
    ape->currentframe = 0;
    if (ape->totalframes > 1)
        ape->totalsamples = ape->finalframeblocks + (ape->totalframes - 1) * ape->blocksperframe;
    else
        ape->totalsamples = ape->finalframeblocks;

    if (!probe_only && build_frame_table(ape, pb) < 0)
        return -1;

    ape->frame_size = BLOCKS_PER_LOOP;
    ape->duration = (uint64_t) ape->totalsamples * 1000 / ape->samplerate;
    return 0;
}

int ape_read_frame(const APEContext *ape, VFSFile *pb, uint32_t frame, uint8_t *pkt, int *pkt_size)
{
    /* Past the end of a file cut short there are no frames to read. */
    if (frame >= ape->totalframes || frame >= ape->framesinfile)
        return -1;

    const APEFrame *e = &ape->frames[frame];
    vfs_fseek(pb, (glong) e->pos, SEEK_SET);
    const size_t got = vfs_fread(pkt + 8, 1, (gsize) e->size, pb);

    uint32_t nblocks = frame == ape->totalframes - 1 ? ape->finalframeblocks : ape->blocksperframe;
    uint32_t skip = (uint32_t) e->skip;
    for (int i = 0; i < 4; i++) {
        pkt[i] = (uint8_t) (nblocks >> (8 * i));
        pkt[4 + i] = (uint8_t) (skip >> (8 * i));
    }
    /* The packet ends where the file's bytes do: what a short read left in
     * the buffer belongs to another packet, and a frame cut short is to run
     * out rather than decode those. */
    *pkt_size = (int) got + 8;
    return 0;
}

extern "C" int ape_read_packet(APEContext *ape, VFSFile *pb, uint8_t *pkt, int *pkt_size)
{
    if (vfs_feof(pb))
        return -1;
    if (ape_read_frame(ape, pb, (uint32_t) ape->currentframe, pkt, pkt_size) < 0)
        return -1;
    ape->currentframe++;
    return 0;
}

extern "C" int ape_read_close(APEContext *ape)
{
    if (ape->frames)
        g_free(ape->frames);
    if (ape->seektable)
        g_free(ape->seektable);
    return 0;
}

/* Right behind the header fields the parse reads, and in the old layout
 * behind a stored WAV header as well. */
uint64_t ape_seektable_offset(const APEContext *ape)
{
    if (ape->fileversion <= 3979) {
        uint64_t at = (uint64_t) ape->junklength + ape->headerlength;
        if (!(ape->formatflags & MAC_FORMAT_FLAG_CREATE_WAV_HEADER))
            at += ape->wavheaderlength;
        return at;
    }
    return (uint64_t) ape->junklength + (ape->descriptorlength > 52 ? ape->descriptorlength : 52) + 24;
}

/* ---- Where the audio ends ---- */

int ape_probe_header(VFSFile *vfd, APEContext *ctx)
{
    memset(ctx, 0, sizeof *ctx);
    vfs_rewind(vfd);
    if (vfs_ftell(vfd) != 0)
        return 0;
    const int parsed = ape_read_header(ctx, vfd, 1);
    ape_read_close(ctx);
    ctx->frames = NULL;
    ctx->seektable = NULL;
    return parsed >= 0;
}

int ape_same_header(const APEContext *a, const APEContext *b)
{
    /* Both records were zero-filled before the reader set their fields, so
     * the bytes between fields are equal too. */
    return memcmp(a, b, sizeof *a) == 0;
}

/* The seek table's entry for the last frame as a file offset, or false where
 * the table or the file ends before it. */
static bool last_frame_start(const APEContext *ctx, VFSFile *vfd, uint64_t *start)
{
    const uint32_t last = ctx->totalframes - 1;
    if (last >= ctx->seektablelength / 4)
        return false;
    const uint64_t at = ape_seektable_offset(ctx) + 4 * (uint64_t) last;
    uint8_t b[4];
    if (past_a_position(at))
        return false;
    vfs_fseek(vfd, (glong) at, SEEK_SET);
    if (vfs_ftell(vfd) != (glong) at || vfs_fread(b, 1, 4, vfd) != 4)
        return false;
    *start = (uint64_t) (b[0] | b[1] << 8 | b[2] << 16 | (uint32_t) b[3] << 24) + ctx->junklength;
    return true;
}

/* The earliest end is the latest of what the fields say: the first frame and
 * the last one (from the seek table) each hold at least a frame's least, and
 * the descriptor's audio length, where the frame table takes it as the last
 * frame's end, and WAV-tail length give the end itself. Where the end is not
 * stored the frame table reads the last frame up to the tag the file ends
 * in, so a tag's footer alone would say where the audio stops: within four
 * bytes a block of the last frame's start, what frames of more than a few
 * blocks take at the least, only a tag whose items fill it is taken at its
 * word. */
int ape_audio_bounds(VFSFile *vfd, APEAudioBounds *a)
{
    APEContext *ctx = &a->header;
    if (!ape_probe_header(vfd, ctx))
        return 0;

    const uint64_t first = (uint64_t) ctx->junklength + ctx->descriptorlength + ctx->headerlength +
                           ctx->seektablelength + ctx->wavheaderlength;
    const uint64_t table_end = ape_seektable_offset(ctx) + ctx->seektablelength;
    a->floor = first > table_end ? first : table_end;
    a->earliest_end = a->floor;
    a->end_stored = 0;
    a->last_span_end = a->floor;
    uint64_t last = first;
    bool last_known = false;
    if (ctx->totalframes > 0) {
        last_known = ctx->totalframes == 1 || last_frame_start(ctx, vfd, &last);
        if (last < first)
            last = first;
        if (last + APE_MIN_FRAME_BYTES > a->earliest_end)
            a->earliest_end = last + APE_MIN_FRAME_BYTES;
        /* Without the last frame's start its span is unbounded. */
        a->last_span_end = last_known ? last + (uint64_t) ctx->finalframeblocks * 4 : UINT64_MAX;
    }
    /* Without the last frame's start (a seek table too short, which
     * playback refuses) the stored length is taken where it passes the
     * earliest end. */
    const uint64_t length = ((uint64_t) ctx->audiodatalength_high << 32) | ctx->audiodatalength;
    uint64_t end = first + length;
    const bool stored = last_known ? stored_audio_end(ctx, last, &end) : ctx->fileversion >= 3980 && length != 0;
    if (stored && end + ctx->wavtaillength >= a->earliest_end) {
        a->earliest_end = end + ctx->wavtaillength;
        a->end_stored = 1;
    }
    return 1;
}
