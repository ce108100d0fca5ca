// SPDX-License-Identifier: BSD-2-Clause
// Cue sheets: the text that lists a CD image's tracks (FILE, TRACK nn AUDIO,
// INDEX nn mm:ss:ff at 75 CD frames a second, TITLE, PERFORMER, REM ...),
// read into a record with every index time as a whole count of CD frames.
//
// The reader is our own, not a generated one: it keeps no state between
// calls (convert reads sheets on several threads at once), names the line of
// every fault it refuses, and stops at nothing it does not know: unknown
// commands are kept in the record and skipped.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cli::cue {

// 75 CD frames make a second.
constexpr unsigned FRAMES_PER_SECOND = 75;

struct Index {
    unsigned number = 0;  // 0 to 99; 0 is the pregap, 1 the track's start
    uint64_t frames = 0;  // from the start of its FILE
    unsigned line = 0;
};

// REM KEY VALUE, the key in upper case; the value unquoted.
using Remarks = std::vector<std::pair<std::string, std::string>>;

struct Track {
    unsigned number = 0;  // 1 to 99
    std::string type;     // AUDIO, MODE1/2352, ... as written, in upper case
    unsigned line = 0;
    size_t file = 0;      // index into Sheet::files: the FILE its INDEX 01 is in
    std::string title, performer, songwriter, isrc;
    std::vector<std::string> flags; // FLAGS: DCP, 4CH, PRE, SCMS
    Remarks rem;
    // In the order written; each knows its FILE (a pregap may be in the FILE
    // before the track's own).
    std::vector<Index> indexes;
    std::vector<size_t> index_file;
    // PREGAP and POSTGAP: silence the sheet asks for that no FILE holds.
    uint64_t pregap_frames = 0, postgap_frames = 0;
    unsigned pregap_line = 0, postgap_line = 0;

    // The index of that number, or null.
    const Index *index(unsigned n) const;
    // The FILE an index of the track is in.
    size_t file_of(unsigned n) const;
};

struct File {
    std::string name, type; // as written (the name unquoted)
    unsigned line = 0;
};

struct Skipped {
    unsigned line = 0;
    std::string text; // the line as written, trimmed
};

struct Sheet {
    std::string title, performer, songwriter, catalog, cdtextfile;
    Remarks rem;
    std::vector<File> files;
    std::vector<Track> tracks;
    std::vector<Skipped> skipped; // commands the reader does not know, and misplaced ones
    unsigned lines = 0;
};

// The value of REM KEY (upper case), or empty.
std::string remark(const Remarks &rem, const std::string &key);

// Reads a sheet from UTF-8 text (CR, LF or CRLF line ends). False, with
// "line N: what is wrong" in `error`, for a sheet whose tracks cannot be
// trusted: a TRACK before any FILE, a track number out of 1..99 or given
// twice, a time that is not mm:ss:ff or has seconds of 60 or more or frames
// of 75 or more, index times of one FILE that go backwards, a track without
// INDEX 01.
bool parse(const std::string &text, Sheet &sheet, std::string &error);

// The names the FILE lines of a sheet give, whatever else the sheet holds.
std::vector<std::string> file_names(const std::string &text);

// Text without the spaces and tabs around it.
std::string trim(const std::string &s);
// A track or index number as a sheet writes it: "07".
std::string two(unsigned n);

// "mm:ss:ff" of a count of CD frames; minutes go past 99 where they must.
std::string time_text(uint64_t frames);

// Text bytes of a sheet as UTF-8: a UTF-8 or UTF-16 byte order mark says what
// they are; text that is valid UTF-8 is taken as such; other text in the
// fallback character sets (ORVANE_CHARSETS or --charset), else the locale's,
// else ISO-8859-1, as tag text is read. `charset` names what was used
// ("UTF-8 with a byte order mark", "CP1251"). False, with why, for bytes
// that are not text (a NUL byte, or a UTF-16 mark over bytes that are not).
bool decode_text(const std::string &bytes, std::string &text, std::string &charset, std::string &error);

} // namespace cli::cue
