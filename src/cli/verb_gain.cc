// SPDX-License-Identifier: BSD-2-Clause
// gain: ReplayGain 2.0 values measured with libebur128 (EBU R128 integrated
// loudness, sample or true peak) and written into the files' APEv2 tags,
// track by track and, with -a, album by album, every edit under the file's
// lock with a rollback record, as tag's.
#include "batch.h"
#include "decoding.h"
#include "replaygain.h"
#include "tag_items.h"

#include "../host/file_update.h"
#include "../host/vfs.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>

// The decoder hands on 16-bit little-endian PCM, which libebur128 takes as
// the machine's shorts.
#if G_BYTE_ORDER != G_LITTLE_ENDIAN
#error "the PCM is taken as the machine's own 16-bit samples"
#endif

namespace {

namespace rg = cli::replaygain;

// ReplayGain 2.0 brings every file to -18 LUFS.
constexpr double REFERENCE_LUFS = -18.0;
constexpr size_t NONE = SIZE_MAX;

struct Options {
    bool album = false, by_tag = false, force = false, dry_run = false, quiet = false, json = false;
    bool allow_damaged = false, true_peak = false;
    unsigned jobs = 1;
};

struct StateFree {
    void operator()(ebur128_state *s) const { ebur128_destroy(&s); }
};
using State = std::unique_ptr<ebur128_state, StateFree>;

// What measuring one file gave.
struct Measured {
    std::string failure; // not measured: why
    std::string damage;  // measured, with damage allowed
    double loudness = -HUGE_VAL; // LUFS; -inf: no block above the gate
    double peak = 0;
    double seconds = 0;
    State state; // kept until its album's loudness is taken
};

// One file of the command.
struct Entry {
    cli::batch::Input in;
    std::string failure;  // why it cannot be measured, found before measuring
    bool foreign = false; // found in a folder, not Monkey's Audio: counted, left alone
    std::array<bool, rg::FIELDS> has{};
    std::string album_key; // empty: in no album
    size_t album = NONE;
    bool measure = false;
    Measured m;
};

struct Album {
    std::vector<size_t> members; // entries, in the order of the command
    bool measure = false;
};

// ---- before measuring: what each file's tag holds ----

std::string first_text(const APETagItem &i)
{
    const char *v = reinterpret_cast<const char *>(i.value);
    return std::string(v, strnlen(v, std::min<size_t>(i.size, 4096)));
}

std::string folder_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // One folder under any name.
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    return dir;
}

// Opens the file, has the plug-in recognise it, and reads which values its
// tag holds and its album's names. A file found in a folder that the
// plug-in does not recognise is foreign; one named, a failure.
void look(cli::Context &ctx, Entry &e, const Options &o)
{
    const std::string &path = e.in.path;
    std::string why;
    VFSFile *f = cli::open_input(path, why);
    if (!f) {
        e.failure = why;
        return;
    }
    InputPlugin *ip = ctx.plugin().input();
    if (!ip->is_our_file_from_vfs(const_cast<gchar *>(path.c_str()), f)) {
        const cli::Verdict v = cli::unrecognised_verdict(cli::plugin_api(ctx), f);
        orvane::host_table()->vfs_fclose(f);
        // As verify: a file in a folder that is not Monkey's Audio is
        // counted; one that is (or is named so and empty) and cannot be
        // measured fails, with what it is.
        if (cli::treat(v, path, e.in.walked) != cli::Treat::FAIL)
            e.foreign = true;
        else
            e.failure = path + ": " + v.text;
        return;
    }
    orvane::vfs_rewind(f);
    std::string album, artist;
    bool has_album = false;
    const bool read = cli::tags::each_item(
        cli::plugin_api(ctx), f,
        [&](APETagItem &i) {
            if ((i.flags & APE_ITEM_KIND_MASK) != APE_ITEM_TEXT)
                return;
            const std::string value(reinterpret_cast<const char *>(i.value), std::min<size_t>(i.size, 64));
            for (int k = 0; k < rg::FIELDS; k++)
                if (rg::holds(i.key, i.flags, value, (rg::Field) k))
                    e.has[k] = true;
            const std::string l = rg::loose(i.key);
            if (l == "album") {
                album = first_text(i);
                has_album = !album.empty();
            } else if (l == "albumartist") {
                artist = first_text(i);
            }
        },
        why);
    orvane::host_table()->vfs_fclose(f);
    if (!read) {
        e.failure = path + ": " + why;
        return;
    }
    if (o.by_tag && has_album)
        e.album_key = folder_of(path) + std::string(1, '\0') + album + std::string(1, '\0') + artist;
}

