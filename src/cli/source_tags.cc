// SPDX-License-Identifier: BSD-2-Clause
#include "source_tags.h"

#include "id3v2.h"
#include "plugin_api.h"

#include "../host/vfs.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace cli {

namespace {

const size_t ID3V1 = 128;
// The most item values held in memory. FLAC's comment and picture blocks hold
// 16 MiB each at most; a cover beyond what is left is listed, not read.
const size_t MAX_CARRIED_BYTES = 16u << 20;

// Text as UTF-8: text that is not valid UTF-8 goes through the host's
// conversion, as the player shows it.
std::string as_utf8(const std::string &s)
{
    if (g_utf8_validate(s.data(), (gssize) s.size(), nullptr))
        return s;
    gchar *t = orvane::str_to_utf8(s.c_str());
    std::string out = t ? t : "";
    g_free(t);
    return out;
}

struct Closer {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, Closer>;

bool read_at(FILE *f, off_t at, void *buf, size_t n)
{
    // A short read counts as failure, so a file smaller than the block asked for simply has no
    // such tag.
    return fseeko(f, at, SEEK_SET) == 0 && fread(buf, 1, n, f) == n;
}

// An ID3v2 tag in front of the audio: its size, or 0.
uint64_t id3v2_size(FILE *f)
{
    uint8_t h[10];
    // Each size byte carries 7 bits, so a set top bit means this is no ID3v2 header. Size bytes 0,
    // 0, 2, 1 give 2 * 128 + 1 = 257, and with the 10-byte header 267; the footer flag makes it
    // 277.
    if (!read_at(f, 0, h, sizeof h) || memcmp(h, "ID3", 3) != 0 || (h[6] | h[7] | h[8] | h[9]) & 0x80)
        return 0;
    uint64_t size = 10 + ((uint64_t) h[6] << 21 | h[7] << 14 | h[8] << 7 | h[9]);
    if (h[5] & 0x10)
        size += 10; // a footer
    return size;
}

std::string field(const uint8_t *p, size_t n)
{
    // The field ends at its first NUL or at n, whichever comes first, and only then are trailing
    // spaces cut. This handles both ways of padding, and a field of nothing but padding comes out
    // empty.
    size_t len = 0;
    while (len < n && p[len])
        len++;
    while (len > 0 && p[len - 1] == ' ')
        len--;
    return std::string((const char *) p, len);
}

const char *const genres[] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal",
    "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial",
    "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop",
    "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House", "Game",
    "Sound Clip", "Gospel", "Noise", "Alt. Rock", "Bass", "Soul", "Punk", "Space", "Meditative",
    "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial",
    "Electronic", "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta Rap",
    "Top 40", "Christian Rap", "Pop/Funk", "Jungle", "Native American", "Cabaret", "New Wave",
    "Psychedelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka",
    "Retro", "Musical", "Rock & Roll", "Hard Rock", "Folk", "Folk-Rock", "National Folk", "Swing",
    "Fast-Fusion", "Bebop", "Latin", "Revival", "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock",
    "Progressive Rock", "Psychedelic Rock", "Symphonic Rock", "Slow Rock", "Big Band", "Chorus",
    "Easy Listening", "Acoustic", "Humour", "Speech", "Chanson", "Opera", "Chamber Music", "Sonata",
    "Symphony", "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba",
    "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo",
    "A Cappella", "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House", "Hardcore", "Terror",
    "Indie", "BritPop", "Afro-Punk", "Polsk Punk", "Beat", "Christian Gangsta Rap", "Heavy Metal",
    "Black Metal", "Crossover", "Contemporary Christian", "Christian Rock", "Merengue", "Salsa",
    "Thrash Metal", "Anime", "JPop", "Synthpop", "Abstract", "Art Rock", "Baroque", "Bhangra", "Big Beat",
    "Breakbeat", "Chillout", "Downtempo", "Dub", "EBM", "Eclectic", "Electro", "Electroclash", "Emo",
    "Experimental", "Garage", "Global", "IDM", "Illbient", "Industro-Goth", "Jam Band", "Krautrock",
    "Leftfield", "Lounge", "Math Rock", "New Romantic", "Nu-Breakz", "Post-Punk", "Post-Rock", "Psytrance",
    "Shoegaze", "Space Rock", "Trop Rock", "World Music", "Neoclassical", "Audiobook", "Audio Theatre",
    "Neue Deutsche Welle", "Podcast", "Indie Rock", "G-Funk", "Dubstep", "Garage Rock", "Psybient",
};

} // namespace

std::string id3v1_genre(unsigned number)
{
    // A number past the end of the table gives an empty string, which id3v1_items drops, so no
    // Genre item appears.
    return number < sizeof genres / sizeof *genres ? genres[number] : "";
}

std::vector<SourceItem> source_items(tags::Items &&items, size_t budget)
{
    std::vector<SourceItem> out;
    out.reserve(items.size());
    for (tags::Item &i : items) {
        SourceItem item;
        item.size = i.value.size();
        const tags::Kind kind = tags::kind_of(i);
        item.kind = kind == tags::Kind::Text ? SourceItem::TEXT
                    : kind == tags::Kind::Link ? SourceItem::LINK
                                               : SourceItem::BINARY;
        if (i.value.size() > budget) {
            item.unread = true;
        } else {
            budget -= i.value.size();
            if (item.kind == SourceItem::BINARY) {
                item.bytes = std::move(i.value);
            } else {
                for (std::string &v : tags::values_of(i))
                    if (!v.empty())
                        item.values.push_back(std::move(v));
            }
        }
        std::string().swap(i.value);
        item.key = std::move(i.key); // held once: a tag may have 65,536 keys
        out.push_back(std::move(item));
    }
    return out;
}

