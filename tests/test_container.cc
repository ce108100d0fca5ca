// SPDX-License-Identifier: BSD-2-Clause
// Container reader: header search, both layouts, seek and frame tables,
// packets; checked on hand-built headers and on the shared real files.
#include "support/ape_file.h"
#include "support/apetag.h"

#include <algorithm>
#include <cstring>

using namespace testing_support;

namespace {

// A read_header result kept together with the context it filled. Copying a Parsed copies the
// context's pointers, not the tables behind them, so release exactly one copy of a playback-mode
// result.
struct Parsed {
    int ret;
    APEContext c;
};

Parsed parse(const Bytes &file, bool probe)
{
    Parsed p;
    std::memset(&p.c, 0, sizeof p.c);
    VFSFile *f = memory_file(file);
    p.ret = api().ape_read_header(&p.c, f, probe ? 1 : 0);
    close_file(f);
    return p;
}

void release(Parsed &p) { api().ape_read_close(&p.c); }

// A descriptor-layout header (versions 3980 and up) with a seek table, and
// frame bytes so that the seek table points inside the file.
struct DescriptorFile : ApeHeader {
    // The seek table's entries are offsets from the tag; none given: one
    // per frame, per_frame bytes apart.
    size_t junk = 0;
    // Extra filler added once behind the frames, on top of per_frame for each entry. With the
    // defaults and one frame, 400 + 100 = 500 bytes follow the header.
    size_t frame_bytes = 400;
    size_t per_frame = 100; // bytes of frames behind each seek-table entry

    DescriptorFile()
    {
        // The last frame's own block count. The total is then (totalframes - 1) * blocksperframe +
        // 1000, so four frames of 73728 give 3 * 73728 + 1000.
        finalframeblocks = 1000;
        lengths_filled = true;
    }

    // Works on a copy and leaves the generated seek table out of this object. A test can therefore
    // change totalframes or descriptorlength and build again, and the offsets are worked out anew.
    Bytes build() const
    {
        ApeHeader h = *this;
        // A given seek table decides the entry count, whatever totalframes says. That lets a test
        // announce millions of frames with a single entry, or three frames with two entries.
        const uint32_t entries = (uint32_t) (seektable.empty() ? totalframes : seektable.size());
        // Offset of the first frame from the tag, so junk is left out. Three frames behind a
        // 52-byte descriptor, with no WAV header, give 52 + 24 + 12 = 88, and the generated
        // entries are 88, 188 and 288.
        const uint32_t first = descriptorlength + 24 + 4 * entries + wavheaderlength;
        if (seektable.empty())
            for (uint32_t i = 0; i < totalframes; i++)
                h.seektable.push_back(first + (uint32_t) per_frame * i);
        // Three generated entries put 400 + 300 = 700 filler bytes behind the header, so the last
        // frame, 200 bytes in, still has 500 bytes after its start.
        return concat({Bytes(junk, 'j'), ape_header(h), Bytes(frame_bytes + per_frame * entries, 0x55)});
    }
};

// An old-layout header (versions 3950 to 3979).
Bytes old_header(int16_t version, uint16_t flags, uint32_t totalframes, uint32_t wavheader,
                 uint32_t stored_count, uint32_t finalblocks = 500)
{
    // Fields are set by hand because this layout derives its table size from the flags. Of the
    // arguments, stored_count matters only when flag 16 is set; otherwise it is ignored.
    ApeHeader h;
    h.version = version;
    h.compressiontype = 3000;
    h.formatflags = flags;
    h.totalframes = totalframes;
    h.finalframeblocks = finalblocks;
    h.wavheaderlength = wavheader;
    // Flag 4 makes the header four bytes longer, 36 instead of 32. The filler value is large, so a
    // reader that took it for a seek-table entry would miss the 64-byte distance between frames
    // that FlagsTable checks.
    h.flag4_field = 0xDEADBEEF;
    h.lengths_filled = true;
    // With flag 16 the header carries its own entry count; without it there is one entry per
    // frame. Flags 16 with a stored count of 5 and 3 frames give 5 entries, 20 bytes.
    const uint32_t entries = flags & 16 ? stored_count : totalframes;
    h.seektablelength = 4 * entries;
    const uint32_t first = ape_header_size(h) + wavheader;
    // Entries 64 bytes apart are a multiple of four from the first, so no frame gets a skip and
    // the positions in the frame table differ by exactly 64.
    for (uint32_t i = 0; i < entries; i++)
        h.seektable.push_back(first + 64 * i);
    return concat({ape_header(h), Bytes(64 * totalframes + 400, 0x33)});
}

} // namespace

