// SPDX-License-Identifier: BSD-2-Clause
// tag: lists and edits the APEv2 tags of Monkey's Audio files. The seven
// fields the player knows go through its record update (update_song_tuple),
// which writes the player's own item of each; the other items read as the
// same field (DATE, TRACKNUMBER) and every other item through the plug-in's
// item reader and writer; every edit under the file's lock with a rollback
// record.
#include "batch.h"
#include "dry_run.h"
#include "output_file.h"
#include "source_tags.h"
#include "tag_items.h"
#include "verdict.h"
#include "vorbis_tags.h"

#include "../host/file_update.h"
#include "../host/tuple.h"
#include "../host/vfs.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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
    const char *vorbis; // the Vorbis comment convert makes of it
    const char *total;  // where "N/M" splits, the comment of M; or null
};

const Editable editable[] = {
#define TAVREL_FIELD_EDITABLE(field, key, number, name, vorbis, total) {name, field, key, number != 0, vorbis, total},
    TAVREL_TAG_FIELDS(TAVREL_FIELD_EDITABLE)
#undef TAVREL_FIELD_EDITABLE
};

std::string folded_key(const std::string &key)
{
    gchar *f = g_ascii_strdown(key.c_str(), -1);
    std::string out = f;
    g_free(f);
    return out;
}

// The keys read as each field, in lower case: `number` those read as the
// field itself, the player's own first, then those convert writes under the
// field's comment (DATE for the year); `total` those read as its total alone
// (TRACKTOTAL).
struct FieldKeys {
    std::vector<std::string> number, total;
};

const FieldKeys &field_keys(const Editable &e)
{
    static const std::vector<FieldKeys> all = [] {
        std::vector<FieldKeys> out;
        for (const Editable &f : editable) {
            FieldKeys k;
            k.number.push_back(folded_key(f.key));
            for (const std::string &key : cli::ape_keys_of(f.vorbis))
                if (std::find(k.number.begin(), k.number.end(), key) == k.number.end())
                    k.number.push_back(key);
            if (f.total)
                for (const std::string &key : cli::ape_keys_of(f.total))
                    if (std::find(k.number.begin(), k.number.end(), key) == k.number.end())
                        k.total.push_back(key);
            out.push_back(k);
        }
        return out;
    }();
    return all[(size_t) (&e - editable)];
}

const std::vector<std::string> &keys_of(const Editable &e) { return field_keys(e).number; }
const std::vector<std::string> &total_keys_of(const Editable &e) { return field_keys(e).total; }

bool key_among(const std::string &key, const std::vector<std::string> &keys)
{
    for (const std::string &k : keys)
        if (cli::tags::same_key(key, k))
            return true;
    return false;
}

// A number as the player reads an item's text (atoi): leading blanks, a
// sign, the digits up to the first other character, none giving 0, held to
// the range of int.
int leading_number(const std::string &text)
{
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int) v;
}

// A whole number of digits alone, within int.
bool whole_number(const std::string &text, int &v)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long long n = std::stoll(text);
    if (n > INT_MAX)
        return false;
    v = (int) n;
    return true;
}