// ---- measuring ----

// Decodes the file into libebur128. With `keep`, the state stays for the
// album's loudness, with what it needs for that alone.
Measured measure(cli::Context &ctx, const std::string &path, const Options &o, unsigned frame_jobs, bool keep,
                 cli::batch::Progress &progress)
{
    Measured m;
    State st;
    unsigned channels = 0, rate = 0;
    std::vector<short> aligned;
    bool fed = true;
    cli::DecodeSink sink;
    // Silence keeps the measured signal the file's length.
    sink.silence_for_damage = o.allow_damaged;
    sink.start = [&](const APEContext &c) {
        const int mode = EBUR128_MODE_I | (o.true_peak ? EBUR128_MODE_TRUE_PEAK : EBUR128_MODE_SAMPLE_PEAK);
        st.reset(ebur128_init(c.channels, c.samplerate, mode));
        if (!st) {
            m.failure = "libebur128 cannot measure " + std::to_string(c.channels) + " channels at " +
                        std::to_string(c.samplerate) + " Hz";
            return false;
        }
        // One channel is heard from both speakers: as much as two channels
        // that each carry it.
        if (c.channels == 1)
            ebur128_set_channel(st.get(), 0, EBUR128_DUAL_MONO);
        channels = c.channels;
        rate = c.samplerate;
        return true;
    };
    sink.pcm = [&](const uint8_t *p, size_t n) {
        const size_t frames = n / (2 * channels);
        const short *samples = reinterpret_cast<const short *>(p);
        if (reinterpret_cast<uintptr_t>(p) % alignof(short) != 0) {
            aligned.resize(frames * channels);
            memcpy(aligned.data(), p, aligned.size() * sizeof(short));
            samples = aligned.data();
        }
        fed = ebur128_add_frames_short(st.get(), samples, frames) == EBUR128_SUCCESS;
        return fed;
    };
    sink.frame_done = [&](uint64_t bytes, uint64_t) { progress.advance(bytes); };
    const cli::DecodeReport r = cli::decode_file(ctx, path, sink, frame_jobs);
    if (!m.failure.empty())
        return m;
    if (!r.cannot_open.empty()) {
        m.failure = r.cannot_open;
        return m;
    }
    if (!r.recognised || !r.failure.empty()) {
        m.failure = path + ": " + cli::damage_summary(r);
        return m;
    }
    if (!fed) {
        m.failure = path + ": libebur128 could not take the audio (out of memory)";
        return m;
    }
    const std::string damage = cli::damage_summary(r);
    if (!damage.empty() && !o.allow_damaged) {
        m.failure = path + ": not measured: damaged (" + damage + "); --allow-damaged measures what decodes";
        return m;
    }
    m.damage = damage;
    if (r.silent_blocks)
        m.damage += "; " + cli::silence_amount(r.silent_blocks, rate) + " in place of what did not decode";
    m.seconds = rate ? (double) r.blocks_out / rate : 0;
    if (ebur128_loudness_global(st.get(), &m.loudness) != EBUR128_SUCCESS)
        m.loudness = -HUGE_VAL;
    for (unsigned c = 0; c < channels; c++) {
        double p = 0;
        if ((o.true_peak ? ebur128_true_peak(st.get(), c, &p) : ebur128_sample_peak(st.get(), c, &p)) ==
            EBUR128_SUCCESS)
            m.peak = std::max(m.peak, p);
    }
    if (keep) {
        // What the album's loudness needs is the blocks' loudness, which
        // the state keeps through a change of format; its buffer of 400 ms
        // of audio goes (to 1 channel at 16 Hz, libebur128's least).
        ebur128_change_parameters(st.get(), 1, 16);
        m.state = std::move(st);
    }
    return m;
}

// ---- writing ----

struct Written {
    bool ok = true, changed = false;
    std::string why;
    std::vector<std::string> replaced; // keys spelt otherwise
};

