#include "decoding.h"

#include "../host/vfs.h"

#include <algorithm>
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

// The file as the container reader sees it: its bytes, then zeros up to a
// length past any frame a seek table can name. A file cut short then still
// gets its frame table, and the loop below gives the decoder only the bytes
// the file really has.
class ZeroExtended : public orvane::FileBackend {
public:
    ZeroExtended(std::unique_ptr<orvane::FileBackend> file, long real, long virtual_len)
        : file_(std::move(file)), real_(real), len_(virtual_len) {}
    size_t read(void *buf, size_t n) override
    {
        if (pos_ >= len_) {
            eof_ = n > 0;
            return 0;
        }
        size_t want = std::min(n, (size_t) (len_ - pos_));
        size_t got = 0;
        if (pos_ < real_) {
            file_->seek(pos_, SEEK_SET);
            got = file_->read(buf, std::min(want, (size_t) (real_ - pos_)));
        }
        if (pos_ + (long) got >= real_)
            std::memset(static_cast<uint8_t *>(buf) + got, 0, want - got);
        else
            want = got; // a read error inside the real bytes
        pos_ += (long) want;
        eof_ = want < n;
        return want;
    }
    size_t write(const void *, size_t) override { return 0; }
    int seek(long offset, int whence) override
    {
        long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : len_;
        if (base + offset < 0)
            return -1;
        pos_ = base + offset;
        eof_ = false;
        return 0;
    }
    long tell() override { return pos_; }
    bool eof() override { return eof_; }
    int truncate(long) override { return -1; }

private:
    std::unique_ptr<orvane::FileBackend> file_;
    long real_, len_, pos_ = 0;
    bool eof_ = false;
};

// Far enough for any frame offset a 32-bit seek table entry can give.
const long ZERO_EXTENDED_LENGTH = 0x7FFFFFFFL;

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

    std::unique_ptr<orvane::FileBackend> file = orvane::stdio_backend(orvane::uri_to_path(path), "rb");
    if (!file) {
        rep.failure = "cannot open the file";
        return rep;
    }
    file->seek(0, SEEK_END);
    long size = file->tell();
    file->seek(0, SEEK_SET);
    res.file = orvane::vfs_from_backend(
        std::make_unique<ZeroExtended>(std::move(file), size, std::max(size, ZERO_EXTENDED_LENGTH)));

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

    std::vector<uint8_t> packet;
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
        // Sized per frame rather than by max_packet_size: a damaged seek table
        // can announce frames far larger than the file.
        try {
            if (packet.size() < (size_t) e.size + 8)
                packet.resize((size_t) e.size + 8);
        } catch (const std::bad_alloc &) {
            rep.failure = "frame " + std::to_string(i) + " announces " + std::to_string(e.size) +
                          " bytes, more than can be held in memory";
            return rep;
        }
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
        // Each call yields at most one chunk. The frame is over when no
        // blocks are left: a result equal to the packet length does not tell,
        // as a chunk that happens to consume the whole packet returns it too.
        do {
            int out = (int) pcm.size();
            r = api.decode_frame(&d, pcm.data(), &out, packet.data(), len);
            if (r < 0)
                break;
            broken = broken || d.broken_frame;
            if (out <= 0)
                break; // nothing decoded: no frame in progress
            {
                rep.blocks_out += (uint64_t) out / (2u * c.channels);
                if (sink.pcm && !sink.pcm(pcm.data(), (size_t) out)) {
                    rep.sink_failed = true;
                    return rep;
                }
            }
        } while (d.samples > 0);
        if (r < 0) {
            d.samples = 0;
            rep.refused.push_back(i);
            continue;
        }
        // The last frame's length is not stored, so a file cut inside it
        // shows only as its bit stream running out.
        if (broken && i + 1 == c.totalframes && e.pos + (pkt_size - 8) > size)
            rep.cut_frame = i;
        if (rep.cut_frame == (int64_t) i) {
            // Its mismatch says nothing more than that it is cut.
        } else if (broken) {
            rep.ran_out.push_back(i);
            rep.crc_bad.push_back(i);
        } else if (d.crc_status == APE_CRC_OK) {
            rep.crc_ok.push_back(i);
        } else if (d.crc_status == APE_CRC_BAD) {
            rep.crc_bad.push_back(i);
        } else {
            rep.empty.push_back(i);
        }
        rep.frames_done++;
        if (rep.cut_frame >= 0)
            break;
    }
    return rep;
}

} // namespace cli
