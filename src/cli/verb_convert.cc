// SPDX-License-Identifier: BSD-2-Clause
// convert: Monkey's Audio files to FLAC, every sample proved, tags and
// covers carried.
#include "album.h"
#include "batch.h"
#include "decoding.h"
#include "flac_writer.h"
#include "output_file.h"
#include "output_plan.h"
#include "source_tags.h"
#include "split.h"
#include "vorbis_tags.h"

#include "../host/file_update.h"

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Options {
    std::string out_dir; // empty: beside each input
    bool force = false, preserve_modtime = false, allow_damaged = false, delete_input = false;
    bool quiet = false; // no progress, and no line for a file converted with nothing to say
    // An output already there: proved to hold the input and kept (skip
    // existing), or kept unless the input is newer (newer).
    bool skip_existing = false, newer = false;
    bool dry_run = false; // -n: say what would be done, and do nothing
    unsigned level = 5, jobs = 1;
    mode_t umask = 022;
    // Album images: each track of one with a cue sheet a file of its own.
    bool split = false;
    cli::split::Naming naming;
    cli::album::Pregaps pregaps = cli::album::Pregaps::APPEND;
    std::string cue; // --cue: the sheet of the one image given
};

// An image to split: its sheet laid on it and its tracks' outputs.
struct ImagePlan {
    cli::album::Loaded loaded = cli::album::Loaded::NONE;
    std::string error;
    std::unique_ptr<cli::album::Album> album;
    std::vector<std::string> paths, notes;
};

// ---- paths ----

