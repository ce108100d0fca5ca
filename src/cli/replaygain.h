// SPDX-License-Identifier: BSD-2-Clause
// ReplayGain items as players read them from APEv2 tags: the four keys, the
// other spellings taggers have used for them, and the text of their values.
#pragma once

#include "tag_items.h"

#include <array>
#include <string>
#include <vector>

namespace cli::replaygain {

enum Field { TRACK_GAIN, TRACK_PEAK, ALBUM_GAIN, ALBUM_PEAK, FIELDS };

// The player's spelling: REPLAYGAIN_TRACK_GAIN, REPLAYGAIN_TRACK_PEAK,
// REPLAYGAIN_ALBUM_GAIN, REPLAYGAIN_ALBUM_PEAK.
const char *key(Field f);

// The field a key stands for in any of its spellings: the player's in any
// case, with spaces for the underscores, "Replay Gain (track)", "Peak
// Level (album)", and the first proposal's "radio" (track) and
// "audiophile" (album). FIELDS for any other key.
Field field_of(const std::string &key);

// A key reduced to its ASCII letters and digits, in lower case: "Album
// Artist" and "ALBUMARTIST" are both "albumartist".
std::string loose(const std::string &key);

// "+5.00 dB", "-6.52 dB": two decimals, always signed, never "-0.00 dB".
std::string gain_text(double db);
// "0.988553": six decimals.
std::string peak_text(double ratio);
// The number a value begins with ("-6.52 dB", "+5 dB", "0.98"), read in
// the C locale whatever the program's; false when it holds none.
bool number_in(const std::string &text, double &out);

// Which fields the items hold under the player's spelling (in any case),
// as text that holds a number.
std::array<bool, FIELDS> present(const tags::Items &items);
// Whether one item, key and value as stored, is such a field's.
bool holds(const std::string &key, uint32_t flags, const std::string &value, Field f);

struct Value {
    Field field;
    std::string text;
};

// Puts each value in place of its field's items in every spelling, as one
// text item under the player's key: where the first of them stood, or at
// the end. Gives the keys of the items it replaced that were spelt
// otherwise, and sets `changed` when the items are no longer as they were.
std::vector<std::string> put(tags::Items &items, const std::vector<Value> &values, bool &changed);

} // namespace cli::replaygain
