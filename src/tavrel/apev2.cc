// SPDX-License-Identifier: BSD-2-Clause
/* APEv2 tag reader and writer.
 *
 * The tag sits at the end of the file, or right in front of a 128-byte
 * ID3v1 tag there: an optional 32-byte header, the items, a 32-byte footer.
 * The dictionary shows each item as text; the writer, so as not to lose what
 * text cannot show (binary values, values with NULs inside, item flags,
 * further items under one key), reads the old tag's items again and puts back
 * every item whose dictionary entry still reads as the reader made it.
 * Callers that need the items themselves (kinds, flags, every value, bytes)
 * read and write them one by one; both writers end in the same placement
 * and the same checks.
 *
 * A footer is only bytes at the end of a file, and the size it claims may
 * reach back into the audio: the writer cuts a tag off only where the
 * Monkey's Audio header says the audio can have ended by then.
 *
 * The exported functions are called from C: no exception leaves them, a
 * failed allocation is their failure. */
#include "apev2.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_table.h"

namespace {

/* "APETAGEX" read as one little-endian 64-bit number. */
const uint64_t APE_TAG_SIGNATURE = 0x5845474154455041ull;
const glong APE_TAG_FOOTER_BYTES = 32;
const glong ID3V1_BYTES = 128;
/* The APEv2 layout allows keys of at most 255 bytes. */
const size_t APE_TAG_MAX_KEY = 255;
/* What the reader holds in memory at most, inside the player's process: a
 * footer may claim any size up to the file's, and every item of 9 bytes in
 * the file costs far more held. Tags with cover art stay well below both. */
const size_t APE_TAG_MAX_BYTES = 64u << 20;
const size_t APE_TAG_MAX_ITEMS = 65536;
/* What an edit holds: the old tag once, read whole, to be written back
 * from and put back should a write fail, while its caller may hold the
 * items once too. Larger tags are shown, item by item, but not edited. */
const size_t APE_TAG_MAX_EDIT_BYTES = 24u << 20;
/* The dictionary shows a value as text up to its first NUL; of a binary
 * item (a cover) no more than its first 4 KiB, which hold the file name
 * taggers store in front of the image. */
const size_t APE_TAG_MAX_BINARY_TEXT = 4096;
/* Of a text item no more than its first MiB, cut where a UTF-8 character
 * begins: the longest texts real tags hold (lyrics, a cue sheet, a ripping
 * log) run to tens of KiB, while the record, the player's info box and
 * every copy made of them would hold a text of 64 MiB whole. */
const size_t APE_TAG_MAX_ITEM_TEXT = 1u << 20;
/* What the shown items' keys and texts come to in all: from the first item
 * that would pass it on, no item is shown. With the copies the dictionary
 * and the record make, a record then stays a few tens of MiB. */
const size_t APE_TAG_MAX_SHOWN_BYTES = 8u << 20;

size_t shown_size(int32_t version, uint32_t flags, size_t size)
{
    const size_t cap = version != 1000 && (flags & APE_ITEM_KIND_MASK) == APE_ITEM_BINARY ? APE_TAG_MAX_BINARY_TEXT
                                                                                           : APE_TAG_MAX_ITEM_TEXT;
    return size > cap ? cap : size;
}

/* The length of text cut at `n` bytes without the bytes of a UTF-8
 * character the cut split. */
size_t whole_characters(const unsigned char *p, size_t n)
{
    for (size_t back = 1; back <= 4 && back <= n; back++) {
        const unsigned char c = p[n - back];
        if ((c & 0xC0) == 0x80)
            continue; /* inside a character: look further back for its start */
        const size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return len > back ? n - back : n;
    }
    return n;
}
const uint32_t APE_TAG_FLAG_HAS_HEADER = 0x80000000u;
const uint32_t APE_TAG_FLAG_IS_HEADER = 0x20000000u;

struct APEStoredItem {
    /* The key, NUL-terminated: inside the tag's bytes where they are held
     * whole (for writing, so that 65,536 keys are not held twice), else in
     * `key_own`. */
    const char *key_at;
    std::string key_own;
    const char *key() const { return key_at ? key_at : key_own.c_str(); }
    size_t key_size() const { return key_at ? strlen(key_at) : key_own.size(); }
    uint32_t flags;
    size_t value_at; /* in the bytes from the first item on */
    size_t value_size;
    bool shown;       /* the dictionary shows it (read for showing or writing) */
    size_t text_size; /* of what it shows: the value up to its first NUL, cut as shown_size says */
    std::string text; /* read for showing only: those bytes */
};

/* A GLib allocation, freed when it goes out of scope: also when an
 * exception passes. */
struct GLibMemory {
    void *p;
    explicit GLibMemory(void *mem) : p(mem) {}
    ~GLibMemory() { g_free(p); }
    GLibMemory(const GLibMemory &) = delete;
    GLibMemory &operator=(const GLibMemory &) = delete;
};

/* The tag a file ends with, as far as it can be placed. */
struct APEOldTag {
    glong file_size;
    bool found;       /* a footer ends at `end` */
    bool id3v1_alone; /* no footer, but the file ends in what reads as an ID3v1 tag */
    glong end;        /* the file size, or the ID3v1 tag's offset */
    int32_t version;
    uint32_t size;  /* items and footer, not the header */
    int32_t count;
    bool located;   /* `size` places the first item inside the file */
    glong items_start;
    glong start;    /* the header's offset when there is one, else items_start */
    bool items_complete; /* every byte from items_start to the footer was read */
    bool whole;     /* a header agrees with the footer, and the items fill the tag exactly */
    bool items_fill; /* the footer's count of items fills the tag exactly, header or not */
    bool failed;    /* a seek went wrong: what was read says nothing of the file */
    std::vector<APEStoredItem> items;
    /* Read whole (for writing): the bytes from the first item to the footer,
     * which the items point into; they are also what a failed write puts
     * back. Null when read for showing, item by item. */
    std::shared_ptr<GLibMemory> raw;
    size_t raw_size;
};

const unsigned char *raw_bytes(const APEOldTag &t) { return (const unsigned char *) t.raw->p; }

uint32_t le32_at(const unsigned char *p)
{
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) |
           ((uint32_t) p[3] << 24);
}

