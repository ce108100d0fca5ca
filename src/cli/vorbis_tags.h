/* SPDX-License-Identifier: BSD-2-Clause */
// APEv2 items as FLAC metadata: text items as Vorbis comments under the
// usual field names, the front and back cover as PICTURE blocks.
//
//   Title, Artist, Album, Genre, Comment, Composer  TITLE, ARTIST, ...
//   Album Artist                                    ALBUMARTIST
//   Year                                            DATE
//   Track "3/12"                                    TRACKNUMBER=3, TRACKTOTAL=12
//   Disc "1/2"                                      DISCNUMBER=1, DISCTOTAL=2
//   any other text or link item                     its key in upper case
//   Cover Art (Front), (Back), (Artist) ..., binary PICTURE type 3, 4, 8 ...
//
// Each value of a multi-value item becomes a field of its own.
#pragma once

#include "flac_writer.h"
#include "source_tags.h"

#include <string>
#include <vector>

namespace cli {

struct MappedTags {
    FlacMetadata meta;
    // One line per item, or part of one, that is not carried, saying why.
    std::vector<std::string> not_carried;
};

// The items are taken: their bytes move into the pictures.
MappedTags map_to_vorbis(std::vector<SourceItem> items);

// The Vorbis comment field name for an APEv2 key (before any split of a
// "3/12" value), or empty when the key cannot be one.
std::string vorbis_name(const std::string &ape_key);
// The APEv2 keys, in lower case, whose items become the field `name`
// (before any split of a "3/12" value): "year" and "date" for DATE.
std::vector<std::string> ape_keys_of(const std::string &name);

struct ImageInfo {
    std::string mime;
    uint32_t width = 0, height = 0, depth = 0, colors = 0; // 0 where the image does not say
};
// What the image bytes are, from their own headers: JPEG, PNG or GIF.
bool describe_image(const std::string &bytes, ImageInfo *info);
bool describe_image(const uint8_t *bytes, size_t n, ImageInfo *info);

} // namespace cli
