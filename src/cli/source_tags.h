/* SPDX-License-Identifier: BSD-2-Clause */
// The tags a Monkey's Audio file carries, for carrying them into another
// format: the APEv2 tag at its end, item by item through the plug-in's item
// reader (every kind, every value, a binary value's bytes), or failing that
// an ID3v1 tag there.
#pragma once

#include "tag_items.h"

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
    // Text of its version-1 tag is not UTF-8 and no fallback character set
    // decodes it: nothing of the tag is read, since a guess would be carried.
    bool unnamed_charset = false;
};

SourceTags read_source_tags(Context &ctx, const std::string &path);

// The items as carried: kinds, text values as UTF-8 and none empty, binary
// bytes as stored. Values are held up to `budget` bytes in all; an item
// beyond that comes back unread. The items' values are moved, not copied.
std::vector<SourceItem> source_items(tags::Items &&items, size_t budget = SIZE_MAX);

// A 128-byte ID3v1 tag ("TAG" first) as items under the APEv2 names Title,
// Artist, Album, Year, Comment, Track and Genre.
std::vector<SourceItem> id3v1_items(const uint8_t tag[128]);

// The items of the ID3v1 tag at the file's end, or none; the file's
// position is left at its start.
std::vector<SourceItem> id3v1_items_of(VFSFile *f);

// The name of an ID3v1 genre number, or empty.
std::string id3v1_genre(unsigned number);

} // namespace cli
