#include "source_tags.h"

#include "plugin_api.h"

#include "../host/vfs.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace cli {

namespace {

const size_t FOOTER = 32, ID3V1 = 128;
// The most item values held in memory. FLAC's comment and picture blocks hold
// 16 MiB each at most; a cover beyond what is left is listed, not read.
const size_t MAX_CARRIED_BYTES = 16u << 20;
// As the plug-in's reader: no more items than that are read.
const size_t MAX_ITEMS = 65536;
const size_t MAX_KEY = 255;

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t) p[3] << 24; }

// Text as UTF-8: a version-1000 value, and any other value that is not
// valid UTF-8, through the host's conversion, as the player shows it.
std::string as_utf8(const std::string &s, bool convert)
{
    if (!convert && g_utf8_validate(s.data(), (gssize) s.size(), nullptr))
        return s;
    gchar *t = orvane::str_to_utf8(s.c_str());
    std::string out = t ? t : "";
    g_free(t);
    return out;
}

std::vector<std::string> text_values(const std::string &value, bool convert)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= value.size()) {
        size_t nul = value.find('\0', pos);
        if (nul == std::string::npos)
            nul = value.size();
        if (nul > pos)
            out.push_back(as_utf8(value.substr(pos, nul - pos), convert));
        pos = nul + 1;
    }
    return out;
}

