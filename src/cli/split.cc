// SPDX-License-Identifier: BSD-2-Clause
#include "split.h"

#include "flac_writer.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace cli::split {

namespace {

using cue::two;

std::string clock(double seconds)
{
    long s = (long) (seconds + 0.5);
    char buf[32];
    snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

bool all_zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

} // namespace

DecodeReport decode_image(Context &ctx, const std::string &image, const DecodeSink &sink)
{
    return decode_file(ctx, image, sink, 1);
}

bool silent_start(Context &ctx, const std::string &image, uint64_t blocks, bool &silent, std::string &why)
{
    silent = true;
    uint64_t seen = 0;
    unsigned bytes_per_block = 4;
    DecodeSink sink;
    sink.start = [&](const APEContext &c) {
        bytes_per_block = 2u * c.channels;
        return true;
    };
    sink.pcm = [&](const uint8_t *p, size_t n) {
        const uint64_t take = std::min<uint64_t>(n / bytes_per_block, blocks - seen);
        if (!all_zero(p, (size_t) take * bytes_per_block))
            silent = false;
        seen += take;
        // Enough is known once the range is seen or sound was found in it.
        return seen < blocks && silent;
    };
    DecodeReport r = decode_image(ctx, image, sink);
    if (seen < blocks && silent) {
        why = damage_summary(r);
        if (why.empty())
            why = "the image ends before block " + std::to_string(blocks);
        return false;
    }
    return true;
}

namespace {

// The image's PCM cut along the parts, one FLAC file a part, each proved
// when its range ends, and the PCM read back from all of them, in order,
// gathered to be held against the image's whole.
class Cutter {
public:
    Cutter(const album::Album &album, const MappedTags &image, const std::vector<std::string> &paths,
           const Settings &settings, const std::string &input, const struct stat &before, Outcome &out)
        : album_(album), image_(image), paths_(paths), settings_(settings), input_(input), before_(before), out_(out)
    {
    }

    bool start(const APEContext &c)
    {
        if (c.samplerate != album_.rate || announced_blocks(c) != album_.blocks)
            return fail("it changed since its cue sheet was read");
        channels_ = c.channels;
        blocks_per_frame_ = c.blocksperframe;
        whole_ = std::make_unique<PcmDigest>(channels_);
        joined_ = std::make_unique<PcmDigest>(channels_);
        return true;
    }

    bool pcm(const uint8_t *p, size_t n)
    {
        if (!failure_.empty())
            return false;
        const size_t per_block = 2u * channels_;
        uint64_t blocks = n / per_block;
        while (blocks > 0) {
            if (cur_ >= album_.parts.size())
                return fail("the image gives more blocks than its header announces");
            const album::Part &part = album_.parts[cur_];
            if (!track_ && !open(part))
                return false;
            const uint64_t take = std::min(blocks, part.end - pos_);
            const size_t bytes = (size_t) take * per_block;
            if (part.hidden() && silent_)
                silent_ = all_zero(p, bytes);
            if (!writer_->write(p, bytes))
                return fail("cannot write " + paths_[cur_] + ": " + writer_->error());
            digest_->add(p, bytes);
            whole_->add(p, bytes);
            pos_ += take;
            p += bytes;
            blocks -= take;
            if (pos_ == part.end && !close(part))
                return false;
        }
        return true;
    }

    // After the decode: the frames a cut image lacks, as silence, so that
    // the last track is whole (a damaged frame the decoder fills itself).
    void end() { fill(album_.blocks); }

    // The ranges given as silence: "blocks 40000 to 59999 (frame 3)".
    const std::vector<std::string> &filled() const { return filled_; }
    uint64_t filled_blocks() const { return filled_blocks_; }

    // What the decoder gave as silence in place of a damaged frame's lack.
    void note_silence(const DecodeReport &r)
    {
        for (const DecodeReport::Silence &z : r.silence)
            filled_.push_back(blocks_text(z.from, z.to, blocks_per_frame_));
        filled_blocks_ += r.silent_blocks;
    }

    uint64_t position() const { return pos_; }
    const std::string &failure() const { return failure_; }

