// SPDX-License-Identifier: BSD-2-Clause
#include "wav.h"

#include "bytes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace apegen {

namespace {

// The top byte is cast before its shift because a promoted int would overflow into the sign bit
// for values from 0x80 up.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t) p[3] << 24; }
uint16_t le16(const uint8_t *p) { return (uint16_t) (p[0] | p[1] << 8); }

} // namespace

std::vector<uint8_t> wav_header(int channels, uint32_t samplerate, uint32_t data_bytes)
{
    std::vector<uint8_t> h;
    h.reserve(44);
    for (char c : std::string("RIFF"))
        h.push_back((uint8_t) c);
    // The RIFF size leaves out its own 8-byte tag and length: 4 for WAVE, 24 for the fmt chunk and
    // 8 for the data header make 36. The caller keeps data_bytes small enough for the sum to fit
    // 32 bits.
    put32(h, 36 + data_bytes);
    for (char c : std::string("WAVEfmt "))
        h.push_back((uint8_t) c);
    put32(h, 16);
    put16(h, 1); // PCM
    put16(h, (uint16_t) channels);
    put32(h, samplerate);
    // Bytes per second, then bytes per block: 44100 Hz stereo gives 176400 and 4.
    put32(h, samplerate * 2u * (uint32_t) channels);
    put16(h, (uint16_t) (2 * channels));
    put16(h, 16);
    for (char c : std::string("data"))
        h.push_back((uint8_t) c);
    put32(h, data_bytes);
    return h;
}

Wav read_wav(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    std::vector<uint8_t> b;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    std::fclose(f);

    auto bad = [&](const std::string &why) { return std::runtime_error(path + ": " + why); };
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        throw bad("not a RIFF WAVE file");
    Wav w;
    bool have_fmt = false;
    size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const uint8_t *c = b.data() + pos;
        uint32_t len = le32(c + 4);
        size_t body = pos + 8;
        // Cannot wrap below zero, since the loop condition guarantees a full 8-byte chunk header.
        size_t avail = b.size() - body;
        if (std::memcmp(c, "fmt ", 4) == 0) {
            if (len < 16 || avail < 16)
                throw bad("fmt chunk too short");
            uint16_t tag = le16(c + 8);
            w.channels = le16(c + 10);
            w.samplerate = le32(c + 12);
            uint16_t bits = le16(c + 22);
            if (tag == 0xFFFE && len >= 40)
                tag = le16(c + 32); // WAVE_FORMAT_EXTENSIBLE: the sub-format's tag
            if (tag != 1)
                throw bad("not integer PCM (format tag " + std::to_string(tag) + ")");
            if (bits != 16)
                throw bad(std::to_string(bits) + "-bit samples; only 16-bit PCM can be encoded");
            if (w.channels != 1 && w.channels != 2)
                throw bad(std::to_string(w.channels) + " channels; only 1 or 2 can be encoded");
            if (w.samplerate == 0)
                throw bad("sample rate 0");
            have_fmt = true;
        } else if (std::memcmp(c, "data", 4) == 0) {
            if (!have_fmt)
                throw bad("data chunk before the fmt chunk");
            // A streamed file may leave the length open or too long: take
            // what is there, in whole blocks.
            size_t bytes = len > avail ? avail : len;
            // Channels is 1 or 2 by now, so the divisor is never zero. With stereo, 10 bytes
            // become 8, or 4 samples.
            bytes -= bytes % (2u * (size_t) w.channels);
            w.samples.resize(bytes / 2);
            for (size_t i = 0; i < w.samples.size(); i++)
                w.samples[i] = (int16_t) le16(b.data() + body + 2 * i);
            return w;
        }
        // Chunks are padded to even length, so a 5-byte body moves pos on by 14, header included.
        pos = body + len + (len & 1);
    }
    throw bad(have_fmt ? "no data chunk" : "no fmt chunk");
}

std::vector<uint8_t> wav_file_bytes(const Wav &w)
{
    const size_t bytes = w.samples.size() * 2;
    // Leaves room for the 36 header bytes counted in the RIFF size, and makes the cast to uint32_t
    // below lossless.
    if (bytes > 0xFFFFFFFFu - 36)
        throw std::runtime_error("too long for a WAV file");
    std::vector<uint8_t> out = wav_header(w.channels, w.samplerate, (uint32_t) bytes);
    out.reserve(out.size() + bytes);
    for (int16_t s : w.samples)
        put16(out, (uint16_t) s);
    return out;
}

} // namespace apegen
