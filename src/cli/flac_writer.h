// FLAC files through libFLAC: writing 16-bit PCM with Vorbis comments and
// pictures to a file descriptor, and reading a written file back to prove
// it holds what was meant: every frame's CRC, the stream's MD5 signature,
// each sample against the PCM it was made from, and the metadata blocks.
#pragma once

#include <cstddef>
#include <cstdint>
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

struct FlacMetadata {
    std::vector<std::pair<std::string, std::string>> comments; // NAME, value (UTF-8)
    std::vector<FlacPicture> pictures;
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

// Reads a FLAC file with libFLAC (MD5 checking on) while the PCM it must
// equal is fed in, in pieces of any size; finish() says whether it did.
// `meta` must outlive the checker.
class FlacChecker {
public:
    FlacChecker(const std::string &path, const FlacFormat &format, const FlacMetadata &meta);
    ~FlacChecker();
    FlacChecker(const FlacChecker &) = delete;
    FlacChecker &operator=(const FlacChecker &) = delete;

    // The next bytes of the expected PCM; false as soon as the file is known
    // to differ.
    bool feed(const uint8_t *pcm, size_t bytes);
    // After the last of the expected PCM: true when the file held exactly
    // it and the metadata, with valid frame CRCs and a matching MD5
    // signature; else false, with the first difference in problem().
    bool finish();
    const std::string &problem() const { return problem_; }
    uint64_t samples_compared() const { return compared_; }
    // The stream's MD5 signature in hex, once read.
    const std::string &md5() const { return md5_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string problem_, md5_;
    uint64_t compared_ = 0; // whole blocks
    uint64_t values_ = 0;   // samples of every channel
    friend struct Impl;
};

} // namespace cli