    // Whether every block of the image went into exactly one part, in
    // order: the parts' ranges meet end to start from the first block to
    // the last, and the PCM read back from the files, one after the other
    // (with the silence that was dropped), is the image's.
    bool covered(std::string &why)
    {
        if (cur_ != album_.parts.size() || pos_ != album_.blocks) {
            why = "the decode gave " + std::to_string(pos_) + " blocks, the image's tracks need " +
                  std::to_string(album_.blocks);
            return false;
        }
        uint64_t at = 0;
        for (const album::Part &p : album_.parts) {
            if (p.begin != at || p.end <= p.begin) {
                why = "track " + two(p.number) + " does not begin where the one before it ends";
                return false;
            }
            at = p.end;
        }
        if (at != album_.blocks) {
            why = "the tracks end at block " + std::to_string(at) + ", the image at " + std::to_string(album_.blocks);
            return false;
        }
        if (joined_->bytes() != whole_->bytes() || joined_->segments() != whole_->segments()) {
            why = "the tracks read back, one after the other, are not the image's PCM";
            return false;
        }
        return true;
    }

    bool dropped() const { return dropped_; }

private:
    bool fail(const std::string &why)
    {
        if (failure_.empty())
            failure_ = why;
        return false;
    }

    void fill(uint64_t upto)
    {
        if (!failure_.empty() || pos_ >= upto || !channels_)
            return;
        const uint64_t from = pos_;
        give_silence([this](const uint8_t *p, size_t n) { return pcm(p, n); }, channels_, upto - from);
        filled_.push_back(blocks_text(from, upto, blocks_per_frame_));
        filled_blocks_ += upto - from;
    }

    bool open(const album::Part &part)
    {
        const std::string &path = paths_[cur_];
        std::string error;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            const std::string dir = path.substr(0, slash);
            std::vector<std::string> missing;
            struct stat st;
            for (std::string d = dir; !d.empty() && d != "." && d != "/" && stat(d.c_str(), &st) != 0;) {
                missing.push_back(d);
                const size_t up = d.rfind('/');
                d = up == std::string::npos ? "" : d.substr(0, up);
            }
            if (!make_folders(dir, error))
                return fail(error);
            out_.made_folders.insert(out_.made_folders.begin(), missing.begin(), missing.end());
        }
        track_ = std::make_unique<OutputFile>();
        if (!track_->open(path, {input_}, settings_.force, error))
            return fail(error);
        format_ = FlacFormat();
        format_.channels = channels_;
        format_.rate = album_.rate;
        format_.total_samples = part.end - part.begin;
        format_.level = settings_.level;
        meta_ = album::track_metadata(album_, part, image_);
        std::string why;
        writer_ = FlacWriter::create(fileno(track_->stream()), format_, meta_, &why);
        if (!writer_)
            return fail(path + " cannot be a FLAC file: " + why);
        digest_ = std::make_unique<PcmDigest>(channels_);
        silent_ = true;
        return true;
    }

    bool close(const album::Part &part)
    {
        const std::string &path = paths_[cur_];
        const int fd = fileno(track_->stream());
        if (!writer_->finish())
            return fail("cannot write " + path + ": " + writer_->error());
        writer_.reset(); // its copy of the pictures is not needed for the proof
        const uint64_t bytes = (part.end - part.begin) * 2u * channels_;
        const double seconds = (double) (part.end - part.begin) / album_.rate;
        if (part.hidden() && silent_) {
            // Nothing is lost: the range is proved to be zeros, and stands
            // as zeros in the whole that the tracks are held against.
            track_->discard();
            track_.reset();
            static const uint8_t zeros[65536] = {};
            for (uint64_t left = bytes; left > 0;) {
                const size_t n = (size_t) std::min<uint64_t>(left, sizeof zeros);
                joined_->add(zeros, n);
                left -= n;
            }
            dropped_ = true;
            out_.lines.push_back("the " + clock(seconds) + " before TRACK " + two(album_.parts[1].number) +
                                 "'s INDEX 01 is digital silence: dropped");
        } else {
            if (settings_.preserve_modtime) {
                struct timespec times[2] = {before_.st_atim, before_.st_mtim};
                futimens(fd, times);
            }
            if (fsync(fd) != 0)
                return fail("cannot write " + path + ": " + strerror(errno));
            FILE *back = track_->read_back();
            if (!back)
                return fail("cannot read back what was written to " + path + ": " + strerror(errno));
            FlacChecker check(back, format_, meta_);
            check.also_into(joined_.get());
            if (!check.check(*digest_))
                return fail(path + ": the FLAC file written does not hold what was decoded: " + check.problem());
            out_.lines.push_back(path + ": " + clock(seconds) + " (blocks " + std::to_string(part.begin) + " to " +
                                 std::to_string(part.end - 1) + "), read back and matched (MD5 " + check.md5() + ")");
            out_.outputs.push_back(std::move(track_));
            out_.paths.push_back(path);
            out_.seconds += seconds;
        }
        out_.blocks += part.end - part.begin;
        digest_.reset();
        cur_++;
        return true;
    }