std::string trimmed(const std::string &s)
{
    const size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// A cover larger than this is refused: the tag would outgrow what readers
// hold (the plug-in reads tags of 64 MiB at most, FLAC's picture block holds
// 16 MiB).
const size_t MAX_PICTURE_BYTES = 16u << 20;
// What a dry run holds of the writes it does not make: the tag the plug-in
// edits (24 MiB) and what lies behind it.
const size_t MAX_DRY_RUN_BYTES = 40u << 20;

// Accepts a whole decimal number that fits an int, negative ones included. "12" gives 12; "12a" is
// refused because `end` stops at the "a"; "3000000000" fits long long but is above INT_MAX, so it
// is refused instead of being cut down by the cast.
int parse_number(const std::string &option, const std::string &text)
{
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like ERANGE.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // The empty string needs its own test: nothing is converted, `end` stays at the start, and the
    // character there is already the terminating NUL.
    if (text.empty() || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        throw cli::UsageError{option + " needs a whole number, not '" + text + "'"};
    return (int) v;
}

// --track N or N/TOTAL: a total counts the tracks, so N is one of them.
void parse_with_total(const std::string &option, const std::string &text, int &number, int &total)
{
    const size_t slash = text.find('/');
    total = 0;
    if (slash == std::string::npos) {
        number = parse_number(option, text);
        return;
    }
    if (!whole_number(text.substr(0, slash), number) || !whole_number(text.substr(slash + 1), total) ||
        number < 1 || total < number)
        throw cli::UsageError{option + " takes N or N/TOTAL (whole numbers, 1 <= N <= TOTAL), not '" + text + "'"};
}

// A text option's value as UTF-8, converted from the locale's character set.
// The C locale's is plain ASCII, which UTF-8 extends: there the text is taken
// as UTF-8, as most programs do. Bytes that are not text in that set are
// refused rather than written into the tag as they stand.
std::string command_line_text(const std::string &option, const std::string &value)
{
    const char *charset = nullptr;
    // g_get_charset returns true when the locale is UTF-8 and also hands back the set's name.
    // "ANSI_X3.4-1968" is what glibc calls the C locale's ASCII.
    const bool utf8 = g_get_charset(&charset);
    const std::string name = charset ? charset : "";
    if (utf8 || name == "ANSI_X3.4-1968" || name == "ASCII" || name == "US-ASCII") {
        if (!g_utf8_validate(value.data(), (gssize) value.size(), nullptr))
            throw cli::UsageError{option + " needs text, and its value is not valid UTF-8"};
        return value;
    }
    // The converted text is a new GLib allocation, copied into a std::string and then released
    // with g_free. A null result means the bytes could not be converted, and the option is
    // refused.
    gchar *out = g_convert(value.data(), (gssize) value.size(), "UTF-8", name.c_str(), nullptr,
                           nullptr, nullptr);
    if (!out)
        throw cli::UsageError{option + " needs text, and its value is not valid in the locale's " +
                              name};
    std::string text = out;
    g_free(out);
    return text;
}

// Appends f's bytes to `out`, `limit` of them at most; made room for once
// where the file's length is known, so that a 16 MiB picture is not held
// twice while its string grows.
void read_all(FILE *f, size_t limit, bool &too_large, std::string &out)
{
    const size_t start = out.size();
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(start + std::min((size_t) st.st_size, limit) + 1);
    char buf[65536];
    size_t n;
    too_large = false;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        if (out.size() - start + n > limit) {
            too_large = true;
            return;
        }
        out.append(buf, n);
    }
}

// A file named by an option, whole, behind `prefix`; "-" is standard input.
// Throws UsageError when it cannot be read or is larger than `limit`.
std::string option_file(const std::string &option, const std::string &path, size_t limit,
                        const std::string &prefix = "")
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
    std::string bytes = prefix;
    read_all(f, limit, too_large, bytes);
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
    std::map<const Editable *, int> totals; // N/TOTAL given
    std::vector<const Editable *> cleared;
    // Items.
    bool remove_all = false;       // text and link items, as metaflac's --remove-all-tags
    bool remove_all_items = false; // binary ones too
    std::vector<std::string> removed;
    std::vector<cli::tags::Entry> removed_values; // --remove-value KEY=VALUE
    std::vector<cli::tags::Entry> set;            // --import-tags, then --set
    std::vector<cli::tags::Entry> added;          // --add: values after the item's own
    // Listings of some items only.
    std::vector<std::string> show_keys, missing_keys;
    std::map<std::string, std::string> set_from; // a set key, folded: the option that set it first
    bool picture = false;
    std::string picture_item; // file name, NUL, the image
    std::string export_tags, export_picture;
    // The kinds of picture --import-picture and --export-picture name.
    const cli::tags::PictureKind *import_kind = nullptr, *export_kind = nullptr;

    bool edits_fields() const { return !texts.empty() || !numbers.empty() || !cleared.empty(); }
    bool edits_items() const
    {
        return remove_all || remove_all_items || !removed.empty() || !removed_values.empty() || !set.empty() ||
               !added.empty() || picture;
    }
    bool edits() const { return edits_fields() || edits_items(); }
    bool given(const Editable &e) const
    {
        return texts.count(&e) || numbers.count(&e) || is_cleared(e);
    }
    bool is_cleared(const Editable &e) const
    {
        return std::find(cleared.begin(), cleared.end(), &e) != cleared.end();
    }
    // Cleared, or set to a negative number, which the record update takes
    // for none.
    bool clears(const Editable &e) const
    {
        const auto n = numbers.find(&e);
        return is_cleared(e) || (n != numbers.end() && n->second < 0);
    }
    // The field option that sets or clears the key: the player's own item or
    // another read as the same field.
    const Editable *field_of(const std::string &key) const
    {
        for (const Editable &e : editable)
            if (given(e) && (key_among(key, keys_of(e)) || key_among(key, total_keys_of(e))))
                return &e;
        return nullptr;
    }
    bool field_owns(const std::string &key) const { return field_of(key) != nullptr; }
    // The key is the one the plug-in's record update writes for a field given.
    bool plugin_owns(const std::string &key) const
    {
        for (const Editable &e : editable)
            if (given(e) && cli::tags::same_key(key, e.key))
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

void add_entry(std::vector<cli::tags::Entry> &entries, const std::string &key, const std::string &value)
{
    for (cli::tags::Entry &e : entries)
        if (cli::tags::same_key(e.key, key)) {
            e.values.push_back(value);
            return;
        }
    entries.push_back({key, {value}});
}

void add_set(Request &r, const std::string &key, const std::string &value, const std::string &by)
{
    r.set_from.emplace(folded_key(key), by);
    add_entry(r.set, key, value);
}

// KEY=VALUE of --set, --add and --remove-value, checked.
std::pair<std::string, std::string> key_and_value(const std::string &option, const std::string &kv)
{
    const size_t eq = kv.find('=');
    if (eq == std::string::npos)
        throw cli::UsageError{option + " takes KEY=VALUE, not '" + kv + "'"};
    const std::string key = kv.substr(0, eq);
    const std::string problem = cli::tags::key_problem(key);
    if (!problem.empty())
        throw cli::UsageError{option + " " + kv + ": " + problem};
    const std::string value = command_line_text(option + " " + key, kv.substr(eq + 1));
    if (value.empty())
        throw cli::UsageError{option + " " + key + "= has no value (--remove " + key + " removes the item)"};
    return {key, value};
}

// --import-picture and --export-picture may name a kind of picture before
// their FILE (--export-picture back cover.jpg); taken off the line before the
// options are read. Without one, the front cover.
struct PictureKinds {
    const cli::tags::PictureKind *import_kind = cli::tags::picture_kind_named("front");
    const cli::tags::PictureKind *export_kind = cli::tags::picture_kind_named("front");
};

PictureKinds take_picture_kinds(std::vector<std::string> &argv)
{
    PictureKinds kinds;
    for (size_t i = 0; i < argv.size() && argv[i] != "--"; i++) {
        const bool import = argv[i] == "--import-picture", exporting = argv[i] == "--export-picture";
        if (!import && !exporting)
            continue;
        // A kind only when a FILE follows it: "--export-picture back" alone
        // writes the file named back.
        if (i + 2 >= argv.size() || !cli::tags::picture_kind_named(argv[i + 1]))
            continue;
        (import ? kinds.import_kind : kinds.export_kind) = cli::tags::picture_kind_named(argv[i + 1]);
        argv.erase(argv.begin() + (long) i + 1);
        i++; // past FILE
    }
    return kinds;
}

// Trailing slashes are dropped first, so "art/front.jpg" gives "front.jpg" and "art/" gives "art".
// Without a slash rfind returns npos, and npos + 1 wraps to 0, which keeps the whole name.
std::string base_name(const std::string &path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p.substr(p.rfind('/') + 1);
}

Request parse(const cli::Args &args, const PictureKinds &kinds)
{
    Request r;
    r.import_kind = kinds.import_kind;
    r.export_kind = kinds.export_kind;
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
        if (e.number && e.total) {
            int total = 0;
            parse_with_total(option, args.value(option), r.numbers[&e], total);
            if (total)
                r.totals[&e] = total;
        } else if (e.number)
            r.numbers[&e] = parse_number(option, args.value(option));
        else
            r.texts[&e] = command_line_text(option, args.value(option));
    }

    r.remove_all = args.flag("--remove-all");
    r.remove_all_items = args.flag("--remove-all-items");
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
        for (const cli::tags::Entry &e : entries) {
            r.set_from.emplace(folded_key(e.key), "--import-tags " + file);
            auto same = std::find_if(r.set.begin(), r.set.end(),
                                     [&](const cli::tags::Entry &x) { return cli::tags::same_key(x.key, e.key); });
            if (same == r.set.end())
                r.set.push_back(e);
            else if (same->flags == e.flags && (e.flags & APE_ITEM_KIND_MASK) != APE_ITEM_BINARY)
                same->values.insert(same->values.end(), e.values.begin(), e.values.end());
            else
                throw cli::UsageError{"--import-tags " + file + ": " + e.key + " is given again as another item"};
        }
    }
    for (const std::string &kv : args.values("--set")) {
        const auto [key, value] = key_and_value("--set", kv);
        add_set(r, key, value, "--set " + key);
    }
    for (const std::string &kv : args.values("--add")) {
        const auto [key, value] = key_and_value("--add", kv);
        add_entry(r.added, key, value);
    }
    for (const std::string &kv : args.values("--remove-value")) {
        const auto [key, value] = key_and_value("--remove-value", kv);
        add_entry(r.removed_values, key, value);
    }
    for (const char *option : {"--show-tag", "--missing"})
        for (const std::string &key : args.values(option)) {
            const std::string problem = cli::tags::key_problem(key);
            if (!problem.empty())
                throw cli::UsageError{std::string(option) + " " + key + ": " + problem};
            (option[2] == 's' ? r.show_keys : r.missing_keys).push_back(key);
        }
    if (args.has("--import-picture")) {
        const std::string file = args.value("--import-picture");
        const std::string name = (file == "-" ? std::string("cover") : base_name(file)) + std::string(1, '\0');
        r.picture_item = option_file("--import-picture", file, MAX_PICTURE_BYTES, name);
        if (r.picture_item.size() == name.size())
            throw cli::UsageError{"--import-picture: " + file + " is empty"};
        cli::ImageInfo info;
        if (!args.flag("--any-picture") &&
            !cli::describe_image((const uint8_t *) r.picture_item.data() + name.size(), r.picture_item.size() - name.size(),
                                 &info))
            throw cli::UsageError{"--import-picture: " + file +
                                  " is not a JPEG, PNG or GIF image (--any-picture takes it as it is)"};
        r.picture = true;
    }
    r.export_tags = args.value("--export-tags");
    r.export_picture = args.value("--export-picture");

    // A key is changed by one option only: a second one is named beside the
    // first.
    std::map<std::string, std::string> named;
    auto claim = [&](const std::string &key, const std::string &by) {
        const auto [at, fresh] = named.emplace(folded_key(key), by);
        if (!fresh)
            throw cli::UsageError{"'" + key + "' is changed by both " + at->second + " and " + by +
                                  "; give one"};
    };
    for (const Editable &e : editable) {
        if (!r.given(e))
            continue;
        const std::string by = std::string(r.is_cleared(e) ? "--clear " : "--") + e.name;
        claim(e.key, by);
        for (const std::vector<std::string> *keys : {&keys_of(e), &total_keys_of(e)})
            for (const std::string &k : *keys)
                if (!cli::tags::same_key(k, e.key))
                    claim(k, by);
    }
    for (const std::string &k : r.removed)
        claim(k, "--remove " + k);
    for (const cli::tags::Entry &e : r.removed_values)
        claim(e.key, "--remove-value " + e.key);
    for (const cli::tags::Entry &e : r.set)
        claim(e.key, r.set_from[folded_key(e.key)]);
    for (const cli::tags::Entry &e : r.added)
        claim(e.key, "--add " + e.key);
    if (r.picture)
        claim(r.import_kind->key, "--import-picture");
    return r;
}

