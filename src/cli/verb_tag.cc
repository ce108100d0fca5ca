// tag: lists and edits the APEv2 tags of Monkey's Audio files. The seven
// fields the player knows go through its record update (update_song_tuple);
// every other item through the plug-in's item reader and writer; every edit
// under the file's lock with a rollback record.
#include "batch.h"
#include "output_file.h"
#include "tag_items.h"

#include "../host/file_update.h"
#include "../host/tuple.h"
#include "../host/vfs.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>

namespace {

using cli::tags::Items;

struct Editable {
    const char *name; // option --NAME and --clear NAME
    gint field;
    const char *key;  // the item the plug-in's update writes
    bool number;
};

const Editable editable[] = {
    {"title", FIELD_TITLE, "Title", false},       {"artist", FIELD_ARTIST, "Artist", false},
    {"album", FIELD_ALBUM, "Album", false},       {"comment", FIELD_COMMENT, "Comment", false},
    {"genre", FIELD_GENRE, "Genre", false},       {"year", FIELD_YEAR, "Year", true},
    {"track", FIELD_TRACK_NUMBER, "Track", true},
};

// A cover larger than this is refused: the tag would outgrow what readers
// hold (the plug-in reads tags of 64 MiB at most, FLAC's picture block holds
// 16 MiB).
const size_t MAX_PICTURE_BYTES = 16u << 20;

int parse_number(const std::string &option, const std::string &text)
{
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        throw cli::UsageError{option + " needs a whole number, not '" + text + "'"};
    return (int) v;
}

// A text option's value as UTF-8, converted from the locale's character set.
// The C locale's is plain ASCII, which UTF-8 extends: there the text is taken
// as UTF-8, as most programs do. Bytes that are not text in that set are
// refused rather than written into the tag as they stand.
std::string command_line_text(const std::string &option, const std::string &value)
{
    const char *charset = nullptr;
    const bool utf8 = g_get_charset(&charset);
    const std::string name = charset ? charset : "";
    if (utf8 || name == "ANSI_X3.4-1968" || name == "ASCII" || name == "US-ASCII") {
        if (!g_utf8_validate(value.data(), (gssize) value.size(), nullptr))
            throw cli::UsageError{option + " needs text, and its value is not valid UTF-8"};
        return value;
    }
    gchar *out = g_convert(value.data(), (gssize) value.size(), "UTF-8", name.c_str(), nullptr,
                           nullptr, nullptr);
    if (!out)
        throw cli::UsageError{option + " needs text, and its value is not valid in the locale's " +
                              name};
    std::string text = out;
    g_free(out);
    return text;
}

std::string read_all(FILE *f, size_t limit, bool &too_large)
{
    std::string out;
    char buf[65536];
    size_t n;
    too_large = false;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        if (out.size() + n > limit) {
            too_large = true;
            return out;
        }
        out.append(buf, n);
    }
    return out;
}

// A file named by an option, whole; "-" is standard input. Throws UsageError
// when it cannot be read or is larger than `limit`.
std::string option_file(const std::string &option, const std::string &path, size_t limit)
{
    FILE *f = path == "-" ? stdin : fopen(path.c_str(), "rb");
    if (!f)
        throw cli::UsageError{option + ": cannot open " + path + ": " + cli::system_reason(errno)};
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        throw cli::UsageError{option + ": " + path + " is a folder, not a file"};
    }
    bool too_large = false;
    std::string bytes = read_all(f, limit, too_large);
    const bool failed = ferror(f);
    if (f != stdin)
        fclose(f);
    if (failed)
        throw cli::UsageError{option + ": cannot read " + path};
    if (too_large)
        throw cli::UsageError{option + ": " + path + " is larger than " + std::to_string(limit >> 20) + " MiB"};
    return bytes;
}

// What the command asks, read and checked before any file is touched.
struct Request {
    bool list = false, json = false, quiet = false, preserve_modtime = false, force = false;
    // The seven fields, through the plug-in's record update.
    std::map<const Editable *, std::string> texts;
    std::map<const Editable *, int> numbers;
    std::vector<const Editable *> cleared;
    // Items.
    bool remove_all = false;
    std::vector<std::string> removed;
    std::vector<cli::tags::Entry> set; // --import-tags, then --set
    bool picture = false;
    std::string picture_item; // file name, NUL, the image
    std::string export_tags, export_picture;

