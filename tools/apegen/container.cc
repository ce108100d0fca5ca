// SPDX-License-Identifier: BSD-2-Clause
#include "container.h"

#include "bytes.h"
#include "wav.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

namespace apegen {

namespace {

[[noreturn]] void fail(const std::string &msg) { throw EncodeError(msg); }

} // namespace

void check_options(FileOptions &o, uint64_t nblocks)
{
    if (o.version < 3950 || o.version > 3990)
        fail("version " + std::to_string(o.version) + " is outside 3950 to 3990");
    if (o.level < 1000 || o.level > 5000 || o.level % 1000 != 0)
        fail("compression level " + std::to_string(o.level) + " is not one of 1000, 2000, 3000, 4000, 5000");
    if (o.channels != 1 && o.channels != 2)
        fail("only one or two channels can be encoded");
    if (o.samplerate == 0)
        fail("the sample rate must be above 0");
    const bool old_layout = o.version < 3980;
    if (old_layout) {
        if (o.blocks_per_frame != 0 && o.blocks_per_frame != OLD_LAYOUT_BLOCKS_PER_FRAME)
            fail("versions below 3980 have " + std::to_string(OLD_LAYOUT_BLOCKS_PER_FRAME) + " blocks per frame");
        o.blocks_per_frame = OLD_LAYOUT_BLOCKS_PER_FRAME;
    } else {
        if (o.flag4 || o.flag16)
            fail("format flags 4 and 16 shape the old header layout (versions below 3980) only");
        if (o.blocks_per_frame == 0)
            o.blocks_per_frame = o.level == 5000 ? 294912 : 73728;
    }
    if (nblocks == 0)
        fail("there is nothing to encode (0 blocks)");
    if (nblocks > 0xFFFFFFFFull)
        fail("too many blocks for one file");
    const uint64_t frames = (nblocks + o.blocks_per_frame - 1) / o.blocks_per_frame;
    auto check_index = [&](const std::set<uint32_t> &s, const char *what) {
        if (!s.empty() && *s.rbegin() >= frames)
            fail(std::string(what) + " frame " + std::to_string(*s.rbegin()) + " is beyond the last frame (" +
                 std::to_string(frames - 1) + ")");
    };
    check_index(o.silent_frames, "silent");
    check_index(o.pseudo_stereo_frames, "pseudo-stereo");
    if (!o.pseudo_stereo_frames.empty() && o.channels != 2)
        fail("a pseudo-stereo frame needs two channels");
    if (o.silent_flags && !(o.silent_flags & 3))
        fail("silent-frame flags must have bit 0 or 1 set (values 1 or 2)");
    for (uint32_t i : o.silent_frames)
        if (o.pseudo_stereo_frames.count(i))
            fail("frame " + std::to_string(i) + " cannot be both silent and pseudo-stereo");
}

namespace {

// The file's frames: how many, how long each is, where each one's PCM is.
struct FrameGrid {
    uint32_t bpf, nframes, final_blocks;
    size_t channels;

    FrameGrid(const FileOptions &o, uint32_t nblocks)
        : bpf(o.blocks_per_frame), nframes((uint32_t) (((uint64_t) nblocks + bpf - 1) / bpf)),
          final_blocks(nblocks - (nframes - 1) * bpf), channels((size_t) o.channels)
    {
    }
    uint32_t blocks(uint32_t i) const { return i + 1 == nframes ? final_blocks : bpf; }
    int16_t *pcm(std::vector<int16_t> &all, uint32_t i) const { return all.data() + (size_t) i * bpf * channels; }
};

// What the decoder will output for the special frames.
void shape_special_frames(const FileOptions &o, const FrameGrid &g, std::vector<int16_t> &pcm)
{
    for (uint32_t i : o.silent_frames)
        std::fill(g.pcm(pcm, i), g.pcm(pcm, i) + g.blocks(i) * g.channels, (int16_t) 0);
    for (uint32_t i : o.pseudo_stereo_frames) {
        int16_t *p = g.pcm(pcm, i);
        for (uint32_t b = 0; b < g.blocks(i); b++)
            p[2 * b + 1] = p[2 * b];
    }
}

struct EncodedFrames {
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<Stats> stats;
    std::vector<size_t> first_read; // see encode_frame's first_chunk_read
};

// Frames are independent of one another: encode them side by side.
EncodedFrames encode_frames(const FileOptions &o, const FrameGrid &g, std::vector<int16_t> &pcm)
{
    const uint32_t nframes = g.nframes;
    StreamParams sp{o.version, o.level, o.channels, o.silent_flags};
    EncodedFrames e;
    e.bytes.resize(nframes);
    e.stats.resize(nframes);
    e.first_read.resize(nframes);
    std::atomic<uint32_t> next{0};
    std::exception_ptr error;
    std::mutex error_lock;
    auto worker = [&] {
        for (uint32_t i; (i = next++) < nframes;) {
            try {
                FrameKind kind = o.silent_frames.count(i) ? FrameKind::Silent
                                 : o.pseudo_stereo_frames.count(i) ? FrameKind::PseudoStereo
                                                                   : FrameKind::Normal;
                e.bytes[i] = encode_frame(sp, g.pcm(pcm, i), g.blocks(i), kind, e.stats[i], e.first_read[i]);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_lock);
                if (!error)
                    error = std::current_exception();
                next = nframes;
            }
        }
    };
    unsigned nthreads = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());
    nthreads = std::min<unsigned>(nthreads, nframes);
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < nthreads; t++)
        pool.emplace_back(worker);
    worker();
    for (auto &t : pool)
        t.join();
    if (error)
        std::rethrow_exception(error);
    return e;
}

