#include "frames.h"

#include "../host/vfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

namespace cli::frames {

Source::~Source()
{
    if (c) {
        api->read_close(c);
        std::free(c);
    }
    if (file)
        orvane::host_table()->vfs_fclose(file);
}

DecoderRecord::~DecoderRecord()
{
    if (d) {
        api->decode_close(d);
        std::free(d);
    }
}

bool open_source(Source &s)
{
    std::string why;
    s.file = open_input(s.path, why, &s.size);
    if (!s.file) {
        s.open_errno = errno;
        s.rep.cannot_open = why;
        return false;
    }
    if (!s.ip->is_our_file_from_vfs(const_cast<gchar *>(s.path.c_str()), s.file)) {
        s.rep.recognised = false;
        orvane::host_table()->vfs_fclose(s.file);
        s.file = nullptr;
        return false;
    }
    s.c = static_cast<APEContext *>(std::calloc(1, sizeof(APEContext)));
    if (!s.c) {
        s.rep.failure = "out of memory";
        return false;
    }
    orvane::vfs_rewind(s.file);
    if (s.api->read_header(s.c, s.file, 0) < 0) {
        s.rep.failure = header_failure_reason(*s.api, *s.c);
        return false;
    }
    return true;
}

bool set_up(Source &s, APEContext &c, DecoderRecord &rec)
{
    rec.d = static_cast<APEDecoderContext *>(std::calloc(1, sizeof(APEDecoderContext)));
    if (!rec.d) {
        s.rep.failure = "out of memory";
        return false;
    }
    if (s.api->decode_init(rec.d, &c) < 0) {
        s.rep.failure = decoder_refusal(*s.api, c);
        return false;
    }
    return true;
}

uint64_t frame_pcm_bytes(const APEContext &c, uint32_t i)
{
    return (uint64_t) (i + 1 == c.totalframes ? c.finalframeblocks : c.blocksperframe) * c.channels * 2;
}

FrameOutcome run_frame(Source &s, APEContext &c, uint32_t i, APEDecoderContext &d, std::vector<uint8_t> &packet,
                       const std::function<bool(const uint8_t *, size_t)> *pcm, bool keep)
{
    const PluginApi &api = *s.api;
    FrameOutcome o;
    const APEFrame &e = c.frames[i];
    // Sized per frame rather than by max_packet_size: a damaged seek table
    // can announce frames far larger than the file.
    try {
        if (packet.size() < (size_t) e.size + 8)
            packet.resize((size_t) e.size + 8);
    } catch (const std::bad_alloc &) {
        o.kind = FrameOutcome::TOO_LARGE;
        return o;
    }
    c.currentframe = (int32_t) i;
    int read;
    {
        std::lock_guard<std::mutex> l(s.read_lock);
        // The reader refuses to read at the end of the file: where another
        // frame's read left the handle there, that says nothing of this one.
        orvane::vfs_rewind(s.file);
        read = api.read_packet(&c, s.file, packet.data(), &o.pkt_size);
    }
    if (read < 0) {
        o.kind = FrameOutcome::READ_FAILED;
        return o;
    }
    // The packet holds only the bytes the file has, so a frame cut short
    // runs out rather than decoding bytes of another.
    const int len = o.pkt_size;

    const size_t chunk_bytes = (size_t) c.channels * BLOCKS_PER_LOOP * 2;
    std::vector<uint8_t> local;
    if (keep) {
        o.kept = true;
        o.pcm.reserve((size_t) std::min<uint64_t>(frame_pcm_bytes(c, i) + chunk_bytes, flight::KEEP_LIMIT + chunk_bytes));
    } else {
        local.resize(chunk_bytes);
    }
    int r;
    // Each call yields at most one chunk. The frame is over when no
    // blocks are left: a result equal to the packet length does not tell,
    // as a chunk that happens to consume the whole packet returns it too.
    do {
        uint8_t *out_at;
        if (keep) {
            size_t at = o.pcm.size();
            o.pcm.resize(at + chunk_bytes);
            out_at = o.pcm.data() + at;
        } else {
            out_at = local.data();
        }
        int out = (int) chunk_bytes;
        r = api.decode_frame(&d, out_at, &out, packet.data(), len);
        // Where the stream ran out the frame ends: the decoder's silence
        // for the rest of it is not the file's (and can run to hours). The
        // flag counts only for a chunk: a frame that holds no blocks leaves
        // the one of the frame before.
        const bool ran_out = r >= 0 && out > 0 && d.broken_frame;
        if (keep)
            o.pcm.resize(o.pcm.size() - chunk_bytes + (size_t) std::max(out, 0) * (r >= 0 && !ran_out));
        if (r < 0)
            break;
        if (ran_out) {
            o.broken = true;
            d.samples = 0;
            break;
        }
        if (out <= 0)
            break; // nothing decoded: no frame in progress
        o.blocks += (uint64_t) out / (2u * c.channels);
        if (keep)
            o.chunks.push_back((uint32_t) out);
        else if (pcm && *pcm && !(*pcm)(out_at, (size_t) out)) {
            o.sink_failed = true;
            return o;
        }
    } while (d.samples > 0);
    if (r < 0) {
        d.samples = 0;
        o.kind = FrameOutcome::REFUSED;
        return o;
    }
    o.crc_status = d.crc_status;
    return o;
}

} // namespace cli::frames