    bool edits_fields() const { return !texts.empty() || !numbers.empty() || !cleared.empty(); }
    bool edits_items() const { return remove_all || !removed.empty() || !set.empty() || picture; }
    bool edits() const { return edits_fields() || edits_items(); }
    // The key belongs to a field option, which sets or clears it.
    bool field_owns(const std::string &key) const
    {
        for (const Editable &e : editable)
            if (cli::tags::same_key(key, e.key) &&
                (texts.count(&e) || numbers.count(&e) ||
                 std::find(cleared.begin(), cleared.end(), &e) != cleared.end()))
                return true;
        return false;
    }
};

const Editable *field_named(const std::string &name)
{
    for (const Editable &e : editable)
        if (name == e.name)
            return &e;
    return nullptr;
}

void add_set(Request &r, const std::string &key, const std::string &value)
{
    for (cli::tags::Entry &e : r.set)
        if (cli::tags::same_key(e.key, key)) {
            e.values.push_back(value);
            return;
        }
    r.set.push_back({key, {value}});
}

std::string base_name(const std::string &path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p.substr(p.rfind('/') + 1);
}

Request parse(const cli::Args &args)
{
    Request r;
    r.list = args.flag("--list");
    r.json = args.flag("--json");
    r.quiet = args.flag("-q") || args.flag("--quiet");
    r.preserve_modtime = args.flag("--preserve-modtime");
    r.force = args.flag("-f") || args.flag("--force");
    if (r.json)
        r.list = true;

    for (const std::string &name : args.values("--clear")) {
        const Editable *e = field_named(name);
        if (!e)
            throw cli::UsageError{"--clear takes title, artist, album, comment, genre, year or track, not '" +
                                  name + "'"};
        if (args.has(std::string("--") + name))
            throw cli::UsageError{"--" + name + " and --clear " + name + " contradict each other"};
        r.cleared.push_back(e);
    }
    for (const Editable &e : editable) {
        const std::string option = std::string("--") + e.name;
        if (!args.has(option))
            continue;
        if (e.number)
            r.numbers[&e] = parse_number(option, args.value(option));
        else
            r.texts[&e] = command_line_text(option, args.value(option));
    }

    r.remove_all = args.flag("--remove-all");
    for (const std::string &key : args.values("--remove")) {
        const std::string problem = cli::tags::key_problem(key);
        if (!problem.empty())
            throw cli::UsageError{"--remove " + key + ": " + problem};
        r.removed.push_back(key);
    }
    for (const std::string &file : args.values("--import-tags")) {
        std::vector<cli::tags::Entry> entries;
        std::string why;
        if (!cli::tags::parse_lines(option_file("--import-tags", file, 64u << 20), entries, why))
            throw cli::UsageError{"--import-tags " + file + ": " + why};
        for (const cli::tags::Entry &e : entries)
            for (const std::string &v : e.values)
                add_set(r, e.key, v);
    }
    for (const std::string &kv : args.values("--set")) {
        const size_t eq = kv.find('=');
        if (eq == std::string::npos)
            throw cli::UsageError{"--set takes KEY=VALUE, not '" + kv + "'"};
        const std::string key = kv.substr(0, eq);
        const std::string problem = cli::tags::key_problem(key);
        if (!problem.empty())
            throw cli::UsageError{"--set " + kv + ": " + problem};
        const std::string value = command_line_text("--set " + key, kv.substr(eq + 1));
        if (value.empty())
            throw cli::UsageError{"--set " + key + "= has no value (--remove " + key + " removes the item)"};
        add_set(r, key, value);
    }
    if (args.has("--import-picture")) {
        const std::string file = args.value("--import-picture");
        const std::string image = option_file("--import-picture", file, MAX_PICTURE_BYTES);
        if (image.empty())
            throw cli::UsageError{"--import-picture: " + file + " is empty"};
        r.picture = true;
        r.picture_item = (file == "-" ? std::string("cover") : base_name(file)) + std::string(1, '\0') + image;
    }
    r.export_tags = args.value("--export-tags");
    r.export_picture = args.value("--export-picture");

    // A key is changed by one option only.
    std::set<std::string> named;
    auto claim = [&](const std::string &key, const std::string &by) {
        gchar *folded = g_ascii_strdown(key.c_str(), -1);
        const bool fresh = named.insert(folded).second;
        g_free(folded);
        if (!fresh)
            throw cli::UsageError{"'" + key + "' is changed by more than one option (" + by + ")"};
    };
    for (const Editable &e : editable)
        if (r.field_owns(e.key))
            claim(e.key, std::string("--") + e.name);
    for (const std::string &k : r.removed)
        claim(k, "--remove");
    for (const cli::tags::Entry &e : r.set)
        claim(e.key, "--set or --import-tags");
    if (r.picture)
        claim(cli::tags::FRONT_COVER, "--import-picture");
    return r;
}

