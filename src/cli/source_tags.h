// The tags a Monkey's Audio file carries, for carrying them into another
// format: the APEv2 tag at its end, or failing that an ID3v1 tag there.
//
// The plug-in's tag reader (parse_apev2_tag) says which items the file's tag
// holds and gives each as text, the first value only. What text cannot show
// (an item's kind, its further NUL-separated values, a binary value's bytes)
// is read here from the tag's own bytes, for the items the reader showed.
#pragma once

#include "cli.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cli {

struct SourceItem {
    enum Kind { TEXT, BINARY, LINK };
    std::string key;  // as the file spells it
    Kind kind = TEXT;
    std::vector<std::string> values; // TEXT and LINK: each value, UTF-8, none empty
    std::string bytes;               // BINARY: the value as stored
    size_t size = 0;                 // the value's length in the tag
    bool unread = false;             // too large to be held: not read, nor carried
};

struct SourceTags {
    enum From { NONE, APEV2, ID3V1 };
    From from = NONE;
    std::vector<SourceItem> items;
    // What the file holds and is not read: an ID3v2 tag in front, a tag too
    // large to read.
    std::vector<std::string> notes;
};

SourceTags read_source_tags(Context &ctx, const std::string &path);

// The items of an APEv2 tag from the n bytes between its first item and its
// footer, read from f, as far as they can be placed: reading stops where the
// next item's position is unknown. Keys longer than the layout allows are
// left out. Values are held up to `budget` bytes in all; an item beyond that
// comes back unread.
std::vector<SourceItem> read_apev2_items(FILE *f, size_t n, int32_t version, int32_t count, size_t budget);
// The same from the bytes in memory.
std::vector<SourceItem> apev2_items(const std::string &bytes, int32_t version, int32_t count,
                                    size_t budget = SIZE_MAX);

// A 128-byte ID3v1 tag ("TAG" first) as items under the APEv2 names Title,
// Artist, Album, Year, Comment, Track and Genre.
std::vector<SourceItem> id3v1_items(const uint8_t tag[128]);

// The name of an ID3v1 genre number, or empty.
std::string id3v1_genre(unsigned number);

} // namespace cli
