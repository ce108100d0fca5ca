// SPDX-License-Identifier: BSD-2-Clause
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
        api->ape_read_close(c);
        std::free(c);
    }
    if (file)
        orvane::host_table()->vfs_fclose(file);
}

Driver::~Driver()
{
    if (d)
        api->ape_driver_free(d);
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
        s.rep.verdict = unrecognised_verdict(*s.api, s.file);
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
    if (s.api->ape_read_header(s.c, s.file, 0) < 0) {
        s.rep.failure = header_failure_reason(*s.api, *s.c);
        s.rep.verdict = header_verdict(*s.api, *s.c, s.size);
        return false;
    }
    return true;
}

bool set_up(Source &s, Driver &drv)
{
    if (!drv.d)
        drv.d = s.api->ape_driver_new();
    if (!drv.d) {
        s.rep.failure = "out of memory";
        return false;
    }
    if (s.api->ape_driver_open(drv.d, s.c) != APE_DECODE_ACCEPTED) {
        s.rep.failure = decoder_refusal(*s.api, *s.c);
        s.rep.verdict = decoder_verdict(*s.api, *s.c);
        return false;
    }
    return true;
}

uint64_t frame_pcm_bytes(const APEContext &c, uint32_t i)
{
    return (uint64_t) (i + 1 == c.totalframes ? c.finalframeblocks : c.blocksperframe) * c.channels * 2;
}

namespace {

// The decoder's report of the frame, in the outcome: where a stream ran out,
// why a packet was refused.
void note(void *opaque, const APELogEvent *e)
{
    try {
        FrameOutcome &o = *static_cast<FrameOutcome *>(opaque);
        if (e->event == APE_LOG_RAN_OUT) {
            o.ran_out_after = e->block;
            o.said = e->text;
        } else {
            o.said = "refused: " + std::string(e->text);
        }
    } catch (const std::bad_alloc &) {
        // The outcome says what happened; only the words are missing.
    }
}

} // namespace

size_t kept_pcm_room(const APEContext &c, uint32_t i)
{
    const size_t chunk_bytes = (size_t) c.channels * APE_CHUNK_BLOCKS * 2;
    return (size_t) std::min<uint64_t>(frame_pcm_bytes(c, i), flight::KEEP_LIMIT + chunk_bytes);
}

FrameOutcome run_frame(Source &s, uint32_t i, APEFrameDriver *d,
                       const std::function<bool(const uint8_t *, size_t)> *pcm, bool keep,
                       std::vector<uint8_t> *reuse)
{
    const PluginApi &api = *s.api;
    const APEContext &c = *s.c;
    FrameOutcome o;
    int read;
    {
        std::lock_guard<std::mutex> l(s.read_lock);
        read = api.ape_driver_read(d, &c, s.file, i, 0);
    }
    if (read == APE_DRIVER_NO_MEMORY) {
        o.kind = FrameOutcome::TOO_LARGE;
        return o;
    }
    if (read < 0) {
        o.kind = FrameOutcome::READ_FAILED;
        return o;
    }
    o.pkt_size = read;
    if (keep) {
        o.kept = true;
        if (reuse) {
            o.pcm = std::move(*reuse);
            o.pcm.clear();
        }
        o.pcm.reserve(kept_pcm_room(c, i));
        o.chunks.reserve(kept_pcm_room(c, i) / ((size_t) c.channels * APE_CHUNK_BLOCKS * 2) + 1);
    }
    // The report goes into this outcome while its frame decodes, and no
    // further, however the decode ends.
    struct Listening {
        const PluginApi &api;
        APEFrameDriver *d;
        ~Listening() { api.ape_driver_set_log(d, nullptr, nullptr); }
    } listening{api, d};
    api.ape_driver_set_log(d, note, &o);
    APEChunk chunk;
    int r;
    while ((r = api.ape_driver_decode(d, &chunk)) == APE_DRIVER_CHUNK || r == APE_DRIVER_FRAME_DONE) {
        if (chunk.bytes > 0) {
            o.blocks += chunk.blocks;
            if (keep) {
                o.pcm.insert(o.pcm.end(), chunk.pcm, chunk.pcm + chunk.bytes);
                o.chunks.push_back((uint32_t) chunk.bytes);
            } else if (pcm && *pcm && !(*pcm)(chunk.pcm, chunk.bytes)) {
                api.ape_driver_reset(d);
                o.sink_failed = true;
                return o;
            }
        }
        if (r == APE_DRIVER_FRAME_DONE)
            break;
    }
    if (r == APE_DRIVER_REFUSED)
        o.kind = FrameOutcome::REFUSED;
    else if (r == APE_DRIVER_RAN_OUT) {
        o.broken = true;
        // The block counted within the frame: those before it were given.
        if (!o.said.empty())
            o.said += " after " + std::to_string(o.ran_out_after) + " of its " +
                      std::to_string(frame_pcm_bytes(c, i) / (2u * c.channels)) + " blocks";
    }
    else
        o.crc_status = chunk.crc;
    return o;
}

} // namespace cli::frames