// ---- one file ----

struct File {
    const std::string &path;
    bool many; // lines are prefixed with the file's name
};

void print_list(const File &file, const Items &items, const Request &r)
{
    if (r.json)
        cli::tags::write_json(stdout, file.path, items);
    else
        cli::tags::write_lines(stdout, file.many ? file.path + ":" : "", items, true);
}

bool export_tags(const File &file, const Items &items, const Request &r)
{
    cli::OutputFile out;
    std::string err;
    if (!out.open(r.export_tags, {file.path}, r.force, err)) {
        cli::error(err);
        return false;
    }
    // Binary items are not text: --export-picture writes a cover.
    if (!cli::tags::write_lines(out.stream(), file.many ? file.path + ":" : "", items, false) || !out.commit(err)) {
        cli::error(err.empty() ? out.name() + ": write failed" : err);
        return false;
    }
    return true;
}

bool export_picture(const File &file, const Items &items, const Request &r)
{
    for (const cli::tags::Item &i : items) {
        if (!cli::tags::same_key(i.key, cli::tags::FRONT_COVER) || cli::tags::kind_of(i) != cli::tags::Kind::Binary)
            continue;
        // A file name, a NUL, then the image.
        const size_t nul = i.value.find('\0');
        const std::string image = nul == std::string::npos ? i.value : i.value.substr(nul + 1);
        cli::OutputFile out;
        std::string err;
        if (!out.open(r.export_picture, {file.path}, r.force, err)) {
            cli::error(err);
            return false;
        }
        if (fwrite(image.data(), 1, image.size(), out.stream()) != image.size() || !out.commit(err)) {
            cli::error(err.empty() ? out.name() + ": write failed" : err);
            return false;
        }
        return true;
    }
    cli::error(file.path + ": no binary " + std::string(cli::tags::FRONT_COVER) + " item to export");
    return false;
}

// The outputs a run asks for besides edits: the list and the exports.
bool show(const File &file, const Items &items, const Request &r)
{
    bool ok = true;
    if (r.list)
        print_list(file, items, r);
    if (!r.export_tags.empty())
        ok = export_tags(file, items, r) && ok;
    if (!r.export_picture.empty())
        ok = export_picture(file, items, r) && ok;
    return ok;
}

bool recognised(InputPlugin *ip, const std::string &path, VFSFile *f)
{
    const bool yes = ip->is_our_file_from_vfs && ip->is_our_file_from_vfs(const_cast<gchar *>(path.c_str()), f);
    orvane::vfs_rewind(f);
    if (!yes)
        cli::error(path + ": not a Monkey's Audio file (the plug-in does not recognise it); not tagged");
    return yes;
}

// Listing and exporting only: the file is opened for reading and never
// written.
bool look(cli::Context &ctx, const File &file, const Request &r)
{
    std::string why;
    VFSFile *f = cli::open_input(file.path, why);
    if (!f) {
        cli::error(why);
        return false;
    }
    Items items;
    bool ok = recognised(ctx.plugin().input(), file.path, f) && cli::tags::read(cli::plugin_api(ctx), f, items, why);
    if (!ok && !why.empty())
        cli::error(file.path + ": " + why);
    orvane::host_table()->vfs_fclose(f);
    return ok && show(file, items, r);
}

