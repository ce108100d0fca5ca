/* SPDX-License-Identifier: BSD-2-Clause */
// FLAC files through libFLAC: writing 16-bit PCM with Vorbis comments and
// pictures to a file descriptor, and reading a written file back to prove
// it holds what was meant: every frame's CRC, the stream's MD5 signature,
// each sample against the PCM it was made from, and the metadata blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cli {

struct FlacPicture {
    uint32_t type = 0; // 3 front cover, 4 back cover, as in the FLAC PICTURE block
    std::string mime, description;
    uint32_t width = 0, height = 0, depth = 0, colors = 0;
    std::string data;
    // The data's SHA-256, kept where the data itself has been let go.
    std::string digest;
};

// A CUESHEET block: where a CD image's tracks and their indexes are, in
// samples.
struct FlacCueTrack {
    uint64_t offset = 0; // of the track's first index
    unsigned number = 0; // 1 to 99; the lead-out 170 (a CD's) or 255
    std::string isrc;    // 12 characters, or empty
    bool audio = true, pre_emphasis = false;
    std::vector<std::pair<unsigned, uint64_t>> indexes; // number, offset from the track's
};
struct FlacCueSheet {
    bool present = false;
    std::string catalog;
    uint64_t lead_in = 0;
    bool is_cd = false;
    std::vector<FlacCueTrack> tracks; // the lead-out last
    bool operator==(const FlacCueSheet &o) const;
};

// Ends the tracks with the lead-out at `total_samples`, as metaflac takes a
// sheet in: at 44100 Hz the lead-in is a CD's two seconds, the lead-out track
// 170, and the sheet is a CD's where its offsets allow (multiples of a CD
// frame's 588 samples); at other rates lead-in 0 and lead-out 255. Returns
// why libFLAC would refuse the block, or nothing.
std::string settle_cuesheet(FlacCueSheet &sheet, unsigned rate, uint64_t total_samples);

struct FlacMetadata {
    std::vector<std::pair<std::string, std::string>> comments; // NAME, value (UTF-8)
    std::vector<FlacPicture> pictures;
    FlacCueSheet cuesheet; // written where present, with a seek point at each index
};

struct FlacFormat {
    unsigned channels = 2;      // 1 or 2
    unsigned rate = 44100;
    uint64_t total_samples = 0; // what is expected; the file gets what was written
    unsigned level = 5;         // libFLAC's compression level, 0 to 8
};

// Why a stream with this format cannot be a FLAC file, or empty.
std::string flac_format_problem(const FlacFormat &f);

// Encodes interleaved signed 16-bit little-endian PCM into a FLAC stream
// written at the start of `fd` (which must be seekable, so that libFLAC can
// go back and fill in the stream info and seek table when it is done).
class FlacWriter {
public:
    // Null, with the reason, when libFLAC refuses the format or metadata.
    // The pictures' data moves into the writer: `meta` keeps their digests,
    // which is what the check compares.
    static std::unique_ptr<FlacWriter> create(int fd, const FlacFormat &format, FlacMetadata &meta,
                                              std::string *error);
    ~FlacWriter();
    FlacWriter(const FlacWriter &) = delete;
    FlacWriter &operator=(const FlacWriter &) = delete;

    // Whole blocks only; false once anything failed (see error()).
    bool write(const uint8_t *pcm, size_t bytes);
    // Ends the stream and writes the stream info with its MD5 signature.
    bool finish();
    const std::string &error() const { return error_; }
    uint64_t samples_written() const { return samples_; }

private:
    struct Impl;
    FlacWriter() = default;
    std::unique_ptr<Impl> impl_;
    std::string error_;
    uint64_t samples_ = 0;
    std::vector<int32_t> buffer_;
};

// Digests of interleaved 16-bit PCM bytes, one MD5 per run of 65536 blocks:
// what a decode gave, to hold against what a file gives back, without
// keeping the PCM.
class PcmDigest {
public:
    static constexpr uint64_t SEGMENT_BLOCKS = 65536;
    explicit PcmDigest(unsigned channels);
    ~PcmDigest();
    PcmDigest(const PcmDigest &) = delete;
    PcmDigest &operator=(const PcmDigest &) = delete;
    void add(const uint8_t *pcm, size_t bytes);
    // The digests, the last run's included; nothing is added after.
    const std::vector<std::string> &segments();
    uint64_t bytes() const { return bytes_; }
    unsigned channels() const { return channels_; }

private:
    unsigned channels_;
    uint64_t bytes_ = 0, in_segment_ = 0;
    struct _GChecksum *sum_ = nullptr;
    std::vector<std::string> segments_;
};

// Reads a FLAC file back with libFLAC (frame CRCs and the MD5 signature
// checked) and holds its PCM against the digests of what was meant to go in,
// and its comments and pictures against the metadata (which must outlive it).
class FlacChecker {
public:
    FlacChecker(const std::string &path, const FlacFormat &format, const FlacMetadata &meta);
    // The same from a stream on the file, which the checker closes.
    FlacChecker(FILE *file, const FlacFormat &format, const FlacMetadata &meta);
    ~FlacChecker();
    FlacChecker(const FlacChecker &) = delete;
    FlacChecker &operator=(const FlacChecker &) = delete;

    // True when the file holds exactly that PCM and the metadata, in valid
    // frames, with a matching MD5 signature; else false, with the first
    // difference in problem(). `progress` is told the blocks read so far.
    bool check(PcmDigest &expected, const std::function<void(uint64_t)> &progress = {});
    // The PCM read back also goes into `also` (one digest over several files).
    void also_into(PcmDigest *also) { also_ = also; }
    const std::string &problem() const { return problem_; }
    uint64_t blocks_read() const { return blocks_; }
    // The stream's MD5 signature in hex, once read.
    const std::string &md5() const { return md5_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string problem_, md5_;
    uint64_t blocks_ = 0;
    PcmDigest *also_ = nullptr;
    friend struct Impl;
};

} // namespace cli
