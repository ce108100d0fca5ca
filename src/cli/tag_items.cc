// SPDX-License-Identifier: BSD-2-Clause
#include "tag_items.h"

#include "vorbis_tags.h"

#include "../host/host.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace cli::tags {

const char *const FRONT_COVER = "Cover Art (Front)";

namespace {

const PictureKind picture_kinds[] = {
    {"other", "Cover Art (Other)", 0},
    {"icon", "Cover Art (Icon)", 1},
    {"other-icon", "Cover Art (Other Icon)", 2},
    {"front", "Cover Art (Front)", 3},
    {"back", "Cover Art (Back)", 4},
    {"leaflet", "Cover Art (Leaflet)", 5},
    {"media", "Cover Art (Media)", 6},
    {"lead-artist", "Cover Art (Lead Artist)", 7},
    {"artist", "Cover Art (Artist)", 8},
    {"conductor", "Cover Art (Conductor)", 9},
    {"band", "Cover Art (Band)", 10},
    {"composer", "Cover Art (Composer)", 11},
    {"lyricist", "Cover Art (Lyricist)", 12},
    {"recording-location", "Cover Art (Recording Location)", 13},
    {"during-recording", "Cover Art (During Recording)", 14},
    {"during-performance", "Cover Art (During Performance)", 15},
    {"video-capture", "Cover Art (Video Capture)", 16},
    {"fish", "Cover Art (Fish)", 17},
    {"illustration", "Cover Art (Illustration)", 18},
    {"band-logo", "Cover Art (Band Logo)", 19},
    {"publisher-logo", "Cover Art (Publisher Logo)", 20},
};

} // namespace

const PictureKind *picture_kind_named(const std::string &name)
{
    for (const PictureKind &k : picture_kinds)
        if (g_ascii_strcasecmp(name.c_str(), k.name) == 0)
            return &k;
    return nullptr;
}

const PictureKind *picture_kind_of(const std::string &key)
{
    for (const PictureKind &k : picture_kinds)
        if (same_key(key, k.key))
            return &k;
    return nullptr;
}

const PictureKind *picture_kind_of_type(uint32_t type)
{
    for (const PictureKind &k : picture_kinds)
        if (k.flac_type == type)
            return &k;
    return nullptr;
}

std::string picture_image(const Item &item)
{
    ImageInfo info;
    if (describe_image(item.value, &info))
        return item.value;
    const size_t nul = item.value.find('\0');
    return nul == std::string::npos ? item.value : item.value.substr(nul + 1);
}

std::string binary_summary(const Item &item)
{
    const std::string size = std::to_string(item.value.size()) + " bytes";
    ImageInfo info;
    if (!picture_kind_of(item.key) || !describe_image(picture_image(item), &info))
        return "binary, " + size;
    std::string out = info.mime;
    if (info.width && info.height)
        out += " " + std::to_string(info.width) + "x" + std::to_string(info.height);
    return out + ", " + size;
}

Kind kind_of(const Item &item)
{
    switch (item.flags & APE_ITEM_KIND_MASK) {
    case APE_ITEM_TEXT: return Kind::Text;
    case APE_ITEM_LINK: return Kind::Link;
    default: return Kind::Binary; // binary, and the kind the layout reserves
    }
}

const char *kind_name(Kind kind)
{
    switch (kind) {
    case Kind::Text: return "text";
    case Kind::Binary: return "binary";
    case Kind::Link: return "link";
    }
    return "text";
}

bool each_item(const PluginApi &api, VFSFile *f, const std::function<void(APETagItem &)> &each, std::string &why,
               const std::function<void(size_t)> &count)
{
    APETagItem *list = nullptr;
    size_t n = 0;
    if (!api.read_apev2_items(f, &list, &n)) {
        why = "its APEv2 tag cannot be read whole (damaged, or larger than the 24 MiB the plug-in edits)";
        return false;
    }
    try {
        if (count)
            count(n);
        for (size_t i = 0; i < n; i++)
            each(list[i]);
    } catch (...) {
        api.free_apev2_items(list, n);
        throw;
    }
    api.free_apev2_items(list, n);
    return true;
}

