// SPDX-License-Identifier: BSD-2-Clause
// Read, update and read again: an update never leaves a file the reader
// misreads, never grows or shrinks what stands before the tag, and a second
// update with the same record changes nothing.
#include "fuzz_common.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace {

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t) p[3] << 24; }

// What the file ends in, looked at as the plug-in looks: an APEv2 footer in
// the last 32 bytes; else a 128-byte ID3v1 tag, with an APEv2 footer right
// before it or alone.
enum class Ending { Other, Footer, FooterThenID3v1, ID3v1 };
Ending ending(const std::vector<uint8_t> &b)
{
    const size_t n = b.size();
    if (n >= 32 && std::memcmp(&b[n - 32], "APETAGEX", 8) == 0)
        return Ending::Footer;
    if (n < 128 || std::memcmp(&b[n - 128], "TAG", 3) != 0)
        return Ending::Other;
    return n >= 160 && std::memcmp(&b[n - 160], "APETAGEX", 8) == 0 ? Ending::FooterThenID3v1
                                                                    : Ending::ID3v1;
}

// Where the audio part ends: the start of the APEv2 tag the file ends in,
// header included; the start of an ID3v1 tag alone; the whole file when no
// plausible tag is there. Read independently of the plug-in.
size_t audio_part(const std::vector<uint8_t> &b, Ending e)
{
    if (e == Ending::ID3v1)
        return b.size() - 128;
    if (e != Ending::Footer && e != Ending::FooterThenID3v1)
        return b.size();
    const size_t end = b.size() - (e == Ending::FooterThenID3v1 ? 128 : 0);
    uint32_t tag_size = le32(&b[end - 32 + 12]);
    if (tag_size < 32 || tag_size > end)
        return b.size();
    size_t start = end - tag_size;
    if (start >= 32 && std::memcmp(&b[start - 32], "APETAGEX", 8) == 0)
        start -= 32;
    return start;
}

bool ends_in_footer(const std::vector<uint8_t> &b)
{
    Ending e = ending(b);
    return e == Ending::Footer || e == Ending::FooterThenID3v1;
}

struct Managed {
    int field;
    const char *key;
    bool number;
};
const Managed managed[] = {
    {FIELD_TITLE, "title", false},   {FIELD_ARTIST, "artist", false},
    {FIELD_ALBUM, "album", false},   {FIELD_COMMENT, "comment", false},
    {FIELD_GENRE, "genre", false},   {FIELD_YEAR, "year", true},
    {FIELD_TRACK_NUMBER, "track", true},
};

// A managed field as the record holds it.
struct Value {
    bool number = false;
    std::string text;
    int n = 0;
    bool operator==(const Value &o) const { return number == o.number && text == o.text && n == o.n; }
};
std::optional<Value> get(Tuple *t, const Managed &m)
{
    if (m.number) {
        if (orvane::tuple_get_value_type(t, m.field, nullptr) != TUPLE_INT)
            return std::nullopt;
        return Value{true, "", orvane::tuple_get_int(t, m.field, nullptr)};
    }
    const gchar *s = orvane::tuple_get_string(t, m.field, nullptr);
    if (!s)
        return std::nullopt;
    return Value{false, s, 0};
}

// What the tag holds under every key the update does not manage, keys
// folded to lower case as the dictionary compares them.
std::map<std::string, std::string> unmanaged(const std::shared_ptr<std::vector<uint8_t>> &b)
{
    std::map<std::string, std::string> out;
    VFSFile *f = fuzz::open_memory(b);
    mowgli_dictionary_t *tag = parse_apev2_tag(f);
    orvane::vfs_fclose(f);
    if (!tag)
        return out;
    mowgli_dictionary_iteration_state_t st;
    for (mowgli_dictionary_foreach_start(tag, &st); mowgli_dictionary_foreach_cur(tag, &st);
         mowgli_dictionary_foreach_next(tag, &st)) {
        gchar *k = g_ascii_strdown(st.cur->key, -1);
        bool is_managed = false;
        for (const Managed &m : managed)
            is_managed |= std::strcmp(k, m.key) == 0;
        if (!is_managed)
            out[k] = static_cast<const char *>(mowgli_dictionary_foreach_cur(tag, &st));
        g_free(k);
    }
    mowgli_dictionary_destroy(tag, destroy_cb, nullptr);
    return out;
}

bool recognised(const std::shared_ptr<std::vector<uint8_t>> &b)
{
    VFSFile *f = fuzz::open_memory(b);
    bool yes = tavrel_probe_vfs((gchar *) "fuzz.ape", f);
    orvane::vfs_fclose(f);
    return yes;
}