void append_le32(std::string &out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out += (char) (unsigned char) (v >> (8 * i));
}

bool seek_to(VFSFile *vfd, glong pos)
{
    vfs_fseek(vfd, pos, SEEK_SET);
    return vfs_ftell(vfd) == pos;
}

bool seek_to(VFSFile *vfd, glong pos, bool &failed)
{
    if (seek_to(vfd, pos))
        return true;
    failed = true;
    return false;
}

bool signature_at(VFSFile *vfd, glong pos, bool &failed)
{
    return pos >= 0 && seek_to(vfd, pos, failed) && get_le64(vfd) == APE_TAG_SIGNATURE;
}

bool id3v1_at_end(VFSFile *vfd, glong file_size, bool &failed)
{
    char magic[3];
    return file_size >= ID3V1_BYTES && seek_to(vfd, file_size - ID3V1_BYTES, failed) &&
           vfs_fread(magic, 1, 3, vfd) == 3 && memcmp(magic, "TAG", 3) == 0;
}

/* The bytes from the first item to the footer, held whole. */
struct APEHeldBytes {
    const unsigned char *buf;
    size_t n;
    size_t size() const { return n; }
    /* The bytes at pos where they stay while the items are used. */
    const char *lasting(size_t pos) const { return (const char *) buf + pos; }
    const unsigned char *at(size_t pos, size_t &avail)
    {
        avail = n - pos;
        return buf + pos;
    }
};

/* The same bytes read from the file a window at a time, so that what is
 * held stays small however large the tag is. A read that comes up short
 * ends them there. */
struct APEWindowedBytes {
    VFSFile *vfd;
    glong start;
    size_t n;
    bool &failed;
    std::vector<unsigned char> window;
    size_t window_at = 0, window_len = 0;
    static const size_t WINDOW = 64 * 1024;
    size_t size() const { return n; }
    const char *lasting(size_t) const { return nullptr; }
    const unsigned char *at(size_t pos, size_t &avail)
    {
        if (pos < window_at || pos >= window_at + window_len) {
            window.resize(WINDOW);
            window_at = pos;
            window_len = 0;
            const size_t want = n - pos < WINDOW ? n - pos : WINDOW;
            if (seek_to(vfd, start + (glong) pos, failed))
                window_len = vfs_fread(window.data(), 1, want, vfd);
            if (window_len < want)
                n = pos + window_len;
        }
        avail = window_at + window_len - pos;
        return window.data() + (pos - window_at);
    }
};

/* The position of the first NUL in [from, end), or end. */
template <class Bytes> size_t nul_at(Bytes &b, size_t from, size_t end)
{
    while (from < end && from < b.size()) {
        size_t avail;
        const unsigned char *p = b.at(from, avail);
        if (avail == 0)
            break;
        if (avail > end - from)
            avail = end - from;
        const void *nul = memchr(p, 0, avail);
        if (nul)
            return from + (size_t) ((const unsigned char *) nul - p);
        from += avail;
    }
    return end;
}

/* Copies [from, from + len) out; false where the bytes end first. */
template <class Bytes> bool copy_out(Bytes &b, size_t from, size_t len, unsigned char *out)
{
    while (len > 0) {
        if (from >= b.size())
            return false;
        size_t avail;
        const unsigned char *p = b.at(from, avail);
        if (avail == 0)
            return false;
        if (avail > len)
            avail = len;
        memcpy(out, p, avail);
        out += avail, from += avail, len -= avail;
    }
    return true;
}

template <class Bytes> std::string text_of(Bytes &b, size_t from, size_t len)
{
    std::string text(nul_at(b, from, from + len) - from, '\0');
    if (!text.empty() && !copy_out(b, from, text.size(), (unsigned char *) &text[0]))
        text.clear();
    return text;
}

/* What the dictionary shows of an item: its text's size, with the bytes
 * where `texts` asks for them. The reader and the writer, which has to know
 * the text the reader showed, both take it from here. */
template <class Bytes>
void show_text(Bytes &b, int32_t version, APEStoredItem &item, bool texts)
{
    const size_t cap = shown_size(version, item.flags, item.value_size);
    std::string text = text_of(b, item.value_at, cap);
    size_t n = text.size();
    if (cap == APE_TAG_MAX_ITEM_TEXT && n == cap && cap < item.value_size)
        n = whole_characters((const unsigned char *) text.data(), n);
    text.resize(n);
    item.text_size = n;
    if (texts)
        item.text.swap(text);
}

/* Cuts the items out of the bytes between the first item and the footer.
 * Reading ends where the next item's position is unknown: a negative value
 * size, a value or key running into the footer. A key longer than the layout
 * allows is passed over when its end is still found. With `shows`, it marks
 * the items the dictionary shows and the size of each one's text; with
 * `texts`, it also keeps those texts (not the bytes). */
