// convert: Monkey's Audio files to FLAC, every sample proved, tags and
// covers carried.
#include "batch.h"
#include "decoding.h"
#include "flac_writer.h"
#include "source_tags.h"
#include "vorbis_tags.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Options {
    std::string out_dir; // empty: beside each input
    bool force = false, preserve_modtime = false, allow_damaged = false, delete_input = false;
    unsigned level = 5, jobs = 1;
    mode_t umask = 022;
};

// ---- temporaries removed when a signal ends the program ----

// One slot per job: the temporary it is writing, if any. The handler only
// reads them and calls unlink, which is safe in a signal handler. The
// handler may run on any thread, so `used` is a lock-free atomic that
// publishes the path written before it.
struct TempSlot {
    std::atomic<int> used{0};
    char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads it");
TempSlot *temp_slots = nullptr;
size_t temp_slot_count = 0;
std::mutex temp_slot_lock;

extern "C" void remove_temporaries_and_die(int sig)
{
    for (size_t i = 0; i < temp_slot_count; i++)
        if (temp_slots[i].used.load(std::memory_order_acquire))
            unlink(temp_slots[i].path);
    signal(sig, SIG_DFL);
    raise(sig);
}

const int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT};

void install_temp_cleanup(size_t slots)
{
    temp_slots = new TempSlot[slots];
    temp_slot_count = slots;
    for (int sig : fatal_signals) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = remove_temporaries_and_die;
        sigemptyset(&sa.sa_mask);
        for (int other : fatal_signals)
            sigaddset(&sa.sa_mask, other);
        sigaction(sig, &sa, nullptr);
    }
    // Past a file size limit a write fails (EFBIG) and the file fails
    // cleanly, rather than the program being killed.
    signal(SIGXFSZ, SIG_IGN);
}

