// SPDX-License-Identifier: BSD-2-Clause
#include "cue_sheet.h"

#include "../host/host.h"

#include <glib.h>

#include <cstring>
#include <map>

namespace cli::cue {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string upper(std::string s)
{
    for (char &c : s)
        c = (char) g_ascii_toupper(c);
    return s;
}

// The first word of `rest` (a quoted one without its quotes), and `rest`
// moved past it.
std::string take_word(std::string &rest)
{
    rest = trim(rest);
    std::string word;
    size_t end;
    if (!rest.empty() && rest[0] == '"') {
        size_t close = rest.find('"', 1);
        end = close == std::string::npos ? rest.size() : close + 1;
        word = rest.substr(1, (close == std::string::npos ? rest.size() : close) - 1);
    } else {
        end = 0;
        while (end < rest.size() && !blank(rest[end]))
            end++;
        word = rest.substr(0, end);
    }
    rest = rest.substr(end);
    return word;
}

// A text field: what stands between the first quote and the last, so that
// quotes inside a title survive; unquoted, the rest of the line; a quote
// left open runs to the end of the line.
std::string text_field(const std::string &rest)
{
    std::string s = trim(rest);
    if (s.empty() || s[0] != '"')
        return s;
    size_t close = s.rfind('"');
    return close == 0 ? s.substr(1) : s.substr(1, close - 1);
}

bool digits(const std::string &s, uint64_t max, uint64_t &value)
{
    if (s.empty() || s.size() > 9)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (uint64_t) (c - '0');
    }
    if (v > max)
        return false;
    value = v;
    return true;
}

// FILE "name with spaces.wav" WAVE, or unquoted with the type last.
File file_line(std::string rest)
{
    File f;
    rest = trim(rest);
    if (!rest.empty() && rest[0] == '"') {
        size_t close = rest.rfind('"');
        f.name = close == 0 ? rest.substr(1) : rest.substr(1, close - 1);
        f.type = close == 0 ? "" : upper(trim(rest.substr(close + 1)));
    } else {
        size_t cut = rest.find_last_of(" \t");
        if (cut == std::string::npos) {
            f.name = rest;
        } else {
            f.name = trim(rest.substr(0, cut));
            f.type = upper(trim(rest.substr(cut + 1)));
        }
    }
    return f;
}

// Each line of the text with its number, until `each` says false. A line
// ends in LF, CR or CR LF.
template <class Each> bool each_line(const std::string &text, Each &&each)
{
    unsigned line = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        if (!each(++line, text.substr(at, end - at)))
            return false;
        at = end;
        if (at < text.size() && text[at] == '\r')
            at++;
        if (at < text.size() && text[at] == '\n' && (at == end || text[end] == '\r'))
            at++;
    }
    return true;
}

struct Reader {
    Reader(Sheet &s, std::string &e) : sheet(s), error(e) {}
    Sheet &sheet;
    std::string &error;
    unsigned line = 0;
    Track *track = nullptr;
    bool have_file = false;
    std::map<unsigned, unsigned> track_lines; // number -> line
    // The latest index of each FILE: its time, and how to name it.
    struct Last {
        uint64_t frames;
        unsigned line, index, track;
    };
    std::map<size_t, Last> last;

    bool fail(const std::string &why)
    {
        error = "line " + std::to_string(line) + ": " + why;
        return false;
    }

    void skip(const std::string &text) { sheet.skipped.push_back({line, text}); }

