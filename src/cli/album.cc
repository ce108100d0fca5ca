// SPDX-License-Identifier: BSD-2-Clause
#include "album.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace cli::album {

namespace {

using cue::trim;
using cue::two;

// Whether any track's performer is not the album's.
bool performers_differ(const cue::Sheet &s)
{
    for (const cue::Track &t : s.tracks)
        if (!t.performer.empty() && t.performer != s.performer)
            return true;
    return false;
}

bool printable_ascii(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

bool isrc_form(const std::string &s)
{
    if (s.size() != 12)
        return false;
    for (unsigned char c : s)
        if (!g_ascii_isalnum(c))
            return false;
    return true;
}

} // namespace

std::string base_of(const std::string &path)
{
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string stem_of(const std::string &name)
{
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string Found::where() const
{
    switch (from) {
    case EMBEDDED: return "embedded";
    case BESIDE: return base_of(path) + " beside it";
    case FOLDER: return base_of(path) + " in its folder";
    case OPTION: return path + " (--cue)";
    case NONE: break;
    }
    return "none";
}

const char *Found::from_name() const
{
    static const char *const names[] = {"none", "option", "embedded", "beside", "folder"};
    return names[from];
}

std::string Found::name() const { return from == EMBEDDED ? "the embedded cue sheet" : path; }

bool names_image(const std::string &file_name, const std::string &image)
{
    const std::string a = base_of(file_name), b = base_of(image);
    return g_ascii_strcasecmp(a.c_str(), b.c_str()) == 0 ||
           g_ascii_strcasecmp(stem_of(a).c_str(), stem_of(b).c_str()) == 0;
}

uint64_t block_of(uint64_t frames, uint32_t rate)
{
    return frames / cue::FRAMES_PER_SECOND * rate + frames % cue::FRAMES_PER_SECOND * rate / cue::FRAMES_PER_SECOND;
}

uint64_t frames_of(uint64_t block, uint32_t rate)
{
    if (!rate)
        return 0;
    return block / rate * cue::FRAMES_PER_SECOND + block % rate * cue::FRAMES_PER_SECOND / rate;
}

bool place(Album &a, const std::string &image, const ImageFormat &format, Pregaps pregaps, std::string &error)
{
    const cue::Sheet &s = a.sheet;
    a.rate = format.rate;
    a.blocks = format.blocks;
    a.pregaps = pregaps;
    a.parts.clear();
    if (s.files.size() == 1) {
        a.file = 0;
    } else {
        std::vector<size_t> named, exact;
        std::string lines;
        for (size_t i = 0; i < s.files.size(); i++) {
            lines += (i ? ", " : "") + std::to_string(s.files[i].line);
            if (names_image(s.files[i].name, image)) {
                named.push_back(i);
                if (g_ascii_strcasecmp(base_of(s.files[i].name).c_str(), base_of(image).c_str()) == 0)
                    exact.push_back(i);
            }
        }
        if (exact.size() == 1) {
            a.file = exact[0];
        } else if (named.size() == 1) {
            a.file = named[0];
        } else {
            error = "it names " + std::to_string(s.files.size()) + " FILEs (lines " + lines + ") and " +
                    (named.empty() ? "none of them is " : "more than one of them could be ") + base_of(image);
            return false;
        }
    }
    const cue::File &file = s.files[a.file];

    // This image's tracks; those of the other FILEs are said and left out.
    std::vector<const cue::Track *> mine;
    std::map<size_t, std::vector<unsigned>> elsewhere;
    a.sheet_tracks = 0;
    for (const cue::Track &t : s.tracks) {
        if (t.type == "AUDIO")
            a.sheet_tracks++;
        if (t.file != a.file) {
            elsewhere[t.file].push_back(t.number);
            continue;
        }
        if (t.type != "AUDIO") {
            error = "line " + std::to_string(t.line) + ": TRACK " + two(t.number) + " is " + t.type +
                    ", not AUDIO: an audio image cannot hold it";
            return false;
        }
        mine.push_back(&t);
    }
    if (mine.empty()) {
        error = "no TRACK of it is in FILE '" + file.name + "' (line " + std::to_string(file.line) + ")";
        return false;
    }
    for (const auto &[f, numbers] : elsewhere) {
        std::string list;
        for (size_t i = 0; i < numbers.size(); i++)
            list += (i ? ", " : "") + two(numbers[i]);
        a.notes.push_back(std::string(numbers.size() == 1 ? "TRACK " : "TRACKs ") + list + " of the sheet " +
                          (numbers.size() == 1 ? "is" : "are") + " in FILE '" + s.files[f].name + "' (line " +
                          std::to_string(s.files[f].line) + "), not in this image: left out");
    }

    // Every index in this image's FILE within it, at a whole block.
    unsigned rounded = 0, first_rounded = 0;
    const std::string image_end = cue::time_text(frames_of(a.blocks, a.rate));
    for (const cue::Track &t : s.tracks)
        for (size_t k = 0; k < t.indexes.size(); k++) {
            if (t.index_file[k] != a.file)
                continue;
            const cue::Index &i = t.indexes[k];
            if (block_of(i.frames, a.rate) >= a.blocks) {
                error = "line " + std::to_string(i.line) + ": INDEX " + two(i.number) + " " +
                        cue::time_text(i.frames) + " of TRACK " + two(t.number) +
                        " lies at or past the end of the image (" + image_end + ")";
                return false;
            }
            if (i.frames % cue::FRAMES_PER_SECOND * a.rate % cue::FRAMES_PER_SECOND != 0 && rounded++ == 0)
                first_rounded = i.line;
        }
    if (rounded)
        a.notes.push_back("at " + std::to_string(a.rate) + " Hz a CD frame is not a whole number of blocks: " +
                          std::to_string(rounded) + (rounded == 1 ? " index falls" : " indexes fall") +
                          " between two blocks and " + (rounded == 1 ? "is" : "are") +
                          " taken at the block before (the first on line " + std::to_string(first_rounded) + ")");

    const uint64_t lead = block_of(mine[0]->index(1)->frames, a.rate);
    if (lead > 0) {
        Part p;
        p.number = 0;
        p.begin = 0;
        p.end = lead;
        a.parts.push_back(p);
    }
    for (size_t k = 0; k < mine.size(); k++) {
        const cue::Track &t = *mine[k];
        Part p;
        p.number = t.number;
        p.track = &t;
        p.index1 = block_of(t.index(1)->frames, a.rate);
        const cue::Index *i0 = t.index(0);
        p.has_index0 = i0 && t.file_of(0) == a.file;
        p.index0 = p.has_index0 ? block_of(i0->frames, a.rate) : p.index1;
        // The audio before the first track's INDEX 01 is track 0's, whatever
        // the pregaps.
        p.begin = k == 0 || pregaps == Pregaps::APPEND ? p.index1 : p.index0;
        a.parts.push_back(p);
    }
    for (size_t k = 0; k < a.parts.size(); k++) {
        Part &p = a.parts[k];
        p.end = k + 1 < a.parts.size() ? a.parts[k + 1].begin : a.blocks;
        if (p.begin >= p.end) {
            error = "line " + std::to_string(p.track ? p.track->line : 0) + ": TRACK " + two(p.number) +
                    " holds no block at " + std::to_string(a.rate) + " Hz";
            return false;
        }
    }

    for (const cue::Track *t : mine) {
        if (t->pregap_frames)
            a.notes.push_back("TRACK " + two(t->number) + ": PREGAP " + cue::time_text(t->pregap_frames) +
                              " (line " + std::to_string(t->pregap_line) +
                              ") is silence that the image does not hold: nothing is made for it");
        if (t->postgap_frames)
            a.notes.push_back("TRACK " + two(t->number) + ": POSTGAP " + cue::time_text(t->postgap_frames) +
                              " (line " + std::to_string(t->postgap_line) +
                              ") is silence that the image does not hold: nothing is made for it");
    }
    for (const cue::Skipped &k : s.skipped)
        a.notes.push_back("line " + std::to_string(k.line) + ": '" + k.text +
                          "' skipped (not a cue sheet command, or not in its place)");
    return true;
}

namespace {

// Text as a Vorbis comment may hold it: valid UTF-8 (a sheet's bytes that
// are not stand for U+FFFD) without U+FFFE and U+FFFF, which libFLAC refuses.
std::string comment_text(const std::string &s)
{
    gchar *valid = g_utf8_make_valid(s.data(), (gssize) s.size());
    std::string out;
    for (const gchar *p = valid; *p; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (c == 0xFFFE || c == 0xFFFF)
            out += "\xEF\xBF\xBD";
        else
            out.append(p, (size_t) (g_utf8_next_char(p) - p));
    }
    g_free(valid);
    return out;
}

} // namespace

FlacMetadata track_metadata(const Album &a, const Part &p, const MappedTags &image)
{
    const cue::Sheet &s = a.sheet;
    const cue::Track *t = p.track;
    std::vector<std::pair<std::string, std::string>> fields;
    auto put = [&](const char *name, const std::string &value) {
        std::string v = trim(comment_text(value));
        if (!v.empty())
            fields.emplace_back(name, v);
    };
    // A value of the track's own, else the album's.
    auto own = [&](const std::string &track_value, const std::string &album_value) {
        return t && !trim(track_value).empty() ? track_value : album_value;
    };
    if (t)
        put("TITLE", t->title);
    put("ARTIST", own(t ? t->performer : "", s.performer));
    put("ALBUM", s.title);
    if (performers_differ(s))
        put("ALBUMARTIST", s.performer);
    put("TRACKNUMBER", std::to_string(p.number));
    put("TRACKTOTAL", std::to_string(a.sheet_tracks));
    std::string disc = cue::remark(s.rem, "DISCNUMBER"), discs = cue::remark(s.rem, "TOTALDISCS");
    if (discs.empty())
        discs = cue::remark(s.rem, "DISCTOTAL");
    size_t slash = disc.find('/');
    if (slash != std::string::npos) {
        if (discs.empty())
            discs = disc.substr(slash + 1);
        disc = disc.substr(0, slash);
    }
    put("DISCNUMBER", disc);
    put("DISCTOTAL", discs);
    put("DATE", own(t ? cue::remark(t->rem, "DATE") : "", cue::remark(s.rem, "DATE")));
    put("GENRE", own(t ? cue::remark(t->rem, "GENRE") : "", cue::remark(s.rem, "GENRE")));
    put("COMMENT", own(t ? cue::remark(t->rem, "COMMENT") : "", cue::remark(s.rem, "COMMENT")));
    put("COMPOSER", own(t ? t->songwriter : "", s.songwriter));
    if (t)
        put("ISRC", t->isrc);
    put("CATALOG", s.catalog);
    put("REPLAYGAIN_ALBUM_GAIN", cue::remark(s.rem, "REPLAYGAIN_ALBUM_GAIN"));
    put("REPLAYGAIN_ALBUM_PEAK", cue::remark(s.rem, "REPLAYGAIN_ALBUM_PEAK"));
    if (t) {
        put("REPLAYGAIN_TRACK_GAIN", cue::remark(t->rem, "REPLAYGAIN_TRACK_GAIN"));
        put("REPLAYGAIN_TRACK_PEAK", cue::remark(t->rem, "REPLAYGAIN_TRACK_PEAK"));
    }

    // The image's own fields where the sheet says nothing, but those that
    // describe the image as one track: its gain is the album's, not a track's.
    static const std::set<std::string> image_only = {"TITLE", "TRACKNUMBER", "TRACKTOTAL", "REPLAYGAIN_TRACK_GAIN",
                                                     "REPLAYGAIN_TRACK_PEAK", "CUESHEET"};
    std::set<std::string> given;
    for (const auto &f : fields)
        given.insert(f.first);
    FlacMetadata m;
    m.comments = fields;
    for (const auto &[name, value] : image.meta.comments)
        if (!given.count(name) && !image_only.count(name))
            m.comments.emplace_back(name, value);
    m.pictures = image.meta.pictures;
    return m;
}

FlacCueSheet flac_cuesheet(const Album &a, std::vector<std::string> &notes)
{
    FlacCueSheet cs;
    const cue::Sheet &s = a.sheet;
    if (printable_ascii(s.catalog) && s.catalog.size() <= 128)
        cs.catalog = s.catalog;
    else
        notes.push_back("CATALOG '" + s.catalog + "' is not one a CUESHEET block holds: left out of it");
    bool first = true;
    for (const Part &p : a.parts) {
        if (p.hidden())
            continue;
        const cue::Track &t = *p.track;
        FlacCueTrack ft;
        ft.number = t.number;
        if (isrc_form(t.isrc))
            ft.isrc = t.isrc;
        else if (!t.isrc.empty())
            notes.push_back("TRACK " + two(t.number) + ": ISRC '" + t.isrc +
                            "' is not 12 letters and digits: left out of the CUESHEET block");
        ft.pre_emphasis = std::find(t.flags.begin(), t.flags.end(), "PRE") != t.flags.end();
        std::vector<std::pair<unsigned, uint64_t>> at;
        for (size_t k = 0; k < t.indexes.size(); k++)
            if (t.index_file[k] == a.file)
                at.emplace_back(t.indexes[k].number, block_of(t.indexes[k].frames, a.rate));
        // The block's first track begins where the image does, as a CD's
        // first track does with its pregap.
        if (first && at.front().second > 0) {
            if (at.front().first == 0)
                at.front().second = 0;
            else
                at.insert(at.begin(), {0u, 0});
            notes.push_back("TRACK " + two(t.number) +
                            " gets an INDEX 00 at 00:00:00 in the CUESHEET block: the audio before its INDEX 01 is "
                            "its pregap there");
        }
        first = false;
        ft.offset = at.front().second;
        for (const auto &[number, block] : at)
            ft.indexes.emplace_back(number, block - ft.offset);
        cs.tracks.push_back(std::move(ft));
    }
    std::string why = settle_cuesheet(cs, a.rate, a.blocks);
    if (!why.empty()) {
        notes.push_back("no CUESHEET block: " + why);
        cs = FlacCueSheet();
    }
    return cs;
}

} // namespace cli::album