uint64_t round4(uint64_t v) { return (v + 3) & ~(uint64_t) 3; }

// Where each frame starts, counted from the first frame, and the length of
// the audio data.
struct FramePlacement {
    std::vector<uint32_t> start;
    uint32_t data_len = 0;
    uint32_t guards = 0; // gaps left so that callers see a frame's end
};

// The decoder swaps 32-bit words on this grid, so a frame off the grid gets
// a packet that starts up to 3 bytes early (its skip), and a packet ends on
// the grid at or after the next frame's start.
FramePlacement place_frames(const FileOptions &o, const FrameGrid &g, const EncodedFrames &e)
{
    const uint32_t nframes = g.nframes;
    FramePlacement pl;
    std::vector<uint32_t> &start = pl.start;
    start.resize(nframes);
    // Frame i's first chunk leaves the decoder at the end of a packet that
    // ends at packet_end: see FileOptions::end_guard.
    auto early_end = [&](uint32_t i, uint64_t packet_end) {
        return o.end_guard && g.blocks(i) > CHUNK_BLOCKS && start[i] + e.first_read[i] == packet_end;
    };
    uint64_t end = 0;
    for (uint32_t i = 0; i < nframes; i++) {
        uint64_t s = end;
        if (i > 0 && o.placement == FileOptions::Placement::OffGrid)
            while (s % 4 != i % 4)
                s++;
        else if (i > 0 && o.placement == FileOptions::Placement::Aligned)
            s = round4(s);
        if (i > 0 && early_end(i - 1, round4(s))) {
            s += o.placement == FileOptions::Placement::Abut ? 1 : 4;
            pl.guards++;
        }
        if (s + e.bytes[i].size() > 0x7FFFFFF0u)
            fail("the audio data does not fit a 32-bit file offset");
        start[i] = (uint32_t) s;
        end = s + e.bytes[i].size();
    }
    // The last frame reaches to the end of the audio data: the descriptor's
    // length, or in the old layout the end of the file (or the start of a
    // tag put behind it).
    const uint32_t last = nframes - 1;
    pl.data_len = (uint32_t) round4(end);
    if (early_end(last, pl.data_len)) {
        pl.data_len += 4;
        pl.guards++;
    }
    return pl;
}

uint16_t format_flags(const FileOptions &o)
{
    uint16_t flags = 0;
    if (o.flag32)
        flags |= 32;
    if (o.flag2)
        flags |= 2;
    if (o.flag4)
        flags |= 4;
    if (o.flag16)
        flags |= 16;
    return flags;
}

// The largest sample magnitude: the old layout's flag-4 field.
uint32_t peak_level(const std::vector<int16_t> &pcm)
{
    int peak = 0;
    for (int16_t s : pcm)
        peak = std::max(peak, std::abs((int) s));
    return (uint32_t) peak;
}