// ---- one file ----

struct File {
    const std::string &path;
    bool many;            // lines are prefixed with the file's name
    bool walked = false;  // found under a DIR with -r: skipped, not refused, when not Monkey's Audio
    mutable bool skipped = false;
};

// --show-tag: the lines of the keys asked, as --list writes them.
void print_keys(const File &file, const Items &items, const Request &r)
{
    Items some;
    for (const std::string &key : r.show_keys)
        for (const cli::tags::Item &i : items)
            if (cli::tags::same_key(i.key, key))
                some.push_back(i);
    cli::tags::write_lines(stdout, file.many ? file.path + ":" : "", some, true);
}

// --missing: the file's name when it lacks an item asked for.
void print_if_missing(const File &file, const Items &items, const Request &r)
{
    for (const std::string &key : r.missing_keys) {
        bool found = false;
        for (const cli::tags::Item &i : items)
            found = found || cli::tags::same_key(i.key, key);
        if (!found) {
            printf("%s\n", cli::printable(file.path).c_str());
            return;
        }
    }
}

// The JSON form carries the path inside the object, so the "FILE:" prefix for several files
// concerns the line form only. The final true asks for binary items too, which export_tags leaves
// out.
void print_list(const File &file, const Items &items, const Request &r)
{
    if (r.json)
        cli::tags::write_json(stdout, file.path, items);
    else
        cli::tags::write_lines(stdout, file.many ? file.path + ":" : "", items, true);
}

// A write to an export that failed, with the system's reason; said once,
// also where the export is standard output.
void write_failed(cli::OutputFile &out, int err)
{
    cli::error(out.name() + ": write failed: " + cli::system_reason(err ? err : EIO));
    const bool to_stdout = out.is_stdout();
    out.discard();
    if (to_stdout)
        clearerr(stdout);
}

bool export_tags(const File &file, const Items &items, const Request &r)
{
    cli::OutputFile out;
    std::string err;
    if (!out.open(r.export_tags, {file.path}, r.force, err)) {
        cli::error(err);
        return false;
    }
    errno = 0;
    if (!cli::tags::write_export(out.stream(), file.many ? file.path + ":" : "", items)) {
        write_failed(out, errno);
        return false;
    }
    if (!out.commit(err)) {
        cli::error(err);
        return false;
    }
    return true;
}

