// APEv2 tags for the tag tests: building them byte by byte, taking the items
// out of a file's bytes independently of the plug-in, and tag dictionaries
// as plain maps.
#pragma once

#include "support.h"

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

// Some bytes that are not a tag, to stand for audio.
Bytes filler(size_t n, uint8_t seed = 0x5A);

// A Monkey's Audio file of one frame of `blocks` blocks: the descriptor
// layout for versions from 3980 (which records audio_bytes as the audio's
// length), else the old layout; then audio_bytes of filler.
Bytes ape_stream(int16_t version, uint32_t audio_bytes, uint32_t blocks = 44100,
                 uint32_t samplerate = 44100);

// A Monkey's Audio file of frames of the given byte lengths (filler), each
// with its seek-table entry: the descriptor layout for versions from 3980,
// which records `audio_length` (by default the frames' total) as the audio's
// length, else the old layout, which records no length. The last frame
// holds final_blocks blocks.
struct ApeFile {
    int16_t version = 3990;
    std::vector<uint32_t> frames = {400};
    std::optional<uint32_t> audio_length = std::nullopt;
    uint32_t final_blocks = 44100;
};
Bytes ape_file(const ApeFile &file);
// Where its first frame begins.
size_t ape_file_first_frame(const ApeFile &file);

} // namespace testing_support
