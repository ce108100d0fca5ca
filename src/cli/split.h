// SPDX-License-Identifier: BSD-2-Clause
// An album image split along its cue sheet into one FLAC file a track, each
// proved as convert proves a file (read back, MD5 signature checked, its PCM
// held against the image's for that range), and the tracks together proved
// to hold every block of the image once, in order.
#pragma once

#include "album.h"
#include "decoding.h"
#include "output_file.h"
#include "track_names.h"

#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace cli::split {

// The image through the plug-in's decoder, one frame after the other, each
// chunk of PCM to the sink in order. The album code decodes through this
// alone.
DecodeReport decode_image(Context &ctx, const std::string &image, const DecodeSink &sink);

// Whether the image's first `blocks` blocks are digital silence (every
// sample 0), decoding no further than them; false, with why, where they
// cannot be decoded.
bool silent_start(Context &ctx, const std::string &image, uint64_t blocks, bool &silent, std::string &why);

struct Settings {
    bool force = false, allow_damaged = false, preserve_modtime = false;
    unsigned level = 5;
};

struct Outcome {
    Outcome() = default;
    Outcome(Outcome &&) = default;
    Outcome &operator=(Outcome &&) = default;
    // Where the tracks were not named, nothing of them stays: their files
    // go, and the folders made for them where they are left empty.
    ~Outcome();

    bool ok = false;
    std::string reason;  // why not, when not
    std::string damage;  // what the decoder found wrong, where allowed
    std::string summary; // "12 tracks, 0:52:13 of audio, every block of the image in exactly one track"
    std::vector<std::string> lines; // a track's file each, then the notes
    uint64_t blocks = 0;
    double seconds = 0;
    uint64_t silent_blocks = 0; // given in place of what damaged frames, or a cut image, lack
    // The tracks' files, proved and not yet named.
    std::vector<std::unique_ptr<OutputFile>> outputs;
    std::vector<std::string> paths;
    std::vector<std::string> made_folders; // the deepest first
    // Names them, in the order of the tracks; false, with why (and which were
    // named before it failed), when one cannot be.
    bool commit(std::string &error);

private:
    bool committed_ = false;
};

// Splits the image (as it was at `before`) into the parts' files at `paths`,
// tagged from the sheet and the image's own tags (`image_tags`, its pictures
// with their bytes). `blocks_done` is told the image's blocks decoded so far.
Outcome split_image(Context &ctx, const std::string &image, const album::Album &album, const MappedTags &image_tags,
                    const std::vector<std::string> &paths, const Settings &settings, const struct stat &before,
                    const std::function<void(uint64_t)> &blocks_done);

} // namespace cli::split
