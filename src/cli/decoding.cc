#include "decoding.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace cli {

namespace {

std::string init_failure_reason(const APEContext &c)
{
    if (c.bps != 16)
        return std::to_string(c.bps) + "-bit samples (only 16-bit samples are decoded)";
    if (c.channels != 1 && c.channels != 2)
        return std::to_string(c.channels) + " channels (only 1 or 2 are decoded)";
    if (c.compressiontype % 1000 || c.compressiontype < 1000 || c.compressiontype > 5000)
        return "compression level " + std::to_string(c.compressiontype) +
               " (only 1000, 2000, 3000, 4000 and 5000 are decoded)";
    return "the decoder could not allocate its buffers";
}

long file_size(VFSFile *f)
{
    OrvaneFuncTableV1 *h = orvane::host_table();
    long here = h->vfs_ftell(f);
    h->vfs_fseek(f, 0, SEEK_END);
    long size = h->vfs_ftell(f);
    h->vfs_fseek(f, here, SEEK_SET);
    return size;
}

struct Closer {
    const PluginApi *api;
    VFSFile *file = nullptr;
    APEContext *container = nullptr;
    APEDecoderContext *decoder = nullptr;
    ~Closer()
    {
        if (decoder) {
            api->decode_close(decoder);
            std::free(decoder);
        }
        if (container) {
            api->read_close(container);
            std::free(container);
        }
        if (file)
            orvane::host_table()->vfs_fclose(file);
    }
};

} // namespace

std::string frame_list(const std::vector<uint32_t> &frames)
{
    std::string s;
    for (uint32_t f : frames)
        s += (s.empty() ? "" : ", ") + std::to_string(f);
    return s;
}

DecodeReport decode_file(Context &ctx, const std::string &path, const DecodeSink &sink)
{
    DecodeReport rep;
    const PluginApi &api = plugin_api(ctx);
    Closer res{&api};

    res.file = open_file(path);
    if (!res.file) {
        rep.failure = "cannot open the file";
        return rep;
    }
    long size = file_size(res.file);

    // Both records are large and must start zero-filled.
    res.container = static_cast<APEContext *>(std::calloc(1, sizeof(APEContext)));
    res.decoder = static_cast<APEDecoderContext *>(std::calloc(1, sizeof(APEDecoderContext)));
    if (!res.container || !res.decoder) {
        rep.failure = "out of memory";
        return rep;
    }
    APEContext &c = *res.container;
    APEDecoderContext &d = *res.decoder;
    if (api.read_header(&c, res.file, 0) < 0) {
        rep.failure = header_failure_reason(c, false);
        return rep;
    }
    if (api.decode_init(&d, &c) < 0) {
        APEDecoderContext *dd = res.decoder;
        res.decoder = nullptr; // nothing to close after a refused set-up
        api.decode_close(dd);
        std::free(dd);
        rep.failure = init_failure_reason(c);
        return rep;
    }
    rep.totalframes = c.totalframes;
    rep.totalsamples = c.totalsamples;
    if (sink.start && !sink.start(c)) {
        rep.sink_failed = true;
        return rep;
    }

    std::vector<uint8_t> packet(c.max_packet_size);
    std::vector<uint8_t> pcm((size_t) c.channels * BLOCKS_PER_LOOP * 2);

    for (uint32_t i = 0; i < c.totalframes; i++) {
        const APEFrame &e = c.frames[i];
        if (e.pos >= size) {
            rep.cut_frame = i;
            break;
        }
        // The frame's bytes end where the next frame's begin; the last
        // frame's packet is an estimate that may reach past the file's end.
        if (i + 1 < c.totalframes && c.frames[i + 1].pos + c.frames[i + 1].skip > size)
            rep.cut_frame = i;
        int pkt_size = 0;
        if (api.read_packet(&c, res.file, packet.data(), &pkt_size) < 0) {
            rep.cut_frame = i;
            break;
        }
        // Give the decoder only the bytes the file supplied, so that a frame
        // cut short runs out instead of decoding stale buffer bytes.
        int len = pkt_size;
        if (e.pos + (pkt_size - 8) > size)
            len = 8 + (int) (size - e.pos);

        bool broken = false;
        int r;
        // Each call yields at most one chunk; the frame ends when the call
        // reports the whole packet consumed.
        do {
            int out = (int) pcm.size();
            r = api.decode_frame(&d, pcm.data(), &out, packet.data(), len);
            if (r < 0)
                break;
            broken = broken || d.broken_frame;
            if (out > 0) {
                rep.blocks_out += (uint64_t) out / (2u * c.channels);
                if (sink.pcm && !sink.pcm(pcm.data(), (size_t) out)) {
                    rep.sink_failed = true;
                    return rep;
                }
            }
        } while (r != len);
        if (r < 0) {
            d.samples = 0;
            rep.refused.push_back(i);
            continue;
        }
        if (broken)
            rep.ran_out.push_back(i);
        if (d.crc_status == APE_CRC_OK)
            rep.crc_ok.push_back(i);
        else if (d.crc_status == APE_CRC_BAD)
            rep.crc_bad.push_back(i);
        else
            rep.empty.push_back(i);
        rep.frames_done++;
        if (rep.cut_frame >= 0)
            break;
    }
    return rep;
}

} // namespace cli