// The seven fields through the player's record update. The update writes
// every managed item from the record and the others in its own order, so
// the tag is then put back as it stood but for the items of the fields
// given: the others keep their places, spellings, every value, a year
// "2001-05-03".
// Items as a digest of each: what an edit compares with, without holding a
// tag of covers once more.
struct Fingerprint {
    std::string key;
    uint32_t flags;
    size_t size;
    std::string digest;
};
using Snapshot = std::vector<Fingerprint>;

Fingerprint fingerprint(const char *key, uint32_t flags, const void *value, size_t size)
{
    gchar *digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, (const guchar *) value, size);
    Fingerprint out{key, flags, size, digest ? digest : ""};
    g_free(digest);
    return out;
}

Snapshot snapshot(const Items &items)
{
    Snapshot out;
    for (const cli::tags::Item &i : items)
        out.push_back(fingerprint(i.key.c_str(), i.flags, i.value.data(), i.value.size()));
    return out;
}

bool same_items(const Items &a, const Snapshot &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        const Fingerprint now = fingerprint(a[i].key.c_str(), a[i].flags, a[i].value.data(), a[i].value.size());
        if (now.key != b[i].key || now.flags != b[i].flags || now.size != b[i].size || now.digest != b[i].digest)
            return false;
    }
    return true;
}

// The file's tag as a snapshot, and the items under the keys `wanted` says:
// the others are not held.
template <class Wanted>
bool read_some(const cli::PluginApi &api, VFSFile *f, Wanted wanted, Items &some, Snapshot &all, std::string &why)
{
    some.clear();
    all.clear();
    return cli::tags::each_item(
        api, f,
        [&](APETagItem &i) {
            all.push_back(fingerprint(i.key, i.flags, i.value, i.size));
            if (wanted(std::string(i.key)))
                some.push_back({i.key, i.flags, std::string((const char *) i.value, i.size)});
        },
        why);
}

bool update_fields(cli::Context &ctx, const File &file, const Request &r, VFSFile *f, Items &items,
                   Snapshot &in_file, std::string &why)
{
    InputPlugin *ip = ctx.plugin().input();
    gchar *name = const_cast<gchar *>(file.path.c_str());
    orvane::TupleRef tuple(ip->probe_for_tuple ? ip->probe_for_tuple(name, f) : ip->get_song_tuple(name));
    if (!tuple) {
        why = "the plug-in cannot describe it";
        return false;
    }
    for (const auto &[e, text] : r.texts)
        orvane::tuple_associate_string(tuple.get(), e->field, nullptr, text.c_str());
    for (const auto &[e, n] : r.numbers)
        orvane::tuple_associate_int(tuple.get(), e->field, nullptr, n);
    for (const Editable *e : r.cleared)
        orvane::tuple_disassociate(tuple.get(), e->field, nullptr);
    orvane::vfs_rewind(f);
    if (!ip->update_song_tuple(tuple.get(), f)) {
        why = "the plug-in could not update the tag";
        return false;
    }
    // Only the fields' items are taken from the file now; the rest stand as
    // they were read.
    Items updated;
    if (!read_some(cli::plugin_api(ctx), f, [&](const std::string &key) { return r.field_owns(key); }, updated,
                   in_file, why))
        return false;
    for (const Editable &e : editable) {
        if (!r.field_owns(e.key))
            continue;
        size_t where = items.size();
        for (size_t i = 0; i < items.size() && where == items.size(); i++)
            if (cli::tags::same_key(items[i].key, e.key))
                where = i;
        cli::tags::remove(items, e.key);
        where = std::min(where, items.size());
        for (const cli::tags::Item &now : updated)
            if (cli::tags::same_key(now.key, e.key))
                items.insert(items.begin() + (long) where++, now);
    }
    return true;
}

void apply_items(const Request &r, Items &items)
{
    if (r.remove_all) {
        Items kept;
        for (const cli::tags::Item &i : items)
            if (r.field_owns(i.key))
                kept.push_back(i);
        items = kept;
    }
    for (const std::string &key : r.removed)
        cli::tags::remove(items, key);
    for (const cli::tags::Entry &e : r.set)
        cli::tags::set(items, e.key, e.values);
    if (r.picture)
        cli::tags::set_binary(items, cli::tags::FRONT_COVER, r.picture_item);
}