bool read(const PluginApi &api, VFSFile *f, Items &items, std::string &why)
{
    items.clear();
    return each_item(
        api, f,
        [&](APETagItem &i) {
            items.push_back({i.key, i.flags, std::string((const char *) i.value, i.size)});
            // Held once at a time: a tag of covers is large.
            g_free(i.value);
            i.value = nullptr;
        },
        why, [&](size_t n) { items.reserve(n); });
}

bool write(const PluginApi &api, VFSFile *f, const Items &items)
{
    std::vector<APETagItem> list;
    list.reserve(items.size());
    for (const Item &i : items)
        list.push_back({const_cast<char *>(i.key.c_str()), i.flags,
                        reinterpret_cast<uint8_t *>(const_cast<char *>(i.value.data())), (uint32_t) i.value.size()});
    return api.write_apev2_items(f, list.data(), list.size()) != FALSE;
}

std::string key_problem(const std::string &key)
{
    // An empty result means the key is fine. Length is checked first, then the characters, with
    // space (0x20) allowed, then the reserved names. Those are matched as whole keys in any case:
    // "tag" is refused, "Tagger" is not.
    if (key.size() < 2 || key.size() > 255)
        return "an APEv2 key has 2 to 255 characters, and '" + key + "' has " + std::to_string(key.size());
    for (unsigned char c : key)
        if (c < 0x20 || c > 0x7E)
            return "an APEv2 key is printable ASCII, and '" + escape(key) + "' is not";
    for (const char *reserved : {"ID3", "TAG", "OggS", "MP+"})
        if (same_key(key, reserved))
            return "'" + key + "' is not allowed as an APEv2 key (ID3, TAG, OggS and MP+ are reserved)";
    return "";
}

bool same_key(const std::string &a, const std::string &b) { return g_ascii_strcasecmp(a.c_str(), b.c_str()) == 0; }

namespace {

// Hands each value of a text or link item to `each` as UTF-8: where it is
// UTF-8 already, in place, since a value may run to tens of MiB; else
// converted as the player shows it. Stops where `each` returns false.
template <class Each> bool each_value(const Item &item, Each each)
{
    // A NUL separates values rather than ending them: "A\0B" gives "A" and "B", "A\0" gives "A"
    // and an empty value, and an empty item gives one empty value. Callers that want no empty
    // values must drop them themselves.
    size_t pos = 0;
    for (;;) {
        const size_t nul = item.value.find('\0', pos);
        const size_t end = nul == std::string::npos ? item.value.size() : nul;
        const char *p = item.value.data() + pos;
        bool more;
        if (g_utf8_validate(p, (gssize) (end - pos), nullptr)) {
            more = each(p, end - pos);
        } else {
            // The conversion takes a C string, hence the NUL-terminated copy. The converted text
            // lives only until `each` returns, so `each` must not keep the pointer.
            gchar *t = orvane::str_to_utf8(std::string(p, end - pos).c_str());
            const std::string v = t ? t : "";
            g_free(t);
            more = each(v.data(), v.size());
        }
        if (!more)
            return false;
        if (nul == std::string::npos)
            return true;
        pos = nul + 1;
    }
}

// A failed write to standard output is noted with its reason.
bool put_bytes(FILE *out, const char *p, size_t n)
{
    errno = 0;
    if (fwrite(p, 1, n, out) == n)
        return true;
    cli::note_write_failed(out, errno);
    return false;
}

// Writes text with its line breaks and backslashes escaped (and, for JSON,
// quotes, tabs and control characters), a buffer at a time.
bool put_escaped(FILE *out, const char *p, size_t n, bool json)
{
    char buf[16384];
    size_t used = 0;
    for (size_t i = 0; i < n; i++) {
        if (used + 8 > sizeof buf) {
            if (!put_bytes(out, buf, used))
                return false;
            used = 0;
        }
        const unsigned char c = (unsigned char) p[i];
        const char *with = c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
        if (json && !with)
            with = c == '"' ? "\\\"" : c == '\t' ? "\\t" : nullptr;
        if (with) {
            buf[used++] = with[0];
            buf[used++] = with[1];
        } else if (json && c < 0x20) {
            used += (size_t) snprintf(buf + used, 8, "\\u%04x", c);
        } else {
            buf[used++] = (char) c;
        }
    }
    return put_bytes(out, buf, used);
}

bool put(FILE *out, const std::string &s) { return put_bytes(out, s.data(), s.size()); }

} // namespace