bool export_picture(const File &file, const Items &items, const Request &r)
{
    for (const cli::tags::Item &i : items) {
        if (!cli::tags::same_key(i.key, r.export_kind->key) || cli::tags::kind_of(i) != cli::tags::Kind::Binary)
            continue;
        const std::string image = cli::tags::picture_image(i);
        cli::OutputFile out;
        std::string err;
        if (!out.open(r.export_picture, {file.path}, r.force, err)) {
            cli::error(err);
            return false;
        }
        errno = 0;
        if (fwrite(image.data(), 1, image.size(), out.stream()) != image.size()) {
            write_failed(out, errno);
            return false;
        }
        if (!out.commit(err)) {
            cli::error(err);
            return false;
        }
        return true;
    }
    cli::error(file.path + ": no binary " + std::string(r.export_kind->key) + " item to export");
    return false;
}

// The outputs a run asks for besides edits: the list and the exports.
bool show(const File &file, const Items &items, const Request &r)
{
    bool ok = true;
    if (r.list)
        print_list(file, items, r);
    if (!r.show_keys.empty())
        print_keys(file, items, r);
    if (!r.missing_keys.empty())
        print_if_missing(file, items, r);
    if (!r.export_tags.empty())
        ok = export_tags(file, items, r) && ok;
    if (!r.export_picture.empty())
        ok = export_picture(file, items, r) && ok;
    return ok;
}

bool recognised(cli::Context &ctx, const File &file, VFSFile *f)
{
    InputPlugin *ip = ctx.plugin().input();
    const bool yes =
        ip->is_our_file_from_vfs && ip->is_our_file_from_vfs(const_cast<gchar *>(file.path.c_str()), f);
    orvane::vfs_rewind(f);
    if (yes)
        return true;
    const cli::Verdict v = cli::unrecognised_verdict(cli::plugin_api(ctx), f);
    // Another kind of file in a folder is skipped without a word; one named
    // .ape that is not Monkey's Audio is said and skipped.
    const cli::Treat treat = cli::treat(v, file.path, file.walked);
    if (treat != cli::Treat::FAIL)
        file.skipped = true;
    if (treat != cli::Treat::COUNT)
        cli::error(file.path + ": " + v.text + "; not tagged");
    return false;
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
    bool ok = recognised(ctx, file, f) && cli::tags::read(cli::plugin_api(ctx), f, items, why);
    if (!ok && !why.empty())
        cli::error(file.path + ": " + why);
    // A file with no APEv2 tag may have an ID3v1 tag alone: the listing
    // shows its fields, marked, so that what convert carries is seen.
    std::vector<cli::SourceItem> id3v1;
    if (ok && items.empty() && r.list && !r.json)
        id3v1 = cli::id3v1_items_of(f);
    orvane::host_table()->vfs_fclose(f);
    if (!ok || !show(file, items, r))
        return false;
    for (const cli::SourceItem &i : id3v1)
        printf("%s[ID3v1] %s=%s\n", file.many ? cli::printable(file.path + ":").c_str() : "", i.key.c_str(),
               cli::printable(i.values.front()).c_str());
    return true;
}

// The seven fields through the player's record update. The update writes
// every managed item from the record and the others in its own order, so
// the tag is then put back as it stood but for the items of the fields
// given: the others keep their places, spellings, every value, a year
// "2001-05-03".
// Items as a digest of each (key, flags and value): what an edit compares
// with, without holding a tag of covers, or of 65,536 keys, once more.
struct Fingerprint {
    std::array<uint8_t, 32> digest;
    bool operator==(const Fingerprint &o) const { return digest == o.digest; }
};
using Snapshot = std::vector<Fingerprint>;

Fingerprint fingerprint(const char *key, uint32_t flags, const void *value, size_t size)
{
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, (const guchar *) key, (gssize) strlen(key) + 1);
    const uint64_t head[2] = {flags, size};
    g_checksum_update(sum, (const guchar *) head, sizeof head);
    g_checksum_update(sum, (const guchar *) value, (gssize) size);
    Fingerprint out{};
    gsize n = out.digest.size();
    g_checksum_get_digest(sum, out.digest.data(), &n);
    g_checksum_free(sum);
    return out;
}

Snapshot snapshot(const Items &items)
{
    Snapshot out;
    out.reserve(items.size());
    for (const cli::tags::Item &i : items)
        out.push_back(fingerprint(i.key.c_str(), i.flags, i.value.data(), i.value.size()));
    return out;
}

bool same_items(const Items &a, const Snapshot &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (!(fingerprint(a[i].key.c_str(), a[i].flags, a[i].value.data(), a[i].value.size()) == b[i]))
            return false;
    return true;
}

// The file's tag as a snapshot, and the items under the keys `wanted` says:
// the others are not held.
template <class Wanted>
bool read_some(const cli::PluginApi &api, VFSFile *f, Wanted wanted, Items &some, Snapshot &all, std::string &why)
{
    some.clear();
    all.clear();
    // One pass over the tag serves both results: `all` gets a fingerprint of each item in file
    // order, and `some` gets the bytes of the wanted ones. The length is passed along with the
    // value, so NULs between several values or inside a picture survive the copy.
    return cli::tags::each_item(
        api, f,
        [&](APETagItem &i) {
            all.push_back(fingerprint(i.key, i.flags, i.value, i.size));
            if (wanted(std::string(i.key)))
                some.push_back({i.key, i.flags, std::string((const char *) i.value, i.size)});
        },
        why);
}

std::string first_value(const cli::tags::Item &item) { return item.value.substr(0, item.value.find('\0')); }

