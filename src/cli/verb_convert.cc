// convert: Monkey's Audio files to FLAC, every sample proved, tags and
// covers carried.
#include "batch.h"
#include "decoding.h"
#include "flac_writer.h"
#include "output_file.h"
#include "source_tags.h"
#include "vorbis_tags.h"

#include "../host/file_update.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Options {
    std::string out_dir; // empty: beside each input
    bool force = false, preserve_modtime = false, allow_damaged = false, delete_input = false;
    unsigned level = 5, jobs = 1;
    mode_t umask = 022;
};

// ---- paths ----

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string flac_name(const std::string &name)
{
    if (name.size() > 4 && g_ascii_strcasecmp(name.c_str() + name.size() - 4, ".ape") == 0)
        return name.substr(0, name.size() - 4) + ".flac";
    return name + ".flac";
}

std::string output_for(const cli::batch::Input &in, const Options &o)
{
    if (o.out_dir.empty())
        return flac_name(in.path);
    return o.out_dir + (o.out_dir.back() == '/' ? "" : "/") + flac_name(in.relative);
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ---- one file ----

struct Result {
    enum Kind { CONVERTED, FAILED, SKIPPED } kind = FAILED;
    std::string out, reason, damage, md5;
    std::vector<std::string> notes;
    uint64_t blocks = 0;
    double audio_seconds = 0;
    bool deleted = false, kept_damaged = false;
    std::string kept; // why --delete-input kept the input
};

std::string damage_of(const cli::DecodeReport &r)
{
    std::vector<std::string> parts;
    if (r.cut_frame >= 0)
        parts.push_back("cut short: frame " + std::to_string(r.cut_frame) + " of " + std::to_string(r.totalframes) +
                        " reaches past the end of the file");
    if (!r.refused.empty())
        parts.push_back("the decoder refused frames " + cli::frame_list(r.refused));
    if (!r.ran_out.empty())
        parts.push_back("the bit stream of frames " + cli::frame_list(r.ran_out) + " ran out");
    if (!r.crc_bad.empty())
        parts.push_back("CRC mismatch in frames " + cli::frame_list(r.crc_bad));
    if (!r.empty.empty())
        parts.push_back("frames " + cli::frame_list(r.empty) + " hold no blocks");
    if (parts.empty() && r.blocks_out != r.totalsamples)
        parts.push_back("the header announces " + std::to_string(r.totalsamples) + " blocks, the frames hold " +
                        std::to_string(r.blocks_out));
    std::string s;
    for (const std::string &p : parts)
        s += (s.empty() ? "" : "; ") + p;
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
        if (weight_ > reported_)
            progress_.advance(weight_ - reported_);
        progress_.file_done();
    }
    FileProgress(const FileProgress &) = delete;
    FileProgress &operator=(const FileProgress &) = delete;

    void set_total_blocks(uint64_t blocks) { total_blocks_ = blocks; }
    void move(bool reading_back, uint64_t blocks)
    {
        if (!total_blocks_)
            return;
        double part = (double) std::min(blocks, total_blocks_) / (double) total_blocks_;
        uint64_t target = (uint64_t) ((double) weight_ * (reading_back ? 0.8 + 0.2 * part : 0.8 * part));
        if (target > reported_ && target <= weight_) {
            progress_.advance(target - reported_);
            reported_ = target;
        }
    }

private:
    cli::batch::Progress &progress_;
    uint64_t weight_, reported_ = 0, total_blocks_ = 0;
};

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
    orvane::host_table()->vfs_fclose(f);
    if (!ours) {
        res.kind = in.walked ? Result::SKIPPED : Result::FAILED;
        res.reason = "not a Monkey's Audio file";
    }
    return ours;
}

// The input's tags as Vorbis comments and pictures; what is not carried goes
// into the file's notes.
cli::MappedTags carried_tags(Job &job, const std::string &in, Result &res)
{
    cli::SourceTags tags = cli::read_source_tags(job.ctx, in);
    cli::MappedTags mapped = cli::map_to_vorbis(std::move(tags.items));
    res.notes = tags.notes;
    for (const std::string &n : mapped.not_carried)
        res.notes.push_back("not carried: " + n);
    return mapped;
}