    bool time(const std::string &what, const std::string &word, uint64_t &frames)
    {
        std::vector<std::string> parts;
        size_t at = 0;
        for (;;) {
            size_t colon = word.find(':', at);
            parts.push_back(word.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
            if (colon == std::string::npos)
                break;
            at = colon + 1;
        }
        uint64_t m, s, f;
        if (parts.size() != 3 || !digits(parts[0], 999999, m) || !digits(parts[1], 999, s) ||
            !digits(parts[2], 999, f))
            return fail(what + ": '" + word + "' is not a time of the form mm:ss:ff");
        if (s >= 60)
            return fail(what + " " + word + ": seconds go from 00 to 59");
        if (f >= FRAMES_PER_SECOND)
            return fail(what + " " + word + ": frames go from 00 to 74 (75 to a second)");
        frames = (m * 60 + s) * FRAMES_PER_SECOND + f;
        return true;
    }

    bool file(const std::string &rest)
    {
        File f = file_line(rest);
        f.line = line;
        if (f.name.empty())
            return fail("FILE names no file");
        sheet.files.push_back(f);
        have_file = true;
        return true;
    }

    bool new_track(std::string rest)
    {
        std::string word = take_word(rest);
        uint64_t n;
        if (!digits(word, 99, n) || n == 0)
            return fail("'TRACK " + word + "': track numbers go from 01 to 99");
        if (!have_file)
            return fail("TRACK " + two((unsigned) n) + " comes before any FILE");
        auto seen = track_lines.find((unsigned) n);
        if (seen != track_lines.end())
            return fail("TRACK " + two((unsigned) n) + " is given twice (first on line " +
                        std::to_string(seen->second) + ")");
        track_lines[(unsigned) n] = line;
        Track t;
        t.number = (unsigned) n;
        t.type = upper(take_word(rest));
        if (t.type.empty())
            t.type = "AUDIO";
        t.line = line;
        t.file = sheet.files.size() - 1;
        sheet.tracks.push_back(t);
        track = &sheet.tracks.back();
        return true;
    }

    bool index(std::string rest)
    {
        std::string word = take_word(rest);
        uint64_t n;
        if (!digits(word, 99, n))
            return fail("'INDEX " + word + "': index numbers go from 00 to 99");
        const std::string what = "INDEX " + two((unsigned) n);
        if (!track)
            return fail(what + " comes before any TRACK");
        const std::string of_track = " of TRACK " + two(track->number);
        for (const Index &i : track->indexes) {
            if (i.number == n)
                return fail(what + of_track + " is given twice (first on line " + std::to_string(i.line) + ")");
            if (i.number > n)
                return fail(what + " comes after INDEX " + two(i.number) + of_track + " (line " +
                            std::to_string(i.line) + ")");
        }
        uint64_t frames;
        if (!time(what, take_word(rest), frames))
            return false;
        const size_t f = sheet.files.size() - 1;
        auto prev = last.find(f);
        if (prev != last.end()) {
            const Last &p = prev->second;
            // A gap of nothing (INDEX 00 where INDEX 01 is) is allowed; any
            // other index must come later than the one before it.
            const bool empty_gap = p.track == track->number && p.index == 0 && n == 1;
            if (frames < p.frames || (frames == p.frames && !empty_gap))
                return fail(what + " " + time_text(frames) + of_track + " is not after INDEX " + two(p.index) +
                            " " + time_text(p.frames) + " of TRACK " + two(p.track) + " (line " +
                            std::to_string(p.line) + "): the index times of a FILE must go forward");
        }
        last[f] = {frames, line, (unsigned) n, track->number};
        Index i;
        i.number = (unsigned) n;
        i.frames = frames;
        i.line = line;
        track->indexes.push_back(i);
        track->index_file.push_back(f);
        if (n == 1)
            track->file = f;
        return true;
    }

    bool gap(const std::string &cmd, std::string rest, const std::string &text)
    {
        if (!track) {
            skip(text);
            return true;
        }
        uint64_t frames;
        if (!time(cmd, take_word(rest), frames))
            return false;
        if (cmd == "PREGAP") {
            track->pregap_frames = frames;
            track->pregap_line = line;
        } else {
            track->postgap_frames = frames;
            track->postgap_line = line;
        }
        return true;
    }

    bool command(const std::string &raw)
    {
        const std::string text = trim(raw);
        if (text.empty())
            return true;
        std::string rest = text;
        const std::string cmd = upper(take_word(rest));
        if (cmd == "REM") {
            std::string key = upper(take_word(rest));
            if (!key.empty())
                (track ? track->rem : sheet.rem).emplace_back(key, text_field(rest));
            return true;
        }
        if (cmd == "FILE")
            return file(rest);
        if (cmd == "TRACK")
            return new_track(rest);
        if (cmd == "INDEX")
            return index(rest);
        if (cmd == "PREGAP" || cmd == "POSTGAP")
            return gap(cmd, rest, text);
        if (cmd == "TITLE" || cmd == "PERFORMER" || cmd == "SONGWRITER") {
            std::string &field = cmd == "TITLE"       ? (track ? track->title : sheet.title)
                                 : cmd == "PERFORMER" ? (track ? track->performer : sheet.performer)
                                                      : (track ? track->songwriter : sheet.songwriter);
            field = text_field(rest);
            return true;
        }
        if (cmd == "ISRC" && track) {
            track->isrc = text_field(rest);
            return true;
        }
        if (cmd == "FLAGS" && track) {
            for (std::string w = take_word(rest); !w.empty(); w = take_word(rest))
                track->flags.push_back(upper(w));
            return true;
        }
        if (cmd == "CATALOG" && !track) {
            sheet.catalog = text_field(rest);
            return true;
        }
        if (cmd == "CDTEXTFILE" && !track) {
            sheet.cdtextfile = text_field(rest);
            return true;
        }
        skip(text);
        return true;
    }
};

} // namespace

