// SPDX-License-Identifier: BSD-2-Clause
// Cue sheets: the text's character set, the reader, the sheet laid on
// images of several rates and lengths in both pregap modes, the tracks' tags,
// file names and CUESHEET block made from it.
#include "fuzz_common.h"

#include "../src/cli/album.h"
#include "../src/cli/track_names.h"

#include <FLAC/format.h>
#include <glib.h>

#include <cstring>
#include <string>

namespace {

bool one_line(const std::string &s) { return !s.empty() && s.find_first_of("\r\n") == std::string::npos; }

unsigned lines_in(const std::string &text)
{
    unsigned n = 0;
    for (size_t i = 0; i < text.size(); i++)
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
            n++;
    return n + (!text.empty() && text.back() != '\n' && text.back() != '\r');
}

void check_placed(const cli::album::Album &a)
{
    FUZZ_CHECK(!a.parts.empty() && a.tracks() >= 1);
    uint64_t at = 0;
    for (size_t k = 0; k < a.parts.size(); k++) {
        const cli::album::Part &p = a.parts[k];
        // Every block in exactly one part, in order.
        FUZZ_CHECK(p.begin == at && p.end > p.begin);
        FUZZ_CHECK(p.hidden() == (p.track == nullptr) && (!p.hidden() || k == 0));
        FUZZ_CHECK(p.hidden() || (p.index1 >= p.begin && p.index1 < p.end));
        at = p.end;
    }
    FUZZ_CHECK(at == a.blocks);
    for (const std::string &n : a.notes)
        FUZZ_CHECK(one_line(n));

    cli::MappedTags none;
    for (const cli::album::Part &p : a.parts)
        for (const auto &[name, value] : cli::album::track_metadata(a, p, none).comments)
            FUZZ_CHECK(FLAC__format_vorbiscomment_entry_name_is_legal(name.c_str()) &&
                       FLAC__format_vorbiscomment_entry_value_is_legal((const FLAC__byte *) value.data(),
                                                                       (uint32_t) value.size()));

    std::set<std::string> taken;
    std::vector<std::string> notes;
    cli::split::Naming naming;
    naming.dir = "%A/%d-%a";
    const std::vector<std::string> paths = cli::split::track_paths(a, naming, "out", taken, notes);
    FUZZ_CHECK(paths.size() == a.parts.size() && taken.size() == paths.size());
    for (const std::string &path : paths) {
        // Folders and a name of the template's making, under the folder given.
        FUZZ_CHECK(path.compare(0, 4, "out/") == 0 && path.size() > 9 && path.compare(path.size() - 5, 5, ".flac") == 0);
        size_t at_part = 4;
        while (at_part < path.size()) {
            size_t slash = path.find('/', at_part);
            const std::string part = path.substr(at_part, (slash == std::string::npos ? path.size() : slash) - at_part);
            FUZZ_CHECK(!part.empty() && part.size() <= 255 && part[0] != '.' && part.find('\\') == std::string::npos);
            at_part = slash == std::string::npos ? path.size() : slash + 1;
        }
    }

    std::vector<std::string> cue_notes;
    const cli::FlacCueSheet cs = cli::album::flac_cuesheet(a, cue_notes);
    if (cs.present) {
        FUZZ_CHECK(cs.tracks.size() == a.tracks() + 1 && cs.tracks.back().offset == a.blocks);
        for (size_t k = 0; k + 1 < cs.tracks.size(); k++)
            FUZZ_CHECK(cs.tracks[k].offset < cs.tracks[k + 1].offset);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string bytes((const char *) data, size);
    std::string text, charset, why;
    if (!cli::cue::decode_text(bytes, text, charset, why)) {
        FUZZ_CHECK(one_line(why));
        return 0;
    }
    FUZZ_CHECK(g_utf8_validate(text.data(), (gssize) text.size(), nullptr) && !charset.empty());
    struct Format {
        uint32_t rate;
        uint64_t blocks;
    };
    const Format formats[] = {{44100, 44100ull * 60 * 80}, {32000, 32000ull * 600}, {48000, 7}, {1, 100},
                              {4294967295u, 1ull << 40}};
    for (const Format &f : formats)
        for (cli::album::Pregaps mode : {cli::album::Pregaps::APPEND, cli::album::Pregaps::PREPEND}) {
            cli::album::Album a;
            if (!cli::cue::parse(text, a.sheet, why)) {
                FUZZ_CHECK(one_line(why));
                unsigned line = 0;
                if (sscanf(why.c_str(), "line %u:", &line) == 1)
                    FUZZ_CHECK(line >= 1 && line <= lines_in(text));
                return 0;
            }
            FUZZ_CHECK(!a.sheet.tracks.empty() && a.sheet.tracks.size() <= 99);
            cli::album::ImageFormat format;
            format.rate = f.rate;
            format.channels = 2;
            format.blocks = f.blocks;
            if (!cli::album::place(a, "image.ape", format, mode, why)) {
                FUZZ_CHECK(one_line(why));
                continue;
            }
            check_placed(a);
        }
    return 0;
}
