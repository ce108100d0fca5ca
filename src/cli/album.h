// SPDX-License-Identifier: BSD-2-Clause
// Album images: one Monkey's Audio file of a whole CD and the cue sheet that
// lists its tracks. Where the sheet is found, which of its tracks are in the
// image and at which blocks, and what each track's FLAC file is tagged with.
#pragma once

#include "cli.h"
#include "cue_sheet.h"
#include "flac_writer.h"
#include "vorbis_tags.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cli::album {

// The most a cue sheet file may hold; real ones hold a few KiB.
constexpr size_t MAX_SHEET_BYTES = 1u << 20;

// Where an image's sheet is, looked for in this order: the one named with
// --cue, the APEv2 tag's Cuesheet item (any case), NAME.cue beside the
// image, or the one .cue in its folder whose FILE line names the image.
struct Found {
    enum From { NONE, OPTION, EMBEDDED, BESIDE, FOLDER } from = NONE;
    std::string path;  // the .cue file; empty when embedded
    std::string bytes; // as stored
    std::string error; // a sheet that is there and cannot be read
    // "embedded", "album.cue beside the image", ...
    std::string where() const;
    // For error lines: "the embedded cue sheet", "album.cue".
    std::string name() const;
    // For JSON: "option", "embedded", "beside", "folder" or "none".
    const char *from_name() const;
};
Found find_sheet(Context &ctx, const std::string &image, const std::string &cue_option = "");

// The last part of a path ('/' or a sheet's '\\' before it), and a name
// without its ending.
std::string base_of(const std::string &path);
std::string stem_of(const std::string &name);

// Whether a FILE line's name is the image: the same file name, or the same
// but for its ending (a sheet written for album.wav names album.ape so), in
// any case.
bool names_image(const std::string &file_name, const std::string &image);

// A track's INDEX 00 gap: at the end of the track before (as most rippers
// write gaps, "appended"), or at the start of its own track.
enum class Pregaps { APPEND, PREPEND };

// One track of the image as a split cuts it.
struct Part {
    unsigned number = 0;             // 0: the audio before the first track's INDEX 01
    const cue::Track *track = nullptr; // null for track 0
    uint64_t begin = 0, end = 0;     // blocks [begin, end)
    uint64_t index1 = 0;             // INDEX 01, in blocks
    bool has_index0 = false;         // INDEX 00 in this image
    uint64_t index0 = 0;
    bool hidden() const { return number == 0; }
};

// Its parts point into its sheet: an album is made in place and not copied.
struct Album {
    Album() = default;
    Album(const Album &) = delete;
    Album &operator=(const Album &) = delete;

    Found found;
    std::string charset;
    std::string text; // the sheet as UTF-8, for a CUESHEET comment
    cue::Sheet sheet;
    size_t file = 0;          // the FILE of the sheet that is this image
    uint32_t rate = 0;        // blocks per second
    uint64_t blocks = 0;      // in the image
    Pregaps pregaps = Pregaps::APPEND;
    // In the order of the image, covering every block of it once: a part 0
    // first where the first track's INDEX 01 is not at the start.
    std::vector<Part> parts;
    unsigned sheet_tracks = 0; // audio tracks of the whole sheet, this image's and others'
    std::vector<std::string> notes;

    // This image's tracks (the parts but part 0).
    size_t tracks() const { return parts.size() - (!parts.empty() && parts[0].hidden() ? 1 : 0); }
};

// Block of a time in CD frames at the rate: rate × frames / 75, rounded down.
uint64_t block_of(uint64_t frames, uint32_t rate);
// The CD time of a block, rounded down to the frame.
uint64_t frames_of(uint64_t block, uint32_t rate);

// What the container says of the image that placing a sheet needs.
struct ImageFormat {
    uint32_t rate = 0, channels = 0;
    uint64_t blocks = 0;
};
// False, with why, for a file that cannot be opened or that the plug-in does
// not take for Monkey's Audio.
bool image_format(Context &ctx, const std::string &image, ImageFormat &format, std::string &why);

// The sheet's tracks laid on the image. False, with a line naming what is
// wrong, for a sheet that cannot be this image's: no FILE of it is the image,
// an index at or past the image's end, a track of the image that is not
// audio.
bool place(Album &album, const std::string &image, const ImageFormat &format, Pregaps pregaps,
           std::string &error);

enum class Loaded { NONE, OK, BAD };
// Found, read and placed into a fresh album; BAD with a one-line error that names the sheet
// (and its line) where it is there and cannot be used.
Loaded load(Context &ctx, const std::string &image, const std::string &cue_option, const ImageFormat &format,
            Pregaps pregaps, Album &album, std::string &error);

// The Vorbis comments of one track: TITLE, ARTIST (the track's PERFORMER,
// else the album's), ALBUM, ALBUMARTIST (where the tracks' performers
// differ from the album's), TRACKNUMBER, TRACKTOTAL, DISCNUMBER, DISCTOTAL,
// DATE, GENRE, COMMENT, COMPOSER (SONGWRITER), ISRC, CATALOG from the sheet;
// Replay Gain album values from the sheet, track values only from the
// track's own REM lines; then the image's comments where the sheet is silent,
// but those that speak of the image as one track (its TITLE, track number,
// track gain, cue sheet). The pictures are the image's.
FlacMetadata track_metadata(const Album &album, const Part &part, const MappedTags &image);

// The FLAC CUESHEET block of the image's tracks, offsets in samples, as
// `metaflac --import-cuesheet-from` makes it; `notes` says what the block
// cannot hold.
FlacCueSheet flac_cuesheet(const Album &album, std::vector<std::string> &notes);

} // namespace cli::album
