/* SPDX-License-Identifier: BSD-2-Clause */
// 16-bit PCM WAV files in and out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace apegen {

struct Wav {
    int channels = 0;
    uint32_t samplerate = 0;
    std::vector<int16_t> samples; // interleaved
};

// The canonical 44-byte header for `data_bytes` bytes of 16-bit PCM.
std::vector<uint8_t> wav_header(int channels, uint32_t samplerate, uint32_t data_bytes);

// Throws std::runtime_error with a one-line message on anything but 16-bit
// PCM with one or two channels.
Wav read_wav(const std::string &path);
// The whole WAV file holding w.
std::vector<uint8_t> wav_file_bytes(const Wav &w);

} // namespace apegen