// The output, nameless until it is proved: never over the input, never over
// an existing file unless forced.
bool open_output(Job &job, const std::string &in, const std::string &out, cli::OutputFile &output, Result &res)
{
    std::string error;
    if (!cli::make_folders(dir_of(out), error) || !output.open(out, {in}, job.opt.force, error)) {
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
    if (!enc.report.failure.empty()) {
        res.reason = "not decodable: " + enc.report.failure;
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
    if (!writer.finish()) {
        res.reason = "cannot write " + out + ": " + writer.error();
        return false;
    }
    if (job.opt.preserve_modtime) {
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        futimens(fd, times);
    }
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
    if (!res.notes.empty()) {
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

Result convert_one(Job &job, const cli::batch::Input &in, const std::string &out, uint64_t weight)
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
    cli::OutputFile output;
    if (!open_output(job, in.path, out, output, res))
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
    job.progress.add_audio(res.audio_seconds);
    if (job.opt.delete_input)
        delete_input(in.path, held, res);
    return res;
}

std::string clock_text(double seconds)
{
    long s = (long) (seconds + 0.5);
    char buf[32];
    snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

unsigned parse_level(const std::string &v)
{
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
    opt.delete_input = args.flag("--delete-input");
    if (args.has("--level"))
        opt.level = parse_level(args.value("--level"));
    opt.jobs = cli::jobs_option(args);
    if ((args.has("-o") || args.has("--output-dir")) && opt.out_dir.empty())
        throw cli::UsageError{"-o needs a folder"};
    opt.umask = umask(0);
    umask(opt.umask);
    return opt;
}

// Each input's output and its weight in the progress. Outputs planned twice
// would overwrite each other: the later input fails, with the clash.
struct Plan {
    std::vector<std::string> outs, clash;
    std::vector<uint64_t> weights;
};

Plan plan(const std::vector<cli::batch::Input> &inputs, const Options &opt, cli::batch::Progress &progress)
{
    Plan p;
    p.outs.resize(inputs.size());
    p.clash.resize(inputs.size());
    p.weights.resize(inputs.size());
    std::map<std::string, size_t> planned;
    for (size_t i = 0; i < inputs.size(); i++) {
        p.outs[i] = output_for(inputs[i], opt);
        auto [it, fresh] = planned.emplace(p.outs[i], i);
        if (!fresh)
            p.clash[i] = "its output " + p.outs[i] + " is also that of " + inputs[it->second].path;
        struct stat st;
        p.weights[i] = stat(inputs[i].path.c_str(), &st) == 0 ? (uint64_t) st.st_size + 1 : 1;
        progress.add_total(p.weights[i]);
    }
    return p;
}

// The files' lines, in the inputs' order, and the counts the summary gives.
struct Tally {
    size_t converted = 0, damaged = 0, failed = 0, skipped = 0, not_carried = 0;
    double audio = 0;

    void report(const std::string &path, const Result &r)
    {
        switch (r.kind) {
        case Result::SKIPPED:
            skipped++;
            break;
        case Result::FAILED:
            failed++;
            cli::error(path + ": not converted: " + r.reason);
            for (const std::string &n : r.notes)
                fprintf(stderr, "  %s\n", n.c_str());
            break;
        case Result::CONVERTED:
            converted++;
            audio += r.audio_seconds;
            if (!r.damage.empty())
                damaged++;
            printf("%s -> %s: %s, %s of audio, every sample read back and matched (MD5 %s)\n", path.c_str(),
                   r.out.c_str(), r.damage.empty() ? "converted" : ("converted with damage: " + r.damage).c_str(),
                   clock_text(r.audio_seconds).c_str(), r.md5.c_str());
            for (const std::string &n : r.notes) {
                printf("  %s\n", n.c_str());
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
        fflush(stdout);
    }

    void summary(double seconds) const
    {
        std::string line = "convert: " + std::to_string(converted) + " converted";
        if (damaged)
            line += " (" + std::to_string(damaged) + " with damage allowed)";
        line += ", " + std::to_string(failed) + " failed";
        if (skipped)
            line += ", " + std::to_string(skipped) + " not Monkey's Audio";
        if (not_carried)
            line += "; " + std::to_string(not_carried) + (not_carried == 1 ? " item" : " items") +
                    " not carried (listed above)";
        char tail[96];
        snprintf(tail, sizeof tail, "; %s of audio in %.1f s", clock_text(audio).c_str(), seconds);
        printf("%s%s\n", line.c_str(), tail);
        fflush(stdout);
    }
};

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    cli::Args args(argv, {"-r", "--recursive", "-f", "--force", "--preserve-modtime", "--allow-damaged",
                          "--delete-input"},
                   {"-o", "--output-dir", "-j", "--jobs", "--level"});
    if (args.positional().empty())
        throw cli::UsageError{"no FILE or DIR given"};
    const Options opt = parse(args);
    const bool recursive = args.flag("-r") || args.flag("--recursive");

    std::vector<std::string> errors;
    std::vector<cli::batch::Input> inputs = cli::batch::collect(args.positional(), recursive, errors);
    for (const std::string &e : errors)
        cli::error(e);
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

    cli::batch::Progress progress("convert", inputs.size(), cli::batch::stderr_is_terminal());
    const Plan p = plan(inputs, opt, progress);
    cli::OutputFile::remove_temporaries_on_signals(std::max<size_t>(1, std::min<size_t>(opt.jobs, inputs.size())));
    // Past a file size limit a write fails (EFBIG) and the file fails
    // cleanly, rather than the program being killed.
    signal(SIGXFSZ, SIG_IGN);
    Job job{ctx, opt, progress};
    std::vector<Result> results(inputs.size());
    Tally tally;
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
            results[i] = convert_one(job, inputs[i], p.outs[i], p.weights[i]);
        },
        [&](size_t i) {
            progress.clear();
            tally.report(inputs[i].path, results[i]);
            results[i] = Result(); // what is printed need not be held
            progress.show(true);
        },
        [&] { progress.show(); });
    progress.clear();
    tally.summary(progress.elapsed_seconds());
    return tally.failed || tally.damaged ? 1 : 0;
}

cli::Registrar reg({"convert", "convert Monkey's Audio files to FLAC, every sample proved, tags carried",
                    "usage: orvane-host convert FILE|DIR... [-r] [-o DIR] [-j N] [--level 0..8] [-f]\n"
                    "                           [--preserve-modtime] [--allow-damaged] [--delete-input]\n"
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
                    "its own); the binary Cover Art (Front) and (Back) items become PICTURE\n"
                    "blocks of type 3 and 4, with the MIME type and size read from the image.\n"
                    "Other binary items are listed as not carried. A file with only an ID3v1\n"
                    "tag has its fields carried.\n"
                    "\n"
                    "  -r, --recursive   go through folders; files the plug-in does not\n"
                    "                    recognise there are counted and left alone\n"
                    "  -o DIR, --output-dir DIR\n"
                    "                    write under DIR instead, keeping the folder layout\n"
                    "                    below each DIR given (made as needed)\n"
                    "  -j N, --jobs N    convert N files side by side (default: one per\n"
                    "                    processor)\n"
                    "  --level N         FLAC compression level, 0 to 8 (default 5)\n"
                    "  -f, --force       replace an existing output (never the input)\n"
                    "  --preserve-modtime  give the FLAC file the input's times\n"
                    "  --allow-damaged   convert a file with damaged or missing frames as the\n"
                    "                    decoder gives it (silence where a frame ran out), and\n"
                    "                    say so; without it such a file is not converted\n"
                    "  --delete-input    delete each input once its FLAC file is proved; the\n"
                    "                    input is held open and locked from before its first\n"
                    "                    read, and kept (the line says why) when it is\n"
                    "                    damaged, holds what the FLAC file does not (an ID3v2\n"
                    "                    tag, an item not carried), has a tag edit pending,\n"
                    "                    or is no longer the very file with the very bytes\n"
                    "                    read\n"
                    "\n"
                    "One line per file on standard output (failures on standard error), a\n"
                    "progress line on standard error when it is a terminal, and a summary.\n"
                    "\n"
                    "Exit status: 0 when every file was converted and none was damaged, 1\n"
                    "otherwise, 2 on a usage error.\n",
                    run});

} // namespace