TEST(HeaderSearch, VersionLimitsAndWindowEdges)
{
    // The tag and version take six bytes, so a tag at 65529 ends with byte 65534. The two last
    // cases pin the edge of the window from both sides, as the first four pin the edges of the
    // version range.
    struct Case {
        const char *what;
        size_t tag_at;
        int16_t version;
        bool found;
    } cases[] = {
        {"3950 at 0", 0, 3950, true},
        {"3990 at 0", 0, 3990, true},
        {"3949 is passed over", 0, 3949, false},
        {"3991 is passed over", 0, 3991, false},
        {"tag at 65529, the last position searched", 65529, 3990, true},
        {"tag at 65530, beyond the window", 65530, 3990, false},
    };
    for (const Case &k : cases) {
        DescriptorFile d;
        d.version = k.version;
        d.junk = k.tag_at;
        Bytes f = d.build();
        // Probe mode is enough, since only the search is under test, and it leaves no tables to
        // release.
        Parsed p = parse(f, true);
        EXPECT_EQ(p.ret >= 0, k.found) << k.what;
        // The position is compared only when a header was found; after a failed search there is no
        // junk length to expect.
        if (k.found) {
            EXPECT_EQ(p.c.junklength, k.tag_at) << k.what;
        }
    }
}

TEST(HeaderSearch, SkipsTagsOfOtherVersionsAndFindsALaterOne)
{
    // Two false tags of six bytes each, one version below and one above the accepted range, push
    // the real header to offset 12. A search that gave up at the first "MAC " would fail here.
    Bytes f;
    put_str(f, "MAC ");
    put16(f, 3949);
    put_str(f, "MAC ");
    put16(f, 3991);
    DescriptorFile d;
    Bytes rest = d.build();
    f.insert(f.end(), rest.begin(), rest.end());
    Parsed p = parse(f, false);
    ASSERT_EQ(p.ret, 0);
    EXPECT_EQ(p.c.junklength, 12u);
    EXPECT_EQ(p.c.fileversion, 3990);
    // Seek entries count from the tag, while frame positions count from the start of the file. One
    // frame gives the entry 52 + 24 + 4 = 80, and the 12 junk bytes make it 92.
    EXPECT_EQ(p.c.frames[0].pos, (int64_t) (12 + 52 + 24 + 4));
    release(p);
}

TEST(HeaderSearch, ShortFilesAreSearchedInWhatTheReadDelivered)
{
    DescriptorFile d;
    Bytes f = d.build();
    // Guards the premise: the file is 580 bytes, far shorter than the search window, so the read
    // comes back short.
    ASSERT_LT(f.size(), 65536u);
    Parsed p = parse(f, true);
    EXPECT_EQ(p.ret, 0);
    // The tag and only the low byte of version 3990 (0x0F96). A candidate needs six bytes, so this
    // one must not be read past its end.
    Bytes tiny = {'M', 'A', 'C', ' ', 0x96};
    EXPECT_LT(parse(tiny, true).ret, 0);
    EXPECT_LT(parse(Bytes(), true).ret, 0);
}

// A search that finds nothing leaves the version as it was: bytes that are
// no header are no version (a text file once showed "v25.71").
TEST(HeaderSearch, OnlyAHeaderThatIsFoundSetsTheVersion)
{
    Bytes zeros_then_bytes(70000, 0);
    // These are the version bytes that belong to a tag at 65529, the last position searched. A
    // search that stored the version while scanning would leave 0x1234 behind instead of 0.
    zeros_then_bytes[65533] = 0x34;
    zeros_then_bytes[65534] = 0x12;
    Bytes text;
    put_str(text, "Just some words, not audio at all: no header here, Qd\n");
    Bytes wrong_version;
    put_str(wrong_version, "MAC ");
    put16(wrong_version, 3991);
    wrong_version.resize(300, 0x20);
    for (const Bytes &f : {zeros_then_bytes, text, wrong_version}) {
        Parsed p = parse(f, true);
        EXPECT_LT(p.ret, 0) << f.size();
        EXPECT_EQ(p.c.fileversion, 0) << f.size();
        EXPECT_EQ(p.c.junklength, 0u) << f.size();
        EXPECT_EQ(p.c.duration, 0u) << f.size();
    }
}

namespace {

// An ID3v2 tag in front of the audio (cover art makes them long): header
// "ID3", version, revision, flags, then the size of what follows the header
// in four bytes of seven bits each; flag 0x10 adds a 10-byte footer.
Bytes id3v2_tag(uint32_t body, uint8_t major = 4, uint8_t flags = 0, uint8_t fill = 0)
{
    // Builds the ten header bytes, then the body. The size field counts neither the header nor the
    // footer: a body of 500 is stored as 00 00 03 74, since 3 * 128 + 116 = 500, and a footer adds
    // ten bytes that the size does not mention.
    Bytes b = {'I', 'D', '3', major, 0, flags};
    for (int shift = 21; shift >= 0; shift -= 7)
        b.push_back((uint8_t) ((body >> shift) & 0x7F));
    b.insert(b.end(), body, fill);
    if (flags & 0x10) {
        // The footer repeats the header's ten bytes with its letters reversed, so the copy is cut
        // down to the header before the letters are changed.
        Bytes footer = b;
        footer.resize(10);
        footer[0] = '3', footer[1] = 'D', footer[2] = 'I';
        b.insert(b.end(), footer.begin(), footer.end());
    }
    return b;
}

} // namespace

