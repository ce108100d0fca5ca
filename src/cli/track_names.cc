// SPDX-License-Identifier: BSD-2-Clause
#include "track_names.h"

#include "cli.h"

#include <glib.h>

#include <cstring>

namespace cli::split {

namespace {

using cue::trim;
using cue::two;

struct Values {
    std::string n, t, a, A, d;
};

std::string expand(const std::string &tmpl, const Values &v)
{
    std::string out;
    for (size_t i = 0; i < tmpl.size(); i++) {
        if (tmpl[i] != '%' || i + 1 == tmpl.size()) {
            out += tmpl[i];
            continue;
        }
        switch (tmpl[++i]) {
        case 'n': out += v.n; break;
        case 't': out += v.t; break;
        case 'a': out += v.a; break;
        case 'A': out += v.A; break;
        case 'd': out += v.d; break;
        default: out += tmpl[i]; break; // %%
        }
    }
    return out;
}

Values values_of(const album::Album &a, const album::Part &p)
{
    const cue::Sheet &s = a.sheet;
    Values v;
    v.n = two(p.number);
    v.t = p.track ? trim(p.track->title) : "";
    if (v.t.empty())
        v.t = "Track " + v.n;
    v.a = p.track && !trim(p.track->performer).empty() ? trim(p.track->performer) : trim(s.performer);
    v.A = trim(s.title);
    v.d = cue::remark(s.rem, "DISCNUMBER");
    v.d = trim(v.d.substr(0, v.d.find('/')));
    return v;
}

} // namespace

void check_template(const std::string &option, const std::string &tmpl)
{
    for (size_t i = 0; i < tmpl.size(); i++) {
        if (tmpl[i] != '%')
            continue;
        if (i + 1 == tmpl.size() || !strchr("ntaAd%", tmpl[i + 1]))
            throw UsageError{option + " '" + tmpl + "': '%" + (i + 1 < tmpl.size() ? std::string(1, tmpl[i + 1]) : "") +
                             "' is none of %n %t %a %A %d %%"};
        i++;
    }
}

std::string file_name_part(const std::string &text, size_t max)
{
    std::string out;
    for (char c : text) {
        const unsigned char u = (unsigned char) c;
        out += u < 0x20 || u == 0x7F || strchr("/\\:*?\"<>|", c) ? '_' : c;
    }
    auto strip_end = [&] {
        while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
            out.pop_back();
    };
    size_t lead = out.find_first_not_of(' ');
    out = lead == std::string::npos ? "" : out.substr(lead);
    if (out.size() > max) {
        size_t len = max;
        while (len > 0 && ((unsigned char) out[len] & 0xC0) == 0x80)
            len--;
        out.resize(len);
    }
    strip_end();
    if (!out.empty() && out[0] == '.')
        out[0] = '_';
    return out.empty() ? "_" : out;
}

std::string taken_key(const std::string &path)
{
    gchar *norm = g_utf8_normalize(path.c_str(), -1, G_NORMALIZE_DEFAULT);
    if (!norm)
        return path;
    gchar *fold = g_utf8_casefold(norm, -1);
    std::string key = fold ? fold : path;
    g_free(fold);
    g_free(norm);
    return key;
}

std::vector<std::string> track_paths(const album::Album &a, const Naming &naming, const std::string &folder,
                                     std::set<std::string> &taken, std::vector<std::string> &notes)
{
    std::vector<std::string> paths;
    for (const album::Part &p : a.parts) {
        const Values v = values_of(a, p);
        // A folder is the album's: its %a is the sheet's PERFORMER where it
        // has one, so that a track with a guest stays beside the others.
        Values in_dir = v;
        if (!trim(a.sheet.performer).empty())
            in_dir.a = trim(a.sheet.performer);
        std::string dir = folder;
        size_t at = 0;
        while (at <= naming.dir.size() && !naming.dir.empty()) {
            size_t slash = naming.dir.find('/', at);
            if (slash == std::string::npos)
                slash = naming.dir.size();
            const std::string part = trim(expand(naming.dir.substr(at, slash - at), in_dir));
            if (!part.empty())
                dir += (dir.empty() || dir.back() == '/' ? "" : "/") + file_name_part(part);
            at = slash + 1;
        }
        const std::string stem = file_name_part(expand(naming.name, v), 255 - 5 - 8);
        const std::string prefix = dir + (dir.empty() || dir.back() == '/' ? "" : "/");
        std::string path = prefix + stem + ".flac";
        for (unsigned k = 2; taken.count(taken_key(path)); k++)
            path = prefix + stem + " (" + std::to_string(k) + ").flac";
        if (path != prefix + stem + ".flac")
            notes.push_back("track " + v.n + ": " + stem + ".flac is taken by another track of this run; named " +
                            path.substr(prefix.size()));
        taken.insert(taken_key(path));
        paths.push_back(path);
    }
    return paths;
}

} // namespace cli::split