    const album::Album &album_;
    const MappedTags &image_;
    const std::vector<std::string> &paths_;
    const Settings &settings_;
    const std::string &input_;
    const struct stat &before_;
    Outcome &out_;
    unsigned channels_ = 0;
    uint32_t blocks_per_frame_ = 0;
    std::vector<std::string> filled_;
    uint64_t filled_blocks_ = 0;
    size_t cur_ = 0;
    uint64_t pos_ = 0;
    std::unique_ptr<OutputFile> track_;
    std::unique_ptr<FlacWriter> writer_;
    FlacFormat format_;
    FlacMetadata meta_;
    std::unique_ptr<PcmDigest> digest_, whole_, joined_;
    bool silent_ = true, dropped_ = false;
    std::string failure_;
};

} // namespace

Outcome::~Outcome()
{
    if (committed_)
        return;
    outputs.clear();
    for (const std::string &d : made_folders)
        rmdir(d.c_str());
}

bool Outcome::commit(std::string &error)
{
    for (size_t i = 0; i < outputs.size(); i++) {
        if (!outputs[i]->commit(error)) {
            if (i == 1)
                error += " (1 track named before it: " + paths[0] + ")";
            else if (i > 1)
                error += " (" + std::to_string(i) + " tracks named before it: " + paths[0] + " to " + paths[i - 1] +
                         ")";
            return false;
        }
    }
    committed_ = true;
    return true;
}

Outcome split_image(Context &ctx, const std::string &image, const album::Album &album, const MappedTags &image_tags,
                    const std::vector<std::string> &paths, const Settings &settings, const struct stat &before,
                    const std::function<void(uint64_t)> &blocks_done)
{
    Outcome out;
    Cutter cut(album, image_tags, paths, settings, image, before, out);
    DecodeSink sink;
    sink.start = [&](const APEContext &c) { return cut.start(c); };
    sink.pcm = [&](const uint8_t *p, size_t n) {
        const bool ok = cut.pcm(p, n);
        if (blocks_done)
            blocks_done(cut.position());
        return ok;
    };
    // Every later track still begins at its own block.
    sink.silence_for_damage = true;
    const DecodeReport r = decode_image(ctx, image, sink);
    cut.note_silence(r);
    const bool damaged = !damage_summary(r).empty();
    if (damaged && settings.allow_damaged && r.cannot_open.empty() && r.recognised && r.failure.empty())
        cut.end();
    if (!r.cannot_open.empty() || !r.recognised || !r.failure.empty()) {
        out.reason = damage_summary(r);
        return out;
    }
    if (!cut.failure().empty()) {
        out.reason = cut.failure();
        return out;
    }
    out.damage = damage_summary(r);
    if (!out.damage.empty() && !settings.allow_damaged) {
        out.reason = "damaged (" + out.damage + "); --allow-damaged splits what the decoder gives";
        return out;
    }
    for (const std::string &f : cut.filled())
        out.lines.push_back("damaged: " + f + " given as silence");
    out.silent_blocks = cut.filled_blocks();
    std::string why;
    if (!cut.covered(why)) {
        out.reason = "the tracks are not the image: " + why;
        return out;
    }
    const size_t tracks = out.outputs.size();
    out.summary = std::to_string(tracks) + (tracks == 1 ? " track, " : " tracks, ") + clock(out.seconds) +
                  " of audio, every block of the image in exactly one track";
    if (cut.dropped())
        out.summary += " but the digital silence before the first (blocks 0 to " +
                       std::to_string(album.parts[0].end - 1) + "), dropped";
    for (const std::string &n : album.notes)
        out.lines.push_back(n);
    out.ok = true;
    return out;
}

} // namespace cli::split