TEST(HeaderSearch, ALeadingID3v2TagIsSkippedByItsDeclaredSize)
{
    DescriptorFile d;
    // With two frames the header and seek table take 52 + 24 + 8 = 84 bytes, so the frames start
    // 84 and 184 bytes behind the tag.
    d.totalframes = 2;
    const Bytes audio = d.build();
    // A header inside the tag's own bytes (an embedded file, or cover art
    // that happens to hold one) is not the file's.
    Bytes decoy = id3v2_tag(2000, 3);
    // The 100 bytes copied hold the whole 84-byte header with its seek table, so the decoy would
    // parse. It sits at offset 500, while the right answer is 2010.
    std::copy(audio.begin(), audio.begin() + 100, decoy.begin() + 500);
    // Only 500 bytes really follow this tag's header. Raising the third size byte declares 127 *
    // 128 + 116 = 16372, well past the end of the 1194-byte file.
    Bytes lying = id3v2_tag(500);
    lying[8] = 0x7F; // 16372 bytes declared
    struct Case {
        const char *what;
        Bytes front;
        uint32_t junk; // where the header is then found
    } cases[] = {
        {"ID3v2.3, 3943 bytes", id3v2_tag(3943, 3), 10 + 3943},
        {"ID3v2.4, 100000 bytes", id3v2_tag(100000), 10 + 100000},
        {"ID3v2.4 with a footer, 70000 bytes", id3v2_tag(70000, 4, 0x10), 20 + 70000},
        {"two tags, one behind the other", concat({id3v2_tag(70000), id3v2_tag(30000, 3)}), 20 + 100000},
        {"a header inside the tag", decoy, 10 + 2000},
        // A size that is no ID3v2 size (a byte above 127): searched as ever.
        {"an ID3 of a broken size", concat({Bytes{'I', 'D', '3', 4, 0, 0, 0, 0x80, 0, 0}, Bytes(1000, 0)}), 1010},
        // A tag that declares more than the file holds: the window from the
        // start still finds the header behind it.
        {"a size past the end of the file", lying, 10 + 500},
    };
    // Tags of 70000 bytes and more reach beyond the window searched from the start, so those
    // headers can be found only by jumping over the tag. The pair of tags needs two jumps in a
    // row.
    for (const Case &k : cases) {
        Bytes f = concat({k.front, audio});
        for (bool probe : {true, false}) {
            Parsed p = parse(f, probe);
            EXPECT_EQ(p.ret, 0) << k.what << (probe ? " (probe)" : "");
            EXPECT_EQ(p.c.junklength, k.junk) << k.what;
            EXPECT_EQ(p.c.fileversion, 3990) << k.what;
            if (!probe && p.ret == 0) {
                EXPECT_EQ(p.c.frames[0].pos, (int64_t) (k.junk + 52 + 24 + 8)) << k.what;
                EXPECT_EQ(p.c.frames[1].pos, (int64_t) (k.junk + 52 + 24 + 8 + 100)) << k.what;
            }
            release(p);
        }
    }
}

TEST(DescriptorLayout, FieldsAndDescriptorLength)
{
    // A descriptor shorter than, equal to and longer than the usual 52 bytes.
    for (uint32_t dl : {48u, 52u, 60u}) {
        DescriptorFile d;
        d.descriptorlength = dl;
        d.totalframes = 3;
        d.finalframeblocks = 1234;
        Bytes f = d.build();
        if (dl < 52) {
            // Nothing is skipped: the header is read right after the md5.
            d.descriptorlength = 52;
            f = d.build();
            // The low byte of the declared length, behind the tag, the version and two padding
            // bytes. The file is built for 52 and then claims 48, so the bytes on disk show
            // whether the reader still takes the header from offset 52.
            f[8] = (uint8_t) dl;
        }
        Parsed p = parse(f, false);
        ASSERT_EQ(p.ret, 0) << dl;
        EXPECT_EQ(p.c.descriptorlength, dl);
        EXPECT_EQ(p.c.headerlength, 24u);
        EXPECT_EQ(p.c.compressiontype, 2000);
        EXPECT_EQ(p.c.blocksperframe, 73728u);
        EXPECT_EQ(p.c.totalframes, 3u);
        EXPECT_EQ(p.c.finalframeblocks, 1234u);
        EXPECT_EQ(p.c.bps, 16);
        EXPECT_EQ(p.c.channels, 2);
        EXPECT_EQ(p.c.samplerate, 44100u);
        EXPECT_EQ(p.c.totalsamples, 2 * 73728u + 1234u);
        // Calculated from the declared length: for 48 the result is 84, although the header itself
        // was read from offset 52.
        EXPECT_EQ(p.c.firstframe, dl + 24 + 12);
        // Milliseconds, rounded down: 148690 blocks at 44100 Hz give 3371.
        EXPECT_EQ(p.c.duration, (uint64_t) (2 * 73728 + 1234) * 1000 / 44100);
        EXPECT_EQ(p.c.frame_size, 4608u);
        release(p);
    }
}