// Everything in front of the first frame: junk, the header in its layout,
// the seek table and the stored WAV header where each layout keeps them.
std::vector<uint8_t> file_front(const FileOptions &o, const FrameGrid &g, const FramePlacement &pl,
                                const std::vector<int16_t> &pcm)
{
    const uint32_t nframes = g.nframes;
    const bool old_layout = o.version < 3980;
    const uint32_t wavlen = o.wav_header ? 44 : 0;
    const uint32_t seeklen = 4 * nframes;
    const uint16_t flags = format_flags(o);
    std::vector<uint8_t> wavhdr =
        o.wav_header ? wav_header(o.channels, o.samplerate, (uint32_t) std::min<uint64_t>(pcm.size() * 2, 0xFFFFFFD3u))
                     : std::vector<uint8_t>();

    std::vector<uint8_t> b(o.junk, 0);
    uint32_t header_bytes; // from the tag to the first frame
    if (old_layout) {
        header_bytes = 32 + (o.flag4 ? 4 : 0) + (o.flag16 ? 4 : 0) + seeklen + wavlen;
    } else {
        header_bytes = 52 + 24 + seeklen + wavlen;
    }
    std::vector<uint8_t> seek;
    for (uint32_t i = 0; i < nframes; i++)
        put32(seek, header_bytes + pl.start[i]);

    b.insert(b.end(), {'M', 'A', 'C', ' '});
    put16(b, (uint16_t) o.version);
    if (old_layout) {
        put16(b, (uint16_t) o.level);
        put16(b, flags);
        put16(b, (uint16_t) o.channels);
        put32(b, o.samplerate);
        put32(b, wavlen);
        put32(b, 0); // WAV trailer
        put32(b, nframes);
        put32(b, g.final_blocks);
        if (o.flag4)
            put32(b, peak_level(pcm));
        if (o.flag16)
            put32(b, nframes);
        // Without flag 32 the WAV header sits in front of the seek table;
        // with it, a reader looks for the seek table right after the header.
        if (!o.flag32)
            b.insert(b.end(), wavhdr.begin(), wavhdr.end());
        b.insert(b.end(), seek.begin(), seek.end());
        if (o.flag32)
            b.insert(b.end(), wavhdr.begin(), wavhdr.end());
    } else {
        put16(b, 0);  // padding
        put32(b, 52); // descriptor length
        put32(b, 24); // header length
        put32(b, seeklen);
        put32(b, wavlen);
        put32(b, pl.data_len);
        put32(b, 0); // audio data length, high half
        put32(b, 0); // WAV trailer
        b.insert(b.end(), 16, 0); // MD5, not computed
        put16(b, (uint16_t) o.level);
        put16(b, flags);
        put32(b, g.bpf);
        put32(b, g.final_blocks);
        put32(b, nframes);
        put16(b, 16);
        put16(b, (uint16_t) o.channels);
        put32(b, o.samplerate);
        b.insert(b.end(), seek.begin(), seek.end());
        b.insert(b.end(), wavhdr.begin(), wavhdr.end());
    }
    return b;
}

// The frames at their places, each 32-bit word stored little-endian: the
// decoder reads its bytes most significant first.
void append_frames(std::vector<uint8_t> &b, const EncodedFrames &e, const FramePlacement &pl)
{
    std::vector<uint8_t> logical(pl.data_len, 0);
    for (size_t i = 0; i < e.bytes.size(); i++)
        std::copy(e.bytes[i].begin(), e.bytes[i].end(), logical.begin() + pl.start[i]);
    const size_t first = b.size();
    b.resize(first + pl.data_len);
    for (uint32_t w = 0; w < pl.data_len; w += 4)
        for (int j = 0; j < 4; j++)
            b[first + w + (uint32_t) j] = logical[w + 3 - (uint32_t) j];
}

void add_stats(Stats &total, const Stats &s)
{
    total.values += s.values;
    total.escapes += s.escapes;
    total.long_raw += s.long_raw;
    total.clipped += s.clipped;
    total.carries += s.carries;
    total.long_carries += s.long_carries;
    total.max_k = std::max(total.max_k, s.max_k);
    total.max_pivot = std::max(total.max_pivot, s.max_pivot);
}

} // namespace

FileResult write_ape(const FileOptions &o, std::vector<int16_t> &pcm, uint32_t nblocks)
{
    const FrameGrid grid(o, nblocks);
    shape_special_frames(o, grid, pcm);
    const EncodedFrames frames = encode_frames(o, grid, pcm);
    const FramePlacement placement = place_frames(o, grid, frames);

    FileResult r;
    r.bytes = file_front(o, grid, placement, pcm);
    append_frames(r.bytes, frames, placement);
    r.frames = grid.nframes;
    r.end_guards = placement.guards;
    for (uint32_t i = 0; i < grid.nframes; i++) {
        r.skips.push_back((int) (placement.start[i] % 4));
        r.frame_bytes.push_back(frames.bytes[i].size());
        add_stats(r.stats, frames.stats[i]);
    }
    return r;
}

} // namespace apegen