std::vector<std::string> values_of(const Item &item)
{
    std::vector<std::string> out;
    each_value(item, [&](const char *p, size_t n) {
        out.emplace_back(p, n);
        return true;
    });
    return out;
}

namespace {

// Where the first item under the key stands, the others removed; or the end.
size_t place_of(Items &items, const std::string &key)
{
    // The list's size stands for "not found yet", which holds because nothing is erased before the
    // first match. For the key "title" in Title, Artist, TITLE, the first match sets `at` to 0 and
    // the third item is erased. Erasing happens only behind `at`, so the index stays right, and
    // `i` stays put because the next item moves into its place.
    size_t at = items.size();
    for (size_t i = 0; i < items.size();) {
        if (!same_key(items[i].key, key)) {
            i++;
        } else if (at == items.size()) {
            at = i++;
        } else {
            items.erase(items.begin() + (long) i);
        }
    }
    // With no match, an empty item is appended and `at` already is its index, so callers can
    // assign to it either way.
    if (at == items.size())
        items.push_back({});
    return at;
}

} // namespace

void set(Items &items, const std::string &key, const std::vector<std::string> &values, uint32_t flags)
{
    // The values {"A", "B"} become the three bytes A, NUL, B. An empty list does not remove the
    // item but leaves it with an empty value.
    std::string joined;
    for (size_t i = 0; i < values.size(); i++)
        joined += (i ? std::string(1, '\0') : "") + values[i];
    items[place_of(items, key)] = {key, flags, joined};
}

void set_binary(Items &items, const std::string &key, const std::string &bytes)
{
    // The whole item is replaced, so flags it had before, such as read-only, are not kept.
    items[place_of(items, key)] = {key, APE_ITEM_BINARY, bytes};
}

bool remove_value(Items &items, const std::string &key, const std::string &value)
{
    bool found = false;
    for (size_t i = 0; i < items.size();) {
        Item &item = items[i];
        if (!same_key(item.key, key) || kind_of(item) == Kind::Binary) {
            i++;
            continue;
        }
        std::string kept;
        size_t left = 0;
        for (size_t at = 0; at <= item.value.size();) {
            size_t end = item.value.find('\0', at);
            if (end == std::string::npos)
                end = item.value.size();
            const std::string one = item.value.substr(at, end - at);
            if (one == value) {
                found = true;
            } else {
                kept += (left++ ? std::string(1, '\0') : "") + one;
            }
            at = end + 1;
        }
        if (left == 0) {
            items.erase(items.begin() + (long) i);
            continue;
        }
        item.value = kept;
        i++;
    }
    return found;
}

void add(Items &items, const std::string &key, const std::vector<std::string> &values)
{
    for (Item &item : items)
        if (same_key(item.key, key) && kind_of(item) != Kind::Binary) {
            for (const std::string &v : values)
                item.value += std::string(1, '\0') + v;
            return;
        }
    set(items, key, values);
}

bool remove(Items &items, const std::string &key)
{
    const size_t before = items.size();
    for (size_t i = 0; i < items.size();)
        if (same_key(items[i].key, key))
            items.erase(items.begin() + (long) i);
        else
            i++;
    return items.size() != before;
}

