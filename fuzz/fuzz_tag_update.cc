// Read, update and read again: an update never leaves a file the reader
// misreads, and never grows or shrinks what stands before the tag.
#include "fuzz_common.h"

#include <cstring>
#include <string>

namespace {

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t) p[3] << 24; }

// Where the audio part ends: the start of an APEv2 tag at the end of the
// file (or right before a 128-byte ID3v1 tag), header included; the whole
// file when no plausible tag is there. Read independently of the plug-in.
size_t audio_part(const std::vector<uint8_t> &b, bool &id3v1)
{
    size_t end = b.size();
    id3v1 = end >= 128 + 32 && std::memcmp(&b[end - 128], "TAG", 3) == 0 &&
            std::memcmp(&b[end - 128 - 32], "APETAGEX", 8) == 0;
    if (id3v1)
        end -= 128;
    if (end < 32 || std::memcmp(&b[end - 32], "APETAGEX", 8) != 0)
        return b.size();
    uint32_t tag_size = le32(&b[end - 32 + 12]);
    if (tag_size < 32 || tag_size > end)
        return b.size();
    size_t start = end - tag_size;
    if (start >= 32 && std::memcmp(&b[start - 32], "APETAGEX", 8) == 0)
        start -= 32;
    return start;
}

std::string field(Tuple *t, int f)
{
    const char *s = orvane::tuple_get_string(t, f, nullptr);
    return s ? s : "";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::init_plugin();
    if (size < 4)
        return 0;
    // The first bytes choose the edit; the rest is the file.
    const uint8_t which = data[0], len = data[1] % 64;
    const bool clear = data[2] & 1;
    data += 3;
    size -= 3;
    auto b = fuzz::bytes(data, size);
    const std::vector<uint8_t> before = *b;

    VFSFile *f = fuzz::open_memory(b, true);
    Tuple *t = tavrel_probe_for_tuple((gchar *) "fuzz.ape", f);
    if (!t) {
        orvane::vfs_fclose(f);
        return 0;
    }
    static const int text_fields[] = {FIELD_TITLE, FIELD_ARTIST, FIELD_ALBUM, FIELD_COMMENT, FIELD_GENRE};
    const int edited = text_fields[which % 5];
    std::string value(len, (char) ('a' + which % 26));
    if (clear || value.empty())
        orvane::tuple_disassociate(t, edited, nullptr);
    else
        orvane::tuple_associate_string(t, edited, nullptr, value.c_str());
    orvane::vfs_rewind(f);
    gboolean ok = tavrel_update_song_tuple(t, f);
    orvane::vfs_fclose(f);

    bool id3v1 = false;
    const size_t audio = audio_part(before, id3v1);
    if (ok) {
        // What stands before the old tag is untouched, and an ID3v1 tag
        // stays the file's last 128 bytes.
        if (b->size() < audio || std::memcmp(b->data(), before.data(), audio) != 0)
            __builtin_trap();
        if (id3v1 && (b->size() < 128 ||
                      std::memcmp(b->data() + b->size() - 128, before.data() + before.size() - 128, 128) != 0))
            __builtin_trap();
        // The edited field reads back as written.
        VFSFile *g = fuzz::open_memory(b);
        Tuple *again = tavrel_probe_for_tuple((gchar *) "fuzz.ape", g);
        orvane::vfs_fclose(g);
        if (!again)
            __builtin_trap();
        if (field(again, edited) != (clear ? "" : value))
            __builtin_trap();
        orvane::tuple_unref(again);
    } else if (*b != before) {
        // A failed update leaves the file as it was.
        __builtin_trap();
    }
    orvane::tuple_unref(t);
    return 0;
}