// The values into the file's tag: under the file's lock, read, changed and
// written through the plug-in's item reader and writer, with a rollback
// record; put back when anything fails. With dry_run, what would change.
Written write_values(cli::Context &ctx, const std::string &path, const std::vector<rg::Value> &values, bool dry_run)
{
    Written w;
    const cli::PluginApi &api = cli::plugin_api(ctx);
    cli::tags::Items items;
    if (dry_run) {
        VFSFile *f = cli::open_input(path, w.why);
        if (!f) {
            w.ok = false;
            return w;
        }
        w.ok = cli::tags::read(api, f, items, w.why);
        orvane::host_table()->vfs_fclose(f);
        if (!w.ok)
            w.why = path + ": " + w.why;
        else
            w.replaced = rg::put(items, values, w.changed);
        return w;
    }
    std::unique_ptr<orvane::FileUpdate> update = orvane::FileUpdate::begin(path, w.why);
    if (!update) {
        w.ok = false;
        return w;
    }
    VFSFile *f = update->file();
    InputPlugin *ip = ctx.plugin().input();
    // It may have been replaced since it was measured.
    const bool ours = ip->is_our_file_from_vfs(const_cast<gchar *>(path.c_str()), f);
    orvane::vfs_rewind(f);
    if (!ours) {
        w.why = "it is no longer a Monkey's Audio file";
    } else if (cli::tags::read(api, f, items, w.why)) {
        w.replaced = rg::put(items, values, w.changed);
        if (w.changed && !cli::tags::write(api, f, items))
            w.why = "the plug-in could not write the tag";
    }
    if (!w.why.empty()) {
        std::string undo;
        const bool back = !update->changed() || update->rollback(undo);
        w.why = path + ": " + w.why + "; " + (back ? std::string("the file is unchanged") : undo);
        w.ok = false;
        return w;
    }
    if (!update->commit(w.why)) {
        w.ok = false;
        return w;
    }
    if (!update->warning().empty())
        cli::error(update->warning());
    return w;
}

// ---- what is said ----

struct Tally {
    size_t written = 0, unchanged = 0, left = 0, silent = 0, failed = 0, damaged = 0, foreign = 0;
    double seconds = 0;
};

