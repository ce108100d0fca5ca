/* SPDX-License-Identifier: BSD-2-Clause */
// Helpers of the round-trip tests: running apegen, and playing a file
// through the plug-in's exported operations the way the playback loop does.
#pragma once

#include "support.h"

#include <cstring>
#include <sstream>

namespace roundtrip {

using namespace testing_support;


struct Encoded {
    Bytes ape;
    std::vector<int16_t> pcm; // interleaved, as a decoder must return it
    int channels = 0;
    Json stats;
};

inline std::vector<int16_t> wav_samples(const Bytes &wav, int &channels)
{
    // apegen writes the canonical 44-byte header.
    if (wav.size() < 44 || std::memcmp(wav.data(), "RIFF", 4) != 0 || std::memcmp(wav.data() + 36, "data", 4) != 0)
        throw std::runtime_error("not a canonical WAV file");
    channels = wav[22] | wav[23] << 8;
    std::vector<int16_t> s((wav.size() - 44) / 2);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = (int16_t) (wav[44 + 2 * i] | wav[45 + 2 * i] << 8);
    return s;
}

// Runs apegen with the given options; fails the test if it fails.
inline Encoded apegen(const std::vector<std::string> &opts)
{
    static int serial = 0;
    static const std::string dir = temp_dir();
    std::string base = dir + "/f" + std::to_string(serial++);
    std::vector<std::string> argv = {bin("apegen")};
    argv.insert(argv.end(), opts.begin(), opts.end());
    for (const char *a : {"-o", "", "--pcm-out", "", "--stats"})
        argv.push_back(a);
    argv[argv.size() - 4] = base + ".ape";
    argv[argv.size() - 2] = base + ".wav";
    RunResult r = run(argv);
    Encoded e;
    if (r.status != 0) {
        ADD_FAILURE() << "apegen failed (" << r.status << "): " << r.err;
        return e;
    }
    e.ape = read_file(base + ".ape");
    e.pcm = wav_samples(read_file(base + ".wav"), e.channels);
    e.stats = parse_json(r.out);
    return e;
}

struct Decoded {
    bool ok = false;
    std::string error;
    APEContext info;
    std::vector<int16_t> pcm;
    std::vector<int> crc;       // per frame: crc_status after its last chunk
    std::vector<int> calls;     // per frame: ape_decode_frame calls
};

// Plays the file the way the playback thread does: packet by packet, chunk
// by chunk, into an output area of exactly the least size allowed.
inline Decoded decode(const Bytes &file)
{
    Decoded d;
    std::memset(&d.info, 0, sizeof d.info);
    VFSFile *f = memory_file(file);
    APEContext &c = d.info;
    if (api().ape_read_header(&c, f, 0) != 0) {
        d.error = "read_header failed";
        api().ape_read_close(&c);
        close_file(f);
        return d;
    }
    auto *s = static_cast<APEDecoderContext *>(calloc(1, sizeof(APEDecoderContext)));
    std::ostringstream err;
    if (api().ape_decode_init(s, &c) != 0) {
        err << "decode_init failed";
    } else {
        std::vector<uint8_t> pkt(c.max_packet_size);
        std::vector<uint8_t> out((size_t) c.channels * APE_CHUNK_BYTES_PER_CHANNEL);
        for (uint32_t frame = 0; frame < c.totalframes && err.str().empty(); frame++) {
            int size = 0;
            if (api().ape_read_packet(&c, f, pkt.data(), &size) != 0) {
                err << "read_packet failed at frame " << frame;
                break;
            }
            const uint32_t blocks = frame + 1 == c.totalframes ? c.finalframeblocks : c.blocksperframe;
            uint32_t left = blocks;
            int calls = 0;
            for (;;) {
                int data_size = (int) out.size();
                int ret = api().ape_decode_frame(s, out.data(), &data_size, pkt.data(), size);
                calls++;
                const uint32_t want = left < 4608 ? left : 4608;
                if (ret < 0 || data_size != (int) (want * 2 * c.channels)) {
                    err << "frame " << frame << " call " << calls << ": returned " << ret << " with "
                        << data_size << " bytes, expected " << want * 2 * c.channels;
                    break;
                }
                for (int i = 0; i < data_size; i += 2)
                    d.pcm.push_back((int16_t) (out[(size_t) i] | out[(size_t) i + 1] << 8));
                left -= want;
                if (ret == size) {
                    if (left != 0)
                        err << "frame " << frame << " ended with " << left << " blocks to go";
                    break;
                }
                if (left == 0) {
                    err << "frame " << frame << " did not end after its last block";
                    break;
                }
            }
            d.crc.push_back(s->crc_status);
            d.calls.push_back(calls);
        }
    }
    d.error = err.str();
    d.ok = d.error.empty();
    api().ape_decode_close(s);
    free(s);
    api().ape_read_close(&c);
    close_file(f);
    return d;
}

// That the decoding gave back what was encoded, bit for bit, every frame's
// CRC matching.
inline void expect_decoded(const Decoded &d, const Encoded &e)
{
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.pcm.size(), e.pcm.size());
    size_t n = std::min(d.pcm.size(), e.pcm.size());
    for (size_t i = 0; i < n; i++)
        if (d.pcm[i] != e.pcm[i]) {
            size_t block = i / (size_t) e.channels;
            ADD_FAILURE() << "first difference at block " << block << " channel " << i % (size_t) e.channels
                          << " (frame " << (d.info.blocksperframe ? block / d.info.blocksperframe : 0)
                          << "): decoded " << d.pcm[i] << ", encoded " << e.pcm[i];
            break;
        }
    for (size_t i = 0; i < d.crc.size(); i++)
        EXPECT_EQ(d.crc[i], APE_CRC_OK) << "CRC verdict of frame " << i;
}

// The round trip itself; returns the decoded file for further checks.
inline Decoded round_trip(const std::vector<std::string> &opts, Encoded *enc_out = nullptr)
{
    std::string what;
    for (auto &o : opts)
        what += o + " ";
    SCOPED_TRACE(what);
    Encoded e = apegen(opts);
    if (e.ape.empty())
        return Decoded();
    Decoded d = decode(e.ape);
    expect_decoded(d, e);
    if (enc_out)
        *enc_out = std::move(e);
    return d;
}

// The frame flags word of frame i, read the way the decoder reads it: the
// file's 32-bit words, counted from the first frame, most significant byte
// first. 0 when the CRC word announces none.
inline uint32_t frame_flags(const Bytes &file, const APEContext &c, uint32_t i)
{
    const uint32_t start = (uint32_t) (c.frames[i].pos + c.frames[i].skip) - c.firstframe;
    auto word = [&](uint32_t at) {
        uint32_t v = 0;
        for (uint32_t j = at; j < at + 4; j++)
            v = v << 8 | file[c.firstframe + (j & ~3u) + 3 - (j & 3u)];
        return v;
    };
    return word(start) & 0x80000000u ? word(start + 4) : 0;
}

} // namespace roundtrip