TEST(DescriptorLayout, Version3980IsDescriptorAnd3979IsOld)
{
    // The two neighbouring versions on either side of the layout change. In the old layout the
    // reader reports no descriptor, and 294912 blocks per frame, four times the 73728 seen in the
    // other layout, although old_header sets no block count.
    DescriptorFile d;
    d.version = 3980;
    Parsed p = parse(d.build(), true);
    EXPECT_EQ(p.ret, 0);
    EXPECT_EQ(p.c.descriptorlength, 52u);

    Bytes old = old_header(3979, 0, 1, 0, 0);
    Parsed q = parse(old, true);
    EXPECT_EQ(q.ret, 0);
    EXPECT_EQ(q.c.descriptorlength, 0u);
    EXPECT_EQ(q.c.headerlength, 32u);
    EXPECT_EQ(q.c.blocksperframe, 294912u);
}

TEST(OldLayout, FlagsTable)
{
    // Flags 4 and 16 add four header bytes each, so both together give 40. Flag 16 also replaces
    // the frame count as the table's length. Flag 1 means 8 bits and wins over flag 8, which means
    // 24.
    struct Case {
        uint16_t flags;
        uint32_t wav, stored;
        uint32_t headerlength, seektablelength;
        uint16_t bps;
    } cases[] = {
        {0, 44, 0, 32, 3 * 4, 16},
        {1, 0, 0, 32, 3 * 4, 8},
        {8, 0, 0, 32, 3 * 4, 24},
        {1 | 8, 0, 0, 32, 3 * 4, 8},
        {4, 0, 0, 36, 3 * 4, 16},
        {16, 0, 5, 36, 5 * 4, 16},
        {4 | 16, 0, 4, 40, 4 * 4, 16},
        {32, 44, 0, 32, 3 * 4, 16},
    };
    for (const Case &k : cases) {
        Bytes f = old_header(3970, k.flags, 3, k.wav, k.stored);
        // Playback mode, because the distance between the first two frames can be checked only on
        // a built frame table.
        Parsed p = parse(f, false);
        ASSERT_EQ(p.ret, 0) << "flags " << k.flags;
        EXPECT_EQ(p.c.headerlength, k.headerlength) << "flags " << k.flags;
        EXPECT_EQ(p.c.seektablelength, k.seektablelength) << "flags " << k.flags;
        EXPECT_EQ(p.c.bps, k.bps) << "flags " << k.flags;
        EXPECT_EQ(p.c.wavheaderlength, k.wav);
        // The stored WAV header counts towards the first frame either way.
        EXPECT_EQ(p.c.firstframe, k.headerlength + k.seektablelength + k.wav) << "flags " << k.flags;
        // Seek-table entries were read from the right place.
        EXPECT_EQ(p.c.frames[1].pos - p.c.frames[0].pos, 64) << "flags " << k.flags;
        release(p);
    }
}

TEST(FrameCount, LimitHoldsInBothModes)
{
    // The highest frame count a probe accepts, and one more.
    for (uint32_t n : {153391689u, 153391690u}) {
        DescriptorFile d;
        d.totalframes = n;
        // A single entry keeps the file small; a full table would take 4 * 153391689 bytes, over
        // 600 MB. It also makes playback mode refuse both counts, as there are fewer entries than
        // frames.
        d.seektable = {0};
        Parsed p = parse(d.build(), true);
        EXPECT_EQ(p.ret == 0, n == 153391689u) << n;
        // The count itself is stored before the refusal, but nothing derived from it: duration and
        // first frame keep the zeros that parse() put there.
        if (n == 153391690u) {
            EXPECT_EQ(p.c.totalframes, n);
            EXPECT_EQ(p.c.duration, 0u);
            EXPECT_EQ(p.c.firstframe, 0u);
        }
        Parsed q = parse(d.build(), false);
        EXPECT_LT(q.ret, 0) << "playback mode, " << n << " frames, 1 seek entry";
        release(q);
    }
}

TEST(FrameTable, ProbeModeBuildsNothing)
{
    DescriptorFile d;
    d.totalframes = 4;
    Parsed p = parse(d.build(), true);
    ASSERT_EQ(p.ret, 0);
    // Null tables are the rule that lets probe results be dropped without a release. The sample
    // count and duration come from header fields alone, so they are still filled in.
    EXPECT_EQ(p.c.frames, nullptr);
    EXPECT_EQ(p.c.seektable, nullptr);
    EXPECT_EQ(p.c.max_packet_size, 0u);
    EXPECT_EQ(p.c.totalsamples, 3 * 73728u + 1000);
    EXPECT_GT(p.c.duration, 0u);
}

TEST(FrameTable, OneFrame)
{
    DescriptorFile d;
    d.finalframeblocks = 50;
    Bytes file = d.build();
    Parsed p = parse(file, false);
    ASSERT_EQ(p.ret, 0);
    EXPECT_EQ(p.c.frames[0].pos, (int64_t) p.c.firstframe);
    EXPECT_EQ(p.c.frames[0].skip, 0);
    EXPECT_EQ(p.c.frames[0].nblocks, 50);
    // No length stored, no tag: the frame reaches to the end of the file.
    EXPECT_EQ(p.c.frames[0].size, (int32_t) (file.size() - p.c.firstframe));
    EXPECT_EQ(p.c.max_packet_size, (uint32_t) p.c.frames[0].size + 8);
    EXPECT_EQ(p.c.audioend, (int64_t) file.size());
    release(p);
}