std::string dir_of(const std::string &path)
{
    // "a.ape" gives ".", "/a.ape" gives "/" and "m/a.ape" gives "m": the result is never empty, so
    // it can be handed on as a folder as it stands.
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// An inode number is unique only within its device, so both must match.
bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ---- one file ----

struct Result {
    enum Kind { CONVERTED, FAILED, SKIPPED, DONE, PLANNED } kind = FAILED;
    std::string out, reason, damage, md5;
    std::vector<std::string> notes;
    uint64_t blocks = 0;
    double audio_seconds = 0;
    bool deleted = false, kept_damaged = false;
    uint64_t silent_blocks = 0; // given in place of what damaged frames lack
    double silent_seconds = 0;
    bool said = false; // a skipped file that is named .ape: its line says what it is
    std::string split; // a split image: what its tracks prove together
    std::string kept; // why --delete-input kept the input
};

// What verify says of the file, or, where every frame is whole, that its
// frames hold other than the header announces.
std::string damage_of(const cli::DecodeReport &r)
{
    std::string s = cli::damage_summary(r);
    if (s.empty() && r.blocks_out != r.totalsamples)
        s = "the header announces " + std::to_string(r.totalsamples) + " blocks, the frames hold " +
            std::to_string(r.blocks_out);
    return s;
}

// What stands in the FLAC file for a damaged input's lacks: silence in
// place of what its frames did not give, and the blocks past the end of a
// file cut short, which are not there. Empty when nothing lacks.
std::string damage_filled(const cli::DecodeReport &r)
{
    std::string s;
    if (r.silent_blocks)
        s += "; " + cli::silence_amount(r.silent_blocks, r.samplerate) + " in place of what did not decode";
    if (r.blocks_out < r.totalsamples && r.cut_frame >= 0) {
        const uint64_t lost = r.totalsamples - r.blocks_out;
        char secs[48] = "";
        if (r.samplerate)
            snprintf(secs, sizeof secs, " (%.3f s)", (double) lost / r.samplerate);
        s += "; the last " + cli::count_of(lost, "block", "blocks") + secs + ", past the end of the file, are not there";
    }
    return s;
}

struct Job {
    cli::Context &ctx;
    const Options &opt;
    cli::batch::Progress &progress;
};

// Progress through one file: the decode and encode, block by block, then the
// file read back, which takes some fifth of the time. However the file ends,
// it has advanced by its whole weight and counts as done.
class FileProgress {
public:
    FileProgress(cli::batch::Progress &progress, uint64_t weight) : progress_(progress), weight_(weight) {}
    ~FileProgress()
    {
        // An early return from convert_one() leaves part of the weight unreported. The rest is
        // added here, so the batch still reaches its total when files fail or are skipped.
        if (weight_ > reported_)
            progress_.advance(weight_ - reported_);
        progress_.file_done();
    }
    // A copy would report the remaining weight and count the file as done a second time when
    // destroyed.
    FileProgress(const FileProgress &) = delete;
    FileProgress &operator=(const FileProgress &) = delete;

    void set_total_blocks(uint64_t blocks) { total_blocks_ = blocks; }
    void move(bool reading_back, uint64_t blocks)
    {
        if (!total_blocks_)
            return;
        double part = (double) std::min(blocks, total_blocks_) / (double) total_blocks_;
        // Decoding fills the first 0.8 of the weight, reading back the last 0.2. With a weight of
        // 1000 and 200 blocks in all, block 100 stands for 400 while decoding and for 900 while
        // reading back.
        uint64_t target = (uint64_t) ((double) weight_ * (reading_back ? 0.8 + 0.2 * part : 0.8 * part));
        // Only forward steps are passed on, so the unsigned subtraction cannot wrap, and reported_
        // never exceeds weight_, which the destructor's remainder relies on.
        if (target > reported_ && target <= weight_) {
            progress_.advance(target - reported_);
            reported_ = target;
        }
    }

private:
    cli::batch::Progress &progress_;
    uint64_t weight_, reported_ = 0, total_blocks_ = 0;
};

// Why a file the plug-in recognised was not decoded, as verify says it.
std::string decode_failure(const cli::DecodeReport &r)
{
    return r.verdict.text.empty() ? "not decodable: " + r.failure : r.verdict.text;
}

// Whether the plug-in takes the input for a Monkey's Audio file; a file a
// folder walk found that it does not is skipped, one named fails.
bool recognised(Job &job, const cli::batch::Input &in, Result &res)
{
    std::string why;
    VFSFile *f = cli::open_input(in.path, why);
    if (!f) {
        res.reason = why;
        return false;
    }
    InputPlugin *ip = job.ctx.plugin().input();
    const bool ours = ip->is_our_file_from_vfs(const_cast<gchar *>(in.path.c_str()), f) != 0;
    if (!ours) {
        // Another kind of file in a folder is counted; one named .ape that
        // is not Monkey's Audio is said as well; one named on the command
        // line, or one that is Monkey's Audio and cannot be read, fails.
        const cli::Verdict v = cli::unrecognised_verdict(cli::plugin_api(job.ctx), f);
        const cli::Treat treat = cli::treat(v, in.path, in.walked);
        res.kind = treat == cli::Treat::FAIL ? Result::FAILED : Result::SKIPPED;
        res.said = treat == cli::Treat::SAY;
        res.reason = v.text;
    }
    orvane::host_table()->vfs_fclose(f);
    return ours;
}

// The input's tags as Vorbis comments and pictures; what is not carried goes
// into the file's notes.
cli::MappedTags carried_tags(Job &job, const std::string &in, Result &res)
{
    cli::SourceTags tags = cli::read_source_tags(job.ctx, in);
    if (tags.unnamed_charset)
        res.reason = cli::UNNAMED_CHARSET;
    cli::MappedTags mapped = cli::map_to_vorbis(std::move(tags.items));
    res.notes = tags.notes;
    for (const std::string &n : mapped.not_carried)
        res.notes.push_back("not carried: " + n);
    return mapped;
}

// The output, nameless until it is proved: never over the input, never over
// an existing file unless forced.
bool open_output(const std::string &in, const std::string &out, bool force, cli::OutputFile &output, Result &res)
{
    std::string error;
    if (!cli::make_folders(dir_of(out), error) || !output.open(out, {in}, force, error)) {
        res.reason = error;
        return false;
    }
    return true;
}

// What the decode gave: the FLAC stream it was encoded into, the digests of
// its PCM that the file read back is held against, the decoder's report.
struct Encoded {
    cli::FlacFormat format;
    std::unique_ptr<cli::FlacWriter> writer;
    std::unique_ptr<cli::PcmDigest> decoded;
    cli::DecodeReport report;
};

// The decode, into the FLAC encoder and into the digests. False, with the
// reason, where the file cannot be decoded or written, or is damaged and
// that is not allowed.
bool encode(Job &job, const std::string &in, const std::string &out, int fd, cli::MappedTags &mapped,
            FileProgress &progress, Encoded &enc, Result &res)
{
    enc.format.level = job.opt.level;
    std::string write_error;
    uint64_t blocks_seen = 0;
    unsigned channels = 0;
    cli::DecodeSink sink;
    sink.silence_for_damage = job.opt.allow_damaged;
    sink.start = [&](const APEContext &c) {
        enc.decoded = std::make_unique<cli::PcmDigest>(c.channels);
        enc.format.channels = c.channels;
        enc.format.rate = c.samplerate;
        enc.format.total_samples = c.totalsamples;
        channels = c.channels;
        progress.set_total_blocks(std::max<uint64_t>(1, c.totalsamples));
        enc.writer = cli::FlacWriter::create(fd, enc.format, mapped.meta, &write_error);
        return enc.writer != nullptr;
    };
    sink.pcm = [&](const uint8_t *p, size_t n) {
        blocks_seen += n / (2 * channels);
        progress.move(false, blocks_seen);
        enc.decoded->add(p, n);
        return enc.writer->write(p, n);
    };
    enc.report = cli::decode_file(job.ctx, in, sink, 1);
    if (!enc.report.cannot_open.empty() || !enc.report.recognised) {
        res.reason = cli::damage_summary(enc.report);
        return false;
    }
    if (!enc.report.failure.empty()) {
        res.reason = decode_failure(enc.report);
        return false;
    }
    if (!enc.writer) {
        res.reason = "cannot be a FLAC file: " + write_error;
        return false;
    }
    if (enc.report.sink_failed) {
        res.reason = "cannot write " + out + ": " + enc.writer->error();
        return false;
    }
    res.damage = damage_of(enc.report);
    if (!res.damage.empty() && !job.opt.allow_damaged) {
        res.reason = "damaged (" + res.damage + "); --allow-damaged converts what the decoder gives";
        return false;
    }
    return true;
}

// The FLAC stream ended, the input's times given where asked, and the file
// synced.
bool seal(Job &job, cli::FlacWriter &writer, int fd, const std::string &out, const struct stat &before,
          Result &res)
{
    // Must come before the times are set: whatever it still writes to fd would move the
    // modification time again.
    if (!writer.finish()) {
        res.reason = "cannot write " + out + ": " + writer.error();
        return false;
    }
    if (job.opt.preserve_modtime) {
        // futimens() expects the access time first, then the modification time. Both come from the
        // stat made before decoding, as reading the input may move its access time.
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        futimens(fd, times);
    }
    // A write error may surface only at the sync, so a failure here counts as a failed write. It
    // follows futimens() so that the times are synced too.
    if (fsync(fd) != 0) {
        res.reason = "cannot write " + out + ": " + strerror(errno);
        return false;
    }
    return true;
}

// The proof: the file as written, read back by libFLAC, against what the
// decoder gave.
bool prove(cli::OutputFile &output, const std::string &out, const cli::MappedTags &mapped, const Encoded &enc,
           FileProgress &progress, Result &res)
{
    FILE *back = output.read_back();
    if (!back) {
        res.reason = "cannot read back what was written to " + out + ": " + strerror(errno);
        return false;
    }
    // The checker is given the same format and metadata as the encoder, and its block counts drive
    // the last fifth of the file's progress.
    cli::FlacChecker check(back, enc.format, mapped.meta);
    if (!check.check(*enc.decoded, [&](uint64_t blocks) { progress.move(true, blocks); })) {
        res.reason = "the FLAC file written does not hold what was decoded: " + check.problem();
        return false;
    }
    res.md5 = check.md5();
    return true;
}

// Whether the input is the file it was when the conversion began.
bool unchanged(const std::string &in, const struct stat &before)
{
    // Device, inode, size and modification time to the nanosecond are compared, which catches a
    // file replaced by another as well as one rewritten in place. An input that is gone counts as
    // changed.
    struct stat after;
    return stat(in.c_str(), &after) == 0 && same_file(before, after) && after.st_size == before.st_size &&
           after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

// --delete-input: the input held open and locked (shared: readers go on, a
// tag edit waits) from before its first read to its deletion, with what it
// was then: its identity, size, time and a digest of its bytes.
struct HeldInput {
    int fd = -1;
    struct stat st {};
    std::string digest;
    HeldInput() = default;
    HeldInput(const HeldInput &) = delete;
    HeldInput &operator=(const HeldInput &) = delete;
    ~HeldInput()
    {
        if (fd >= 0)
            close(fd); // and with it the lock
    }
};

// SHA-256 of every byte of the open file, read through it.
std::string digest_of(int fd)
{
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
    std::vector<guchar> buf(1 << 20);
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            g_checksum_free(sum);
            return "";
        }
        if (n == 0)
            break;
        g_checksum_update(sum, buf.data(), n);
        at += n;
    }
    std::string out = g_checksum_get_string(sum);
    g_checksum_free(sum);
    return out;
}

