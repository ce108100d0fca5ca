// SPDX-License-Identifier: BSD-2-Clause
#include "apetag.h"

#include <cstring>

namespace testing_support {

namespace {

uint32_t le32(const Bytes &b, size_t at)
{
    return (uint32_t) b[at] | ((uint32_t) b[at + 1] << 8) | ((uint32_t) b[at + 2] << 16) |
           ((uint32_t) b[at + 3] << 24);
}

bool apetagex_at(const Bytes &b, size_t at)
{
    return at + 8 <= b.size() && std::memcmp(b.data() + at, "APETAGEX", 8) == 0;
}

void header_or_footer(Bytes &b, uint32_t version, uint32_t size, int32_t count, uint32_t flags)
{
    put_str(b, "APETAGEX");
    put32(b, version);
    put32(b, size);
    put32(b, (uint32_t) count);
    put32(b, flags);
    b.insert(b.end(), 8, 0);
}

} // namespace

Bytes tag_items(const std::vector<TagItem> &items)
{
    Bytes b;
    for (const TagItem &i : items) {
        // An overriding size changes only the declared length; the value's bytes are written in
        // full either way.
        put32(b, (uint32_t) i.size.value_or((int32_t) i.value.size()));
        put32(b, i.flags);
        put_str(b, i.key);
        b.push_back(0);
        put_str(b, i.value);
    }
    return b;
}

Bytes build_tag(const TagLayout &s)
{
    Bytes items = tag_items(s.items);
    // The size covers the items and the 32-byte footer but not the header, so 100 bytes of items
    // give 132 with or without one.
    uint32_t size = s.size.value_or((uint32_t) items.size() + 32);
    int32_t count = s.count.value_or((int32_t) s.items.size());
    Bytes b;
    if (s.header)
        header_or_footer(b, s.version, size, count, s.header_flags);
    b.insert(b.end(), items.begin(), items.end());
    header_or_footer(b, s.version, size, count, s.footer_flags);
    return b;
}

Bytes id3v1_tag(const std::string &title)
{
    Bytes b;
    put_str(b, "TAG");
    std::string t = title.substr(0, 30);
    put_str(b, t);
    b.resize(128, 0);
    b[127] = 0xFF; // genre: none
    return b;
}

FileTag file_tag(const Bytes &f)
{
    FileTag t;
    size_t end = f.size();
    if (end < 32)
        return t;
    if (!apetagex_at(f, end - 32)) {
        // An ID3v1 tag may follow the footer, which then starts 128 + 32 = 160 bytes before the
        // end; moving end back lets the offsets below serve both layouts.
        if (end >= 160 && std::memcmp(f.data() + end - 128, "TAG", 3) == 0 && apetagex_at(f, end - 160))
            end -= 128;
        else
            return t;
    }
    size_t footer = end - 32;
    t.version = le32(f, footer + 8);
    t.size = le32(f, footer + 12);
    t.count = le32(f, footer + 16);
    t.flags = le32(f, footer + 20);
    // Keeps end - t.size from wrapping below zero. On this return the footer fields are already
    // filled in while found stays false.
    if (t.size < 32 || t.size > end)
        return t;
    t.found = true;
    size_t pos = end - t.size;
    t.start = pos;
    if (pos >= 32 && apetagex_at(f, pos - 32)) {
        t.header = true;
        t.header_flags = le32(f, pos - 32 + 20);
        t.start = pos - 32;
    }
    for (uint32_t i = 0; i < t.count && pos + 8 <= footer; i++) {
        uint32_t size = le32(f, pos);
        TagItem item;
        item.flags = le32(f, pos + 4);
        size_t k = pos + 8;
        while (k < footer && f[k] != 0)
            k++;
        // The first test guarantees k + 1 <= footer, so the subtraction can't wrap; comparing with
        // the bytes left also avoids overflow from adding size to an offset.
        if (k >= footer || size > footer - (k + 1))
            break;
        item.key.assign((const char *) f.data() + pos + 8, k - (pos + 8));
        item.value.assign((const char *) f.data() + k + 1, size);
        t.items.push_back(item);
        pos = k + 1 + size;
    }
    return t;
}

DictView take_dict(mowgli_dictionary_t *dict)
{
    DictView v;
    if (!dict)
        return v;
    v.present = true;
    mowgli_dictionary_iteration_state_t st;
    for (mowgli_dictionary_foreach_start(dict, &st); st.cur; mowgli_dictionary_foreach_next(dict, &st))
        v.entries[st.cur->key] = (const char *) mowgli_dictionary_foreach_cur(dict, &st);
    free_dict(dict);
    return v;
}

DictView read_dict(const Bytes &file)
{
    VFSFile *f = memory_file(file);
    DictView v = take_dict(api().parse_apev2_tag(f));
    close_file(f);
    return v;
}

mowgli_dictionary_t *make_dict(const std::map<std::string, std::string> &entries)
{
    mowgli_dictionary_t *d = mowgli_dictionary_create(g_ascii_strcasecmp);
    for (auto &[k, v] : entries)
        mowgli_dictionary_add(d, k.c_str(), g_strdup(v.c_str()));
    return d;
}

void free_dict(mowgli_dictionary_t *dict)
{
    mowgli_dictionary_destroy(dict, [](mowgli_dictionary_elem_t *e, void *) { g_free(e->data); }, nullptr);
}

const char *const managed_keys[7] = {"title", "artist", "album", "comment", "genre", "year", "track"};

const RecordField record_fields[7] = {{"Title", "title", false},     {"Artist", "artist", false},
                                      {"Album", "album", false},     {"Comment", "comment", false},
                                      {"Genre", "genre", false},     {"Track", "track", true},
                                      {"Year", "year", true}};

bool managed(const std::string &key)
{
    for (const char *m : managed_keys)
        if (g_ascii_strcasecmp(m, key.c_str()) == 0)
            return true;
    return false;
}

} // namespace testing_support