std::string json_number(double v, int decimals)
{
    if (!std::isfinite(v))
        return "null";
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string json_list(const std::vector<std::string> &v)
{
    std::string s = "[";
    for (size_t i = 0; i < v.size(); i++)
        s += (i ? ", " : "") + cli::json_string(v[i]);
    return s + "]";
}

std::string clock_text(double seconds)
{
    const long s = (long) (seconds + 0.5);
    char buf[32];
    snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

// The album's values, where it has them.
struct AlbumValues {
    bool have = false;
    double loudness = -HUGE_VAL, peak = 0;
    std::string withheld; // why the album gets none, said on each file's line
};

class Reporter {
public:
    Reporter(cli::Context &ctx, const Options &o, cli::batch::Progress &progress)
        : ctx_(ctx), o_(o), progress_(progress)
    {
    }

    // One file's outcome: written (or, dry, what would be), left alone,
    // silent, or failed; and its line.
    void file(Entry &e, const AlbumValues *album)
    {
        progress_.clear();
        const std::string &path = e.in.path;
        if (e.foreign) {
            t_.foreign++;
        } else if (!e.failure.empty() || !e.m.failure.empty()) {
            fail(path, e.failure.empty() ? e.m.failure : e.failure);
        } else if (!e.measure) {
            t_.left++;
            say(path, "left alone", "has " + std::string(o_.album ? "track and album" : "track") +
                                        " values (-f measures it again)");
        } else {
            measured(e, album);
        }
        e.m.state.reset();
        fflush(stdout);
        progress_.show(true);
    }

    void summary(double elapsed)
    {
        if (o_.quiet && !o_.json)
            return;
        if (o_.json) {
            printf("{\"summary\": {\"%s\": %zu, \"unchanged\": %zu, \"left_alone\": %zu, \"silent\": %zu, "
                   "\"failed\": %zu, \"damaged\": %zu, \"not_monkeys_audio\": %zu, \"audio_seconds\": %.1f, "
                   "\"seconds\": %.2f}}\n",
                   o_.dry_run ? "would_write" : "written", t_.written, t_.unchanged, t_.left, t_.silent, t_.failed,
                   t_.damaged, t_.foreign, t_.seconds, elapsed);
        } else {
            std::string line = "gain: " + std::to_string(t_.written) +
                               (o_.dry_run ? " to write (dry run: nothing written)" : " written");
            if (t_.unchanged)
                line += ", " + std::to_string(t_.unchanged) + " already so";
            line += ", " + std::to_string(t_.left) + " left alone, " + std::to_string(t_.silent) + " silent, " +
                    std::to_string(t_.failed) + " failed";
            if (t_.damaged)
                line += " (" + std::to_string(t_.damaged) + " measured with damage)";
            if (t_.foreign)
                line += ", " + std::to_string(t_.foreign) + " not Monkey's Audio";
            char tail[96];
            snprintf(tail, sizeof tail, "; %s of audio in %.1f s", clock_text(t_.seconds).c_str(), elapsed);
            printf("%s%s\n", line.c_str(), tail);
        }
        fflush(stdout);
    }

    void failed_argument() { t_.failed++; }
    bool failures() const { return t_.failed || t_.damaged; }

private:
    void fail(const std::string &path, const std::string &why)
    {
        t_.failed++;
        cli::error(why);
        if (o_.json)
            printf("{\"file\": %s, \"status\": \"failed\", \"message\": %s}\n", cli::json_string(path).c_str(),
                   cli::json_string(why).c_str());
    }

    void say(const std::string &path, const char *status, const std::string &text)
    {
        if (o_.json)
            printf("{\"file\": %s, \"status\": \"%s\", \"message\": %s}\n", cli::json_string(path).c_str(), status,
                   cli::json_string(text).c_str());
        else if (!o_.quiet)
            printf("%s: %s; %s\n", cli::printable(path).c_str(), status, cli::printable(text).c_str());
    }

    void measured(Entry &e, const AlbumValues *album)
    {
        const std::string &path = e.in.path;
        const Measured &m = e.m;
        t_.seconds += m.seconds;
        if (!m.damage.empty())
            t_.damaged++;
        if (!std::isfinite(m.loudness)) {
            t_.silent++;
            say(path, "silent",
                "nothing above the -70 LUFS gate (silence, or shorter than 0.4 s): no gain written");
            return;
        }
        std::vector<rg::Value> values = {{rg::TRACK_GAIN, rg::gain_text(REFERENCE_LUFS - m.loudness)},
                                         {rg::TRACK_PEAK, rg::peak_text(m.peak)}};
        std::string line = "track " + values[0].text + ", peak " + values[1].text;
        std::string album_note;
        if (album && album->have) {
            values.push_back({rg::ALBUM_GAIN, rg::gain_text(REFERENCE_LUFS - album->loudness)});
            values.push_back({rg::ALBUM_PEAK, rg::peak_text(album->peak)});
            line += "; album " + values[2].text + ", peak " + values[3].text;
        } else if (album) {
            album_note = "no album values: " + album->withheld;
        }
        const Written w = write_values(ctx_, path, values, o_.dry_run);
        if (!w.ok) {
            fail(path, w.why.empty() ? path + ": not written" : w.why);
            return;
        }
        (w.changed ? t_.written : t_.unchanged)++;
        if (o_.json) {
            std::string items;
            for (const rg::Value &v : values)
                items += std::string(items.empty() ? "" : ", ") + cli::json_string(rg::key(v.field)) + ": " +
                         cli::json_string(v.text);
            printf("{\"file\": %s, \"status\": \"%s\", \"loudness_lufs\": %s, \"peak\": %s, \"items\": {%s}",
                   cli::json_string(path).c_str(),
                   !w.changed ? "unchanged" : o_.dry_run ? "would write" : "written",
                   json_number(m.loudness, 2).c_str(), json_number(m.peak, 6).c_str(), items.c_str());
            if (album && album->have)
                printf(", \"album_loudness_lufs\": %s", json_number(album->loudness, 2).c_str());
            if (!album_note.empty())
                printf(", \"album\": %s", cli::json_string(album_note).c_str());
            printf(", \"replaced\": %s", json_list(w.replaced).c_str());
            if (!m.damage.empty())
                printf(", \"damage\": %s", cli::json_string(m.damage).c_str());
            printf("}\n");
            return;
        }
        if (o_.quiet)
            return;
        if (o_.dry_run)
            line = (w.changed ? "would write " : "already so: ") + line;
        else if (!w.changed)
            line += " (already so)";
        if (!album_note.empty())
            line += "; " + album_note;
        if (!w.replaced.empty()) {
            line += std::string(o_.dry_run ? "; would replace " : "; replaced ");
            for (size_t i = 0; i < w.replaced.size(); i++)
                line += (i ? ", '" : "'") + w.replaced[i] + "'";
        }
        if (!m.damage.empty())
            line += "; measured with damage: " + m.damage;
        printf("%s: %s\n", cli::printable(path).c_str(), cli::printable(line).c_str());
    }

    cli::Context &ctx_;
    const Options &o_;
    cli::batch::Progress &progress_;
    Tally t_;
};

// The album's loudness from its files' blocks taken together, when every
// file of it was measured.
AlbumValues album_values(std::vector<Entry> &entries, const Album &a)
{
    AlbumValues v;
    std::vector<ebur128_state *> states;
    for (size_t k : a.members) {
        const Entry &e = entries[k];
        if (!e.failure.empty() || !e.m.failure.empty()) {
            v.withheld = e.in.path + " was not measured";
            return v;
        }
        if (e.m.state)
            states.push_back(e.m.state.get());
        v.peak = std::max(v.peak, e.m.peak);
    }
    if (!states.empty() && ebur128_loudness_global_multiple(states.data(), states.size(), &v.loudness) ==
                               EBUR128_SUCCESS &&
        std::isfinite(v.loudness))
        v.have = true;
    else
        v.withheld = "the album is silent";
    return v;
}

Options parse(const cli::Args &args)
{
    Options o;
    o.by_tag = args.flag("--album-by-tag");
    o.album = o.by_tag || args.flag("-a") || args.flag("--album");
    o.force = args.flag("-f") || args.flag("--force");
    o.dry_run = args.flag("-n") || args.flag("--dry-run");
    o.quiet = args.flag("-q") || args.flag("--quiet");
    o.json = args.flag("--json");
    o.allow_damaged = args.flag("--allow-damaged");
    o.true_peak = args.flag("--true-peak");
    o.jobs = cli::jobs_option(args);
    return o;
}

// The entries in the order their lines come: album by album, each where its
// first file was named or found.
std::vector<size_t> group(std::vector<Entry> &entries, std::vector<Album> &albums, const Options &o)
{
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < entries.size(); i++) {
        Entry &e = entries[i];
        if (e.album_key.empty())
            continue;
        auto it = index.find(e.album_key);
        if (it == index.end()) {
            it = index.emplace(e.album_key, albums.size()).first;
            albums.emplace_back();
        }
        e.album = it->second;
        albums[e.album].members.push_back(i);
    }
    // Each album's group stands where its first file was.
    std::vector<size_t> order;
    std::vector<char> placed(albums.size(), 0);
    for (size_t i = 0; i < entries.size(); i++) {
        const Entry &e = entries[i];
        if (e.album == NONE) {
            order.push_back(i);
        } else if (!placed[e.album]) {
            placed[e.album] = 1;
            for (size_t k : albums[e.album].members)
                order.push_back(k);
        }
    }
    // What is measured: a file that lacks a value; in an album, every file
    // of it as soon as one lacks one.
    for (Entry &e : entries) {
        if (!e.failure.empty() || e.foreign)
            continue;
        const bool track = e.has[rg::TRACK_GAIN] && e.has[rg::TRACK_PEAK];
        const bool whole = track && e.has[rg::ALBUM_GAIN] && e.has[rg::ALBUM_PEAK];
        const bool lacks = o.album && e.album != NONE ? !whole : !track;
        e.measure = o.force || lacks;
        if (e.album != NONE && e.measure)
            albums[e.album].measure = true;
    }
    for (Album &a : albums)
        if (a.measure)
            for (size_t k : a.members)
                if (entries[k].failure.empty())
                    entries[k].measure = true;
    return order;
}

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    cli::Args args(argv,
                   {"-r", "--recursive", "-a", "--album", "--album-by-tag", "-f", "--force", "-n", "--dry-run", "-q",
                    "--quiet", "--json", "--allow-damaged", "--true-peak"},
                   {"-j", "--jobs"});
    if (args.positional().empty())
        throw cli::UsageError{"no FILE or DIR given"};
    const Options o = parse(args);
    const bool recursive = args.flag("-r") || args.flag("--recursive");

    std::vector<std::string> errors;
    std::vector<cli::batch::Input> inputs = cli::batch::collect(args.positional(), recursive, errors);
    // Load the plug-in and look up its operations before any thread starts.
    cli::plugin_api(ctx);
    orvane::host_table();

    // A file named twice (or found twice) is measured once.
    std::vector<Entry> entries;
    std::set<std::pair<dev_t, ino_t>> seen;
    for (cli::batch::Input &in : inputs) {
        struct stat st;
        if (stat(in.path.c_str(), &st) == 0 && !seen.insert({st.st_dev, st.st_ino}).second)
            continue;
        entries.emplace_back();
        entries.back().in = std::move(in);
    }
    for (Entry &e : entries) {
        look(ctx, e, o);
        // A file of the folder that cannot be read is of its album all the
        // same: the album is not whole without it.
        if (o.album && !o.by_tag && !e.foreign)
            e.album_key = folder_of(e.in.path);
    }
    std::vector<Album> albums;
    const std::vector<size_t> order = group(entries, albums, o);

    size_t to_measure = 0;
    for (const Entry &e : entries)
        to_measure += e.measure;
    cli::batch::Progress progress("gain", to_measure, !o.quiet && cli::batch::stderr_is_terminal());
    for (const Entry &e : entries) {
        struct stat st;
        if (e.measure && stat(e.in.path.c_str(), &st) == 0)
            progress.add_total((uint64_t) st.st_size);
    }
    // Files side by side, each measured in order on one thread; what jobs
    // are left over decode the frames of each.
    const unsigned workers = (unsigned) std::max<size_t>(1, std::min<size_t>(o.jobs, to_measure));
    const unsigned frame_jobs = std::max(1u, o.jobs / workers);

    Reporter report(ctx, o, progress);
    for (const std::string &e : errors) {
        cli::error(e);
        report.failed_argument();
    }
    if (to_measure)
        progress.show(true);
    cli::batch::run_ordered(
        order.size(), workers,
        [&](size_t i) {
            Entry &e = entries[order[i]];
            if (!e.measure)
                return;
            e.m = measure(ctx, e.in.path, o, frame_jobs, e.album != NONE, progress);
            progress.add_audio(e.m.seconds);
            progress.file_done();
        },
        [&](size_t i) {
            Entry &e = entries[order[i]];
            if (e.album == NONE) {
                report.file(e, nullptr);
                return;
            }
            // An album is written once its last file is measured.
            const Album &a = albums[e.album];
            if (a.members.back() != order[i])
                return;
            const AlbumValues v = a.measure ? album_values(entries, a) : AlbumValues();
            for (size_t k : a.members)
                report.file(entries[k], &v);
        },
        [&] { progress.show(); });
    progress.clear();
    report.summary(progress.elapsed_seconds());
    return report.failures() ? 1 : 0;
}

