/* SPDX-License-Identifier: BSD-2-Clause */
// APEv2 tags for the tag tests: building them byte by byte, taking the items
// out of a file's bytes independently of the plug-in, and tag dictionaries
// as plain maps. The Monkey's Audio files they go on: ape_file.h.
#pragma once

#include "ape_file.h"

#include <optional>

namespace testing_support {

struct TagItem {
    std::string key;
    std::string value; // bytes
    uint32_t flags = 0;
    std::optional<int32_t> size = std::nullopt; // stored value size; default value.size()
    bool operator==(const TagItem &o) const
    {
        return key == o.key && value == o.value && flags == o.flags;
    }
};

// The bytes of the items, one after another.
Bytes tag_items(const std::vector<TagItem> &items);

// A tag: header (optional), items, footer. Size and count are those of the
// items unless overridden.
struct TagLayout {
    std::vector<TagItem> items;
    uint32_t version = 2000;
    bool header = true;
    std::optional<uint32_t> size = std::nullopt;  // footer's tag_size
    std::optional<int32_t> count = std::nullopt;  // footer's item count
    uint32_t header_flags = 0xA0000000u, footer_flags = 0x80000000u;
};
Bytes build_tag(const TagLayout &layout);

// A 128-byte ID3v1 tag.
Bytes id3v1_tag(const std::string &title);

// The APEv2 tag at the end of the file (or in front of an ID3v1 tag there),
// read by a parser of the tests' own. Items as stored: keys, flags, bytes.
struct FileTag {
    bool found = false;
    uint32_t version = 0, size = 0, count = 0, flags = 0;
    bool header = false;
    uint32_t header_flags = 0;
    size_t start = 0; // offset of the header, or of the first item
    std::vector<TagItem> items;
};
FileTag file_tag(const Bytes &file);

// The plug-in's tag dictionary as key -> value, spellings kept, and
// destroyed afterwards. Empty for a null dictionary, but `present` says so.
struct DictView {
    bool present = false;
    std::map<std::string, std::string> entries;
};
DictView read_dict(const Bytes &file);
DictView take_dict(mowgli_dictionary_t *dict);

// A dictionary made from key -> value, as the tag code builds it.
mowgli_dictionary_t *make_dict(const std::map<std::string, std::string> &entries);
void free_dict(mowgli_dictionary_t *dict);

// The items the player's record update writes (its fields, in lower case);
// every other item an update leaves as it was. managed() matches them in any
// case, as APEv2 keys are matched.
extern const char *const managed_keys[7];
bool managed(const std::string &key);
// Those fields as `info --json` gives them: the item, its JSON key, and
// whether it is a number there.
struct RecordField {
    const char *key, *json;
    bool number;
};
extern const RecordField record_fields[7];

} // namespace testing_support