class TempFile {
public:
    // Creates a hidden temporary beside `final_path`, mode 0666 less the umask.
    TempFile(const std::string &final_path, mode_t umask_bits, std::string *error)
    {
        std::string dir = final_path.substr(0, final_path.rfind('/') + 1);
        std::string base = final_path.substr(dir.size());
        std::string prefix = dir + "." + base + ".part-";
        if (prefix.size() + 6 >= PATH_MAX) {
            *error = "the output's name is too long";
            return;
        }
        std::lock_guard<std::mutex> l(temp_slot_lock);
        for (size_t i = 0; i < temp_slot_count && !slot_; i++)
            if (!temp_slots[i].used.load(std::memory_order_relaxed))
                slot_ = &temp_slots[i];
        if (!slot_) {
            *error = "no free slot for a temporary";
            return;
        }
        static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; attempt < 100 && fd_ < 0; attempt++) {
            std::string name = prefix;
            for (int k = 0; k < 6; k++)
                name += letters[g_random_int_range(0, (gint32) sizeof letters - 1)];
            // The slot holds the name before the file exists, so that a
            // signal right after its creation still finds it; the name is
            // not touched while the slot is in use.
            strcpy(slot_->path, name.c_str());
            slot_->used.store(1, std::memory_order_release);
            fd_ = open(slot_->path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd_ < 0) {
                int e = errno;
                slot_->used.store(0, std::memory_order_release);
                if (e != EEXIST) {
                    *error = "cannot create a file in " + (dir.empty() ? std::string(".") : dir) + ": " + strerror(e);
                    slot_ = nullptr;
                    return;
                }
            }
        }
        if (fd_ < 0) {
            *error = "cannot find a free temporary name beside " + final_path;
            slot_ = nullptr;
            return;
        }
        path_ = slot_->path;
        fchmod(fd_, 0666 & ~umask_bits);
    }
    ~TempFile()
    {
        close_fd();
        if (!path_.empty() && !kept_)
            unlink(path_.c_str());
        release();
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    bool close_fd()
    {
        if (fd_ < 0)
            return true;
        int r = close(fd_);
        fd_ = -1;
        return r == 0;
    }
    // It has been renamed to its final name.
    void kept()
    {
        kept_ = true;
        release();
    }

private:
    void release()
    {
        if (!slot_)
            return;
        std::lock_guard<std::mutex> l(temp_slot_lock);
        slot_->used.store(0, std::memory_order_release);
        slot_ = nullptr;
    }
    TempSlot *slot_ = nullptr;
    int fd_ = -1;
    std::string path_;
    bool kept_ = false;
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

bool make_dirs(const std::string &dir, std::string *error)
{
    if (dir.empty() || dir == "." || dir == "/")
        return true;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        *error = dir + " is not a folder";
        return false;
    }
    if (!make_dirs(dir_of(dir), error))
        return false;
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        *error = "cannot make the folder " + dir + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool sync_dir(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Why `out` may not be written for `in`, or empty: never over the input
// (through a link or not), never over an existing file unless forced.
std::string output_refusal(const std::string &in, const std::string &out, bool force)
{
    struct stat si, so;
    if (stat(in.c_str(), &si) != 0)
        return std::string("cannot read it: ") + strerror(errno);
    if (stat(out.c_str(), &so) == 0) {
        if (same_file(si, so))
            return "the output " + out + " is the input file itself";
        if (S_ISDIR(so.st_mode))
            return "the output " + out + " is a folder";
        if (!force)
            return "the output " + out + " exists (give -f to replace it)";
    } else if (lstat(out.c_str(), &so) == 0 && !force) {
        return "the output " + out + " exists as a broken link (give -f to replace it)";
    }
    return "";
}

// Moves the proved temporary to its name: over an existing file only when
// forced, and never over one that appeared meanwhile otherwise.
bool put_in_place(const std::string &tmp, const std::string &out, bool force, std::string *error)
{
    if (force) {
        if (rename(tmp.c_str(), out.c_str()) == 0)
            return true;
    } else {
        if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without the no-replace rename: a link fails as well
            // when the name is taken.
            if (link(tmp.c_str(), out.c_str()) == 0) {
                unlink(tmp.c_str());
                return true;
            }
        }
    }
    *error = errno == EEXIST ? "the output " + out + " appeared meanwhile; not replaced"
                             : "cannot rename the finished file to " + out + ": " + strerror(errno);
    return false;
}

// ---- one file ----

struct Result {
    enum Kind { CONVERTED, FAILED, SKIPPED } kind = FAILED;
    std::string out, reason, damage, md5;
    std::vector<std::string> notes;
    uint64_t blocks = 0;
    double audio_seconds = 0;
    bool deleted = false, kept_damaged = false;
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

Result convert_one(Job &job, const cli::batch::Input &in, const std::string &out, uint64_t weight)
{
    Result res;
    res.out = out;
    // Progress through the file: the decode and encode, block by block, then
    // the file read back, which takes some fifth of the time.
    uint64_t reported = 0, total_blocks = 0;
    auto move_progress = [&](bool reading_back, uint64_t blocks) {
        if (!total_blocks)
            return;
        double part = (double) std::min(blocks, total_blocks) / (double) total_blocks;
        uint64_t target = (uint64_t) ((double) weight * (reading_back ? 0.8 + 0.2 * part : 0.8 * part));
        if (target > reported && target <= weight) {
            job.progress.advance(target - reported);
            reported = target;
        }
    };
    struct Finish {
        cli::batch::Progress &p;
        uint64_t &reported, weight;
        ~Finish()
        {
            if (weight > reported)
                p.advance(weight - reported);
            p.file_done();
        }
    } finish{job.progress, reported, weight};

    int probe_fd = open(in.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe_fd < 0) {
        res.reason = std::string("cannot open it: ") + strerror(errno);
        return res;
    }
    close(probe_fd);
    InputPlugin *ip = job.ctx.plugin().input();
    bool ours = false;
    if (VFSFile *f = cli::open_file(in.path)) {
        ours = ip->is_our_file_from_vfs(const_cast<gchar *>(in.path.c_str()), f) != 0;
        orvane::host_table()->vfs_fclose(f);
    } else {
        res.reason = "the host cannot open it";
        return res;
    }
    if (!ours) {
        res.kind = in.walked ? Result::SKIPPED : Result::FAILED;
        res.reason = "not a Monkey's Audio file";
        return res;
    }
    std::string refusal = output_refusal(in.path, out, job.opt.force);
    if (!refusal.empty()) {
        res.reason = refusal;
        return res;
    }
    struct stat before;
    if (stat(in.path.c_str(), &before) != 0) {
        res.reason = std::string("cannot read it: ") + strerror(errno);
        return res;
    }

    cli::SourceTags tags = cli::read_source_tags(job.ctx, in.path);
    cli::MappedTags mapped = cli::map_to_vorbis(std::move(tags.items));
    res.notes = tags.notes;
    for (const std::string &n : mapped.not_carried)
        res.notes.push_back("not carried: " + n);

    std::string error;
    if (!make_dirs(dir_of(out), &error)) {
        res.reason = error;
        return res;
    }
    TempFile tmp(out, job.opt.umask, &error);
    if (tmp.fd() < 0) {
        res.reason = error;
        return res;
    }

    // The decode, into the FLAC encoder and into the digests the file read
    // back is held against.
    cli::FlacFormat format;
    format.level = job.opt.level;
    std::unique_ptr<cli::FlacWriter> writer;
    std::string write_error;
    uint64_t blocks_seen = 0;
    unsigned channels = 0;
    cli::DecodeSink sink;
    std::unique_ptr<cli::PcmDigest> decoded;
    sink.start = [&](const APEContext &c) {
        decoded = std::make_unique<cli::PcmDigest>(c.channels);
        format.channels = c.channels;
        format.rate = c.samplerate;
        format.total_samples = c.totalsamples;
        channels = c.channels;
        total_blocks = std::max<uint64_t>(1, c.totalsamples);
        writer = cli::FlacWriter::create(tmp.fd(), format, mapped.meta, &write_error);
        return writer != nullptr;
    };
    sink.pcm = [&](const uint8_t *p, size_t n) {
        blocks_seen += n / (2 * channels);
        move_progress(false, blocks_seen);
        decoded->add(p, n);
        return writer->write(p, n);
    };
    cli::DecodeReport first = cli::decode_file(job.ctx, in.path, sink, 1);
    if (!first.failure.empty()) {
        res.reason = "not decodable: " + first.failure;
        return res;
    }
    if (!writer) {
        res.reason = "cannot be a FLAC file: " + write_error;
        return res;
    }
    if (first.sink_failed) {
        res.reason = "cannot write " + tmp.path() + ": " + writer->error();
        return res;
    }
    res.damage = damage_of(first);
    if (!res.damage.empty() && !job.opt.allow_damaged) {
        res.reason = "damaged (" + res.damage + "); --allow-damaged converts what the decoder gives";
        return res;
    }
    if (!writer->finish()) {
        res.reason = "cannot write " + tmp.path() + ": " + writer->error();
        return res;
    }
    if (job.opt.preserve_modtime) {
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        futimens(tmp.fd(), times);
    }
    if (fsync(tmp.fd()) != 0) {
        res.reason = "cannot write " + tmp.path() + ": " + strerror(errno);
        return res;
    }
    writer.reset(); // its copy of the metadata is not needed for the proof

    // The proof: the file as written, read back by libFLAC, against what the
    // decoder gave.
    cli::FlacChecker check(tmp.path(), format, mapped.meta);
    if (!check.check(*decoded, [&](uint64_t blocks) { move_progress(true, blocks); })) {
        res.reason = "the FLAC file written does not hold what was decoded: " + check.problem();
        return res;
    }
    struct stat after;
    if (stat(in.path.c_str(), &after) != 0 || !same_file(before, after) || after.st_size != before.st_size ||
        after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
        res.reason = "it changed while it was being converted";
        return res;
    }
    if (!tmp.close_fd()) {
        res.reason = "cannot write " + tmp.path() + ": " + strerror(errno);
        return res;
    }
    // Checked again just before: -f must still never put it over the input.
    refusal = output_refusal(in.path, out, job.opt.force);
    if (!refusal.empty()) {
        res.reason = refusal;
        return res;
    }
    if (!put_in_place(tmp.path(), out, job.opt.force, &error)) {
        res.reason = error;
        return res;
    }
    tmp.kept();
    if (!sync_dir(dir_of(out)))
        res.notes.push_back("its folder could not be synced: " + std::string(strerror(errno)));
    res.kind = Result::CONVERTED;
    res.md5 = check.md5();
    res.blocks = first.blocks_out;
    res.audio_seconds = format.rate ? (double) first.blocks_out / format.rate : 0;
    job.progress.add_audio(res.audio_seconds);

    if (job.opt.delete_input) {
        if (!res.damage.empty()) {
            res.kept_damaged = true;
        } else if (unlink(in.path.c_str()) == 0) {
            res.deleted = true;
            sync_dir(dir_of(in.path));
        } else {
            res.notes.push_back(std::string("the input could not be deleted: ") + strerror(errno));
        }
    }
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

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    cli::Args args(argv, {"-r", "--recursive", "-f", "--force", "--preserve-modtime", "--allow-damaged",
                          "--delete-input"},
                   {"-o", "--output-dir", "-j", "--jobs", "--level"});
    if (args.positional().empty())
        throw cli::UsageError{"no FILE or DIR given"};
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
    bool recursive = args.flag("-r") || args.flag("--recursive");
    opt.umask = umask(0);
    umask(opt.umask);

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

    // Outputs planned twice would overwrite each other: the later input fails.
    std::vector<std::string> outs(inputs.size());
    std::vector<std::string> clash(inputs.size());
    std::map<std::string, size_t> planned;
    std::vector<uint64_t> weights(inputs.size());
    cli::batch::Progress progress("convert", inputs.size(), cli::batch::stderr_is_terminal());
    for (size_t i = 0; i < inputs.size(); i++) {
        outs[i] = output_for(inputs[i], opt);
        auto [it, fresh] = planned.emplace(outs[i], i);
        if (!fresh)
            clash[i] = "its output " + outs[i] + " is also that of " + inputs[it->second].path;
        struct stat st;
        weights[i] = stat(inputs[i].path.c_str(), &st) == 0 ? (uint64_t) st.st_size + 1 : 1;
        progress.add_total(weights[i]);
    }

    install_temp_cleanup(std::max<size_t>(1, std::min<size_t>(opt.jobs, inputs.size())));
    Job job{ctx, opt, progress};
    std::vector<Result> results(inputs.size());
    size_t converted = 0, damaged = 0, failed = errors.size(), skipped = 0, not_carried = 0;
    double audio = 0;
    cli::batch::run_ordered(
        inputs.size(), opt.jobs,
        [&](size_t i) {
            if (!clash[i].empty()) {
                results[i].reason = clash[i];
                progress.advance(weights[i]);
                progress.file_done();
                return;
            }
            results[i] = convert_one(job, inputs[i], outs[i], weights[i]);
        },
        [&](size_t i) {
            Result &r = results[i];
            const std::string &path = inputs[i].path;
            progress.clear();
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
                break;
            }
            fflush(stdout);
            r = Result(); // what is printed need not be held
            progress.show(true);
        },
        [&] { progress.show(); });
    progress.clear();

    std::string summary = "convert: " + std::to_string(converted) + " converted";
    if (damaged)
        summary += " (" + std::to_string(damaged) + " with damage allowed)";
    summary += ", " + std::to_string(failed) + " failed";
    if (skipped)
        summary += ", " + std::to_string(skipped) + " not Monkey's Audio";
    if (not_carried)
        summary += "; " + std::to_string(not_carried) + (not_carried == 1 ? " item" : " items") +
                   " not carried (listed above)";
    char tail[96];
    snprintf(tail, sizeof tail, "; %s of audio in %.1f s", clock_text(audio).c_str(), progress.elapsed_seconds());
    printf("%s%s\n", summary.c_str(), tail);
    fflush(stdout);
    return failed || damaged ? 1 : 0;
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
                    "  --delete-input    delete each input once its FLAC file is proved (a\n"
                    "                    damaged input is kept)\n"
                    "\n"
                    "One line per file on standard output (failures on standard error), a\n"
                    "progress line on standard error when it is a terminal, and a summary.\n"
                    "\n"
                    "Exit status: 0 when every file was converted and none was damaged, 1\n"
                    "otherwise, 2 on a usage error.\n",
                    run});

} // namespace