cli::Registrar reg(
    {"gain", "measure loudness (ReplayGain 2.0, EBU R128) and write it into the files' tags",
     "usage: orvane-host gain FILE|DIR... [-r] [-a | --album-by-tag] [-j N] [-f] [-n] [-q]\n"
     "                        [--json] [--allow-damaged] [--true-peak]\n"
     "\n"
     "Decodes each Monkey's Audio FILE and measures it with libebur128, as\n"
     "ReplayGain 2.0 asks: the integrated loudness of EBU R128 (ITU-R BS.1770,\n"
     "gated at -70 LUFS and 10 LU below the ungated level), and the peak. A file\n"
     "of one channel is measured as heard from both speakers (dual mono), as\n"
     "loud as two channels that each carry it. Its APEv2 tag gets\n"
     "  REPLAYGAIN_TRACK_GAIN  -18 LUFS less the loudness, in dB with two\n"
     "                         decimals: \"-6.52 dB\", \"+5.00 dB\"\n"
     "  REPLAYGAIN_TRACK_PEAK  the sample peak: the largest sample of any\n"
     "                         channel as a ratio of full scale (32768), with\n"
     "                         six decimals: \"0.988553\" (with --true-peak, the\n"
     "                         true peak instead)\n"
     "and, with -a, REPLAYGAIN_ALBUM_GAIN and REPLAYGAIN_ALBUM_PEAK from the\n"
     "loudness of the album's files taken together (their 400 ms blocks gated\n"
     "as one programme, not their gains averaged) and the largest of their\n"
     "peaks. Each key is one text item in this spelling: items of the same\n"
     "key in another case or spelling (replaygain_track_gain, \"Replay Gain\n"
     "(track)\", \"Peak Level (album)\", the radio and audiophile names of the\n"
     "first proposal) are replaced by it, where the first of them stood, and\n"
     "named on the file's line. Every other item stays as it was.\n"
     "\n"
     "  -r, --recursive  go through folders; files there that are not Monkey's\n"
     "                   Audio are counted and left alone; one that is empty\n"
     "                   (named .ape), cut short or unsupported fails, said\n"
     "                   as verify says it\n"
     "  -a, --album      the files of one folder are an album\n"
     "  --album-by-tag   the files of one folder with the same ALBUM and\n"
     "                   ALBUMARTIST (or Album Artist) are an album; a file\n"
     "                   without ALBUM is in none and gets track values only\n"
     "  -j N, --jobs N   measure N files side by side (default: one per\n"
     "                   processor); with fewer files than N, the rest decode\n"
     "                   each file's frames side by side. The values are the\n"
     "                   same whatever N.\n"
     "  -f, --force      measure and write files that already have values\n"
     "  -n, --dry-run    write nothing: each line says what would be written\n"
     "  -q, --quiet      no line per file, no summary, no progress; failures\n"
     "                   are still said on standard error\n"
     "  --json           one JSON object per file instead of its line: file,\n"
     "                   status (written, would write, unchanged, left alone,\n"
     "                   silent, failed), loudness_lufs, peak, items (each\n"
     "                   key and its text), album_loudness_lufs, replaced\n"
     "                   (keys spelt otherwise), damage, message; then\n"
     "                   {\"summary\": {...}}\n"
     "  --allow-damaged  measure a file with damaged or missing frames, a\n"
     "                   frame that fails given as what decoded, then silence\n"
     "                   to its announced length (one refused, all silence),\n"
     "                   and say so with the blocks of silence; the frames past\n"
     "                   the end of a file cut short are not there; without it\n"
     "                   such a file is not measured\n"
     "  --true-peak      REPLAYGAIN_*_PEAK is libebur128's true peak (the\n"
     "                   signal between the samples, found by oversampling;\n"
     "                   may pass 1.0), which takes several times as long\n"
     "\n"
     "A file whose tag already holds the values (track gain and peak; with -a,\n"
     "the album's too) under these keys is left alone and said so, unless -f;\n"
     "an album is measured, and each of its files written, as soon as one of\n"
     "them lacks a value. A file with nothing above the -70 LUFS gate (silence,\n"
     "or less than 0.4 s) gets no gain, and its line says so. A file named in\n"
     "an album that cannot be measured (damaged, unreadable) leaves the others\n"
     "their track values, without album values.\n"
     "\n"
     "Each edit goes as tag's does: under FILE's lock (flock), with a rollback\n"
     "record beside it (.orvane-rollback-INODE) of what the edit would\n"
     "destroy, so that an edit that fails or is interrupted (killed, disk full,\n"
     "power lost) leaves FILE as it was, put back at once or on its next open.\n"
     "An edit that changes nothing writes nothing. The audio is never written.\n"
     "\n"
     "One line per file on standard output, in the order of the files (album\n"
     "by album with -a):\n"
     "  FILE: track -6.52 dB, peak 0.988553[; album -7.01 dB, peak 0.999969]\n"
     "failures on standard error, a progress line on standard error when it is\n"
     "a terminal, and a summary:\n"
     "  gain: N written, N left alone, N silent, N failed; H:MM:SS of audio in S s\n"
     "\n"
     "Exit status: 0 when every file was written, left alone or silent; 1 when\n"
     "one could not be opened, read, measured or written, was damaged (also\n"
     "with --allow-damaged), or was named and is not Monkey's Audio; 2 on a\n"
     "usage error.\n",
     run});

} // namespace
