// SPDX-License-Identifier: BSD-2-Clause
#include "vorbis_tags.h"

#include "tag_items.h"

#include "../host/host.h"

#include <tavrel/tavrel.h>

#include <FLAC/format.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace cli {

namespace {

// A FLAC metadata block's length is a 24-bit field.
const size_t MAX_BLOCK = (1u << 24) - 1;
// A PICTURE block's fixed fields: type, the two lengths, four numbers, the
// data's length.
const size_t PICTURE_FIXED = 32;
// The encoder's vendor string and the comment count; libFLAC's own vendor
// string is some 30 bytes.
const size_t COMMENTS_FIXED = 4 + 64 + 4;

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through intact.
std::string lower(std::string s)
{
    for (char &c : s)
        c = (char) g_ascii_tolower(c);
    return s;
}

std::string upper(std::string s)
{
    for (char &c : s)
        c = (char) g_ascii_toupper(c);
    return s;
}

// Strips spaces and tabs only. A blank string has no first character to keep, so it is tested
// before substr and gives "", which the caller's add then drops.
std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

struct Rename {
    const char *ape;   // lower case
    const char *name;  // the field
    const char *total; // where "N/M" splits, the field of M
};
// The player's fields as the plug-in's table maps them, then the other
// items that have a Vorbis comment of their own.
const Rename renames[] = {
#define TAVREL_FIELD_VORBIS(field, key, number, name, vorbis, total) {name, vorbis, total},
    TAVREL_TAG_FIELDS(TAVREL_FIELD_VORBIS)
#undef TAVREL_FIELD_VORBIS
    {"album artist", "ALBUMARTIST", nullptr},
    {"tracknumber", "TRACKNUMBER", "TRACKTOTAL"},
    {"disc", "DISCNUMBER", "DISCTOTAL"}, {"discnumber", "DISCNUMBER", "DISCTOTAL"},
    {"composer", "COMPOSER", nullptr},
};

// Returns a pointer into the static table, not to be freed, or nullptr when the key has no special
// name.
const Rename *rename_for(const std::string &key)
{
    std::string k = lower(key);
    for (const Rename &r : renames)
        if (k == r.ape)
            return &r;
    return nullptr;
}

uint16_t be16(const uint8_t *p) { return (uint16_t) (p[0] << 8 | p[1]); }
// The first byte is widened before its shift because a value of 0x80 or more moved up 24 bits does
// not fit an int.
uint32_t be32(const uint8_t *p) { return (uint32_t) p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

bool describe_png(const uint8_t *p, size_t n, ImageInfo *info)
{
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The signature takes 8 bytes and the IHDR chunk 25: length, type, 13 bytes of data and a CRC.
    // Requiring all 33 keeps the fixed offsets below, up to p[25], inside the buffer.
    if (n < 8 + 25 || memcmp(p, sig, 8) != 0 || memcmp(p + 12, "IHDR", 4) != 0 || be32(p + 8) != 13)
        return false;
    info->mime = "image/png";
    info->width = be32(p + 16);
    info->height = be32(p + 20);
    unsigned bits = p[24], type = p[25];
    // Samples per pixel by PNG colour type, with 0 for the undefined types 1 and 5. RGBA is type
    // 6, so 8 bits per sample give a depth of 32.
    static const unsigned channels[7] = {1, 0, 3, 1, 2, 0, 4};
    if (type <= 6 && channels[type])
        info->depth = bits * channels[type];
    if (type == 3) {
        // Palette entries are 8-bit RGB whatever the index width; the
        // palette's length gives the colours used.
        info->depth = 24;
        // A stand-by value in case no palette chunk is found: 4-bit indices allow 16 colours. The
        // test on bits keeps the shift within the type's width.
        info->colors = bits <= 8 ? 1u << bits : 0;
        size_t at = 8;
        // Each chunk has 12 bytes around its data, so that many must remain to read its header. A
        // length beyond what is left ends the walk, hence at never passes n and n - at cannot
        // wrap. At most 64 chunks are looked at.
        for (int guard = 0; guard < 64 && n - at >= 12; guard++) {
            uint32_t len = be32(p + at);
            if (memcmp(p + at + 4, "PLTE", 4) == 0) {
                // An entry takes three bytes, so a 768-byte palette has 256 colours.
                info->colors = len / 3;
                break;
            }
            if (memcmp(p + at + 4, "IDAT", 4) == 0 || len > n - at - 12)
                break;
            at += 12 + len;
        }
    }
    return true;
}

// Returns true once the opening bytes match, even if no frame header is found; width, height and
// depth then stay 0.
bool describe_jpeg(const uint8_t *p, size_t n, ImageInfo *info)
{
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8 || p[2] != 0xFF)
        return false;
    info->mime = "image/jpeg";
    size_t at = 2;
    while (at + 4 <= n) {
        if (p[at] != 0xFF)
            break; // not a marker where one must be: the size stays unknown
        uint8_t m = p[at + 1];
        if (m == 0xFF) { // fill byte
            at++;
            continue;
        }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) { // markers without a length
            at += 2;
            continue;
        }
        if (m == 0xD9 || m == 0xDA)
            break; // end of image, start of scan: no frame header before it
        size_t len = be16(p + at + 2);
        // The length includes its own two bytes, so less than 2 is malformed, and the segment must
        // end within the buffer before its fields are read.
        if (len < 2 || at + 2 + len > n)
            break;
        // Markers C0 to CF start a frame, except C4 (Huffman tables), C8 (reserved) and CC
        // (arithmetic coding conditioning).
        bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        // Eight bytes cover the length, precision, height, width and component count, which is as
        // far as f[5] reads. Precision 8 with 3 components gives depth 24.
        if (frame && len >= 8) {
            const uint8_t *f = p + at + 4;
            info->depth = (uint32_t) f[0] * f[5];
            info->height = be16(f + 1);
            info->width = be16(f + 3);
            break;
        }
        at += 2 + len;
    }
    return true;
}

