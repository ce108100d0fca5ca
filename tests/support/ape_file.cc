// SPDX-License-Identifier: BSD-2-Clause
#include "ape_file.h"

#include <algorithm>

namespace testing_support {

namespace {

bool descriptor_layout(const ApeHeader &h) { return h.version >= 3980; }

// A stated length wins over the real one, even if untrue; it also lets the size be computed while
// the table is still empty.
uint32_t seek_table_bytes(const ApeHeader &h)
{
    return h.seektablelength.value_or(4 * (uint32_t) h.seektable.size());
}

void put_seek_table(Bytes &b, const ApeHeader &h)
{
    for (uint32_t e : h.seektable)
        put32(b, e);
}

void put_wav_header(Bytes &b, const ApeHeader &h)
{
    if (h.lengths_filled)
        b.insert(b.end(), h.wavheaderlength, 'w');
}

// With the tag and version already written, the fields up to the MD5 make 52 bytes, and those from
// compressiontype to samplerate another 24. ape_header_size relies on both numbers.
void put_descriptor_layout(Bytes &b, const ApeHeader &h)
{
    put16(b, 0); // padding
    put32(b, h.descriptorlength);
    put32(b, h.headerlength);
    put32(b, seek_table_bytes(h));
    put32(b, h.wavheaderlength);
    put32(b, h.audiodatalength);
    put32(b, h.audiodatalength_high);
    put32(b, h.wavtaillength);
    b.insert(b.end(), 16, 0); // MD5
    // The test against 52 also keeps the unsigned subtraction from wrapping; a length of 60 adds 8
    // bytes.
    if (h.lengths_filled && h.descriptorlength > 52)
        b.insert(b.end(), h.descriptorlength - 52, 0xEE);
    put16(b, h.compressiontype);
    put16(b, h.formatflags);
    put32(b, h.blocksperframe);
    put32(b, h.finalframeblocks);
    put32(b, h.totalframes);
    put16(b, h.bps);
    put16(b, h.channels);
    put32(b, h.samplerate);
    put_seek_table(b, h);
    put_wav_header(b, h);
}

// The fields before the flag tests, with tag and version, make 32 bytes; flags 4 and 16 add 4
// each.
void put_old_layout(Bytes &b, const ApeHeader &h)
{
    put16(b, h.compressiontype);
    put16(b, h.formatflags);
    put16(b, h.channels);
    put32(b, h.samplerate);
    put32(b, h.wavheaderlength);
    put32(b, h.wavtaillength);
    put32(b, h.totalframes);
    put32(b, h.finalframeblocks);
    if (h.formatflags & 4)
        put32(b, h.flag4_field);
    if (h.formatflags & 16)
        put32(b, h.seek_entries.value_or((uint32_t) h.seektable.size()));
    // Flag 32: no WAV header in front of the seek table.
    if (!(h.formatflags & 32))
        put_wav_header(b, h);
    put_seek_table(b, h);
    if (h.formatflags & 32)
        put_wav_header(b, h);
}

} // namespace

Bytes ape_header(const ApeHeader &h)
{
    Bytes b;
    put_str(b, "MAC ");
    put16(b, (uint16_t) h.version);
    if (descriptor_layout(h))
        put_descriptor_layout(b, h);
    else
        put_old_layout(b, h);
    return b;
}

// The fixed descriptor fields are written whatever descriptorlength says, so a smaller value still
// counts as 52. Three entries give 52 + 24 + 12 = 88.
uint32_t ape_header_size(const ApeHeader &h)
{
    if (descriptor_layout(h))
        return std::max<uint32_t>(h.descriptorlength, 52) + 24 + seek_table_bytes(h);
    return 32 + (h.formatflags & 4 ? 4 : 0) + (h.formatflags & 16 ? 4 : 0) + seek_table_bytes(h);
}

Bytes silent_frame(size_t length)
{
    Bytes f;
    put32(f, 0x80000000u); // CRC word; bit 31 announces frame flags
    put32(f, 1);           // flags: silent
    f.resize(length);
    return f;
}

Bytes SilentApe::build() const
{
    ApeHeader h;
    h.blocksperframe = blocksperframe;
    h.finalframeblocks = finalframeblocks;
    h.totalframes = totalframes;
    h.bps = bps;
    h.channels = channels;
    h.samplerate = samplerate;
    // Must precede ape_header_size, as no entry exists yet. With the defaults the entries become
    // 88, 104 and 120.
    h.seektablelength = seektable ? 4 * totalframes : 0;
    uint32_t pos = ape_header_size(h);
    for (uint32_t i = 0; seektable && i < totalframes; i++) {
        h.seektable.push_back(pos);
        pos += length(i);
    }
    Bytes b = ape_header(h);
    for (uint32_t i = 0; i < totalframes; i++) {
        Bytes f = silent_frame(length(i));
        b.insert(b.end(), f.begin(), f.end());
    }
    return b;
}

// With the defaults, frame 0 gives 1000 + 1000 + 500 = 2500, frame 2 gives 500, and a frame past
// the end 0.
uint64_t SilentApe::blocks_from(uint32_t frame) const
{
    uint64_t n = 0;
    for (uint32_t i = frame; i < totalframes; i++)
        n += i + 1 == totalframes ? finalframeblocks : blocksperframe;
    return n;
}

// The same seed gives the same bytes. They come from bits 16 to 23, since the low bits of such a
// generator repeat quickly.
Bytes filler(size_t n, uint8_t seed)
{
    Bytes b(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = (uint8_t) (x >> 16);
    }
    return b;
}

namespace {

// One frame or several, behind a header of either layout with a seek table
// that points at them; 16-bit stereo at level 2000, the old layout with
// flag 32 (no WAV header stored).
ApeHeader file_header(int16_t version, const std::vector<uint32_t> &frames, uint32_t audio_length,
                      uint32_t final_blocks, uint32_t samplerate)
{
    ApeHeader h;
    h.version = version;
    h.formatflags = version >= 3980 ? 0 : 32;
    h.finalframeblocks = final_blocks;
    h.totalframes = (uint32_t) frames.size();
    h.samplerate = samplerate;
    h.audiodatalength = version >= 3980 ? audio_length : 0;
    // Set before the size is taken, as in SilentApe::build. Frames of 400 and 300 bytes at version
    // 3990 get entries 84 and 484.
    h.seektablelength = 4 * (uint32_t) frames.size();
    uint32_t pos = ape_header_size(h);
    for (uint32_t s : frames) {
        h.seektable.push_back(pos);
        pos += s;
    }
    return h;
}

} // namespace

Bytes ape_stream(int16_t version, uint32_t audio_bytes, uint32_t blocks, uint32_t samplerate)
{
    return concat({ape_header(file_header(version, {audio_bytes}, audio_bytes, blocks, samplerate)),
                   filler(audio_bytes, 0x33)});
}

// The audio length and sample rate passed here are arbitrary: neither changes the header's size.
size_t ape_file_first_frame(const ApeFile &f)
{
    return ape_header_size(file_header(f.version, f.frames, 0, f.final_blocks, 44100));
}

Bytes ape_file(const ApeFile &f)
{
    uint32_t total = 0;
    for (uint32_t s : f.frames)
        total += s;
    // A given audio_length alters only the header field; the filler still covers the frames'
    // total.
    return concat({ape_header(file_header(f.version, f.frames, f.audio_length.value_or(total), f.final_blocks, 44100)),
                   filler(total, 0x33)});
}

} // namespace testing_support