template <class Bytes>
bool parse_items(Bytes &b, int32_t count, int32_t version, std::vector<APEStoredItem> &items, bool &capped,
                 bool shows, bool texts)
{
    size_t pos = 0;
    int32_t i = 0;
    size_t shown_bytes = 0;
    bool showing = shows;
    for (; i < count && b.size() >= pos && b.size() - pos >= 8; i++) {
        if (items.size() == APE_TAG_MAX_ITEMS) {
            capped = true;
            break;
        }
        unsigned char head[8];
        if (!copy_out(b, pos, 8, head))
            break;
        int32_t size = (int32_t) le32_at(head);
        uint32_t flags = le32_at(head + 4);
        size_t key_at = pos + 8;
        size_t nul = nul_at(b, key_at, SIZE_MAX);
        if (nul >= b.size())
            break;
        size_t key_len = nul - key_at;
        size_t value_at = nul + 1;
        if (size < 0 || value_at > b.size() || (size_t) size > b.size() - value_at)
            break;
        if (key_len <= APE_TAG_MAX_KEY) {
            const char *lasting = b.lasting(key_at);
            std::string key;
            if (!lasting) {
                key.assign(key_len, '\0');
                if (key_len && !copy_out(b, key_at, key_len, (unsigned char *) &key[0]))
                    break;
            }
            items.push_back({lasting, std::move(key), flags, value_at, (size_t) size, false, 0, std::string()});
            APEStoredItem &item = items.back();
            if (showing && size > 0) {
                show_text(b, version, item, texts);
                item.shown = item.text_size + key_len <= APE_TAG_MAX_SHOWN_BYTES - shown_bytes;
                if (item.shown) {
                    shown_bytes += item.text_size + key_len;
                } else {
                    showing = false;
                    item.text_size = 0;
                    std::string().swap(item.text);
                }
            }
        }
        pos = value_at + (size_t) size;
    }
    /* Whether the items were exactly what the tag holds. */
    return i == count && pos == b.size();
}

/* Finds the tag at the end of the file and reads its items: whole for
 * writing, for showing only their texts. Touches nothing but the file
 * position. */
enum APEReadAs {
    APE_READ_WHOLE,     /* for writing: the bytes held, the items pointing into them */
    APE_READ_TEXTS,     /* for showing: each item's text */
    APE_READ_POSITIONS, /* where each item's value lies, and no more */
};

} // namespace

void ape_tag_place(VFSFile *vfd, glong file_size, APETagPlace *p)
{
    *p = APETagPlace();
    bool failed = false;
    if (file_size < APE_TAG_FOOTER_BYTES)
        return;
    bool id3v1 = false;
    if (signature_at(vfd, file_size - APE_TAG_FOOTER_BYTES, failed)) {
        p->end = file_size;
    } else if ((id3v1 = id3v1_at_end(vfd, file_size, failed)) &&
               signature_at(vfd, file_size - ID3V1_BYTES - APE_TAG_FOOTER_BYTES, failed)) {
        p->end = file_size - ID3V1_BYTES;
    } else {
        p->id3v1_alone = id3v1;
        p->failed = failed;
        return;
    }
    p->found = TRUE;
    p->version = (int32_t) get_le32(vfd);
    p->size = get_le32(vfd);
    p->count = (int32_t) get_le32(vfd);
    get_le32(vfd); /* the tag's flags tell nothing the reader needs */

    if (p->size < (uint32_t) APE_TAG_FOOTER_BYTES || (uint64_t) p->size > (uint64_t) p->end) {
        p->failed = failed;
        return;
    }
    p->located = TRUE;
    p->items_start = p->end - (glong) p->size;
    p->start = p->items_start;

    /* Only version 2 tags may carry a header. It is taken for one when it says
     * so or gives the footer's size: the footer of an older tag in front of
     * a header-less one would say neither. */
    if ((uint32_t) p->version > 1999 && signature_at(vfd, p->items_start - APE_TAG_FOOTER_BYTES, failed)) {
        get_le32(vfd);
        uint32_t size = get_le32(vfd);
        get_le32(vfd);
        uint32_t flags = get_le32(vfd);
        if ((flags & APE_TAG_FLAG_IS_HEADER) || size == p->size)
            p->start = p->items_start - APE_TAG_FOOTER_BYTES;
        p->headed = (flags & APE_TAG_FLAG_IS_HEADER) && size == p->size;
    }
    p->failed = failed;
}

