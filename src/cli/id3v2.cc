// SPDX-License-Identifier: BSD-2-Clause
#include "id3v2.h"

#include "tag_items.h"

#include <glib.h>

#include <cstdint>
#include <cstring>
#include <map>

namespace cli {

namespace {

uint32_t syncsafe(const uint8_t *p) { return (uint32_t) p[0] << 21 | p[1] << 14 | p[2] << 7 | p[3]; }
uint32_t be32(const uint8_t *p) { return (uint32_t) p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint32_t be24(const uint8_t *p) { return (uint32_t) p[0] << 16 | p[1] << 8 | p[2]; }

// Unsynchronisation: every 0xFF 0x00 stands for 0xFF.
std::string resynchronised(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        out += s[i];
        if ((unsigned char) s[i] == 0xFF && i + 1 < s.size() && s[i + 1] == 0)
            i++;
    }
    return out;
}

// Text in one of the frame encodings as UTF-8, or false.
bool decode_text(uint8_t encoding, const std::string &raw, std::string &out)
{
    const char *from = encoding == 0 ? "ISO-8859-1" : encoding == 1 ? "UTF-16" : encoding == 2 ? "UTF-16BE" : "UTF-8";
    if (encoding > 3)
        return false;
    if (encoding == 3) {
        if (!g_utf8_validate(raw.data(), (gssize) raw.size(), nullptr))
            return false;
        out = raw;
        return true;
    }
    gsize written = 0;
    gchar *t = g_convert(raw.data(), (gssize) raw.size(), "UTF-8", from, nullptr, &written, nullptr);
    if (!t)
        return false;
    out.assign(t, written);
    g_free(t);
    return true;
}

// Where an encoded string ends: at its terminator (one NUL byte, or two on
// a two-byte boundary in UTF-16), or at the end.
size_t string_end(uint8_t encoding, const std::string &s, size_t from, size_t &next)
{
    if (encoding == 1 || encoding == 2) {
        for (size_t i = from; i + 1 < s.size(); i += 2)
            if (s[i] == 0 && s[i + 1] == 0) {
                next = i + 2;
                return i;
            }
    } else {
        const size_t nul = s.find('\0', from);
        if (nul != std::string::npos) {
            next = nul + 1;
            return nul;
        }
    }
    next = s.size();
    return s.size();
}

// The values of a text frame (several, NUL-separated, from version 2.4 on).
bool text_values(const std::string &body, std::vector<std::string> &values)
{
    if (body.empty())
        return false;
    const uint8_t encoding = (uint8_t) body[0];
    size_t at = 1;
    while (at < body.size()) {
        size_t next;
        const size_t end = string_end(encoding, body, at, next);
        std::string v;
        if (!decode_text(encoding, body.substr(at, end - at), v))
            return false;
        if (!v.empty())
            values.push_back(v);
        at = next;
    }
    return true;
}

// "(17)" and "(17)Rock" as ID3v1 genre numbers mean their names.
std::string genre_name(const std::string &v)
{
    if (v.size() >= 3 && v[0] == '(' && v.find(')') != std::string::npos) {
        const size_t close = v.find(')');
        const std::string digits = v.substr(1, close - 1);
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos && digits.size() < 4) {
            const std::string rest = v.substr(close + 1);
            return rest.empty() ? id3v1_genre((unsigned) atoi(digits.c_str())) : rest;
        }
    }
    if (!v.empty() && v.size() < 4 && v.find_first_not_of("0123456789") == std::string::npos)
        return id3v1_genre((unsigned) atoi(v.c_str()));
    return v;
}

const std::map<std::string, const char *> &text_names()
{
    static const std::map<std::string, const char *> names = {
        {"TIT2", "Title"},        {"TT2", "Title"},         {"TPE1", "Artist"},    {"TP1", "Artist"},
        {"TALB", "Album"},        {"TAL", "Album"},         {"TPE2", "Album Artist"}, {"TP2", "Album Artist"},
        {"TRCK", "Track"},        {"TRK", "Track"},         {"TPOS", "Disc"},      {"TPA", "Disc"},
        {"TYER", "Year"},         {"TYE", "Year"},          {"TDRC", "Year"},      {"TCON", "Genre"},
        {"TCO", "Genre"},         {"TCOM", "Composer"},     {"TCM", "Composer"},   {"TPE3", "Conductor"},
        {"TEXT", "Lyricist"},     {"TPUB", "Publisher"},    {"TCOP", "Copyright"}, {"TSRC", "ISRC"},
        {"TBPM", "BPM"},          {"TLAN", "Language"},     {"TIT1", "Grouping"},  {"TIT3", "Subtitle"},
        {"TENC", "Encoded By"},   {"TSSE", "Encoder"},      {"TMOO", "Mood"},
    };
    return names;
}

void add_text(Id3v2Tag &out, const std::string &key, const std::vector<std::string> &values)
{
    for (SourceItem &i : out.items)
        if (i.kind == SourceItem::TEXT && tags::same_key(i.key, key)) {
            i.values.insert(i.values.end(), values.begin(), values.end());
            return;
        }
    SourceItem item;
    item.key = key;
    item.values = values;
    for (const std::string &v : values)
        item.size += v.size();
    out.items.push_back(std::move(item));
}

// A picture: the Cover Art item of its type, holding the description, a NUL
// and the image, as APEv2 taggers store one.
bool add_picture(Id3v2Tag &out, uint8_t type, const std::string &description, std::string image)
{
    const tags::PictureKind *kind = tags::picture_kind_of_type(type);
    if (!kind)
        kind = tags::picture_kind_named("other");
    for (const SourceItem &i : out.items)
        if (tags::same_key(i.key, kind->key))
            return false; // a second picture of one kind has no item of its own
    SourceItem item;
    item.key = kind->key;
    item.kind = SourceItem::BINARY;
    item.bytes = description + std::string(1, '\0') + image;
    item.size = item.bytes.size();
    out.items.push_back(std::move(item));
    return true;
}

} // namespace

