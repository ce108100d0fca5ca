// SPDX-License-Identifier: BSD-2-Clause
// An ID3v2 tag (versions 2.2, 2.3, 2.4) in front of the audio, read for
// carrying: its text frames as items under the APEv2 names convert maps
// (Title, Artist, Album, Album Artist, Track, Disc, Year, Genre, Composer,
// Comment; TXXX under its description), its pictures (APIC, PIC) as binary
// Cover Art items of their kind. What it cannot carry is said, one line each.
#pragma once

#include "source_tags.h"

#include <string>
#include <vector>

namespace cli {

struct Id3v2Tag {
    std::vector<SourceItem> items;
    std::vector<std::string> not_carried; // "its ID3v2 frame PCNT: ..."
};

// The tag's bytes, header first. Frames it cannot read (compressed,
// encrypted, cut short, a text in no known encoding) are listed, not guessed.
Id3v2Tag read_id3v2(const std::string &tag);

} // namespace cli