// The last frame's length is stored nowhere but in the descriptor's audio
// length: it reaches to the end of the audio, however few blocks it holds,
// and no further than the file, nor into a tag behind it.
TEST(FrameTable, TheLastFrameReachesToTheEndOfTheAudio)
{
    const uint32_t first = 52 + 24 + 8; // two frames
    const uint32_t second = first + 100;
    const Bytes apev2 = build_tag({{{"Title", "x"}}});
    const Bytes apev2_no_header = build_tag({{{"Title", "x"}}, 2000, false});
    const Bytes apev1 = build_tag({{{"Title", "x"}}, 1000, false});
    const Bytes id3v1 = id3v1_tag("x");
    // A footer whose size reaches 20 bytes back into the audio: no item
    // begins there, and only the footer is taken for a tag.
    const Bytes items = tag_items({{"Title", "x"}});
    const Bytes reaching = build_tag({{{"Title", "x"}}, 2000, false, (uint32_t) (items.size() + 32 + 20)});
    const int64_t footer_at = 300 + (int64_t) items.size();
    struct Case {
        const char *what;
        int16_t version;
        uint32_t stored;      // audio length from the first frame; 0: none
        size_t audio;         // bytes of frames from the first frame in the file
        Bytes tail;           // behind them
        int64_t end, read_end; // from the first frame: the frame's end as known, and as read
    } cases[] = {
        {"no length, no tag: to the end of the file", 3990, 0, 300, {}, 300, 300},
        {"stored length", 3990, 300, 300, {}, 300, 300},
        {"stored length, bytes behind it", 3990, 296, 300, {}, 296, 296},
        {"stored length, file cut inside the last frame", 3990, 300, 150, {}, 300, 150},
        {"stored length, cut and tagged again", 3990, 300, 150, apev2, 300, 150},
        {"stored length, cut and a header-less tag", 3990, 300, 150, apev2_no_header, 300, 150 + (int64_t) apev2_no_header.size()},
        {"stored length before the last frame: not taken", 3990, 102, 300, {}, 300, 300},
        {"stored length of a last frame over 16 MiB: not taken", 3990, 100 + (16u << 20) + 4, 300, {}, 300, 300},
        {"stored length, with a tag", 3990, 300, 300, apev2, 300, 300},
        {"no length: to an APEv2 tag", 3990, 0, 300, apev2, 300, 300},
        {"no length: to a tag without header", 3990, 0, 300, apev2_no_header, 300, 300},
        {"no length: to an APEv2 tag and ID3v1", 3990, 0, 300, concat({apev2, id3v1}), 300, 300},
        {"no length: to an ID3v1 tag", 3990, 0, 300, id3v1, 300, 300},
        {"no length: a tag whose size reaches into the audio", 3990, 0, 300, reaching, footer_at, footer_at},
        {"stored length: a tag whose size reaches into the audio", 3990, 300, 300, reaching, 300, 300},
        {"old layout: to the end of the file", 3970, 0, 300, {}, 300, 300},
        {"old layout: a stored length is not read", 3970, 200, 300, {}, 300, 300},
        {"old layout: to a version-1000 tag", 3970, 0, 300, apev1, 300, 300},
        {"old layout: to a version-1000 tag and ID3v1", 3970, 0, 300, concat({apev1, id3v1}), 300, 300},
        {"old layout: to an ID3v1 tag", 3970, 0, 300, id3v1, 300, 300},
        {"old layout: cut inside the last frame", 3970, 0, 150, {}, 150, 150},
        {"old layout: a tag whose size reaches into the audio", 3970, 0, 300, reaching, footer_at, footer_at},
    };
    for (const Case &k : cases) {
        ApeHeader h;
        h.version = k.version;
        h.totalframes = 2;
        h.finalframeblocks = 3; // 12 bytes at four a block
        h.audiodatalength = k.stored;
        h.lengths_filled = true;
        if (k.version < 3980) {
            h.seektable = {32 + 8, 32 + 8 + 100};
        } else {
            h.seektable = {first, second};
        }
        Bytes head = ape_header(h);
        const size_t at = head.size();
        Bytes file = concat({head, Bytes(k.audio, 0x55), k.tail});
        Parsed p = parse(file, false);
        ASSERT_EQ(p.ret, 0) << k.what;
        const APEFrame &last = p.c.frames[1];
        EXPECT_EQ(last.pos, (int64_t) (at + 100)) << k.what;
        EXPECT_EQ(last.nblocks, 3) << k.what;
        EXPECT_EQ(p.c.audioend, (int64_t) at + k.end) << k.what;
        EXPECT_EQ(last.size, (k.read_end - 100 + 3) & ~3) << k.what;
        EXPECT_EQ(p.c.max_packet_size, (uint32_t) std::max(last.size, p.c.frames[0].size) + 8) << k.what;
        release(p);
    }
}