Id3v2Tag read_id3v2(const std::string &tag)
{
    Id3v2Tag out;
    const uint8_t *h = (const uint8_t *) tag.data();
    if (tag.size() < 10 || memcmp(h, "ID3", 3) != 0 || h[3] < 2 || h[3] > 4) {
        out.not_carried.push_back("its ID3v2 tag: not a version this reads (2.2 to 2.4)");
        return out;
    }
    const unsigned version = h[3];
    const uint8_t flags = h[5];
    std::string body = tag.substr(10, std::min<size_t>(tag.size() - 10, syncsafe(h + 6)));
    if (flags & 0x80 && version < 4)
        body = resynchronised(body);
    size_t at = 0;
    if (flags & 0x40 && version >= 3) { // an extended header, skipped
        if (body.size() < 4) {
            out.not_carried.push_back("its ID3v2 tag: cut short inside its extended header");
            return out;
        }
        const uint8_t *e = (const uint8_t *) body.data();
        at = version == 3 ? 4 + be32(e) : syncsafe(e);
    }
    const size_t id_len = version == 2 ? 3 : 4, head_len = version == 2 ? 6 : 10;
    while (at + head_len <= body.size()) {
        const uint8_t *f = (const uint8_t *) body.data() + at;
        if (f[0] == 0)
            break; // padding
        const std::string id((const char *) f, id_len);
        const uint32_t size = version == 2 ? be24(f + 3) : version == 3 ? be32(f + 4) : syncsafe(f + 4);
        const uint16_t frame_flags = version == 2 ? 0 : (uint16_t) (f[8] << 8 | f[9]);
        if (size > body.size() - at - head_len) {
            out.not_carried.push_back("its ID3v2 frame " + id + ": cut short");
            break;
        }
        std::string data = body.substr(at + head_len, size);
        at += head_len + size;
        const bool compressed = version == 3 ? frame_flags & 0x0080 : version == 4 && (frame_flags & 0x0008);
        const bool encrypted = version == 3 ? frame_flags & 0x0040 : version == 4 && (frame_flags & 0x0004);
        if (compressed || encrypted) {
            out.not_carried.push_back("its ID3v2 frame " + id + ": " + (compressed ? "compressed" : "encrypted"));
            continue;
        }
        if (version == 4 && (frame_flags & 0x0001)) { // a data length indicator first
            if (data.size() < 4)
                continue;
            data.erase(0, 4);
        }
        if (version == 4 && ((frame_flags & 0x0002) || (flags & 0x80)))
            data = resynchronised(data);
        std::vector<std::string> values;
        auto unreadable = [&] { out.not_carried.push_back("its ID3v2 frame " + id + ": text in no known encoding"); };
        const auto named = text_names().find(id);
        if (named != text_names().end()) {
            if (!text_values(data, values)) {
                unreadable();
                continue;
            }
            if (std::string(named->second) == "Genre")
                for (std::string &v : values)
                    v = genre_name(v);
            if (!values.empty())
                add_text(out, named->second, values);
        } else if (id == "TXXX" || id == "TXX") {
            // A description, then the value(s): carried under the description.
            if (data.empty()) continue;
            size_t next;
            const size_t end = string_end((uint8_t) data[0], data, 1, next);
            std::string description;
            if (!decode_text((uint8_t) data[0], data.substr(1, end - 1), description) ||
                !text_values(std::string(1, data[0]) + data.substr(next), values)) {
                unreadable();
                continue;
            }
            if (!tags::key_problem(description).empty()) {
                out.not_carried.push_back("its ID3v2 frame TXXX '" + description + "': not a key a tag can hold");
                continue;
            }
            if (!values.empty())
                add_text(out, description, values);
        } else if (id == "COMM" || id == "COM") {
            // Encoding, language, a short description, the text.
            if (data.size() < 4) continue;
            const uint8_t encoding = (uint8_t) data[0];
            size_t next;
            string_end(encoding, data, 4, next);
            std::string text;
            if (!decode_text(encoding, data.substr(next), text)) {
                unreadable();
                continue;
            }
            while (!text.empty() && text.back() == '\0')
                text.pop_back();
            if (!text.empty())
                add_text(out, "Comment", {text});
        } else if (id == "APIC" || id == "PIC") {
            // Encoding, a MIME type (a three-letter format in 2.2), the
            // picture type, a description, the image.
            if (data.size() < 2) continue;
            const uint8_t encoding = (uint8_t) data[0];
            size_t type_at;
            if (version == 2) {
                type_at = 4;
            } else {
                const size_t nul = data.find('\0', 1);
                if (nul == std::string::npos) continue;
                type_at = nul + 1;
            }
            if (type_at >= data.size()) continue;
            const uint8_t type = (uint8_t) data[type_at];
            size_t next;
            const size_t end = string_end(encoding, data, type_at + 1, next);
            std::string description;
            decode_text(encoding, data.substr(type_at + 1, end - type_at - 1), description);
            if (!add_picture(out, type, description, data.substr(next)))
                out.not_carried.push_back("its ID3v2 frame " + id + ": a second picture of type " +
                                          std::to_string(type));
        } else {
            out.not_carried.push_back("its ID3v2 frame " + id + " (" + std::to_string(size) + " bytes)");
        }
    }
    return out;
}

} // namespace cli