std::string trim(const std::string &s)
{
    size_t a = 0, b = s.size();
    while (a < b && blank(s[a]))
        a++;
    while (b > a && blank(s[b - 1]))
        b--;
    return s.substr(a, b - a);
}

std::string two(unsigned n)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%02u", n);
    return buf;
}

const Index *Track::index(unsigned n) const
{
    for (const Index &i : indexes)
        if (i.number == n)
            return &i;
    return nullptr;
}

size_t Track::file_of(unsigned n) const
{
    for (size_t k = 0; k < indexes.size(); k++)
        if (indexes[k].number == n)
            return index_file[k];
    return file;
}

std::string remark(const Remarks &rem, const std::string &key)
{
    for (const auto &[k, v] : rem)
        if (k == key)
            return v;
    return "";
}

std::string time_text(uint64_t frames)
{
    char buf[48];
    snprintf(buf, sizeof buf, "%02llu:%02u:%02u", (unsigned long long) (frames / (60 * FRAMES_PER_SECOND)),
             (unsigned) (frames / FRAMES_PER_SECOND % 60), (unsigned) (frames % FRAMES_PER_SECOND));
    return buf;
}

bool parse(const std::string &text, Sheet &sheet, std::string &error)
{
    sheet = Sheet();
    Reader r(sheet, error);
    // Tracks are pointed at while they are read: the list must not move,
    // and numbers from 1 to 99, each once, keep it within this.
    sheet.tracks.reserve(99);
    if (!each_line(text, [&](unsigned n, const std::string &line) {
            r.line = n;
            return r.command(line);
        }))
        return false;
    sheet.lines = r.line;
    for (const Track &t : sheet.tracks)
        if (!t.index(1)) {
            error = "line " + std::to_string(t.line) + ": TRACK " + two(t.number) + " has no INDEX 01";
            return false;
        }
    if (sheet.tracks.empty()) {
        error = "it lists no TRACK";
        return false;
    }
    return true;
}

std::vector<std::string> file_names(const std::string &text)
{
    std::vector<std::string> names;
    each_line(text, [&](unsigned, const std::string &line) {
        std::string rest = line;
        if (upper(take_word(rest)) == "FILE") {
            File f = file_line(rest);
            if (!f.name.empty())
                names.push_back(f.name);
        }
        return true;
    });
    return names;
}

bool decode_text(const std::string &bytes, std::string &text, std::string &charset, std::string &error)
{
    auto utf16 = [&](const char *set, const char *name) {
        gsize written = 0;
        gchar *out = g_convert(bytes.data() + 2, (gssize) bytes.size() - 2, "UTF-8", set, nullptr, &written, nullptr);
        if (!out) {
            error = std::string("it begins with the byte order mark of ") + name + " but is not " + name + " text";
            return false;
        }
        text.assign(out, written);
        g_free(out);
        charset = std::string(name) + " with a byte order mark";
        if (text.find('\0') != std::string::npos) {
            error = "it holds a NUL character: not text";
            return false;
        }
        return true;
    };
    if (bytes.size() >= 2 && (uint8_t) bytes[0] == 0xFF && (uint8_t) bytes[1] == 0xFE)
        return utf16("UTF-16LE", "UTF-16LE");
    if (bytes.size() >= 2 && (uint8_t) bytes[0] == 0xFE && (uint8_t) bytes[1] == 0xFF)
        return utf16("UTF-16BE", "UTF-16BE");
    size_t nul = bytes.find('\0');
    if (nul != std::string::npos) {
        error = "it holds a NUL byte (at byte " + std::to_string(nul) + "): not text";
        return false;
    }
    if (bytes.size() >= 3 && memcmp(bytes.data(), "\xEF\xBB\xBF", 3) == 0) {
        text = bytes.substr(3);
        if (!g_utf8_validate(text.data(), (gssize) text.size(), nullptr)) {
            error = "it begins with the byte order mark of UTF-8 but is not UTF-8 text";
            return false;
        }
        charset = "UTF-8 with a byte order mark";
        return true;
    }
    gchar *out = orvane::str_to_utf8_from(bytes.c_str(), &charset);
    text = out ? out : "";
    g_free(out);
    if (charset.empty())
        charset = "UTF-8, its invalid bytes replaced";
    return true;
}

} // namespace cli::cue