std::vector<SourceItem> id3v1_items(const uint8_t tag[128])
{
    std::vector<SourceItem> items;
    auto add = [&](const char *key, const std::string &raw) {
        if (raw.empty())
            return;
        SourceItem item;
        item.key = key;
        item.values.push_back(as_utf8(raw));
        items.push_back(std::move(item));
    };
    // ID3v1.1 keeps the track in the comment's last byte, behind a NUL.
    bool v11 = tag[125] == 0 && tag[126] != 0;
    // The fields stand at fixed offsets behind the 3-byte "TAG": 3, 33, 63, 93 and 97, with the
    // genre number at 127. With a track present the comment shrinks to 28 bytes, 97 to 124, so
    // that it stops short of the NUL at 125 and the track at 126.
    add("Title", field(tag + 3, 30));
    add("Artist", field(tag + 33, 30));
    add("Album", field(tag + 63, 30));
    add("Year", field(tag + 93, 4));
    add("Comment", field(tag + 97, v11 ? 28 : 30));
    if (v11)
        add("Track", std::to_string(tag[126]));
    add("Genre", id3v1_genre(tag[127]));
    return items;
}

std::vector<SourceItem> id3v1_items_of(VFSFile *f)
{
    uint8_t tag[ID3V1];
    std::vector<SourceItem> items;
    if (orvane::vfs_fseek(f, -(glong) ID3V1, SEEK_END) == 0 && orvane::vfs_fread(tag, 1, ID3V1, f) == ID3V1 &&
        memcmp(tag, "TAG", 3) == 0)
        items = id3v1_items(tag);
    orvane::vfs_rewind(f);
    return items;
}

SourceTags read_source_tags(Context &ctx, const std::string &path)
{
    SourceTags out;
    File f(fopen(orvane::uri_to_path(path).c_str(), "rb"));
    if (!f)
        return out;
    off_t size = 0;
    if (fseeko(f.get(), 0, SEEK_END) == 0)
        size = ftello(f.get());
    // An ID3v2 tag in front of the audio: what it holds is carried beside the
    // APEv2 tag, which has the last word on a field both hold.
    Id3v2Tag id3v2;
    if (uint64_t id3 = id3v2_size(f.get())) {
        std::string bytes;
        if (id3 > MAX_CARRIED_BYTES) {
            out.notes.push_back("not carried: its ID3v2 tag (" + std::to_string(id3) +
                                " bytes in front of the audio): more than convert holds of a tag");
        } else {
            bytes.resize((size_t) id3);
            if (read_at(f.get(), 0, &bytes[0], bytes.size()))
                id3v2 = read_id3v2(bytes);
            else
                out.notes.push_back("not carried: its ID3v2 tag: cut short");
        }
        for (const std::string &n : id3v2.not_carried)
            out.notes.push_back("not carried: " + n);
    }

    // The APEv2 tag, whole, as the plug-in reads it.
    tags::Items items;
    bool has_tag = false;
    if (VFSFile *vf = open_file(path)) {
        std::string why;
        orvane::NamedCharsetsOnly named;
        if (tags::read(plugin_api(ctx), vf, items, why))
            has_tag = !items.empty();
        else if (named.refused())
            out.unnamed_charset = true;
        else
            out.notes.push_back("not carried: its APEv2 tag: " + why);
        orvane::host_table()->vfs_fclose(vf);
    }
    if (out.unnamed_charset)
        return out;
    uint8_t tag[ID3V1];
    std::vector<SourceItem> id3v1;
    if (size >= (off_t) ID3V1 && read_at(f.get(), size - (off_t) ID3V1, tag, ID3V1) && memcmp(tag, "TAG", 3) == 0)
        id3v1 = id3v1_items(tag);
    if (has_tag) {
        // Beside an APEv2 tag an ID3v1 tag is its shadow for old players;
        // a field only it holds is said, not silently dropped.
        for (const SourceItem &field : id3v1) {
            bool held = false;
            for (const tags::Item &i : items)
                held = held || tags::same_key(i.key, field.key);
            if (!held)
                out.notes.push_back("not carried: its ID3v1 tag's " + field.key + " (the APEv2 tag, which is " +
                                    "carried, has none)");
        }
        out.from = SourceTags::APEV2;
        out.items = source_items(std::move(items), MAX_CARRIED_BYTES);
    } else if (!id3v1.empty()) {
        out.from = SourceTags::ID3V1;
        out.items = std::move(id3v1);
    }
    // The ID3v2 tag's fields that the tag carried lacks; one both hold and
    // that differs is said.
    for (SourceItem &field : id3v2.items) {
        const SourceItem *held = nullptr;
        for (const SourceItem &i : out.items)
            if (tags::same_key(i.key, field.key))
                held = &i;
        if (!held) {
            out.items.push_back(std::move(field));
        } else if (held->values != field.values || held->bytes != field.bytes) {
            out.notes.push_back("not carried: its ID3v2 tag's " + field.key + " (the " +
                                (out.from == SourceTags::APEV2 ? "APEv2" : "ID3v1") + " tag's is carried)");
        }
    }
    return out;
}

} // namespace cli