// A track number past a total the tag keeps (--track 9 on "3/8" or
// TRACKTOTAL=8) is refused before anything is written.
bool totals_allow(const Request &r, const Items &items, std::string &why)
{
    for (const auto &[e, n] : r.numbers) {
        if (!e->total || n < 0 || r.totals.count(e))
            continue;
        const std::vector<std::string> &keys = keys_of(*e), &totals = total_keys_of(*e);
        for (const cli::tags::Item &i : items) {
            if (cli::tags::kind_of(i) == cli::tags::Kind::Binary)
                continue;
            const std::string v = first_value(i);
            const size_t slash = v.find('/');
            int total = 0;
            const bool kept = key_among(i.key, keys)     ? slash != std::string::npos &&
                                                               whole_number(trimmed(v.substr(slash + 1)), total)
                              : key_among(i.key, totals) ? whole_number(trimmed(v), total)
                                                         : false;
            if (kept && n > total) {
                why = std::string(e->name) + " " + std::to_string(n) + " is past the total of " + std::to_string(total) +
                      " that " + i.key + " holds; give the total too (--" + e->name + " " + std::to_string(n) +
                      "/TOTAL)";
                return false;
            }
        }
    }
    return true;
}

// The items other than the player's own that are read as a field given
// (DATE for the year, TRACKNUMBER and TRACKTOTAL for the track), made to
// agree with it, and the player's own item given back the total its number
// stood with. `before` holds, per number field, the first value the
// player's item had before the record update rewrote it as the number
// alone. An item whose number is already the one given stays as it is: a
// year 2001-05-03 under --year 2001.
void agree_with_fields(const Request &r, Items &items, const std::map<const Editable *, std::string> &before)
{
    for (const Editable &e : editable) {
        if (!r.given(e))
            continue;
        const std::vector<std::string> &keys = keys_of(e), &totals = total_keys_of(e);
        if (r.clears(e)) {
            for (size_t i = 0; i < items.size();)
                if (cli::tags::kind_of(items[i]) != cli::tags::Kind::Binary &&
                    (key_among(items[i].key, keys) || key_among(items[i].key, totals)))
                    items.erase(items.begin() + (long) i);
                else
                    i++;
            continue;
        }
        const auto text = r.texts.find(&e);
        const auto number = r.numbers.find(&e);
        const auto total = r.totals.find(&e);
        for (cli::tags::Item &i : items) {
            if (cli::tags::kind_of(i) == cli::tags::Kind::Binary)
                continue;
            const bool own = cli::tags::same_key(i.key, e.key);
            std::string want;
            if (key_among(i.key, totals)) {
                if (total == r.totals.end())
                    continue;
                want = std::to_string(total->second);
            } else if (!key_among(i.key, keys)) {
                continue;
            } else if (text != r.texts.end()) {
                if (own)
                    continue; // as the record update wrote it
                want = text->second;
            } else {
                const std::string n = std::to_string(number->second);
                std::string old = first_value(i);
                if (own && old == n && before.count(&e))
                    old = before.at(&e);
                const size_t slash = e.total ? old.find('/') : std::string::npos;
                if (total != r.totals.end())
                    want = slash != std::string::npos || own ? n + "/" + std::to_string(total->second) : n;
                else if (leading_number(old) == number->second)
                    continue; // the record update kept the player's own too
                else if (slash != std::string::npos && !trimmed(old.substr(slash + 1)).empty())
                    want = n + "/" + trimmed(old.substr(slash + 1));
                else
                    want = n;
            }
            if (i.value != want) {
                i.value = want;
                i.flags = APE_ITEM_TEXT;
            }
        }
    }
}