// How long a conversion waits for a tag edit of its input to end.
const int kEditWaitMs = 60000;

bool hold_input(const std::string &in, HeldInput &h, std::string &why)
{
    h.fd = open(in.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (h.fd < 0 || fstat(h.fd, &h.st) != 0 || !S_ISREG(h.st.st_mode)) {
        why = "cannot open " + in + (h.fd < 0 ? ": " + cli::system_reason(errno) : std::string(": not a regular file"));
        return false;
    }
    if (!orvane::lock_file(h.fd, false, kEditWaitMs)) {
        why = errno == EWOULDBLOCK ? in + ": another program is updating it" : "cannot lock " + in + ": " +
                                                                                  cli::system_reason(errno);
        return false;
    }
    if (fstat(h.fd, &h.st) != 0 || (h.digest = digest_of(h.fd)).empty()) {
        why = "cannot read " + in + ": " + cli::system_reason(errno);
        return false;
    }
    return true;
}

// --delete-input, once the output is proved and named. The input is kept
// when it is damaged, when it holds what the FLAC file does not (an ID3v2
// tag, an item not carried), while a tag edit of it is pending, and when it
// is not, through the file held open, the very file read with the very
// bytes. It is renamed to a hidden name beside it, that name checked to be
// still the file read (another may have been renamed over it), and only
// then unlinked.
void delete_input(const std::string &in, const HeldInput &h, Result &res)
{
    struct stat now;
    const std::string record = orvane::record_path_of(in);
    if (!res.damage.empty()) {
        res.kept_damaged = true;
        return;
    }
    for (const std::string &n : res.notes)
        if (n.compare(0, 12, "not carried:") == 0) {
            res.kept = "not everything it holds is in the FLAC file (above)";
            return;
        }
    if (!record.empty() && lstat(record.c_str(), &now) == 0) {
        res.kept = "a tag edit of it is pending (`orvane-host tag --recover " + in + "` settles it)";
        return;
    }
    if (fstat(h.fd, &now) != 0 || !same_file(now, h.st) || now.st_size != h.st.st_size ||
        now.st_mtim.tv_sec != h.st.st_mtim.tv_sec || now.st_mtim.tv_nsec != h.st.st_mtim.tv_nsec ||
        digest_of(h.fd) != h.digest) {
        res.kept = "it changed while it was being converted";
        return;
    }
    const std::string dir = dir_of(in);
    const size_t slash = in.rfind('/');
    const std::string hidden = (slash == std::string::npos ? "" : in.substr(0, slash + 1)) + "." +
                               in.substr(slash == std::string::npos ? 0 : slash + 1) + ".orvane-deleting-" +
                               std::to_string((long) getpid());
    if (rename(in.c_str(), hidden.c_str()) != 0) {
        res.kept = std::string("it could not be deleted: ") + strerror(errno);
        return;
    }
    struct stat moved;
    if (lstat(hidden.c_str(), &moved) != 0 || !same_file(moved, h.st)) {
        // Another file stood under its name by then: it goes back, untouched.
        if (renameat2(AT_FDCWD, hidden.c_str(), AT_FDCWD, in.c_str(), RENAME_NOREPLACE) == 0)
            res.kept = "another file was put under its name while it was converted; that file is left as it is";
        else
            res.kept = "another file was put under its name while it was converted; that file is now " + hidden;
        return;
    }
    if (unlink(hidden.c_str()) != 0) {
        res.kept = "it could not be deleted (" + std::string(strerror(errno)) + "); it is now " + hidden;
        return;
    }
    res.deleted = true;
    cli::sync_folder(dir);
}

// The image's cue sheet, where it has one, in the FLAC file as a CUESHEET
// block and as the text of a CUESHEET comment (in place of the tag's item,
// which it is, or to which it is preferred).
void carry_cuesheet(Job &job, const std::string &in, cli::MappedTags &mapped, Result &res)
{
    cli::album::ImageFormat format;
    std::string why;
    if (!cli::album::image_format(job.ctx, in, format, why))
        return;
    cli::album::Album album;
    switch (cli::album::load(job.ctx, in, job.opt.cue, format, cli::album::Pregaps::APPEND, album, why)) {
    case cli::album::Loaded::NONE: return;
    case cli::album::Loaded::BAD: res.notes.push_back("not carried: the cue sheet, as a CUESHEET block: " + why); return;
    case cli::album::Loaded::OK: break;
    }
    std::vector<std::string> notes;
    cli::FlacCueSheet sheet = cli::album::flac_cuesheet(album, notes);
    auto &comments = mapped.meta.comments;
    comments.erase(std::remove_if(comments.begin(), comments.end(), [](auto &c) { return c.first == "CUESHEET"; }),
                   comments.end());
    comments.emplace_back("CUESHEET", album.text);
    const std::string tracks = std::to_string(album.tracks()) + (album.tracks() == 1 ? " track" : " tracks");
    res.notes.push_back("cue sheet (" + album.found.where() + ", " + album.charset + "): " + tracks + ", " +
                        (sheet.present ? "as a CUESHEET block and a CUESHEET comment" : "as a CUESHEET comment"));
    mapped.meta.cuesheet = std::move(sheet);
    for (const std::string &n : album.notes)
        res.notes.push_back("cue sheet: " + n);
    for (const std::string &n : notes)
        res.notes.push_back("cue sheet: " + n);
}

// --split: the image's tracks, proved one by one and together, then named
// all at once.
void split_one(Job &job, const cli::batch::Input &in, const ImagePlan &image, const cli::MappedTags &mapped,
               const struct stat &before, const HeldInput &held, FileProgress &progress, Result &res)
{
    const cli::album::Album &album = *image.album;
    progress.set_total_blocks(std::max<uint64_t>(1, album.blocks));
    cli::split::Settings settings;
    settings.force = job.opt.force;
    settings.allow_damaged = job.opt.allow_damaged;
    settings.preserve_modtime = job.opt.preserve_modtime;
    settings.level = job.opt.level;
    cli::split::Outcome o = cli::split::split_image(job.ctx, in.path, album, mapped, image.paths, settings, before,
                                                    [&](uint64_t blocks) { progress.move(false, blocks); });
    std::vector<std::string> notes = image.notes;
    if (o.ok)
        notes.insert(notes.end(), o.lines.begin(), o.lines.end());
    notes.insert(notes.end(), res.notes.begin(), res.notes.end());
    res.notes = notes;
    if (!o.ok) {
        res.reason = o.reason;
        return;
    }
    res.damage = o.damage;
    if (!unchanged(in.path, before)) {
        res.reason = "it changed while it was being split";
        return;
    }
    std::string error;
    if (!o.commit(error)) {
        res.reason = error;
        return;
    }
    res.kind = Result::CONVERTED;
    res.split = o.summary;
    res.blocks = o.blocks;
    res.audio_seconds = o.seconds;
    res.silent_blocks = o.silent_blocks;
    res.silent_seconds = album.rate ? (double) o.silent_blocks / album.rate : 0;
    job.progress.add_audio(res.audio_seconds);
    if (job.opt.delete_input)
        delete_input(in.path, held, res);
}

// --skip-existing: an output already there counts as done when it holds, as
// the proof reads a new one back, exactly what this input decodes to and its
// tags. The input is decoded, nothing written.
bool already_done(Job &job, const std::string &in, const std::string &out, const cli::MappedTags &mapped,
                  FileProgress &progress, Result &res)
{
    cli::FlacFormat format;
    std::unique_ptr<cli::PcmDigest> decoded;
    unsigned channels = 0;
    uint64_t blocks_seen = 0;
    cli::DecodeSink sink;
    sink.start = [&](const APEContext &c) {
        decoded = std::make_unique<cli::PcmDigest>(c.channels);
        format.channels = channels = c.channels;
        format.rate = c.samplerate;
        format.total_samples = c.totalsamples;
        progress.set_total_blocks(std::max<uint64_t>(1, c.totalsamples));
        return true;
    };
    sink.pcm = [&](const uint8_t *p, size_t n) {
        blocks_seen += n / (2 * channels);
        progress.move(false, blocks_seen);
        decoded->add(p, n);
        return true;
    };
    const cli::DecodeReport report = cli::decode_file(job.ctx, in, sink, 1);
    if (!report.failure.empty() || !decoded) {
        res.reason = decode_failure(report);
        return false;
    }
    if (!damage_of(report).empty()) {
        res.reason = out + " exists, and the input is damaged (" + damage_of(report) + ")";
        return false;
    }
    cli::FlacChecker check(out, format, mapped.meta);
    if (!check.check(*decoded, [&](uint64_t blocks) { progress.move(true, blocks); })) {
        res.reason = out + " exists and does not hold this input: " + check.problem();
        return false;
    }
    res.kind = Result::DONE;
    res.reason = "already converted: " + out + " holds every sample and tag (MD5 " + check.md5() + ")";
    res.audio_seconds = format.rate ? (double) report.blocks_out / format.rate : 0;
    return true;
}

// -n: what convert_one would do with the file, from its name, its output's
// and the options; nothing is decoded or written.
Result plan_one(Job &job, const cli::batch::Input &in, const std::string &out, const ImagePlan *image)
{
    Result res;
    res.out = out;
    if (!recognised(job, in, res))
        return res;
    if (image && image->loaded == cli::album::Loaded::OK) {
        res.kind = Result::PLANNED;
        res.reason = "would split into " + std::to_string(image->paths.size()) + " tracks in " +
                     dir_of(image->paths.front()) + (job.opt.delete_input ? ", then delete the input" : "");
        return res;
    }
    struct stat before, existing;
    if (stat(in.path.c_str(), &before) != 0) {
        res.reason = "cannot open " + in.path + ": " + cli::system_reason(errno);
        return res;
    }
    std::string what = "would convert to " + out;
    if (stat(out.c_str(), &existing) == 0) {
        const bool input_newer = before.st_mtim.tv_sec > existing.st_mtim.tv_sec ||
                                 (before.st_mtim.tv_sec == existing.st_mtim.tv_sec &&
                                  before.st_mtim.tv_nsec > existing.st_mtim.tv_nsec);
        if (same_file(before, existing)) {
            res.reason = out + ": the output is the input file; not overwriting it";
            return res;
        } else if (job.opt.force || (job.opt.newer && input_newer)) {
            what += ", replacing the file there";
        } else if (job.opt.skip_existing) {
            what = "would check " + out + ", there already, and keep it if it holds this input";
        } else if (job.opt.newer) {
            res.kind = Result::DONE;
            res.reason = "up to date: " + out + " is not older than the input";
            return res;
        } else {
            res.reason = out + " exists; not overwriting it";
            return res;
        }
    }
    if (job.opt.delete_input)
        what += ", then delete the input once it is proved";
    res.kind = Result::PLANNED;
    res.reason = what;
    return res;
}

Result convert_one(Job &job, const cli::batch::Input &in, const std::string &out, uint64_t weight,
                   const ImagePlan *image)
{
    Result res;
    res.out = out;
    FileProgress progress(job.progress, weight);
    HeldInput held;
    if (job.opt.delete_input && !hold_input(in.path, held, res.reason))
        return res;
    if (!recognised(job, in, res))
        return res;
    struct stat before;
    if (stat(in.path.c_str(), &before) != 0) {
        res.reason = "cannot open " + in.path + ": " + cli::system_reason(errno);
        return res;
    }
    if (held.fd >= 0 && !same_file(before, held.st)) {
        res.reason = "it changed while it was being converted";
        return res;
    }
    cli::MappedTags mapped = carried_tags(job, in.path, res);
    if (!res.reason.empty())
        return res;
    if (image && image->loaded == cli::album::Loaded::OK) {
        res.out = dir_of(image->paths.front());
        split_one(job, in, *image, mapped, before, held, progress, res);
        return res;
    }
    if (!job.opt.split)
        carry_cuesheet(job, in.path, mapped, res);
    else
        res.notes.push_back("no cue sheet: converted whole");
    bool force = job.opt.force;
    struct stat existing;
    if ((job.opt.skip_existing || job.opt.newer) && stat(out.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        const bool input_newer = before.st_mtim.tv_sec > existing.st_mtim.tv_sec ||
                                 (before.st_mtim.tv_sec == existing.st_mtim.tv_sec &&
                                  before.st_mtim.tv_nsec > existing.st_mtim.tv_nsec);
        if (job.opt.newer && input_newer) {
            force = true; // the input changed since: converted again
        } else if (!job.opt.skip_existing) {
            res.kind = Result::DONE;
            res.reason = "up to date: " + out + " is not older than the input";
            return res;
        } else if (already_done(job, in.path, out, mapped, progress, res)) {
            return res;
        } else {
            res.reason = res.reason + "; -f replaces it";
            return res;
        }
    }
    cli::OutputFile output;
    if (!open_output(in.path, out, force, output, res))
        return res;
    const int fd = fileno(output.stream());
    Encoded enc;
    if (!encode(job, in.path, out, fd, mapped, progress, enc, res) || !seal(job, *enc.writer, fd, out, before, res))
        return res;
    enc.writer.reset(); // its copy of the metadata is not needed for the proof
    if (!prove(output, out, mapped, enc, progress, res))
        return res;
    if (!unchanged(in.path, before)) {
        res.reason = "it changed while it was being converted";
        return res;
    }
    std::string error;
    if (!output.commit(error)) {
        res.reason = error;
        return res;
    }
    res.kind = Result::CONVERTED;
    res.blocks = enc.report.blocks_out;
    res.audio_seconds = enc.format.rate ? (double) enc.report.blocks_out / enc.format.rate : 0;
    res.silent_blocks = enc.report.silent_blocks;
    res.silent_seconds = enc.format.rate ? (double) enc.report.silent_blocks / enc.format.rate : 0;
    if (!res.damage.empty())
        res.damage += damage_filled(enc.report);
    job.progress.add_audio(res.audio_seconds);
    if (job.opt.delete_input)
        delete_input(in.path, held, res);
    return res;
}

unsigned parse_level(const std::string &v)
{
    // Exactly one character is accepted, so "05", "-1" and an empty value are refused and the
    // subtraction below gives 0 to 8.
    if (v.size() != 1 || v[0] < '0' || v[0] > '8')
        throw cli::UsageError{"--level takes a FLAC compression level from 0 to 8, not '" + v + "'"};
    return (unsigned) (v[0] - '0');
}

Options parse(const cli::Args &args)
{
    Options opt;
    opt.out_dir = args.has("-o") ? args.value("-o") : args.value("--output-dir");
    opt.force = args.flag("-f") || args.flag("--force");
    opt.preserve_modtime = args.flag("--preserve-modtime");
    opt.allow_damaged = args.flag("--allow-damaged");
    opt.quiet = args.flag("-q") || args.flag("--quiet");
    opt.skip_existing = args.flag("--skip-existing");
    opt.newer = args.flag("--newer");
    opt.dry_run = args.flag("-n") || args.flag("--dry-run");
    if ((opt.skip_existing || opt.newer) && opt.force)
        throw cli::UsageError{"-f replaces every output; --skip-existing and --newer keep some"};
    opt.delete_input = args.flag("--delete-input");
    if (args.has("--level"))
        opt.level = parse_level(args.value("--level"));
    opt.jobs = cli::jobs_option(args);
    if ((args.has("-o") || args.has("--output-dir")) && opt.out_dir.empty())
        throw cli::UsageError{"-o needs a folder"};
    opt.split = args.flag("--split");
    for (const char *o : {"--name", "--dir", "--pregaps"})
        if (args.has(o) && !opt.split)
            throw cli::UsageError{std::string(o) + " goes with --split"};
    if (args.has("--name")) {
        opt.naming.name = args.value("--name");
        if (opt.naming.name.empty())
            throw cli::UsageError{"--name needs a template"};
    }
    opt.naming.dir = args.value("--dir");
    cli::split::check_template("--name", opt.naming.name);
    cli::split::check_template("--dir", opt.naming.dir);
    if (args.has("--pregaps")) {
        const std::string v = args.value("--pregaps");
        if (v != "append" && v != "prepend")
            throw cli::UsageError{"--pregaps takes append or prepend, not '" + v + "'"};
        opt.pregaps = v == "prepend" ? cli::album::Pregaps::PREPEND : cli::album::Pregaps::APPEND;
    }
    opt.cue = args.value("--cue");
    if (args.has("--cue") && opt.cue.empty())
        throw cli::UsageError{"--cue needs a cue sheet"};
    if (!opt.cue.empty() && args.positional().size() != 1)
        throw cli::UsageError{"--cue names the sheet of one image: give one FILE"};
    cli::use_charsets(args.values("--charset"));
    if (opt.split) {
        // Each image under way holds its tracks' files open until they are
        // all proved: as many images side by side as the open files allow.
        struct rlimit files;
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
            opt.jobs = std::max<unsigned>(1, std::min<unsigned>(opt.jobs, (unsigned) (files.rlim_cur / 128)));
    }
    opt.umask = umask(0);
    umask(opt.umask);
    return opt;
}

// Each input's output and its weight in the progress. An output planned
// twice would overwrite another, one that is an input would be lost: the
// input fails, with the clash.
struct Plan {
    // All three vectors are indexed like the inputs. An empty clash means that the input may be
    // converted.
    std::vector<std::string> outs, clash;
    std::vector<uint64_t> weights;
};

Plan plan(const std::vector<cli::batch::Input> &inputs, const Options &opt, cli::batch::Progress &progress)
{
    Plan p;
    cli::OutputNaming naming;
    naming.ending = ".flac";
    naming.dir = opt.out_dir;
    cli::OutputPlan outputs = cli::plan_outputs(inputs, naming);
    p.outs = std::move(outputs.outs);
    p.clash = std::move(outputs.clash);
    p.weights.resize(inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) {
        struct stat st;
        p.weights[i] = stat(inputs[i].path.c_str(), &st) == 0 ? (uint64_t) st.st_size + 1 : 1;
        progress.add_total(p.weights[i]);
    }
    return p;
}

// With --split, each image's sheet read and laid on it, and its tracks'
// outputs named, before anything is decoded: a sheet that cannot be used
// fails its image at once, and names are made unique across the run.
std::vector<ImagePlan> plan_images(cli::Context &ctx, const std::vector<cli::batch::Input> &inputs, const Plan &p,
                                   const Options &opt)
{
    std::vector<ImagePlan> images(inputs.size());
    if (!opt.split)
        return images;
    std::set<std::string> taken;
    for (const std::string &out : p.outs)
        taken.insert(cli::split::taken_key(out));
    for (size_t i = 0; i < inputs.size(); i++) {
        if (!p.clash[i].empty())
            continue;
        cli::album::ImageFormat format;
        std::string why;
        if (!cli::album::image_format(ctx, inputs[i].path, format, why))
            continue; // the conversion says why
        ImagePlan &image = images[i];
        image.album = std::make_unique<cli::album::Album>();
        image.loaded = cli::album::load(ctx, inputs[i].path, opt.cue, format, opt.pregaps, *image.album, image.error);
        if (image.loaded != cli::album::Loaded::OK)
            continue;
        taken.erase(cli::split::taken_key(p.outs[i]));
        image.paths = cli::split::track_paths(*image.album, opt.naming, dir_of(p.outs[i]), taken, image.notes);
        image.notes.insert(image.notes.begin(), "cue sheet " + image.album->found.where() + " (" +
                                                    image.album->charset + ")");
    }
    return images;
}

// The files' lines, in the inputs' order, and the counts the summary gives.
struct Tally {
    bool quiet = false, dry_run = false;
    size_t converted = 0, damaged = 0, failed = 0, skipped = 0, not_carried = 0, done = 0, planned = 0;
    double audio = 0, silent_seconds = 0;
    uint64_t silent_blocks = 0;

    void report(const std::string &path, const Result &r)
    {
        switch (r.kind) {
        case Result::SKIPPED:
            skipped++;
            if (r.said)
                cli::error(path + ": not converted: " + r.reason);
            break;
        case Result::PLANNED:
            planned++;
            printf("%s: %s\n", cli::printable(path).c_str(), cli::printable(r.reason).c_str());
            break;
        case Result::DONE:
            done++;
            if (!quiet)
                printf("%s: %s\n", cli::printable(path).c_str(), cli::printable(r.reason).c_str());
            break;
        case Result::FAILED:
            failed++;
            cli::error(path + ": not converted: " + r.reason);
            for (const std::string &n : r.notes)
                fprintf(stderr, "  %s\n", cli::printable(n).c_str());
            break;
        case Result::CONVERTED:
            converted++;
            audio += r.audio_seconds;
            if (!r.damage.empty())
                damaged++;
            silent_blocks += r.silent_blocks;
            silent_seconds += r.silent_seconds;
            if (quiet && r.damage.empty() && r.notes.empty() && !r.deleted && !r.kept_damaged)
                break;
            if (!r.split.empty())
                printf("%s -> %s/: %s, %s\n", cli::printable(path).c_str(), cli::printable(r.out).c_str(),
                       r.damage.empty() ? "split" : ("split with damage: " + r.damage).c_str(), r.split.c_str());
            else
                printf("%s -> %s: %s, %s of audio, every sample read back and matched (MD5 %s)\n",
                       cli::printable(path).c_str(), cli::printable(r.out).c_str(), r.damage.empty() ? "converted" : ("converted with damage: " + r.damage).c_str(),
                       cli::clock_text(r.audio_seconds).c_str(), r.md5.c_str());
            for (const std::string &n : r.notes) {
                printf("  %s\n", cli::printable(n).c_str());
                if (n.compare(0, 12, "not carried:") == 0)
                    not_carried++;
            }
            if (r.deleted)
                printf("  input deleted\n");
            if (r.kept_damaged)
                printf("  input kept: it is damaged\n");
            if (!r.kept.empty())
                printf("  input kept: %s\n", r.kept.c_str());
            break;
        }
        cli::flush_stdout();
    }

    void summary(double seconds) const
    {
        if (planned || (dry_run && !converted)) {
            printf("convert -n: %zu would be converted, %zu already done, %zu would fail, %zu not Monkey's Audio; "
                   "nothing was written\n",
                   planned, done, failed, skipped);
            fflush(stdout);
            return;
        }
        std::string line = "convert: " + std::to_string(converted) + " converted";
        if (damaged) {
            char secs[48];
            snprintf(secs, sizeof secs, "%.3f s", silent_seconds);
            line += " (" + std::to_string(damaged) + " with damage allowed, " +
                    cli::count_of(silent_blocks, "block", "blocks") + " or " + secs + " of silence in them)";
        }
        if (done)
            line += ", " + std::to_string(done) + " already done";
        line += ", " + std::to_string(failed) + " failed";
        if (skipped)
            line += ", " + std::to_string(skipped) + " not Monkey's Audio";
        if (not_carried)
            line += "; " + std::to_string(not_carried) + (not_carried == 1 ? " item" : " items") +
                    " not carried (listed above)";
        char tail[96];
        snprintf(tail, sizeof tail, "; %s of audio in %.1f s", cli::clock_text(audio).c_str(), seconds);
        printf("%s%s\n", line.c_str(), tail);
        cli::flush_stdout();
    }
};

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    cli::Args args(argv, {"-r", "--recursive", "-f", "--force", "--preserve-modtime", "--allow-damaged",
                          "--delete-input", "--split", "--no-follow", "-q", "--quiet", "--skip-existing",
                          "--newer", "-n", "--dry-run"},
                   {"-o", "--output-dir", "-j", "--jobs", "--level", "--name", "--dir", "--pregaps", "--cue",
                    "--charset"});
    if (args.positional().empty())
        throw cli::UsageError{"no FILE or DIR given"};
    const Options opt = parse(args);
    cli::use_charsets(args.values("--charset"));
    const bool recursive = args.flag("-r") || args.flag("--recursive");

    std::vector<std::string> errors;
    std::vector<std::string> notes;
    cli::batch::WalkOptions walking;
    walking.follow_links = !args.flag("--no-follow");
    std::vector<cli::batch::Input> inputs =
        cli::batch::collect(args.positional(), recursive, errors, walking, &notes);
    for (const std::string &e : errors)
        cli::error(e);
    for (const std::string &n : notes)
        cli::error(n);
    if (!opt.out_dir.empty()) {
        struct stat st;
        if (stat(opt.out_dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            cli::error(opt.out_dir + ": -o names a file; it takes a folder");
            return 1;
        }
    }

    // Load the plug-in and look up its operations before any thread starts.
    cli::plugin_api(ctx);
    orvane::host_table();

    cli::batch::Progress progress("convert", inputs.size(), !opt.quiet && cli::batch::stderr_is_terminal());
    const Plan p = plan(inputs, opt, progress);
    const std::vector<ImagePlan> images = plan_images(ctx, inputs, p, opt);
    // A split holds its tracks' files until all are proved: a hundred at
    // most (tracks 00 to 99) for each image under way.
    const size_t at_once = std::max<size_t>(1, std::min<size_t>(opt.jobs, inputs.size()));
    cli::OutputFile::remove_temporaries_on_signals(at_once * (opt.split ? 100 : 1));
    // Past a file size limit a write fails (EFBIG) and the file fails
    // cleanly, rather than the program being killed.
    signal(SIGXFSZ, SIG_IGN);
    Job job{ctx, opt, progress};
    if (!inputs.empty())
        progress.set_name(inputs[0].relative);
    std::vector<Result> results(inputs.size());
    Tally tally;
    tally.quiet = opt.quiet;
    tally.dry_run = opt.dry_run;
    tally.failed = errors.size();
    cli::batch::run_ordered(
        inputs.size(), opt.jobs,
        [&](size_t i) {
            if (!p.clash[i].empty()) {
                results[i].reason = p.clash[i];
                progress.advance(p.weights[i]);
                progress.file_done();
                return;
            }
            if (images[i].loaded == cli::album::Loaded::BAD) {
                results[i].reason = images[i].error;
                progress.advance(p.weights[i]);
                progress.file_done();
                return;
            }
            results[i] = opt.dry_run ? plan_one(job, inputs[i], p.outs[i], &images[i])
                                     : convert_one(job, inputs[i], p.outs[i], p.weights[i], &images[i]);
        },
        [&](size_t i) {
            progress.clear();
            progress.set_name(i + 1 < inputs.size() ? inputs[i + 1].relative : "");
            tally.report(inputs[i].path, results[i]);
            results[i] = Result(); // what is printed need not be held
            progress.show(true);
        },
        [&] { progress.show(); });
    progress.clear();
    if (!opt.quiet)
        tally.summary(progress.elapsed_seconds());
    return tally.failed || tally.damaged ? 1 : 0;
}

cli::Registrar reg({"convert", "convert Monkey's Audio files to FLAC, every sample proved, tags carried",
                    "usage: orvane-host convert FILE|DIR... [-r] [-o DIR] [-j N] [--level 0..8] [-f]\n"
                    "                           [--preserve-modtime] [--allow-damaged] [--delete-input]\n"
                    "                           [--split [--name TEMPLATE] [--dir TEMPLATE]\n"
                    "                           [--pregaps append|prepend]] [--cue FILE] [--charset SETS]\n"
                    "                           [--skip-existing] [--newer] [--no-follow] [-n] [-q]\n"
                    "\n"
                    "Converts each Monkey's Audio FILE to NAME.flac beside it (NAME.ape loses\n"
                    "its ending), encoded with libFLAC. Before a file counts as converted, the\n"
                    "FLAC file written is read back with libFLAC, every frame's CRC and the\n"
                    "stream's MD5 signature checked, and its PCM held against what the\n"
                    "decoder gave (an MD5 digest of every 65536 blocks); only then does it get\n"
                    "its name (it is written under a hidden temporary name beside it, synced,\n"
                    "and renamed). The input is never changed.\n"
                    "\n"
                    "APEv2 items become Vorbis comments (Title, Artist, Album, Genre, Comment,\n"
                    "Composer as such; Album Artist as ALBUMARTIST; Year as DATE; Track \"3/12\"\n"
                    "as TRACKNUMBER=3 and TRACKTOTAL=12, Disc likewise; every other text item\n"
                    "under its key in upper case; each value of a multi-value item a field of\n"
                    "its own); the binary Cover Art items become PICTURE blocks of their kind\n"
                    "(Front 3, Back 4, Leaflet 5, Media 6, Artist 8, Band 10, Other 0 ...), with\n"
                    "the MIME type and size read from the image.\n"
                    "Other binary items are listed as not carried. A file with only an ID3v1\n"
                    "tag has its fields carried. An ID3v2 tag in front of the audio adds its\n"
                    "text frames and pictures where the APEv2 tag has none of the same; the\n"
                    "frames it cannot carry are listed.\n"
                    "Text of an old version-1 tag that is not UTF-8 is carried only when a\n"
                    "character set named for it (--charset, else ORVANE_CHARSETS) decodes it\n"
                    "without error; otherwise the file is not converted, since a guess would\n"
                    "be carried for good.\n"
                    "\n"
                    "An album image with a cue sheet (found as 'orvane-host cue --help' says)\n"
                    "becomes one FLAC file holding the sheet twice: as a CUESHEET metadata\n"
                    "block (track offsets in samples) and as the text of a CUESHEET comment.\n"
                    "With --split, each of its tracks becomes a FLAC file of its own instead,\n"
                    "tagged from the sheet (TITLE, ARTIST, ALBUM, ALBUMARTIST, TRACKNUMBER,\n"
                    "TRACKTOTAL, DISCNUMBER, DISCTOTAL, DATE, GENRE, COMMENT, COMPOSER, ISRC,\n"
                    "CATALOG) and from the image's tag where the sheet is silent, with the\n"
                    "image's pictures. Each track is proved as a file is, and together they\n"
                    "must hold every block of the image once, in order; the tracks get their\n"
                    "names only then, all of them. Audio before the first track's INDEX 01\n"
                    "becomes track 00 unless it is digital silence, which is dropped, saying so.\n"
                    "A sheet that cannot be the image's fails it, naming the sheet's line.\n"
                    "\n"
                    "  --no-follow       with -r, links to folders are not followed (they are\n"
                    "                    by default; a folder is gone through once however\n"
                    "                    many links reach it)\n"
                    "  -r, --recursive   go through folders; files there that are not\n"
                    "                    Monkey's Audio are counted and left alone (those\n"
                    "                    named .ape said); one that is empty (named .ape),\n"
                    "                    cut short or unsupported fails (as verify says)\n"
                    "  -o DIR, --output-dir DIR\n"
                    "                    write under DIR instead, keeping the folder layout\n"
                    "                    below each DIR given (made as needed). An output\n"
                    "                    that an earlier input of the run has (by its name,\n"
                    "                    or through links or './'), or that is another input\n"
                    "                    or a link to one, is not written, -f or not: the\n"
                    "                    later input fails, saying so\n"
                    "  -j N, --jobs N    convert N files side by side (default: one per\n"
                    "                    processor)\n"
                    "  --level N         FLAC compression level, 0 to 8 (default 5)\n"
                    "  -f, --force       replace an existing output (never the input)\n"
                    "  --skip-existing   an output already there that holds exactly what the\n"
                    "                    input decodes to, and its tags (read back as a new\n"
                    "                    one is proved), is kept and counted as done; one that\n"
                    "                    does not is a failure, said with why (-f replaces)\n"
                    "  --newer           an output already there is kept unless the input is\n"
                    "                    newer, and then converted again (with --skip-existing\n"
                    "                    the ones kept are proved too)\n"
                    "  -n, --dry-run     say for each file what would be done (converted to\n"
                    "                    where, an output replaced, the input deleted), and\n"
                    "                    do nothing: nothing is decoded or written\n"
                    "  -q, --quiet       no progress line, no line for a file converted whole\n"
                    "                    with its tags, and no summary; failures, damage,\n"
                    "                    what was not carried and deletions are still said\n"
                    "  --preserve-modtime  give the FLAC file the input's times\n"
                    "  --allow-damaged   convert a file with damaged or missing frames: a frame\n"
                    "                    that fails gives exactly the blocks it announces,\n"
                    "                    what decoded and then silence (one the decoder\n"
                    "                    refuses, all silence), so that every later sample\n"
                    "                    stays where it belongs; a file cut short is\n"
                    "                    converted as far as it goes, the frames past its end\n"
                    "                    not there. Its line says what is wrong (frames\n"
                    "                    counted from 1) and how many blocks are silence,\n"
                    "                    the summary how many in all. Without it such a file\n"
                    "                    is not converted\n"
                    "  --delete-input    delete each input once its FLAC file is proved; the\n"
                    "                    input is held open and locked from before its first\n"
                    "                    read, and kept (the line says why) when it is\n"
                    "                    damaged, holds what the FLAC file does not (an ID3v2\n"
                    "                    tag, an item not carried), has a tag edit pending,\n"
                    "                    or is no longer the very file with the very bytes\n"
                    "                    read\n"
                    "  --split           each track of an album image a FLAC file; an input\n"
                    "                    without a cue sheet is converted whole\n"
                    "  --name TEMPLATE   the tracks' file names, \".flac\" added (default\n"
                    "                    '%n - %t'): %n the two-digit track number, %t the\n"
                    "                    title (\"Track NN\" without one), %a the performer,\n"
                    "                    %A the album, %d the disc number, %% a '%'; characters\n"
                    "                    that common file systems refuse become '_'; a name\n"
                    "                    taken in the run gets \" (2)\", saying so\n"
                    "  --dir TEMPLATE    the folders the tracks go in, below the image's\n"
                    "                    output folder ('%a/%A'), codes as for --name but\n"
                    "                    %a the album's performer where the sheet names one\n"
                    "  --pregaps append|prepend\n"
                    "                    a track's INDEX 00 gap ends the track before it\n"
                    "                    (append, the default, as most rippers write gaps)\n"
                    "                    or begins its own track (prepend)\n"
                    "  --cue FILE        the cue sheet of the one FILE given\n"
                    "  --charset SETS    the character sets an old version-1 tag's text and a\n"
                    "                    cue sheet that is not UTF-8 may be in, tried in order\n"
                    "                    (GB18030:CP1251; may be repeated); in place of the\n"
                    "                    ORVANE_CHARSETS setting\n"
                    "\n"
                    "One line per file on standard output (failures on standard error), a\n"
                    "progress line on standard error when it is a terminal, and a summary.\n"
                    "\n"
                    "Exit status: 0 when every file was converted and none was damaged, 1\n"
                    "otherwise, 2 on a usage error.\n",
                    run});

} // namespace
