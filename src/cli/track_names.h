// SPDX-License-Identifier: BSD-2-Clause
// The file names of an album image's tracks, from a template and the cue
// sheet, made safe for common file systems and unique within a run.
#pragma once

#include "album.h"

#include <set>
#include <string>
#include <vector>

namespace cli::split {

// How the tracks' files are named: `name` for the file (".flac" added),
// `dir` for the folders it goes in, '/' between them. %n the two-digit track
// number, %t the title ("Track NN" without one), %a the performer, %A the
// album, %d the disc number, %% a '%'. In `dir`, %a is the album's
// performer (the sheet's PERFORMER) where the sheet names one.
struct Naming {
    std::string name = "%n - %t", dir;
};
// Throws UsageError naming the option for a template with a code it lacks.
void check_template(const std::string &option, const std::string &tmpl);

// Text as one component of a file name on common file systems: '/', '\',
// ':', '*', '?', '"', '<', '>', '|' and control characters become '_', a
// leading dot too; spaces and dots at the end go; at most `max` bytes, cut
// where a character begins; "_" for nothing.
std::string file_name_part(const std::string &text, size_t max = 255);

// The output of each part of the album, under `folder`. A path taken before
// in the run (compared without regard to case, as some file systems do) gets
// " (2)", " (3)", ... before ".flac", said in `notes`; the paths are added to
// `taken`.
std::vector<std::string> track_paths(const album::Album &album, const Naming &naming, const std::string &folder,
                                     std::set<std::string> &taken, std::vector<std::string> &notes);
// The key `taken` holds a path under.
std::string taken_key(const std::string &path);

} // namespace cli::split