bool update_fields(cli::Context &ctx, const File &file, const Request &r, VFSFile *f, Items &items,
                   Snapshot &in_file, std::string &why)
{
    if (!totals_allow(r, items, why))
        return false;
    std::map<const Editable *, std::string> before;
    for (const auto &[e, n] : r.numbers)
        for (const cli::tags::Item &i : items)
            if (cli::tags::same_key(i.key, e->key) && cli::tags::kind_of(i) != cli::tags::Kind::Binary &&
                !before.count(e))
                before[e] = first_value(i);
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
    if (!read_some(cli::plugin_api(ctx), f, [&](const std::string &key) { return r.plugin_owns(key); }, updated,
                   in_file, why))
        return false;
    for (const Editable &e : editable) {
        if (!r.given(e))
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
    agree_with_fields(r, items, before);
    return true;
}

// The picture is lent to the items, not copied: `lent` is where it went,
// for give_back() once the edit of this file is done.
void apply_items(Request &r, Items &items, size_t &lent)
{
    if (r.remove_all || r.remove_all_items) {
        Items kept;
        for (const cli::tags::Item &i : items)
            if (r.field_owns(i.key) || (!r.remove_all_items && cli::tags::kind_of(i) == cli::tags::Kind::Binary))
                kept.push_back(i);
        items = kept;
    }
    for (const std::string &key : r.removed)
        cli::tags::remove(items, key);
    for (const cli::tags::Entry &e : r.removed_values)
        for (const std::string &v : e.values)
            cli::tags::remove_value(items, e.key, v);
    for (const cli::tags::Entry &e : r.set)
        cli::tags::set(items, e.key, e.values, e.flags);
    for (const cli::tags::Entry &e : r.added)
        cli::tags::add(items, e.key, e.values);
    lent = SIZE_MAX;
    if (r.picture) {
        cli::tags::set_binary(items, r.import_kind->key, std::string());
        for (size_t i = 0; i < items.size() && lent == SIZE_MAX; i++)
            if (cli::tags::same_key(items[i].key, r.import_kind->key)) {
                std::swap(items[i].value, r.picture_item);
                lent = i;
            }
    }
}

// Takes the lent picture back for the next file.
struct GiveBack {
    Request &r;
    Items &items;
    size_t lent = SIZE_MAX;
    ~GiveBack()
    {
        if (lent < items.size())
            std::swap(items[lent].value, r.picture_item);
    }
};


// The handle's operations as they were, but for the system's reason of the
// first that failed being kept: the plug-in's calls say only that they
// failed, and "no space left on device" is what the user needs to hear.
class FailureNote : public orvane::FileBackend {
public:
    explicit FailureNote(VFSFile *f) : inner_(orvane::vfs_take_backend(f)) {}
    size_t read(void *buf, size_t n) override { return inner_->read(buf, n); }
    size_t write(const void *buf, size_t n) override
    {
        errno = 0;
        const size_t done = inner_->write(buf, n);
        note(done == n);
        return done;
    }
    int seek(long offset, int whence) override { return inner_->seek(offset, whence); }
    long tell() override { return inner_->tell(); }
    bool eof() override { return inner_->eof(); }
    int truncate(long length) override
    {
        errno = 0;
        const int rc = inner_->truncate(length);
        note(rc == 0);
        return rc;
    }
    bool streaming() override { return inner_->streaming(); }
    // errno of the first write or truncation that failed; 0 where none did.
    int first_error() const { return err_; }

private:
    void note(bool ok)
    {
        if (!ok && !err_ && errno)
            err_ = errno;
    }
    std::unique_ptr<orvane::FileBackend> inner_;
    int err_ = 0;
};

// `why`, with the system's reason where a write of the file failed.
std::string with_reason(const std::string &why, const FailureNote *note)
{
    return note && note->first_error() ? why + ": " + cli::system_reason(note->first_error()) : why;
}

// What an edit makes of the file's tag: the items as they will be written,
// the field updates already made through the plug-in.
struct Change {
    Items items;
    Snapshot original, in_file; // the tag as read; what the file holds now
    Items from_id3v1;           // the fields taken from a lone ID3v1 tag

    // The ID3v1 fields the edit left as they came, said after its line.
    std::string carried() const
    {
        std::string names;
        for (const cli::tags::Item &c : from_id3v1)
            for (const cli::tags::Item &i : items)
                if (i.key == c.key && i.value == c.value)
                    names += (names.empty() ? "" : ", ") + c.key;
        return names.empty() ? "" : "; its ID3v1 tag's " + names + " carried into the APEv2 tag";
    }
};

bool change(cli::Context &ctx, const File &file, Request &r, VFSFile *f, Change &c, size_t &lent, std::string &why)
{
    bool ok = cli::tags::read(cli::plugin_api(ctx), f, c.items, why);
    c.original = snapshot(c.items);
    // The first APEv2 tag of a file with an ID3v1 tag alone takes that tag's
    // fields, so that readers that prefer the APEv2 tag (convert, players)
    // do not lose them; the ID3v1 tag itself stays behind it.
    if (ok && c.items.empty() && !r.remove_all && !r.remove_all_items)
        for (const cli::SourceItem &i : cli::id3v1_items_of(f)) {
            c.from_id3v1.push_back({i.key, 0, i.values.front()});
            c.items.push_back(c.from_id3v1.back());
        }
    c.in_file = c.original;
    if (ok && r.edits_fields())
        ok = update_fields(ctx, file, r, f, c.items, c.in_file, why);
    if (ok)
        apply_items(r, c.items, lent);
    return ok;
}

// -n: the edit carried out on the file opened for reading, its writes held
// in memory; the tag it would write is listed, and the file never written.
bool dry_run(cli::Context &ctx, const File &file, Request &r)
{
    orvane::NamedCharsetsOnly named; // as an edit takes the text
    std::string why;
    VFSFile *f = cli::open_input(file.path, why);
    if (!f) {
        cli::error(why);
        return false;
    }
    cli::hold_writes_in_memory(f, MAX_DRY_RUN_BYTES);
    Change c;
    GiveBack give_back{r, c.items};
    const bool ok = recognised(ctx, file, f) && change(ctx, file, r, f, c, give_back.lent, why);
    orvane::host_table()->vfs_fclose(f);
    if (!ok && named.refused()) {
        cli::error(file.path + ": " + cli::UNNAMED_CHARSET);
        return false;
    }
    if (!ok) {
        if (!why.empty())
            cli::error(file.path + ": " + why + "; nothing would be written");
        return false;
    }
    if (same_items(c.items, c.original)) {
        printf("%s: tag unchanged: nothing would be written\n", cli::printable(file.path).c_str());
        return true;
    }
    printf("%s: would write this tag%s:\n", cli::printable(file.path).c_str(), c.carried().c_str());
    return cli::tags::write_lines(stdout, "  ", c.items, true);
}

// An edit: under the file's lock, from reading its tag to writing the new
// one, with a rollback record, so that an edit made meanwhile by another
// program is neither lost nor undone, and an interrupted one leaves the file
// as it was.
bool edit(cli::Context &ctx, const File &file, Request &r)
{
    // An old tag's text is rewritten as UTF-8 only from a character set
    // named for it: a guess would be written into the file for good.
    orvane::NamedCharsetsOnly named;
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
    auto noted = std::make_unique<FailureNote>(f);
    const FailureNote *note = noted.get();
    orvane::vfs_set_backend(f, std::move(noted));
    if (!recognised(ctx, file, f))
        return false;
    const cli::PluginApi &api = cli::plugin_api(ctx);
    Change c;
    GiveBack give_back{r, c.items};
    bool ok = change(ctx, file, r, f, c, give_back.lent, why);
    if (!ok && named.refused()) {
        cli::error(file.path + ": " + cli::UNNAMED_CHARSET);
        return false;
    }
    Items &items = c.items;
    if (ok) {
        if (!same_items(items, c.in_file) && !cli::tags::write(api, f, items)) {
            why = "the plug-in could not write the tag";
            ok = false;
        }
    }
    if (!ok) {
        // The system's reason where a change failed, not only the plug-in's word.
        const std::string reason =
            update->failure().empty() ? file.path + ": " + with_reason(why, note) : update->failure();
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
        printf("%s: %s%s\n", cli::printable(file.path).c_str(),
               same_items(items, c.original) ? "tag unchanged" : "tag written", c.carried().c_str());
    return show(file, items, r);
}

// metaflac's spellings of the same things.
void take_metaflac_spellings(std::vector<std::string> &argv)
{
    static const std::pair<const char *, const char *> aliases[] = {
        {"--show-tag", "--show-tag"},           {"--remove-tag", "--remove"},
        {"--set-tag", "--add"},                 {"--remove-all-tags", "--remove-all"},
        {"--export-tags-to", "--export-tags"},  {"--import-tags-from", "--import-tags"},
        {"--export-picture-to", "--export-picture"}, {"--import-picture-from", "--import-picture"},
    };
    for (std::string &a : argv) {
        if (a == "--")
            break;
        const size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        for (const auto &[theirs, ours] : aliases)
            if (name == theirs)
                a = ours + (eq == std::string::npos ? std::string() : a.substr(eq));
    }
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
    std::vector<std::string> valued = {"--clear",         "--charset",      "--set",          "--add",
                                       "--remove",        "--remove-value", "--show-tag",     "--missing",
                                       "--import-tags",   "--export-tags",  "--import-picture", "--export-picture"};
    for (const Editable &e : editable)
        valued.push_back(std::string("--") + e.name);
    take_metaflac_spellings(argv);
    const PictureKinds kinds = take_picture_kinds(argv);
    cli::Args args(argv,
                   {"--list", "--json", "--remove-all", "--remove-all-items", "--preserve-modtime", "-q", "--quiet",
                    "-f", "--force", "--any-picture", "-r", "--recursive", "--with-filename", "--no-filename",
                    "--no-follow", "-n", "--dry-run", "--recover", "--forward", "--prune"},
                   valued);
    if (args.flag("--recover")) {
        for (const std::string &option : valued)
            if (args.has(option))
                throw cli::UsageError{"--recover does not go with " + option};
        for (const char *option : {"--list", "--json", "--remove-all", "--remove-all-items", "--preserve-modtime",
                                   "-f", "--force", "-n", "--dry-run", "--any-picture"})
            if (args.flag(option))
                throw cli::UsageError{std::string("--recover does not go with ") + option};
        return recover(args);
    }
    for (const char *only : {"--forward", "--prune"})
        if (args.flag(only))
            throw cli::UsageError{std::string(only) + " goes with --recover"};
    if (args.positional().empty())
        throw cli::UsageError{"no FILE given"};
    Request todo = parse(args, kinds);
    const Request &r = todo;
    const bool recursive = args.flag("-r") || args.flag("--recursive");
    const bool dry = args.flag("-n") || args.flag("--dry-run");
    if (dry && (!r.export_tags.empty() || !r.export_picture.empty()))
        throw cli::UsageError{"-n shows what an edit would write; it exports nothing"};
    if (args.flag("--with-filename") && args.flag("--no-filename"))
        throw cli::UsageError{"--with-filename and --no-filename contradict each other"};
    // Lines name their file when there may be more than one, as metaflac's do.
    const bool many = args.flag("--with-filename") ||
                      (!args.flag("--no-filename") && (args.positional().size() > 1 || recursive));
    if (many && !r.export_picture.empty())
        throw cli::UsageError{"--export-picture takes one FILE"};
    if (many && !r.export_tags.empty() && r.export_tags != "-")
        throw cli::UsageError{"with more than one FILE, --export-tags writes to standard output only (-)"};
    if (r.export_tags == "-" && r.export_picture == "-")
        throw cli::UsageError{"--export-tags and --export-picture cannot both go to standard output"};
    cli::use_charsets(args.values("--charset"));
    // Nothing asked: the tag is listed, and the file left alone.
    if (!r.edits() && r.export_tags.empty() && r.export_picture.empty() && r.show_keys.empty() &&
        r.missing_keys.empty())
        todo.list = true;

    size_t failed = 0;
    for (const std::string &arg : args.positional()) {
        // A FILE stands for itself (and is said to be missing or a folder as
        // it is opened); a DIR with -r for the files below it.
        struct stat st;
        std::vector<cli::batch::Input> inputs = {{arg, arg, false}};
        if (recursive && stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::vector<std::string> errors, notes;
            cli::batch::WalkOptions walking;
            walking.follow_links = !args.flag("--no-follow");
            inputs = cli::batch::collect({arg}, true, errors, walking, &notes);
            for (const std::string &e : errors)
                cli::error(e);
            for (const std::string &n : notes)
                cli::error(n);
            failed += errors.size();
        }
        for (const cli::batch::Input &in : inputs) {
            const File file{in.path, many, in.walked};
            const bool done = !todo.edits() ? look(ctx, file, todo)
                              : dry       ? dry_run(ctx, file, todo)
                                          : edit(ctx, file, todo);
            if (!done && !file.skipped)
                failed++;
            cli::flush_stdout();
        }
    }
    return failed ? 1 : 0;
}

cli::Registrar reg({"tag", "list and edit the APEv2 tags of files",
                    "usage: orvane-host tag FILE|DIR... [-r] [--list [--json]] [--show-tag KEY]...\n"
                    "                              [--missing KEY]... [--set KEY=VALUE]... [--add KEY=VALUE]...\n"
                    "                              [--remove KEY]... [--remove-value KEY=VALUE]...\n"
                    "                              [--remove-all] [--remove-all-items]\n"
                    "                              [--import-tags FILE|-] [--export-tags FILE|-]\n"
                    "                              [--import-picture [KIND] FILE|-] [--any-picture]\n"
                    "                              [--export-picture [KIND] FILE|-]\n"
                    "                              [--title T] [--artist A] [--album A] [--comment C]\n"
                    "                              [--genre G] [--year N] [--track N[/TOTAL]]\n"
                    "                              [--clear FIELD]... [--preserve-modtime] [-q] [-f]\n"
                    "                              [--charset SETS]\n"
                    "       orvane-host tag --recover [--forward] [-r] FILE|DIR...\n"
                    "       orvane-host tag --recover [--prune]\n"
                    "\n"
                    "Lists and edits the APEv2 tag of each Monkey's Audio FILE. With no edit,\n"
                    "the tag is listed and the file is opened for reading only.\n"
                    "\n"
                    "listing (the file is never written):\n"
                    "  --list          KEY=VALUE, one line per value; a binary item as\n"
                    "                  KEY=<binary, N bytes>, a picture as KEY=<image/png\n"
                    "                  640x480, N bytes>. Line breaks and backslashes in a\n"
                    "                  value are written \\n, \\r and \\\\. With more than one FILE\n"
                    "                  each line begins with FILE: as metaflac does. After edits,\n"
                    "                  the tag as written.\n"
                    "  --json          one JSON object per file: {\"file\": FILE, \"items\": [{\"key\":\n"
                    "                  as stored, \"kind\": text, binary or link, \"read_only\",\n"
                    "                  \"size\" in bytes, \"values\": [...]}]}; a picture item also\n"
                    "                  \"picture\": {\"kind\", \"type\" (FLAC's), \"mime\", \"width\",\n"
                    "                  \"height\"}\n"
                    "  --show-tag KEY  the lines of the item KEY only, as --list writes them;\n"
                    "                  may be repeated\n"
                    "  --missing KEY   the name of each file that has no item KEY (of any\n"
                    "                  KEY given)\n"
                    "  --export-tags FILE   every item as lines into FILE ('-': standard\n"
                    "                  output) that --import-tags reads back to the same items:\n"
                    "                  KEY=VALUE for text, as --list writes it; KEY:link=VALUE;\n"
                    "                  KEY:binary=BASE64; \",read-only\" after the kind of a\n"
                    "                  read-only item (KEY:text,read-only=V); \\, = and : in a\n"
                    "                  key written \\\\, \\= and \\:\n"
                    "  --export-picture [KIND] FILE   the image of the KIND picture item\n"
                    "                  (Cover Art (Front) without KIND)\n"
                    "\n"
                    "items (keys: 2 to 255 printable ASCII characters, not ID3, TAG, OggS, MP+;\n"
                    "matched without regard to case):\n"
                    "  --set KEY=VALUE the item KEY gets the text VALUE (in the locale's\n"
                    "                  character set, UTF-8 in the C locale), in place of what\n"
                    "                  it held; the same KEY twice gives one item of two values\n"
                    "                  (NUL-separated, as APEv2 allows). A year 2001-05-03 or a\n"
                    "                  track 3/12 stays as given.\n"
                    "  --add KEY=VALUE one more value for the item KEY, after those it holds\n"
                    "                  (a new item where there is none)\n"
                    "  --remove KEY    remove the item\n"
                    "  --remove-value KEY=VALUE   remove one value of the item KEY, and the\n"
                    "                  item when it had no other\n"
                    "  --remove-all    remove every text and link item, as metaflac's\n"
                    "                  --remove-all-tags keeps pictures (the fields given\n"
                    "                  below stay)\n"
                    "  --remove-all-items   remove every item, binary ones too\n"
                    "  --import-tags FILE   set the items of FILE's lines ('-': standard\n"
                    "                  input; UTF-8, as --export-tags writes them, or metaflac's\n"
                    "                  plain NAME=VALUE)\n"
                    "  --import-picture [KIND] FILE   the binary picture item of KIND (front\n"
                    "                  when not given: Cover Art (Front)): FILE's name, a NUL,\n"
                    "                  its bytes (16 MiB at most). KIND is one of other, icon,\n"
                    "                  other-icon, front, back, leaflet, media, lead-artist,\n"
                    "                  artist, conductor, band, composer, lyricist,\n"
                    "                  recording-location, during-recording,\n"
                    "                  during-performance, video-capture, fish, illustration,\n"
                    "                  band-logo, publisher-logo (Cover Art (Band Logo) ...)\n"
                    "  --any-picture   import a FILE that is not a JPEG, PNG or GIF image\n"
                    "\n"
                    "the player's fields, through the plug-in's record update (update_song_tuple),\n"
                    "each with every other item read as that field, in any case, as convert maps\n"
                    "them (DATE for the year; TRACKNUMBER and TRACKTOTAL for the track); the\n"
                    "fields not given keep their items as they stood:\n"
                    "  --title, --artist, --album, --comment, --genre TEXT   set the text\n"
                    "  --year N        Year and DATE become N; a full date of another year\n"
                    "                  too (DATE=2001-05-03 and --year 2005 give DATE=2005;\n"
                    "                  --set DATE=2005-05-03 instead sets a date); those of\n"
                    "                  year N stay as they are\n"
                    "  --track N[/TOTAL]   Track and TRACKNUMBER become N, each keeping the\n"
                    "                  total it holds (3/8 and --track 5 give 5/8); with TOTAL\n"
                    "                  (1 <= N <= TOTAL) every total becomes TOTAL, TRACKTOTAL\n"
                    "                  too. An N past a total kept refuses FILE\n"
                    "  --year -1, --track -1   as --clear\n"
                    "  --clear FIELD   remove every item read as title, artist, album,\n"
                    "                  comment, genre, year or track; may be repeated\n"
                    "  --charset SETS  the character sets an old version-1 tag's text may be\n"
                    "                  in, tried in order (GB18030:CP1251; may be repeated); in\n"
                    "                  place of the ORVANE_CHARSETS setting. A listing shows\n"
                    "                  text none of them decodes in the locale's set, else as\n"
                    "                  ISO-8859-1; an edit, which rewrites such a tag as UTF-8,\n"
                    "                  is then refused and FILE left as it is\n"
                    "\n"
                    "  --preserve-modtime   the file keeps its access and modification times\n"
                    "  -q, --quiet     no \"FILE: tag written\" line\n"
                    "  -n, --dry-run   make the edit on the file read, its writes held in\n"
                    "                  memory, and list the tag it would write; the file is\n"
                    "                  never written\n"
                    "  -f, --force     an export replaces a file that exists\n"
                    "  --with-filename, --no-filename   begin each line of a listing with\n"
                    "                  FILE: or not (by default: with more than one FILE or -r)\n"
                    "  -r, --recursive go through each DIR; files there that are not\n"
                    "                  Monkey's Audio are skipped (said when named .ape);\n"
                    "                  links to folders are followed, each folder once,\n"
                    "                  unless --no-follow\n"
                    "\n"
                    "metaflac's spellings are taken too: --show-tag=KEY, --remove-tag=KEY,\n"
                    "--set-tag=KEY=VALUE (as --add), --remove-all-tags (as --remove-all),\n"
                    "--export-tags-to=FILE, --import-tags-from=FILE, --export-picture-to=FILE,\n"
                    "--import-picture-from=FILE. Short options may run together (-rq).\n"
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
                    "A FILE the plug-in does not take is said as verify says it (\"FILE:\n"
                    "empty; not tagged\", \"cut short inside its header\", \"Monkey's Audio\n"
                    "3.92: versions below 3.95 are not supported\", \"not a Monkey's Audio\n"
                    "file (the plug-in does not recognise it)\").\n"
                    "\n"
                    "Exit status: 0 when every FILE was listed or tagged, 1 when one was not\n"
                    "(not Monkey's Audio, empty, cut short, unsupported, cannot be opened,\n"
                    "the update failed: FILE is then unchanged), 2 on a usage error\n"
                    "(nothing is touched).\n",
                    run});

} // namespace