struct Closer {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, Closer>;

bool read_at(FILE *f, off_t at, void *buf, size_t n)
{
    return fseeko(f, at, SEEK_SET) == 0 && fread(buf, 1, n, f) == n;
}

// The tag at the end of the file, or in front of an ID3v1 tag there: where
// its items start and how many bytes they take up to the footer.
struct RawTag {
    bool found = false;
    int32_t version = 0, count = 0;
    off_t items_at = 0;
    size_t items_bytes = 0;
};

RawTag find_raw_tag(FILE *f, off_t size)
{
    RawTag t;
    uint8_t footer[FOOTER];
    off_t end = size;
    if (size < (off_t) FOOTER || !read_at(f, size - (off_t) FOOTER, footer, FOOTER))
        return t;
    if (memcmp(footer, "APETAGEX", 8) != 0) {
        char magic[3];
        if (size < (off_t) (FOOTER + ID3V1) || !read_at(f, size - (off_t) ID3V1, magic, 3) ||
            memcmp(magic, "TAG", 3) != 0 ||
            !read_at(f, size - (off_t) (ID3V1 + FOOTER), footer, FOOTER) || memcmp(footer, "APETAGEX", 8) != 0)
            return t;
        end = size - (off_t) ID3V1;
    }
    uint32_t tag_size = le32(footer + 12);
    t.version = (int32_t) le32(footer + 8);
    t.count = (int32_t) le32(footer + 16);
    if (tag_size < FOOTER || (off_t) tag_size > end)
        return t;
    t.items_at = end - (off_t) tag_size;
    t.items_bytes = tag_size - FOOTER;
    t.found = true;
    return t;
}

// An ID3v2 tag in front of the audio: its size, or 0.
uint64_t id3v2_size(FILE *f)
{
    uint8_t h[10];
    if (!read_at(f, 0, h, sizeof h) || memcmp(h, "ID3", 3) != 0 || (h[6] | h[7] | h[8] | h[9]) & 0x80)
        return 0;
    uint64_t size = 10 + ((uint64_t) h[6] << 21 | h[7] << 14 | h[8] << 7 | h[9]);
    if (h[5] & 0x10)
        size += 10; // a footer
    return size;
}

std::string field(const uint8_t *p, size_t n)
{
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
    return number < sizeof genres / sizeof *genres ? genres[number] : "";
}

std::vector<SourceItem> read_apev2_items(FILE *f, size_t n, int32_t version, int32_t count, size_t budget)
{
    std::vector<SourceItem> items;
    size_t pos = 0;
    for (int32_t i = 0; i < count && n - pos >= 8 && items.size() < MAX_ITEMS; i++) {
        uint8_t h[8];
        if (fread(h, 1, 8, f) != 8)
            break;
        pos += 8;
        int32_t size = (int32_t) le32(h);
        uint32_t flags = le32(h + 4);
        std::string key;
        bool nul = false;
        size_t key_len = 0;
        while (pos < n) {
            int c = getc(f);
            if (c == EOF)
                return items;
            pos++;
            if (c == 0) {
                nul = true;
                break;
            }
            if (++key_len <= MAX_KEY)
                key += (char) c;
        }
        if (!nul || size < 0 || (size_t) size > n - pos)
            break;
        pos += (size_t) size;
        if (key_len == 0 || key_len > MAX_KEY) {
            if (fseeko(f, size, SEEK_CUR) != 0)
                break;
            continue;
        }
        SourceItem item;
        item.key = std::move(key);
        item.size = (size_t) size;
        // Version 1000 has no item kinds: every value is text.
        unsigned kind = version == 1000 ? 0 : (flags >> 1) & 3;
        item.kind = kind == 0 ? SourceItem::TEXT : kind == 2 ? SourceItem::LINK : SourceItem::BINARY;
        if ((size_t) size > budget) {
            item.unread = true;
            if (fseeko(f, size, SEEK_CUR) != 0)
                break;
            items.push_back(std::move(item));
            continue;
        }
        std::string value((size_t) size, '\0');
        if (size && fread(&value[0], 1, (size_t) size, f) != (size_t) size)
            break;
        budget -= (size_t) size;
        if (item.kind == SourceItem::BINARY)
            item.bytes = std::move(value);
        else
            item.values = text_values(value, version == 1000);
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<SourceItem> apev2_items(const std::string &bytes, int32_t version, int32_t count, size_t budget)
{
    if (bytes.empty())
        return {};
    File f(fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "rb"));
    if (!f)
        return {};
    return read_apev2_items(f.get(), bytes.size(), version, count, budget);
}

std::vector<SourceItem> id3v1_items(const uint8_t tag[128])
{
    std::vector<SourceItem> items;
    auto add = [&](const char *key, const std::string &raw) {
        if (raw.empty())
            return;
        SourceItem item;
        item.key = key;
        item.values.push_back(as_utf8(raw, false));
        items.push_back(std::move(item));
    };
    // ID3v1.1 keeps the track in the comment's last byte, behind a NUL.
    bool v11 = tag[125] == 0 && tag[126] != 0;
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

SourceTags read_source_tags(Context &ctx, const std::string &path)
{
    SourceTags out;
    File f(fopen(orvane::uri_to_path(path).c_str(), "rb"));
    if (!f)
        return out;
    off_t size = 0;
    if (fseeko(f.get(), 0, SEEK_END) == 0)
        size = ftello(f.get());
    if (uint64_t id3 = id3v2_size(f.get()))
        out.notes.push_back("its ID3v2 tag (" + std::to_string(id3) + " bytes in front of the audio) is not carried");

    // The keys the plug-in's reader shows; its values are not needed, and
    // are let go before the items are read.
    std::vector<std::string> shown;
    bool has_tag = false;
    if (VFSFile *vf = open_file(path)) {
        if (mowgli_dictionary_t *dict = plugin_api(ctx).parse_tag(vf)) {
            has_tag = true;
            mowgli_dictionary_iteration_state_t st;
            for (mowgli_dictionary_foreach_start(dict, &st); st.cur; mowgli_dictionary_foreach_next(dict, &st))
                shown.emplace_back(st.cur->key);
            mowgli_dictionary_destroy(dict, [](mowgli_dictionary_elem_t *e, void *) { g_free(e->data); }, nullptr);
        }
        orvane::host_table()->vfs_fclose(vf);
    }
    if (has_tag) {
        out.from = SourceTags::APEV2;
        std::vector<SourceItem> found;
        RawTag raw = find_raw_tag(f.get(), size);
        if (raw.found && fseeko(f.get(), raw.items_at, SEEK_SET) == 0)
            found = read_apev2_items(f.get(), raw.items_bytes, raw.version, raw.count, MAX_CARRIED_BYTES);
        auto is_shown = [&](const std::string &key) {
            for (const std::string &k : shown)
                if (g_ascii_strcasecmp(k.c_str(), key.c_str()) == 0)
                    return true;
            return false;
        };
        // The items the reader shows, in the file's order, with every value.
        for (SourceItem &i : found)
            if (is_shown(i.key))
                out.items.push_back(std::move(i));
        for (const std::string &k : shown) {
            bool there = false;
            for (const SourceItem &i : out.items)
                there = there || g_ascii_strcasecmp(i.key.c_str(), k.c_str()) == 0;
            if (!there)
                out.notes.push_back("not carried: '" + k + "': the plug-in shows it, but it is not where the tag's bytes place it");
        }
        return out;
    }
    uint8_t tag[ID3V1];
    if (size >= (off_t) ID3V1 && read_at(f.get(), size - (off_t) ID3V1, tag, ID3V1) && memcmp(tag, "TAG", 3) == 0) {
        out.from = SourceTags::ID3V1;
        out.items = id3v1_items(tag);
    }
    return out;
}

} // namespace cli