Tuple *probe(const std::shared_ptr<std::vector<uint8_t>> &b)
{
    VFSFile *f = fuzz::open_memory(b);
    Tuple *t = tavrel_probe_for_tuple((gchar *) "fuzz.ape", f);
    orvane::vfs_fclose(f);
    return t;
}

gboolean update(const std::shared_ptr<std::vector<uint8_t>> &b, Tuple *t)
{
    VFSFile *f = fuzz::open_memory(b, true);
    gboolean ok = tavrel_update_song_tuple(t, f);
    orvane::vfs_fclose(f);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::init_plugin();
    if (size < 4)
        return 0;
    // The first bytes choose the edit: which managed fields are set, which
    // are cleared (the rest keep what the file gave), and the values. An
    // input that is itself a Monkey's Audio file (a seed, a real file) is
    // edited whole, the edit chosen by its last bytes.
    const uint8_t *edit = data;
    if (std::memcmp(data, "MAC ", 4) == 0) {
        edit = data + size - 4;
    } else {
        data += 4;
        size -= 4;
    }
    const uint8_t set = edit[0], clear = edit[1] & ~edit[0], len = edit[2] % 64, seed = edit[3];
    auto b = fuzz::bytes(data, size);
    const std::vector<uint8_t> before = *b;

    Tuple *t = probe(b);
    FUZZ_CHECK(t);
    std::optional<Value> want[7];
    for (int i = 0; i < 7; i++) {
        const Managed &m = managed[i];
        if (set & (1 << i)) {
            if (m.number)
                orvane::tuple_associate_int(t, m.field, nullptr, (int) seed * (i + 1) - 100);
            else
                orvane::tuple_associate_string(t, m.field, nullptr,
                                               std::string(len + i, (char) ('a' + (seed + i) % 26)).c_str());
        } else if (clear & (1 << i)) {
            orvane::tuple_disassociate(t, m.field, nullptr);
        }
        want[i] = get(t, m);
        // Empty texts and negative numbers leave no item.
        if (want[i] && (want[i]->number ? want[i]->n < 0 : want[i]->text.empty()))
            want[i].reset();
    }
    const auto others = unmanaged(b);
    const bool ours = recognised(b);

    gboolean ok = update(b, t);

    const Ending e = ending(before);
    const size_t audio = audio_part(before, e);
    // A file that is not Monkey's Audio to the plug-in is not tagged.
    FUZZ_CHECK(ours || !ok);
    // An edit never makes the container find another header, or none.
    FUZZ_CHECK(!ok || recognised(b));
    if (!ok) {
        // A failed update leaves the file as it was.
        FUZZ_CHECK(*b == before);
        orvane::tuple_unref(t);
        return 0;
    }
    // What stands before the old tag is untouched, and an ID3v1 tag behind
    // an APEv2 tag stays the file's last 128 bytes. So does one alone, unless
    // the plug-in took it for audio and put the new tag behind the whole
    // file.
    FUZZ_CHECK(b->size() >= audio && std::equal(before.begin(), before.begin() + (long) audio, b->begin()));
    const bool id3v1_last = b->size() >= 128 && before.size() >= 128 && std::memcmp(b->data() + b->size() - 128,
                                                            before.data() + before.size() - 128, 128) == 0;
    FUZZ_CHECK(e != Ending::FooterThenID3v1 || id3v1_last);
    FUZZ_CHECK(e != Ending::ID3v1 || id3v1_last ||
               (b->size() >= before.size() && std::equal(before.begin(), before.end(), b->begin())));

    // With nothing left to write, an older tag that stood in front of the
    // removed one comes into view: it is what the file now says.
    bool nothing_left = others.empty();
    for (const auto &w : want)
        nothing_left = nothing_left && !w;
    if (nothing_left && ends_in_footer(*b)) {
        orvane::tuple_unref(t);
        return 0;
    }

    // The record reads back as it was written, and every other item as it
    // was read before.
    Tuple *again = probe(b);
    FUZZ_CHECK(again);
    for (int i = 0; i < 7; i++)
        FUZZ_CHECK(get(again, managed[i]) == want[i]);
    FUZZ_CHECK(unmanaged(b) == others);

    // Writing the same record again changes nothing.
    const std::vector<uint8_t> first = *b;
    FUZZ_CHECK(update(b, t) && *b == first);

    orvane::tuple_unref(again);
    orvane::tuple_unref(t);
    return 0;
}