TEST(FrameTable, SkipsRoundingAndPacketSizes)
{
    DescriptorFile d;
    d.totalframes = 3;
    d.finalframeblocks = 10;
    uint32_t first = 52 + 24 + 12;
    d.seektable = {first, first + 6, first + 6 + 101};
    Bytes file = d.build();
    Parsed p = parse(file, false);
    ASSERT_EQ(p.ret, 0);
    const APEFrame *f = p.c.frames;
    EXPECT_EQ(f[0].pos, first);
    EXPECT_EQ(f[0].size, 8);  // 6 rounded up
    EXPECT_EQ(f[1].skip, 2);
    EXPECT_EQ(f[1].pos, first + 6 - 2);
    EXPECT_EQ(f[1].size, 104); // 101 + 2, rounded up
    const int skip = (int) ((6 + 101) % 4);
    EXPECT_EQ(f[2].skip, skip);
    // to the end of the file, plus its skip, rounded up
    EXPECT_EQ(f[2].size, (int32_t) ((file.size() - (first + 6 + 101) + skip + 3) & ~(size_t) 3));
    EXPECT_EQ(f[2].nblocks, 10);
    EXPECT_EQ(p.c.max_packet_size, (uint32_t) f[2].size + 8);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(f[i].size % 4, 0);
    release(p);
}

TEST(FrameTable, RefusesTablesThatLie)
{
    uint32_t first = 52 + 24 + 12;
    struct Case {
        const char *what;
        uint32_t frames;
        std::vector<uint32_t> seek;
        uint32_t rate;
        // A probe does not judge the seek table, so it accepts all the table errors. A sample rate
        // of 0 fails there too, since the duration is a division by it.
        bool probe_ok;
    } cases[] = {
        {"no frames", 0, {first}, 44100, true},
        {"fewer seek entries than frames", 3, {first, first + 100}, 44100, true},
        {"entries that do not increase", 3, {first, first + 100, first + 100}, 44100, true},
        {"entries that go back", 3, {first, first + 100, first + 50}, 44100, true},
        {"sample rate 0", 1, {first}, 0, false},
    };
    for (const Case &k : cases) {
        DescriptorFile d;
        d.totalframes = k.frames;
        d.seektable = k.seek;
        d.samplerate = k.rate;
        Bytes f = d.build();
        Parsed p = parse(f, false);
        EXPECT_LT(p.ret, 0) << k.what;
        release(p);
        // The result is dropped unreleased, which is fine for a probe because it builds no tables.
        EXPECT_EQ(parse(f, true).ret == 0, k.probe_ok) << k.what << " (probe mode)";
    }
    // Entries beyond the frame count are read and ignored.
    DescriptorFile d;
    d.totalframes = 2;
    // The two zeros would count as entries that go back if they were taken for frames, so success
    // shows that the order check stops at the frame count.
    d.seektable = {first, first + 100, 0, 0};
    Parsed p = parse(d.build(), false);
    EXPECT_EQ(p.ret, 0);
    release(p);
}