// An edit: under the file's lock, from reading its tag to writing the new
// one, with a rollback record, so that an edit made meanwhile by another
// program is neither lost nor undone, and an interrupted one leaves the file
// as it was.
bool edit(cli::Context &ctx, const File &file, const Request &r)
{
    std::string why;
    struct stat times;
    const bool have_times = stat(file.path.c_str(), &times) == 0;
    // An interrupted edit of the file is put back first, and said so.
    std::unique_ptr<orvane::FileUpdate> update = orvane::FileUpdate::begin(file.path, why);
    if (!update) {
        // Missing, a folder, unreadable: said in the words of the other verbs.
        std::string unreadable;
        if (VFSFile *probe = cli::open_input(file.path, unreadable))
            orvane::host_table()->vfs_fclose(probe);
        else if (unreadable.find("rollback record") == std::string::npos)
            why = unreadable;
        cli::error(why + "; not tagged");
        return false;
    }
    VFSFile *f = update->file();
    if (!recognised(ctx.plugin().input(), file.path, f))
        return false;
    const cli::PluginApi &api = cli::plugin_api(ctx);
    Items items;
    bool ok = cli::tags::read(api, f, items, why);
    const Snapshot original = snapshot(items);
    Snapshot in_file = original; // what the file holds at each point
    if (ok && r.edits_fields())
        ok = update_fields(ctx, file, r, f, items, in_file, why);
    if (ok) {
        apply_items(r, items);
        if (!same_items(items, in_file) && !cli::tags::write(api, f, items)) {
            why = "the plug-in could not write the tag";
            ok = false;
        }
    }
    if (!ok) {
        // The system's reason where a change failed, not only the plug-in's word.
        const std::string reason = update->failure().empty() ? file.path + ": " + why : update->failure();
        std::string undo;
        const bool back = !update->changed() || update->rollback(undo);
        cli::error(reason + "; " + (back ? std::string("the file is unchanged") : undo));
        return false;
    }
    const bool changed = update->changed();
    if (!update->commit(why)) {
        cli::error(why);
        return false;
    }
    if (!update->warning().empty())
        cli::error(update->warning());
    // The times go back while the lock is still held.
    if (r.preserve_modtime && have_times && changed) {
        const struct timespec t[2] = {times.st_atim, times.st_mtim};
        if (utimensat(AT_FDCWD, file.path.c_str(), t, 0) != 0)
            cli::error(file.path + ": cannot keep its times: " + cli::system_reason(errno));
    }
    update.reset();
    if (!r.quiet && !r.list)
        printf("%s: %s\n", file.path.c_str(), same_items(items, original) ? "tag unchanged" : "tag written");
    return show(file, items, r);
}