bool describe_gif(const uint8_t *p, size_t n, ImageInfo *info)
{
    if (n < 13 || (memcmp(p, "GIF87a", 6) != 0 && memcmp(p, "GIF89a", 6) != 0))
        return false;
    info->mime = "image/gif";
    info->width = (uint32_t) (p[6] | p[7] << 8);
    info->height = (uint32_t) (p[8] | p[9] << 8);
    info->depth = 24;
    // The top bit announces a global colour table and the low three bits its size: 7 means 2^8 =
    // 256 colours. Without that table colors stays 0.
    if (p[10] & 0x80)
        info->colors = 1u << ((p[10] & 7) + 1);
    return true;
}

std::string quoted(const std::string &key) { return "'" + key + "'"; }

// The cover a binary item holds: APEv2 writers store a file name, a NUL,
// then the image; some store the image alone. Its bytes move into the picture.
bool picture_from(SourceItem &item, uint32_t type, FlacPicture *pic, std::string *why)
{
    ImageInfo info;
    std::string name;
    size_t skip = 0;
    const uint8_t *p = (const uint8_t *) item.bytes.data();
    // The whole item is tried first because image data itself contains NULs. Splitting first would
    // cut a bare image at one of them.
    if (!describe_image(p, item.bytes.size(), &info)) {
        size_t nul = item.bytes.find('\0');
        if (nul == std::string::npos || !describe_image(p + nul + 1, item.bytes.size() - nul - 1, &info)) {
            *why = "not a JPEG, PNG or GIF image";
            return false;
        }
        name = item.bytes.substr(0, nul);
        skip = nul + 1;
    }
    if (!g_utf8_validate(name.data(), (gssize) name.size(), nullptr)) {
        gchar *t = orvane::str_to_utf8(name.c_str());
        name = t ? t : "";
        g_free(t);
    }
    // This check comes before the bytes are moved, so on refusal the item is intact and the caller
    // can still report its size.
    if (PICTURE_FIXED + info.mime.size() + name.size() + item.bytes.size() - skip > MAX_BLOCK) {
        *why = "larger than a FLAC picture block holds";
        return false;
    }
    pic->type = type;
    pic->mime = info.mime;
    pic->description = name;
    pic->width = info.width;
    pic->height = info.height;
    pic->depth = info.depth;
    pic->colors = info.colors;
    // p points into item.bytes and must not be used after this move. Erasing the name afterwards
    // leaves just the image.
    pic->data = std::move(item.bytes);
    pic->data.erase(0, skip);
    return true;
}

} // namespace