namespace {

void read_old_tag(VFSFile *vfd, APEOldTag &t, APEReadAs as)
{
    t = APEOldTag();
    if (vfs_fseek(vfd, 0, SEEK_END) != 0) {
        t.file_size = -1;
        t.failed = true;
        return;
    }
    t.file_size = vfs_ftell(vfd);
    APETagPlace p;
    ape_tag_place(vfd, t.file_size, &p);
    t.failed = p.failed;
    t.id3v1_alone = p.id3v1_alone;
    if (!p.found)
        return;
    t.found = true;
    t.end = p.end;
    t.version = p.version;
    t.size = p.size;
    t.count = p.count;
    if (!p.located)
        return;
    t.located = true;
    t.items_start = p.items_start;
    t.start = p.start;
    t.whole = p.headed;

    if (t.count <= 0) {
        t.items_complete = true;
        t.items_fill = t.count == 0 && t.size == (uint32_t) APE_TAG_FOOTER_BYTES;
        t.whole = t.whole && t.items_fill;
        return;
    }
    size_t n = (size_t) t.size - (size_t) APE_TAG_FOOTER_BYTES;
    if (n > APE_TAG_MAX_BYTES || (as != APE_READ_TEXTS && n > APE_TAG_MAX_EDIT_BYTES))
        return; /* not read: shown as no items, and not rewritten */
    bool capped = false;
    size_t got;
    if (as == APE_READ_WHOLE) {
        unsigned char *buf = (unsigned char *) g_try_malloc(n ? n : 1);
        if (buf == NULL)
            return;
        try {
            t.raw = std::make_shared<GLibMemory>(buf);
        } catch (...) {
            g_free(buf); /* the holder itself could not be had */
            throw;
        }
        got = seek_to(vfd, t.items_start, t.failed) ? vfs_fread(buf, 1, n, vfd) : 0;
        t.raw_size = got;
        APEHeldBytes b = {buf, got};
        t.items_fill = parse_items(b, t.count, t.version, t.items, capped, true, false) && got == n;
    } else {
        APEWindowedBytes b = {vfd, t.items_start, n, t.failed, {}};
        t.items_fill =
            parse_items(b, t.count, t.version, t.items, capped, as == APE_READ_TEXTS, as == APE_READ_TEXTS);
        got = b.n;
        t.items_fill = t.items_fill && got == n;
    }
    t.whole = t.items_fill && t.whole;
    /* Items beyond the cap would be lost by a rewrite. */
    t.items_complete = got == n && !capped;
}

/* The text the dictionary shows for an item: its value up to the first NUL,
 * cut as shown_size says, converted to UTF-8 by the host for a version-1000
 * tag. Null for an item the dictionary does not show (an empty value, or one
 * past what the texts hold in all), and where the host gives no UTF-8 for a
 * version-1000 text (a host may refuse to guess a character set). */
gchar *item_text(const APEOldTag &t, const APEStoredItem &item)
{
    if (!item.shown)
        return NULL;
    std::string held;
    const char *value = item.text.c_str();
    if (t.raw) {
        held.assign((const char *) raw_bytes(t) + item.value_at, item.text_size);
        value = held.c_str();
    }
    if (t.version != 1000)
        return g_strdup(value);
    return str_to_utf8(value);
}

/* An item's bytes, from a tag read whole. */
std::string value_of(const APEOldTag &t, const APEStoredItem &item)
{
    return std::string((const char *) raw_bytes(t) + item.value_at, item.value_size);
}

/* One item of the new tag: its bytes are written straight from where they
 * are held (the old tag read whole, the dictionary, the caller's items), so
 * that the new tag is never held a second time. */
struct APENewItem {
    /* The key where the caller holds it (the old tag's items, the
     * dictionary, the items handed in), alive while the tag is written: a
     * tag of 65,536 keys is not held once more for it. */
    const char *key;
    size_t key_len;
    uint32_t flags;
    const char *value;
    size_t size;
    std::string converted; /* the value, where it had to be made anew */
    bool made_anew;
    /* Where the value's bytes are: looked up when written, since a short
     * `converted` lives inside the item and moves with it. */
    const char *data() const { return made_anew ? converted.data() : value; }
    size_t bytes() const { return 9 + key_len + size; }
};

void add_item(std::vector<APENewItem> &out, const char *key, size_t key_len, uint32_t flags,
              const char *value, size_t size)
{
    out.push_back({key, key_len, flags, value, size, std::string(), false});
}

/* A version-1000 item goes back as version 2000 text: each NUL-separated
 * part of its value converted as the reader converts the first. Version 1
 * stores a NUL behind the text, which in version 2 would start a second,
 * empty value: it goes. A value of NULs alone keeps one, and so stays the
 * empty text it was read as; a value of no bytes is not read at all. False
 * where the host gives no text for a part (a host may refuse to guess a
 * character set): the new tag would lose it. */
bool converted_value(const std::string &stored_value, std::string &out)
{
    const std::string &stored = stored_value;
    size_t length = stored.size();
    while (length > 1 && stored[length - 1] == '\0')
        length--;
    const std::string value = stored.substr(0, length);
    out.clear();
    size_t pos = 0;
    for (;;) {
        size_t nul = value.find('\0', pos);
        std::string part = value.substr(pos, nul == std::string::npos ? std::string::npos : nul - pos);
        if (!part.empty()) {
            GLibMemory text(str_to_utf8(part.c_str()));
            if (!text.p)
                return false;
            out += (const char *) text.p;
        }
        if (nul == std::string::npos)
            return true;
        out += '\0';
        pos = nul + 1;
    }
}

/* Whether a tag may begin at `start` in a file of `file_size` bytes, so that
 * cutting it off takes no audio with it. Before the earliest end only in a
 * file that really is shorter than its audio, and only a whole tag (one that
 * is just itself: a header agreeing with the footer, items filling it); where
 * the whole file reaches that far, the tag's bytes may as well be audio. Where
 * the end is not stored, a tag may begin inside the last frame's estimated
 * span when its items fill it exactly, as many as its footer counts: audio
 * does not read as that, and the version-1000 tags of the old layout, which
 * have no header, stay editable. */
bool tag_may_begin(const APEAudioBounds &a, uint64_t start, uint64_t file_size, bool whole,
                   bool items_fill)
{
    if (start < a.floor)
        return false;
    if (start < a.earliest_end)
        return whole && file_size < a.earliest_end;
    if (!a.end_stored && start < a.last_span_end)
        return items_fill;
    return true;
}

/* The items of the old tag under one key, compared as the dictionary
 * compares keys. */
/* Indexes of items, in file order: the first held in place, since almost
 * every key has one item. */
struct APEMembers {
    size_t first = 0, n = 0;
    std::vector<size_t> more;
    void push_back(size_t i)
    {
        if (n++ == 0)
            first = i;
        else
            more.push_back(i);
    }
    size_t size() const { return n; }
    size_t operator[](size_t k) const { return k == 0 ? first : more[k - 1]; }
};

struct APEKeyGroup {
    APEMembers members;          /* in file order */
    bool shown;                  /* the reader showed one of them */
    size_t first_shown;
    bool handled;                /* a dictionary entry decided their fate */
};

/* Keys in the order of their ASCII lower case, as the dictionary tells
 * them apart. */
struct APEKeyLess {
    bool operator()(const char *a, const char *b) const { return g_ascii_strcasecmp(a, b) < 0; }
};

bool add_old_item(std::vector<APENewItem> &out, const APEOldTag &old, const APEStoredItem &item)
{
    const char *at = (const char *) raw_bytes(old) + item.value_at;
    add_item(out, item.key(), item.key_size(), item.flags, at, item.value_size);
    if (old.version == 1000) {
        APENewItem &made = out.back();
        if (!converted_value(value_of(old, item), made.converted))
            return false;
        made.made_anew = true;
        made.value = nullptr;
        made.size = made.converted.size();
    }
    return true;
}

/* The new tag's items, in the dictionary's order. An entry that reads as the
 * item the reader showed under its key, spelt alike, brings back every old
 * item under the key as it stood; any other entry is written as a text item
 * and the old items under its key go. Keys without an entry lose their items,
 * but for those the reader could show none of (empty values, or items past
 * what the texts shown hold in all). False for a key the layout cannot hold,
 * and for an old version-1 text the host gives no UTF-8 for. */
bool build_items(mowgli_dictionary_t *tag, const APEOldTag &old, std::vector<APENewItem> &out,
                 uint32_t &count)
{
    /* A version-1000 text the host gives no UTF-8 for is missing from the
     * dictionary as if it had been removed: the tag is not rewritten. */
    if (old.version == 1000)
        for (const APEStoredItem &item : old.items)
            if (item.shown && GLibMemory(item_text(old, item)).p == NULL)
                return false;
    /* Keyed by the old items' own keys, compared as the dictionary compares
     * them: 65,536 keys of 255 bytes are not copied once more. */
    using Groups = std::map<const char *, APEKeyGroup, APEKeyLess>;
    Groups groups;
    std::vector<Groups::iterator> order; /* of the groups, by first appearance */
    for (size_t i = 0; i < old.items.size(); i++) {
        auto it = groups.find(old.items[i].key());
        if (it == groups.end()) {
            it = groups.emplace(old.items[i].key(), APEKeyGroup{{}, false, 0, false}).first;
            order.push_back(it);
        }
        APEKeyGroup &g = it->second;
        g.members.push_back(i);
        if (!g.shown && old.items[i].shown) {
            g.shown = true;
            g.first_shown = i;
        }
    }
    count = 0;

    mowgli_dictionary_iteration_state_t state;
    for (mowgli_dictionary_foreach_start(tag, &state); state.cur != NULL;
         mowgli_dictionary_foreach_next(tag, &state)) {
        const char *key = state.cur->key;
        const char *value = (const char *) mowgli_dictionary_foreach_cur(tag, &state);
        if (value == NULL)
            value = "";

        auto it = groups.find(key);
        APEKeyGroup *g = it == groups.end() ? NULL : &it->second;
        bool unchanged = false;
        if (g != NULL) {
            g->handled = true;
            if (g->shown) {
                const APEStoredItem &shown = old.items[g->first_shown];
                GLibMemory text(item_text(old, shown));
                unchanged = strcmp(shown.key(), key) == 0 && text.p && strcmp((const char *) text.p, value) == 0;
            }
        }

        if (unchanged) {
            for (size_t k = 0; k < g->members.size(); k++)
                if (!add_old_item(out, old, old.items[g->members[k]]))
                    return false;
            count += (uint32_t) g->members.size();
        } else if (*value) {
            size_t key_len = strlen(key);
            if (key_len == 0 || key_len > APE_TAG_MAX_KEY)
                return false;
            add_item(out, key, key_len, 0, value, strlen(value));
            count++;
        }
    }

    for (const Groups::iterator &at : order) {
        const APEKeyGroup &g = at->second;
        if (g.handled || g.shown)
            continue;
        for (size_t k = 0; k < g.members.size(); k++)
            if (!add_old_item(out, old, old.items[g.members[k]]))
                return false;
        count += (uint32_t) g.members.size();
    }
    return true;
}

/* Bytes of the file held in pieces: what stood from a point to its end. */
struct APESaved {
    std::vector<std::pair<const char *, size_t>> pieces;
    size_t size() const
    {
        size_t n = 0;
        for (const auto &p : pieces)
            n += p.second;
        return n;
    }
};

/* Puts back the bytes that stood from `at` to the end of the file. */
void restore(VFSFile *vfd, glong at, const APESaved &saved)
{
    try {
        if (seek_to(vfd, at))
            for (const auto &p : saved.pieces)
                vfs_fwrite(p.first, 1, p.second, vfd);
        vfs_truncate(vfd, at + (glong) saved.size());
    } catch (...) {
        /* Only the host's calls are made here: nothing more can be done. */
    }
}

bool write_all(VFSFile *vfd, const void *p, size_t n)
{
    return n == 0 || vfs_fwrite(p, 1, n, vfd) == n;
}

/* Reads [from, to) of the file into `out`. */
bool read_span(VFSFile *vfd, glong from, glong to, std::string &out)
{
    out.assign((size_t) (to - from), '\0');
    return out.empty() || (seek_to(vfd, from) && vfs_fread(&out[0], 1, out.size(), vfd) == out.size());
}

} // namespace