// tag --recover: interrupted edits put back (or, with --forward, finished)
// without editing; alone, the pending records listed; with --prune, the
// records whose files are gone removed.
int recover(const cli::Args &args)
{
    const std::vector<std::string> &files = args.positional();
    const bool forward = args.flag("--forward"), prune = args.flag("--prune");
    const bool recursive = args.flag("-r") || args.flag("--recursive");
    if (prune && !files.empty())
        throw cli::UsageError{"--recover --prune takes no FILE"};
    if (files.empty()) {
        std::string error;
        if (prune) {
            std::vector<std::string> said;
            const bool ok = orvane::prune_records(said, error);
            for (const std::string &line : said)
                printf("%s\n", line.c_str());
            if (!error.empty())
                cli::error(error);
            if (said.empty() && error.empty())
                printf("no rollback record to prune\n");
            return ok && error.empty() ? 0 : 1;
        }
        const std::vector<orvane::RecordSummary> all = orvane::list_records(error);
        if (!error.empty() && error.find("does not exist") == std::string::npos) {
            cli::error(error);
            return 1;
        }
        for (const orvane::RecordSummary &s : all)
            printf("%s: %s (record %s)\n", s.file.empty() ? "?" : s.file.c_str(), s.state.c_str(), s.record.c_str());
        if (all.empty())
            printf("no rollback records\n");
        return 0;
    }
    std::vector<std::string> errors;
    const std::vector<cli::batch::Input> inputs = cli::batch::collect(files, recursive, errors);
    for (const std::string &e : errors)
        cli::error(e);
    size_t failed = errors.size(), found = 0;
    for (const cli::batch::Input &in : inputs) {
        // In a folder, only the files that have a record are opened for writing.
        if (in.walked) {
            const std::string record = orvane::record_path_of(in.path);
            struct stat st;
            if (record.empty() || lstat(record.c_str(), &st) != 0)
                continue;
        }
        std::string said;
        const orvane::Recovery done = orvane::recover_file(in.path, forward, said);
        found += done != orvane::Recovery::Nothing;
        if (done == orvane::Recovery::Refused || done == orvane::Recovery::Failed) {
            cli::error(said);
            failed++;
        } else if (!args.flag("-q") && !args.flag("--quiet")) {
            printf("%s\n", said.c_str());
        }
        fflush(stdout);
    }
    if (recursive && !found && !failed)
        printf("no interrupted tag edit there\n");
    return failed ? 1 : 0;
}

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    std::vector<std::string> valued = {"--clear",       "--charset",     "--set",           "--remove",
                                       "--import-tags", "--export-tags", "--import-picture", "--export-picture"};
    for (const Editable &e : editable)
        valued.push_back(std::string("--") + e.name);
    cli::Args args(argv,
                   {"--list", "--json", "--remove-all", "--preserve-modtime", "-q", "--quiet", "-f", "--force",
                    "--recover", "--forward", "--prune", "-r", "--recursive"},
                   valued);
    const std::vector<std::string> &files = args.positional();
    if (args.flag("--recover")) {
        for (const std::string &option : valued)
            if (args.has(option))
                throw cli::UsageError{"--recover does not go with " + option};
        for (const char *option : {"--list", "--json", "--remove-all", "--preserve-modtime", "-f", "--force"})
            if (args.flag(option))
                throw cli::UsageError{std::string("--recover does not go with ") + option};
        return recover(args);
    }
    for (const char *only : {"--forward", "--prune", "-r", "--recursive"})
        if (args.flag(only))
            throw cli::UsageError{std::string(only) + " goes with --recover"};
    if (files.empty())
        throw cli::UsageError{"no FILE given"};
    const Request r = parse(args);
    if (files.size() > 1 && !r.export_picture.empty())
        throw cli::UsageError{"--export-picture takes one FILE"};
    if (files.size() > 1 && !r.export_tags.empty() && r.export_tags != "-")
        throw cli::UsageError{"with more than one FILE, --export-tags writes to standard output only (-)"};
    if (r.export_tags == "-" && r.export_picture == "-")
        throw cli::UsageError{"--export-tags and --export-picture cannot both go to standard output"};
    cli::use_charsets(args.values("--charset"));
    Request todo = r;
    // Nothing asked: the tag is listed, and the file left alone.
    if (!r.edits() && r.export_tags.empty() && r.export_picture.empty())
        todo.list = true;

    size_t failed = 0;
    for (const std::string &path : files) {
        const File file{path, files.size() > 1};
        if (!(todo.edits() ? edit(ctx, file, todo) : look(ctx, file, todo)))
            failed++;
        fflush(stdout);
    }
    return failed ? 1 : 0;
}