// Resetting info first drops whatever an earlier attempt left, and a format's function writes to
// it only after its signature matched.
bool describe_image(const uint8_t *p, size_t n, ImageInfo *info)
{
    *info = ImageInfo();
    return describe_png(p, n, info) || describe_jpeg(p, n, info) || describe_gif(p, n, info);
}

bool describe_image(const std::string &bytes, ImageInfo *info)
{
    return describe_image((const uint8_t *) bytes.data(), bytes.size(), info);
}

std::string vorbis_name(const std::string &key)
{
    if (const Rename *r = rename_for(key))
        return r->name;
    // Field names are printable ASCII but '=' and '~'.
    if (key.empty())
        return "";
    // Reading the bytes as unsigned puts non-ASCII ones above 0x7D, so a key with an accented
    // letter is refused. Spaces are allowed: "Catalog No" becomes CATALOG NO.
    for (unsigned char c : key)
        if (c < 0x20 || c > 0x7D || c == '=')
            return "";
    return upper(key);
}

std::vector<std::string> ape_keys_of(const std::string &name)
{
    std::vector<std::string> out;
    for (const Rename &r : renames)
        if (name == r.name && std::find(out.begin(), out.end(), r.ape) == out.end())
            out.push_back(r.ape);
    const std::string own = lower(name);
    if (vorbis_name(own) == name && std::find(out.begin(), out.end(), own) == out.end())
        out.push_back(own);
    return out;
}

MappedTags map_to_vorbis(std::vector<SourceItem> items)
{
    MappedTags out;
    std::set<std::pair<std::string, std::string>> seen;
    auto add = [&](const std::string &name, const std::string &value) {
        if (value.empty() || !seen.insert({name, value}).second)
            return;
        if (!FLAC__format_vorbiscomment_entry_value_is_legal((const FLAC__byte *) value.data(),
                                                             (uint32_t) value.size()))
            out.not_carried.push_back(name + ": a value libFLAC does not take as UTF-8");
        else
            out.meta.comments.emplace_back(name, value);
    };
    for (SourceItem &item : items) {
        if (item.unread) {
            out.not_carried.push_back(quoted(item.key) + " (" + std::to_string(item.size) +
                                      " bytes): more than convert holds of a tag");
            continue;
        }
        if (item.kind == SourceItem::BINARY) {
            const tags::PictureKind *kind = tags::picture_kind_of(item.key);
            std::string why = "binary item";
            FlacPicture pic;
            if (kind && picture_from(item, kind->flac_type, &pic, &why)) {
                out.meta.pictures.push_back(std::move(pic));
                continue;
            }
            out.not_carried.push_back(quoted(item.key) + " (" + std::to_string(item.size ? item.size : item.bytes.size()) +
                                      " bytes): " + why);
            continue;
        }
        std::string name = vorbis_name(item.key);
        if (name.empty()) {
            out.not_carried.push_back(quoted(item.key) + ": the key cannot be a Vorbis comment name");
            continue;
        }
        const Rename *r = rename_for(item.key);
        for (const std::string &v : item.values) {
            size_t slash = v.find('/');
            if (r && r->total && slash != std::string::npos) {
                add(r->name, trim(v.substr(0, slash)));
                add(r->total, trim(v.substr(slash + 1)));
            } else {
                add(name, v);
            }
        }
    }
    // All comments share one block: the largest go first when they cannot.
    size_t total = COMMENTS_FIXED;
    for (const auto &[n, v] : out.meta.comments)
        total += 4 + n.size() + 1 + v.size();
    while (total > MAX_BLOCK && !out.meta.comments.empty()) {
        auto big = std::max_element(out.meta.comments.begin(), out.meta.comments.end(), [](auto &a, auto &b) {
            return a.first.size() + a.second.size() < b.first.size() + b.second.size();
        });
        total -= 4 + big->first.size() + 1 + big->second.size();
        out.not_carried.push_back(big->first + " (" + std::to_string(big->second.size()) +
                                  " bytes): more than the FLAC comment block holds");
        out.meta.comments.erase(big);
    }
    return out;
}

} // namespace cli
