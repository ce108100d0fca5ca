/* SPDX-License-Identifier: BSD-2-Clause */
// A file's APEv2 items as the command line lists and edits them: read and
// written whole through the plug-in's item reader and writer, shown as
// KEY=VALUE lines or JSON, and changed key by key under the layout's rules.
#pragma once

#include "plugin_api.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace cli::tags {

struct Item {
    std::string key;   // as the file spells it
    uint32_t flags = 0;
    std::string value; // the bytes; text and links hold their values NUL-separated
};
using Items = std::vector<Item>;

enum class Kind { Text, Binary, Link };
Kind kind_of(const Item &item);
const char *kind_name(Kind kind);

// The item of the front cover, as taggers name it.
extern const char *const FRONT_COVER;

// The kinds of picture taggers keep as binary "Cover Art (...)" items, each
// with the type a FLAC PICTURE block gives it.
struct PictureKind {
    const char *name;   // as the command line names it: front, band-logo
    const char *key;    // the item's key: Cover Art (Band Logo)
    uint32_t flac_type; // 3 for the front cover
};
// By the command line's name or by the item's key, without regard to case;
// null when there is none.
const PictureKind *picture_kind_named(const std::string &name);
const PictureKind *picture_kind_of(const std::string &key);
// By the FLAC (and ID3v2) picture type; null past the last.
const PictureKind *picture_kind_of_type(uint32_t type);
// A binary item as a listing shows it: "binary, N bytes", or for a picture
// the image's type and size: "image/png 640x480, N bytes".
std::string binary_summary(const Item &item);
// The image of a Cover Art item: after the file name and its NUL, or the
// whole value when it begins with an image itself.
std::string picture_image(const Item &item);

// The plug-in's list of the file's items, handed to `each` one by one (it
// may take an item's value, and must then leave a null in its place).
// False, with why, when the tag is there and cannot be read whole. `count`,
// where given, learns first how many there are.
bool each_item(const PluginApi &api, VFSFile *f, const std::function<void(APETagItem &)> &each, std::string &why,
               const std::function<void(size_t)> &count = nullptr);
// The file's items through the plug-in's reader, as each_item.
bool read(const PluginApi &api, VFSFile *f, Items &items, std::string &why);
// The items as the file's whole tag, through the plug-in's writer.
bool write(const PluginApi &api, VFSFile *f, const Items &items);

// Why a key breaks the APEv2 rules (2 to 255 printable ASCII characters,
// not ID3, TAG, OggS or MP+), or empty.
std::string key_problem(const std::string &key);
// Keys match without regard to ASCII case.
bool same_key(const std::string &a, const std::string &b);

// A text or link item's values, as UTF-8 (text that is not goes through the
// host's conversion, as the player shows it).
std::vector<std::string> values_of(const Item &item);

// Puts the values in place of the items under the key: where the first of
// them stood, or at the end. Values must not be empty.
void set(Items &items, const std::string &key, const std::vector<std::string> &values, uint32_t flags = 0);
void set_binary(Items &items, const std::string &key, const std::string &bytes);
// Removes the items under the key; false when there were none.
bool remove(Items &items, const std::string &key);
// Removes one value from the text or link items under the key, and an item
// left with none; false when no item held it.
bool remove_value(Items &items, const std::string &key, const std::string &value);
// Adds the values after those of the item under the key (a text item, made
// at the end, where there is none).
void add(Items &items, const std::string &key, const std::vector<std::string> &values);

// A value as one line of text: line breaks and backslashes escaped as \n,
// \r and \\, which unescape() undoes.
std::string escape(const std::string &value);
std::string unescape(const std::string &line);

// KEY=VALUE, one line per value, each behind `prefix`. A listing, for a
// terminal, has "KEY=<binary, N bytes>" (a picture's type and size) for a binary item and everything
// escaped as printable() does; an export (for --import-tags) has no binary
// items and only line breaks and backslashes escaped. Written as it goes: a
// value may run to tens of MiB, and no copy of it is made where it is UTF-8
// and exported. False where a write fails.
bool write_lines(FILE *out, const std::string &prefix, const Items &items, bool listing);
// Every item as lines that parse_lines() reads back to the same items:
// KEY=VALUE for each value of a text item, KEY:link=VALUE for a link,
// KEY:binary=BASE64 for a binary item, ",read-only" after the kind of a
// read-only one (KEY:text,read-only=VALUE). In a key, "\", "=" and ":" are
// written "\\", "\=" and "\:". Written as it goes; false where a write fails.
bool write_export(FILE *out, const std::string &prefix, const Items &items);
// {"file": ..., "items": [{"key", "kind", "read_only", "values", "size"}]}
// and a line feed, written as it goes.
bool write_json(FILE *out, const std::string &file, const Items &items);

// KEY=VALUE lines (as write_export writes them, or metaflac's plain ones)
// as keys and their values, in order; a key given twice has two values. False,
// with the line and why, where a line is not one.
struct Entry {
    std::string key;
    std::vector<std::string> values; // a binary item's bytes as its one value
    uint32_t flags = 0;               // kind and read-only, as the item's
};
bool parse_lines(const std::string &text, std::vector<Entry> &entries, std::string &why);

} // namespace cli::tags