/* One 32-byte header or footer: signature, version, size, item count, flags
 * and 8 zero bytes. */
static void write_header_or_footer(uint32_t version, uint32_t size, uint32_t items,
                                   uint32_t flags, std::string &out)
{
    out.clear();
    out += "APETAGEX";
    append_le32(out, version);
    append_le32(out, size);
    append_le32(out, items);
    append_le32(out, flags);
    out.append(8, '\0');
}

namespace {

mowgli_dictionary_t *read_dictionary(VFSFile *vfd, gboolean *failed)
{
    APEOldTag t;
    read_old_tag(vfd, t, APE_READ_TEXTS);
    *failed = t.failed;
    if (t.failed || !t.found || t.count == 0)
        return NULL;

    mowgli_dictionary_t *dict = mowgli_dictionary_create(g_ascii_strcasecmp);
    try {
        for (APEStoredItem &item : t.items) {
            gchar *value = item_text(t, item);
            std::string().swap(item.text); /* held once: in the dictionary now */
            /* The first item under a key is the one shown. */
            if (value && mowgli_dictionary_add(dict, item.key(), value) == NULL)
                g_free(value);
        }
    } catch (...) {
        mowgli_dictionary_destroy(dict, destroy_cb, NULL);
        throw;
    }
    return dict;
}

/* The old tag as the writer needs it: read whole, from a file whose header
 * tells where its audio can end. */
bool read_for_writing(VFSFile *vfd, APEOldTag &old, APEAudioBounds &audio)
{
    read_old_tag(vfd, old, APE_READ_WHOLE);
    if (old.file_size < 0 || old.failed)
        return false;
    return ape_audio_bounds(vfd, &audio);
}

/* What the player decodes from the frames whose bytes reach `from` or past
 * it (normally the last frame alone, which the format reads up to the end
 * of the file), or the frames past the end of a file cut short: a digest of
 * each frame's samples and of where its decoding stopped. A tag written at
 * `from` must leave it as it was: in a file whose last frame is cut short,
 * a new tag's bytes would otherwise be decoded as the missing audio, and an
 * edit would change what plays. False where it cannot be had (no memory).
 * Makes no allocation that could throw: it runs after the file has been
 * changed, where a failure must put the old bytes back. */
/* Eight times the longest frame an encoder writes (294,912 blocks). */
const uint32_t APE_MAX_CHECKED_BLOCKS = 8 * 294912;

struct APEAudioDigest {
    char text[72];
    bool operator==(const APEAudioDigest &o) const { return strcmp(text, o.text) == 0; }
};

bool ending_audio(VFSFile *vfd, glong from, APEAudioDigest &digest)
{
    digest.text[0] = '\0';
    APEContext ctx;
    memset(&ctx, 0, sizeof ctx);
    vfs_rewind(vfd);
    if (vfs_ftell(vfd) != 0)
        return false;
    if (ape_read_header(&ctx, vfd, 0) < 0) {
        ape_read_close(&ctx);
        snprintf(digest.text, sizeof digest.text, "refused %d", (int) ctx.refusal);
        return true;
    }
    APEDecoderContext dec;
    memset(&dec, 0, sizeof dec);
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
    uint8_t *pkt = (uint8_t *) g_try_malloc(ctx.max_packet_size ? ctx.max_packet_size : 8);
    const int wav_size = (int) ctx.channels * APE_CHUNK_BYTES_PER_CHANNEL;
    uint8_t *wav = (uint8_t *) g_try_malloc((gsize) wav_size);
    bool ok = sum && pkt && wav;
    /* Audio the decoder refuses (8- or 24-bit samples) decodes to nothing
     * before and after alike. */
    const bool decodes = ok && ape_decode_init(&dec, &ctx) >= 0;
    dec.quiet = 1; /* a broken frame here is no playback's error */
    if (ok && !decodes) {
        const int32_t refusal = ape_decode_refusal(&ctx);
        g_checksum_update(sum, (const guchar *) &refusal, sizeof refusal);
    }
    /* Frames past the end of a file cut short are not read at all: how
     * many lie there is what counts of them. */
    const uint32_t in_file = ctx.framesinfile;
    if (ok)
        g_checksum_update(sum, (const guchar *) &in_file, sizeof in_file);
    for (uint32_t i = 0; decodes && i < in_file; i++) {
        /* A frame that ends where the next begins, at or before `from`, is
         * read alike whatever follows; the last one reads to the end of the
         * file, whatever that holds. */
        if (i + 1 < in_file && ctx.frames[i + 1].pos + ctx.frames[i + 1].skip <= (int64_t) from)
            continue;
        /* Made-up lengths (a silent frame of 2^30 blocks) would take
         * minutes to decode: such a file is not edited. */
        const uint32_t blocks = i + 1 == ctx.totalframes ? ctx.finalframeblocks : ctx.blocksperframe;
        if (blocks > APE_MAX_CHECKED_BLOCKS) {
            ok = false;
            break;
        }
        g_checksum_update(sum, (const guchar *) &i, sizeof i);
        ctx.currentframe = (int) i;
        vfs_rewind(vfd); /* the packet reader refuses a handle at its end */
        int pkt_size = 0;
        if (ape_read_packet(&ctx, vfd, pkt, &pkt_size) < 0)
            continue;
        dec.samples = 0;
        int used = 0;
        while (used != pkt_size) {
            int decoded = wav_size;
            used = ape_decode_frame(&dec, wav, &decoded, pkt, pkt_size);
            /* Where the player stops a frame. */
            const int32_t stop[2] = {used < 0, decoded > 0 && dec.broken_frame};
            if (stop[0] || stop[1]) {
                g_checksum_update(sum, (const guchar *) stop, sizeof stop);
                break;
            }
            if (decoded > 0)
                g_checksum_update(sum, wav, (gssize) decoded);
        }
    }
    if (ok)
        g_strlcpy(digest.text, g_checksum_get_string(sum), sizeof digest.text);
    ape_decode_close(&dec);
    g_free(wav);
    g_free(pkt);
    if (sum)
        g_checksum_free(sum);
    ape_read_close(&ctx);
    return ok;
}

/* Replaces the old tag by one of `count` items whose bytes are `items`. The
 * one path every tag written takes: where the new tag may begin, and the
 * old bytes kept to put back should a write fail. */
gboolean put_tag(VFSFile *vfd, const APEOldTag &old, const APEAudioBounds &audio,
                 const std::vector<APENewItem> &items, uint32_t count)
{
    const glong file_size = old.file_size;
    /* Where the new tag goes: in place of the old one, with an ID3v1 tag
     * that followed it staying behind it; in front of an ID3v1 tag alone,
     * which readers look for only in the last 128 bytes; else at the end,
     * behind whatever the file ends in. */
    glong cut = file_size, tail_at = file_size;
    if (old.found) {
        if (!old.located || !old.items_complete ||
            !tag_may_begin(audio, (uint64_t) old.start, (uint64_t) file_size, old.whole,
                           old.items_fill))
            return FALSE;
        cut = old.start;
        tail_at = old.end;
    } else if (old.id3v1_alone &&
               (uint64_t) (file_size - ID3V1_BYTES) >= audio.earliest_end) {
        cut = tail_at = file_size - ID3V1_BYTES;
    }

    uint64_t items_size = 0;
    for (const APENewItem &i : items)
        items_size += i.bytes();
    if (items_size > (uint64_t) INT32_MAX - 2 * (uint64_t) APE_TAG_FOOTER_BYTES)
        return FALSE;
    const uint64_t tag_bytes = count > 0 ? items_size + 2 * APE_TAG_FOOTER_BYTES : 0;
    /* The file as it will be must be one this writer can tag again. */
    const uint64_t new_size = (uint64_t) cut + tag_bytes + (uint64_t) (file_size - tail_at);
    if (new_size > (uint64_t) G_MAXLONG ||
        (count > 0 && !tag_may_begin(audio, (uint64_t) cut, new_size, true, true)))
        return FALSE;
    if (!old.found && tag_bytes == 0) {
        vfs_fseek(vfd, 0, SEEK_END);
        return TRUE;
    }

    /* Everything from the cut on is kept, so that a write that fails part of
     * the way can be undone: the old items are the bytes already held, the
     * rest (the old header, footer and an ID3v1 tag) is read. */
    std::string head, rest, tail;
    APESaved saved;
    const bool items_held = old.found && old.raw && cut <= old.items_start &&
                            old.raw_size == (size_t) (old.size - APE_TAG_FOOTER_BYTES);
    if (items_held) {
        const glong items_end = old.items_start + (glong) old.raw_size;
        if (!read_span(vfd, cut, old.items_start, head) || !read_span(vfd, items_end, file_size, rest))
            return FALSE;
        saved.pieces = {{head.data(), head.size()},
                        {(const char *) raw_bytes(old), old.raw_size},
                        {rest.data(), rest.size()}};
    } else {
        if (!read_span(vfd, cut, file_size, head))
            return FALSE;
        saved.pieces = {{head.data(), head.size()}};
    }
    if (!read_span(vfd, tail_at, file_size, tail))
        return FALSE;
    APEAudioDigest audio_before;
    if (!ending_audio(vfd, cut, audio_before))
        return FALSE;

    /* Setting the final length last also makes a host that buffers writes
     * commit them, so that a late write error shows too. From the first
     * truncation on, any failure puts the old bytes back. */
    bool ok = false;
    try {
        if (vfs_truncate(vfd, cut) < 0)
            return FALSE;
        ok = seek_to(vfd, cut);
        std::string block;
        if (ok && count > 0) {
            const uint32_t size = (uint32_t) (items_size + APE_TAG_FOOTER_BYTES);
            write_header_or_footer(2000, size, count, APE_TAG_FLAG_HAS_HEADER | APE_TAG_FLAG_IS_HEADER,
                                   block);
            ok = write_all(vfd, block.data(), block.size());
            for (size_t i = 0; ok && i < items.size(); i++) {
                block.clear();
                append_le32(block, (uint32_t) items[i].size);
                append_le32(block, items[i].flags);
                block.append(items[i].key, items[i].key_len);
                block += '\0';
                ok = write_all(vfd, block.data(), block.size()) &&
                     write_all(vfd, items[i].data(), items[i].size);
            }
            write_header_or_footer(2000, size, count, APE_TAG_FLAG_HAS_HEADER, block);
            ok = ok && write_all(vfd, block.data(), block.size());
        }
        /* Written also when it is empty: so every update writes. */
        ok = ok && vfs_fwrite(tail.data(), 1, tail.size(), vfd) == tail.size() &&
             vfs_truncate(vfd, (glong) new_size) >= 0;
    } catch (...) {
        ok = false;
    }
    /* The header search looks behind a leading ID3v2 tag by the size it
     * declares, which may reach into the tag: bytes of the new tag must not
     * become the header, nor may an edit make the file one the container
     * refuses. Whatever the edited file reads as, it must be what it was. */
    APEContext now;
    if (ok && !(ape_probe_header(vfd, &now) && ape_same_header(&now, &audio.header)))
        ok = false;
    APEAudioDigest audio_after;
    if (ok && !(ending_audio(vfd, cut, audio_after) && audio_after == audio_before))
        ok = false;
    if (!ok) {
        restore(vfd, cut, saved);
        return FALSE;
    }
    vfs_fseek(vfd, 0, SEEK_END);
    return TRUE;
}

gboolean replace_tag(VFSFile *vfd, mowgli_dictionary_t *tag)
{
    APEOldTag old;
    APEAudioBounds audio;
    if (!read_for_writing(vfd, old, audio))
        return FALSE;
    std::vector<APENewItem> items;
    /* Made room for once: grown by doubling, the list of 65,536 items
     * would be held twice over while it moves. The dictionary holds no more
     * entries than the old tag has items and the fields they stand for. */
    items.reserve(old.items.size() + 16);
    uint32_t count = 0;
    if (!build_items(tag, old, items, count))
        return FALSE;
    return put_tag(vfd, old, audio, items, count);
}

gboolean replace_items(VFSFile *vfd, const APETagItem *items, size_t n)
{
    std::vector<APENewItem> made;
    made.reserve(n);
    for (size_t i = 0; i < n; i++) {
        const char *key = items[i].key;
        size_t key_len = key ? strlen(key) : 0;
        if (key_len == 0 || key_len > APE_TAG_MAX_KEY || (items[i].size && !items[i].value))
            return FALSE;
        add_item(made, key, key_len, items[i].flags, (const char *) items[i].value, (size_t) items[i].size);
    }
    if (n > (size_t) INT32_MAX)
        return FALSE;
    APEOldTag old;
    APEAudioBounds audio;
    if (!read_for_writing(vfd, old, audio))
        return FALSE;
    return put_tag(vfd, old, audio, made, (uint32_t) n);
}

/* Items handed out, released unless they have been passed on. */
struct APEHeldItems {
    std::vector<APETagItem> items;
    APEHeldItems() = default;
    APEHeldItems(const APEHeldItems &) = delete;
    APEHeldItems &operator=(const APEHeldItems &) = delete;
    ~APEHeldItems()
    {
        for (APETagItem &i : items) {
            g_free(i.key);
            g_free(i.value);
        }
    }
};

/* The old tag's items as a version-2 tag holds them. False where they
 * cannot be read whole. */
bool read_items(VFSFile *vfd, APEHeldItems &out)
{
    APEOldTag t;
    read_old_tag(vfd, t, APE_READ_POSITIONS);
    if (t.failed)
        return false;
    if (!t.found)
        return true;
    if (!t.located || !t.items_complete)
        return false;
    out.items.reserve(t.items.size());
    for (APEStoredItem &item : t.items) {
        /* Version 1 knows no kinds of items: every value is text. */
        const uint32_t flags = t.version == 1000 ? 0 : item.flags;
        /* Each value is read from the file into the memory handed out: the
         * tag is held once. */
        const glong at = t.items_start + (glong) item.value_at;
        std::string converted;
        if (t.version == 1000) {
            std::string stored;
            if (!read_span(vfd, at, at + (glong) item.value_size, stored))
                return false;
            if (!converted_value(stored, converted))
                return false;
        }
        const size_t size = t.version == 1000 ? converted.size() : item.value_size;
        if (size > UINT32_MAX)
            return false;
        const size_t key_size = item.key_size();
        APETagItem held = {(char *) g_try_malloc(key_size + 1), flags,
                           (uint8_t *) g_try_malloc(size + 1), (uint32_t) size};
        out.items.push_back(held); /* reserved: does not throw */
        if (!held.key || !held.value)
            return false;
        memcpy(held.key, item.key(), key_size + 1);
        if (t.version == 1000)
            memcpy(held.value, converted.data(), size);
        else if (size > 0 && (!seek_to(vfd, at) || vfs_fread(held.value, 1, size, vfd) != size))
            return false;
        held.value[size] = 0;
    }
    return true;
}

} // namespace