cli::Registrar reg({"tag", "list and edit the APEv2 tags of files",
                    "usage: orvane-host tag FILE... [--list [--json]] [--set KEY=VALUE]... [--remove KEY]...\n"
                    "                              [--remove-all] [--import-tags FILE|-] [--export-tags FILE|-]\n"
                    "                              [--import-picture FILE|-] [--export-picture FILE|-]\n"
                    "                              [--title T] [--artist A] [--album A] [--comment C]\n"
                    "                              [--genre G] [--year N] [--track N] [--clear FIELD]...\n"
                    "                              [--preserve-modtime] [-q] [-f] [--charset SETS]\n"
                    "       orvane-host tag --recover [--forward] [-r] FILE|DIR...\n"
                    "       orvane-host tag --recover [--prune]\n"
                    "\n"
                    "Lists and edits the APEv2 tag of each Monkey's Audio FILE. With no edit,\n"
                    "the tag is listed and the file is opened for reading only.\n"
                    "\n"
                    "listing (the file is never written):\n"
                    "  --list          KEY=VALUE, one line per value; a binary item as\n"
                    "                  KEY=<binary, N bytes>. Line breaks and backslashes in a\n"
                    "                  value are written \\n, \\r and \\\\. With more than one FILE\n"
                    "                  each line begins with FILE: as metaflac does. After edits,\n"
                    "                  the tag as written.\n"
                    "  --json          one JSON object per file: {\"file\": FILE, \"items\": [{\"key\":\n"
                    "                  as stored, \"kind\": text, binary or link, \"read_only\",\n"
                    "                  \"size\" in bytes, \"values\": [...]}]}\n"
                    "  --export-tags FILE   the text items' KEY=VALUE lines into FILE ('-':\n"
                    "                  standard output), as --list writes them, for --import-tags\n"
                    "  --export-picture FILE   the image of the Cover Art (Front) item\n"
                    "\n"
                    "items (keys: 2 to 255 printable ASCII characters, not ID3, TAG, OggS, MP+;\n"
                    "matched without regard to case):\n"
                    "  --set KEY=VALUE the item KEY gets the text VALUE (in the locale's\n"
                    "                  character set, UTF-8 in the C locale), in place of what\n"
                    "                  it held; the same KEY twice gives one item of two values\n"
                    "                  (NUL-separated, as APEv2 allows). A year 2001-05-03 or a\n"
                    "                  track 3/12 stays as given.\n"
                    "  --remove KEY    remove the item\n"
                    "  --remove-all    remove every item (the fields given below stay)\n"
                    "  --import-tags FILE   set the items of FILE's KEY=VALUE lines ('-':\n"
                    "                  standard input; UTF-8, escapes as --list writes them)\n"
                    "  --import-picture FILE   the binary Cover Art (Front) item: FILE's name,\n"
                    "                  a NUL, its bytes (16 MiB at most)\n"
                    "\n"
                    "the player's fields, through the plug-in's record update (update_song_tuple);\n"
                    "the fields not given keep their items as they stood:\n"
                    "  --title, --artist, --album, --comment, --genre TEXT   set the text\n"
                    "  --year N, --track N   set the number (a negative one removes the item)\n"
                    "  --clear FIELD   remove title, artist, album, comment, genre, year or\n"
                    "                  track; may be repeated\n"
                    "  --charset SETS  the character sets an old version-1 tag's text may be\n"
                    "                  in, tried in order before the locale's and ISO-8859-1\n"
                    "                  (GB18030:CP1251; may be repeated); in place of the\n"
                    "                  ORVANE_CHARSETS setting\n"
                    "\n"
                    "  --preserve-modtime   the file keeps its access and modification times\n"
                    "  -q, --quiet     no \"FILE: tag written\" line\n"
                    "  -f, --force     an export replaces a file that exists\n"
                    "\n"
                    "A key is changed by one option only. FILE is refused, untouched, unless\n"
                    "the plug-in recognises it as Monkey's Audio. An edit holds FILE's lock\n"
                    "(flock) from reading the tag to writing the new one, so edits made at\n"
                    "the same time happen one after the other. Before a byte changes, what\n"
                    "the edit would destroy is saved in a rollback record beside FILE\n"
                    "(.orvane-rollback-INODE); an edit that fails or is interrupted (killed,\n"
                    "disk full, power lost) leaves FILE as it was, put back at once or on its\n"
                    "next open. An edit that changes nothing writes nothing. A failure on one\n"
                    "FILE is said on its line, and the others go on.\n"
                    "\n"
                    "Exit status: 0 when every FILE was listed or tagged, 1 when one was not\n"
                    "(not Monkey's Audio, cannot be opened, the update failed: FILE is then\n"
                    "unchanged), 2 on a usage error (nothing is touched).\n",
                    run});

} // namespace