std::string escape(const std::string &value)
{
    // The backslash is escaped as well, or a value holding a backslash followed by n would come
    // back from unescape as a line break.
    std::string out;
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string unescape(const std::string &line)
{
    std::string out;
    for (size_t i = 0; i < line.size(); i++) {
        // A backslash at the very end has nothing to escape and is kept.
        if (line[i] != '\\' || i + 1 == line.size()) {
            out += line[i];
            continue;
        }
        // Taking the next character here moves past both, so a doubled backslash followed by n
        // yields a backslash and the letter n, not a line break.
        const char next = line[++i];
        if (next == 'n')
            out += '\n';
        else if (next == 'r')
            out += '\r';
        else if (next == '\\')
            out += '\\';
        else
            out += std::string("\\") + next; // not an escape: kept as it stood
    }
    return out;
}

namespace {

// Text for a terminal, a piece at a time: each piece ends where a UTF-8
// character begins, so that none is escaped as bytes that are not UTF-8.
bool put_printable(FILE *out, const char *p, size_t n)
{
    std::string piece;
    for (size_t at = 0; at < n;) {
        size_t end = std::min(n, at + 16384);
        for (int back = 0; back < 3 && end < n && end > at + 1 && ((unsigned char) p[end] & 0xC0) == 0x80; back++)
            end--;
        piece.clear();
        append_printable(piece, p + at, end - at);
        if (!put(out, piece))
            return false;
        at = end;
    }
    return true;
}

} // namespace

bool write_lines(FILE *out, const std::string &prefix, const Items &items, bool listing)
{
    for (const Item &i : items) {
        if (kind_of(i) == Kind::Binary) {
            if (listing && !put(out, printable(prefix + i.key) + "=<" + binary_summary(i) + ">\n"))
                return false;
            continue;
        }
        const std::string head = (listing ? printable(prefix + i.key) : prefix + i.key) + "=";
        if (!each_value(i, [&](const char *p, size_t n) {
                return put(out, head) && (listing ? put_printable(out, p, n) : put_escaped(out, p, n, false)) &&
                       put(out, "\n");
            }))
            return false;
    }
    return true;
}

namespace {

std::string export_key(const std::string &key)
{
    std::string out;
    for (char c : key) {
        if (c == '\\' || c == '=' || c == ':')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

bool write_export(FILE *out, const std::string &prefix, const Items &items)
{
    for (const Item &i : items) {
        const Kind kind = kind_of(i);
        const bool read_only = i.flags & APE_ITEM_READ_ONLY;
        std::string head = prefix + export_key(i.key);
        if (kind != Kind::Text || read_only)
            head += std::string(":") + kind_name(kind) + (read_only ? ",read-only" : "");
        head += "=";
        if (kind == Kind::Binary) {
            gchar *b64 = g_base64_encode((const guchar *) i.value.data(), i.value.size());
            const bool ok = put(out, head) && put(out, b64) && put(out, "\n");
            g_free(b64);
            if (!ok)
                return false;
            continue;
        }
        if (!each_value(i, [&](const char *p, size_t n) {
                return put(out, head) && put_escaped(out, p, n, false) && put(out, "\n");
            }))
            return false;
    }
    return true;
}

namespace {

// A picture's kind and what its image says of itself, as JSON members.
std::string picture_json(const Item &item)
{
    const PictureKind *kind = picture_kind_of(item.key);
    ImageInfo info;
    if (kind_of(item) != Kind::Binary || !kind || !describe_image(picture_image(item), &info))
        return "";
    return ", \"picture\": {\"kind\": " + json_string(kind->name) + ", \"type\": " +
           std::to_string(kind->flac_type) + ", \"mime\": " + json_string(info.mime) +
           ", \"width\": " + std::to_string(info.width) + ", \"height\": " + std::to_string(info.height) + "}";
}

} // namespace

bool write_json(FILE *out, const std::string &file, const Items &items)
{
    const std::string head = "{" + json_file(file) + ", \"items\": [";
    if (!put(out, head))
        return false;
    for (size_t k = 0; k < items.size(); k++) {
        const Item &i = items[k];
        const Kind kind = kind_of(i);
        if (!put(out, std::string(k ? ", " : "") + "{\"key\": " + json_string(i.key) +
                          ", \"kind\": " + json_string(kind_name(kind)) +
                          ", \"read_only\": " + ((i.flags & APE_ITEM_READ_ONLY) ? "true" : "false") +
                          ", \"size\": " + std::to_string(i.value.size()) + picture_json(i) +
                          ", \"values\": ["))
            return false;
        bool first = true;
        if (kind != Kind::Binary && !each_value(i, [&](const char *p, size_t n) {
                const bool ok = put(out, first ? "\"" : ", \"") && put_escaped(out, p, n, true) && put(out, "\"");
                first = false;
                return ok;
            }))
            return false;
        if (!put(out, "]}"))
            return false;
    }
    return put(out, "]}\n");
}

namespace {

// The key of an export line up to its first "=" that is not escaped, its
// kind and read-only flag after a ":" that is not; false where the line has
// no such "=" or names what is not a kind.
bool split_export_line(const std::string &line, std::string &key, uint32_t &flags, std::string &value,
                       std::string &why)
{
    key.clear();
    std::string attributes;
    bool in_attributes = false;
    size_t i = 0;
    for (; i < line.size() && line[i] != '='; i++) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size() && !in_attributes &&
            (line[i + 1] == '\\' || line[i + 1] == '=' || line[i + 1] == ':')) {
            key += line[++i];
            continue;
        }
        if (c == ':' && !in_attributes) {
            in_attributes = true;
            continue;
        }
        (in_attributes ? attributes : key) += c;
    }
    if (i == line.size()) {
        why = "is not KEY=VALUE";
        return false;
    }
    value = line.substr(i + 1);
    flags = APE_ITEM_TEXT;
    if (!in_attributes)
        return true;
    size_t at = 0;
    bool kind_given = false;
    while (at <= attributes.size()) {
        size_t comma = attributes.find(',', at);
        if (comma == std::string::npos)
            comma = attributes.size();
        const std::string word = attributes.substr(at, comma - at);
        if (word == "read-only") {
            flags |= APE_ITEM_READ_ONLY;
        } else if (!kind_given && (word == "text" || word == "link" || word == "binary")) {
            flags = (flags & APE_ITEM_READ_ONLY) | (word == "text" ? APE_ITEM_TEXT
                                                     : word == "link" ? APE_ITEM_LINK
                                                                      : APE_ITEM_BINARY);
            kind_given = true;
        } else {
            why = "':" + attributes + "' after the key is not text, link or binary (with ,read-only)";
            return false;
        }
        at = comma + 1;
    }
    return true;
}

} // namespace

bool parse_lines(const std::string &text, std::vector<Entry> &entries, std::string &why)
{
    entries.clear();
    size_t pos = 0, number = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        number++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        const std::string at = "line " + std::to_string(number);
        std::string key, raw, problem;
        uint32_t flags = 0;
        if (!split_export_line(line, key, flags, raw, problem)) {
            why = at + " " + problem;
            return false;
        }
        problem = key_problem(key);
        if (!problem.empty()) {
            why = at + ": " + problem;
            return false;
        }
        const bool binary = (flags & APE_ITEM_KIND_MASK) == APE_ITEM_BINARY;
        std::string value;
        if (binary) {
            gsize n = 0;
            guchar *bytes = g_base64_decode(raw.c_str(), &n);
            value.assign((const char *) bytes, n);
            g_free(bytes);
            if (value.empty()) {
                why = at + ": the value of " + key + " is not base64 of its bytes";
                return false;
            }
        } else {
            value = unescape(raw);
            if (value.empty() || value.find('\0') != std::string::npos ||
                !g_utf8_validate(value.data(), (gssize) value.size(), nullptr)) {
                why = at + ": the value of " + key + " is " + (value.empty() ? "empty" : "not UTF-8 text");
                return false;
            }
        }
        Entry *e = nullptr;
        for (Entry &x : entries)
            if (same_key(x.key, key))
                e = &x;
        if (!e) {
            entries.push_back({key, {}, flags});
            e = &entries.back();
        } else if (e->flags != flags || binary) {
            why = at + ": " + key + " is given again " +
                  (binary ? std::string("(a binary item holds one value)") : "as another kind of item");
            return false;
        }
        e->values.push_back(value);
    }
    return true;
}

} // namespace cli::tags