extern "C" mowgli_dictionary_t *parse_apev2_tag(VFSFile *vfd)
{
    gboolean failed;
    return parse_apev2_tag_checked(vfd, &failed);
}

mowgli_dictionary_t *parse_apev2_tag_checked(VFSFile *vfd, gboolean *failed)
{
    try {
        return read_dictionary(vfd, failed);
    } catch (...) {
        /* Not "no tag": an update would then drop every item. */
        *failed = TRUE;
        return NULL;
    }
}

extern "C" gboolean write_apev2_tag(VFSFile *vfd, mowgli_dictionary_t *tag)
{
    if (vfd == NULL || tag == NULL)
        return FALSE;
    try {
        return replace_tag(vfd, tag);
    } catch (...) {
        return FALSE;
    }
}

extern "C" void free_apev2_items(APETagItem *items, size_t count)
{
    if (!items)
        return;
    for (size_t i = 0; i < count; i++) {
        g_free(items[i].key);
        g_free(items[i].value);
    }
    g_free(items);
}

extern "C" gboolean read_apev2_items(VFSFile *vfd, APETagItem **items, size_t *count)
{
    if (!items || !count)
        return FALSE;
    *items = NULL;
    *count = 0;
    if (!vfd)
        return FALSE;
    try {
        APEHeldItems got;
        if (!read_items(vfd, got))
            return FALSE;
        if (got.items.empty())
            return TRUE;
        APETagItem *list = g_try_new0(APETagItem, got.items.size());
        if (!list)
            return FALSE;
        memcpy(list, got.items.data(), got.items.size() * sizeof(APETagItem));
        *items = list;
        *count = got.items.size();
        got.items.clear(); /* the list owns them now */
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

extern "C" gboolean write_apev2_items(VFSFile *vfd, const APETagItem *items, size_t count)
{
    if (vfd == NULL || (items == NULL && count > 0))
        return FALSE;
    try {
        return replace_items(vfd, items, count);
    } catch (...) {
        return FALSE;
    }
}