// A file cut short keeps the frame table its header and seek table give:
// the frames inside the file are read as far as the file goes, and the
// packet reader fails at the first frame that is not there.
TEST(FrameTable, AFileCutShortKeepsItsTableAndEndsWhereTheFileDoes)
{
    uint32_t first = 52 + 24 + 16;
    struct Case {
        const char *what;
        std::vector<uint32_t> seek;
        size_t keep;               // bytes of the file kept
        uint32_t in_file;          // frames that start inside it
        std::vector<int> delivered; // frame bytes each packet then holds
    } cases[] = {
        // The last entry says the frame is far away: the file ends before.
        {"an entry past the end", {first, first + 100, first + 200, 0x7FFFFFF0u}, SIZE_MAX, 3, {100, 100, 500}},
        {"cut inside frame 1", {first, first + 100, first + 200, first + 300}, first + 150, 2, {100, 50}},
        {"cut right at frame 2", {first, first + 100, first + 200, first + 300}, first + 200, 2, {100, 100}},
        {"cut inside the last frame", {first, first + 100, first + 200, first + 300}, first + 310, 4, {100, 100, 100, 10}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        DescriptorFile d;
        d.totalframes = 4;
        d.seektable = k.seek;
        d.frame_bytes = 300;
        Bytes file = d.build();
        if (k.keep < file.size())
            file.resize(k.keep);
        APEContext c;
        std::memset(&c, 0, sizeof c);
        VFSFile *f = memory_file(file);
        ASSERT_EQ(api().ape_read_header(&c, f, 0), 0);
        EXPECT_EQ(c.totalframes, 4u);
        EXPECT_EQ(c.framesinfile, k.in_file);
        // Nothing is sized past what the file holds.
        EXPECT_LE(c.max_packet_size, file.size() + 8 + 3);
        std::vector<uint8_t> pkt(c.max_packet_size, 0xEE);
        for (size_t i = 0; i < k.delivered.size(); i++) {
            int size = -1;
            ASSERT_EQ(api().ape_read_packet(&c, f, pkt.data(), &size), 0) << i;
            const APEFrame &e = c.frames[i];
            EXPECT_EQ(size, 8 + e.skip + k.delivered[i]) << i;
            EXPECT_LE(size, 8 + e.size) << i;
            EXPECT_EQ(0, std::memcmp(pkt.data() + 8, file.data() + e.pos, (size_t) (size - 8))) << i;
        }
        int size = 12345;
        const int32_t at = c.currentframe;
        EXPECT_EQ(api().ape_read_packet(&c, f, pkt.data(), &size), -1);
        EXPECT_EQ(size, 12345);
        EXPECT_EQ(c.currentframe, at);
        api().ape_read_close(&c);
        close_file(f);
    }
}

// Whatever a header announces, a frame table takes a bounded amount of
// memory: 262,144 frames at most (far more than the 2^32 blocks a file can
// count need at the 73,728 blocks per frame encoders write), and only the
// seek-table entries the frames need are kept.
TEST(FrameTable, TablesOfMoreFramesThanAFileCanHoldAreRefused)
{
    for (uint32_t n : {262144u, 262145u}) {
        DescriptorFile d;
        d.totalframes = n;
        // Four bytes per frame keep the frame data at about 1 MB instead of 26 MB, and the entries
        // still increase.
        d.per_frame = 4;
        // One block per frame keeps the total far below 2^32, so that only the number of frames
        // can cause the refusal.
        d.blocksperframe = 1;
        d.finalframeblocks = 1;
        Bytes f = d.build();
        EXPECT_EQ(parse(f, true).ret, 0) << n;
        Parsed p = parse(f, false);
        EXPECT_EQ(p.ret == 0, n == 262144u) << n;
        release(p);
    }
}

// A file counts its blocks in 32 bits. Frames that announce more (their sum
// wraps the header's total) lie, and are refused rather than read as hours
// of audio that is not there.
TEST(FrameTable, FramesThatAnnounceMoreBlocksThanAFileCountsAreRefused)
{
    struct Case {
        uint32_t frames, per_frame, final;
        bool read;
    } cases[] = {
        {2, 0x80000000u, 0x7FFFFFFFu, true},  // 2^32 - 1 blocks
        {2, 0x80000000u, 0x80000000u, false}, // 2^32
        {3, 0x7FFFFFFFu, 1000, false},        // wraps to 2^32 + 998
        {1, 0xFFFFFFFFu, 0xFFFFFFFFu, true},
    };
    for (const Case &k : cases) {
        DescriptorFile d;
        d.totalframes = k.frames;
        d.blocksperframe = k.per_frame;
        d.finalframeblocks = k.final;
        Bytes f = d.build();
        EXPECT_EQ(parse(f, true).ret, 0) << k.frames << " x " << k.per_frame;
        Parsed p = parse(f, false);
        EXPECT_EQ(p.ret == 0, k.read) << k.frames << " x " << k.per_frame;
        release(p);
    }
}

TEST(FrameTable, LastFrameStaysInsideTheFile)
{
    DescriptorFile d;
    d.blocksperframe = 0x40000000;
    d.finalframeblocks = 0x40000000; // 4 bytes per block would be 4 GiB
    d.frame_bytes = 37;
    Bytes f = d.build();
    Parsed p = parse(f, false);
    ASSERT_EQ(p.ret, 0);
    int64_t remainder = (int64_t) f.size() - p.c.frames[0].pos;
    EXPECT_EQ(p.c.frames[0].size, (remainder + 3) & ~3);
    EXPECT_EQ(p.c.max_packet_size, (uint32_t) ((remainder + 3) & ~3) + 8);
    release(p);
}

TEST(Duration, TenSeconds)
{
    DescriptorFile d;
    d.totalframes = 1;
    // A single frame is the final one, so its block count makes up the whole duration: 441000 /
    // 44100 Hz is ten seconds, held in milliseconds.
    d.finalframeblocks = 441000;
    Parsed p = parse(d.build(), true);
    ASSERT_EQ(p.ret, 0);
    EXPECT_EQ(p.c.duration, 10000u);
}

TEST(Packets, PrefixSkipAndEnd)
{
    DescriptorFile d;
    d.totalframes = 3;
    d.finalframeblocks = 7;
    uint32_t first = 52 + 24 + 12;
    d.seektable = {first, first + 102, first + 202};
    Bytes file = d.build();
    APEContext c;
    std::memset(&c, 0, sizeof c);
    VFSFile *f = memory_file(file);
    ASSERT_EQ(api().ape_read_header(&c, f, 0), 0);
    std::vector<uint8_t> pkt(c.max_packet_size);
    uint32_t want_blocks[] = {73728, 73728, 7};
    for (int i = 0; i < 3; i++) {
        int size = -1;
        ASSERT_EQ(api().ape_read_packet(&c, f, pkt.data(), &size), 0) << i;
        uint32_t blocks = pkt[0] | pkt[1] << 8 | pkt[2] << 16 | (uint32_t) pkt[3] << 24;
        EXPECT_EQ(blocks, want_blocks[i]);
        EXPECT_EQ(pkt[4], (uint8_t) c.frames[i].skip);
        EXPECT_EQ(size, c.frames[i].size + 8);
        EXPECT_EQ(size % 4, 0);
        EXPECT_LE((uint32_t) size, c.max_packet_size);
        EXPECT_EQ(0, std::memcmp(pkt.data() + 8, file.data() + c.frames[i].pos, (size_t) c.frames[i].size));
    }
    EXPECT_EQ(c.frames[1].skip, 2);
    int size = 12345;
    EXPECT_EQ(api().ape_read_packet(&c, f, pkt.data(), &size), -1);
    EXPECT_EQ(size, 12345);
    EXPECT_EQ(c.currentframe, 3);

    // A seek: the packet comes from the frame's own position.
    c.currentframe = 1;
    ASSERT_EQ(api().ape_read_packet(&c, f, pkt.data(), &size), 0);
    EXPECT_EQ(0, std::memcmp(pkt.data() + 8, file.data() + c.frames[1].pos, 8));
    api().ape_read_close(&c);
    close_file(f);
}

TEST(ByteOrder, ShortReadsGiveAllOnes)
{
    // The first read takes two bytes and leaves one, too few for the four-byte read that follows.
    // The functions are looked up by their exported names, so they have to stay in the list that
    // ExportsExactlyTheDesignedSymbols compares.
    Bytes b = {0x01, 0x02, 0x03};
    auto le16 = plugin().function<uint16_t (*)(VFSFile *)>("get_le16");
    auto le32 = plugin().function<uint32_t (*)(VFSFile *)>("get_le32");
    VFSFile *f = memory_file(b);
    EXPECT_EQ(le16(f), 0x0201);
    EXPECT_EQ(le32(f), 0xFFFFFFFFu);
    close_file(f);
}

TEST(Probe, RewindsWhateverTheResult)
{
    DescriptorFile d;
    for (Bytes f : {d.build(), Bytes(100, 'x')}) {
        VFSFile *h = memory_file(f);
        // Moves the file away from its start and back, so the probe meets a file that has been
        // used already. Both a recognised and a rejected file must be left at position 0.
        orvane::vfs_fseek(h, 17, SEEK_SET);
        orvane::vfs_rewind(h);
        gboolean ours = input()->is_our_file_from_vfs((gchar *) "x.ape", h);
        EXPECT_EQ(orvane::vfs_ftell(h), 0);
        // The size tells the two files apart: the built one has 580 bytes, the one of x's has 100.
        EXPECT_EQ(ours != 0, f.size() != 100);
        close_file(h);
    }
}

TEST(Descriptor, SlotsTheHostReads)
{
    PluginHeader *h = plugin().header();
    EXPECT_EQ(h->magic, (gint) 0x8eac8de2);
    EXPECT_EQ(h->api_version, 7);
    EXPECT_STREQ(h->name, "tavrel");
    InputPlugin *ip = input();
    EXPECT_STREQ(ip->description, "Monkey's Audio Plugin");
    ASSERT_NE(ip->vfs_extensions, nullptr);
    EXPECT_STREQ(ip->vfs_extensions[0], "ape");
    // Both the extension list and the plug-in list end with a null pointer, which a host walking
    // them needs in order to stop.
    EXPECT_EQ(ip->vfs_extensions[1], nullptr);
    EXPECT_EQ(orvane::mime_get_plugin("audio/x-ape"), ip);
    EXPECT_EQ(h->ip_list[1], nullptr);
}

TEST(Module, ExportsExactlyTheDesignedSymbols)
{
    RunResult r = run({"/usr/bin/nm", "-D", "--defined-only", TAVREL_PLUGIN_PATH});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t end = r.out.find('\n', pos);
        std::string line = r.out.substr(pos, end - pos);
        pos = end == std::string::npos ? r.out.size() : end + 1;
        size_t sp = line.rfind(' ');
        if (sp != std::string::npos)
            names.push_back(line.substr(sp + 1));
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> want;
#define EXPORTED(name) want.push_back(#name);
    TAVREL_EXPORTS(EXPORTED, EXPORTED, EXPORTED, EXPORTED)
#undef EXPORTED
    std::sort(want.begin(), want.end());
    ASSERT_EQ(std::adjacent_find(want.begin(), want.end()), want.end()) << "a name listed twice";
    EXPECT_EQ(names, want);
}

TEST(Loader, RefusesModulesThatAreNotOrvaneInputPlugins)
{
    struct Case {
        std::string path, message;
    } cases[] = {
        {bin("fake_plugin_1.so"), "bad magic"},
        {bin("fake_plugin_2.so"), "plug-in API version 8, host speaks 7"},
        {bin("fake_plugin_3.so"), "no input plug-in"},
        {"/nonexistent/tavrel.so", "/nonexistent/tavrel.so"},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(orvane::LoadedPlugin::load(c.path, err), nullptr) << c.path;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // The same refusal through the program: the plug-in fails to load first, so it does not
        // matter whether x.ape exists.
        RunResult r = run({host_program(), "--plugin", c.path, "probe", "x.ape"});
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The counterpart to the refusals: with the real plug-in, the error is about the file instead
    // of the module.
    RunResult ok = run({host_program(), "--plugin", TAVREL_PLUGIN_PATH, "probe", "/nonexistent.ape"});
    EXPECT_EQ(ok.out, "");
    EXPECT_EQ(ok.err, "orvane-host: cannot open /nonexistent.ape: no such file or directory\n")
        << "the plug-in loaded, and the file was looked for";
}
