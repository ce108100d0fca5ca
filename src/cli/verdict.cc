// SPDX-License-Identifier: BSD-2-Clause
#include "verdict.h"

#include "../host/vfs.h"

#include <cstring>
#include <strings.h>

namespace cli {

namespace {

const char FOREIGN_TEXT[] = "not a Monkey's Audio file (the plug-in does not recognise it)";
const char CUT_TEXT[] = "cut short inside its header";

// 3920 -> "3.92", 3800 -> "3.80": the version as Monkey's Audio numbers it.
std::string version_text(int v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%d.%02d", v / 1000, v % 1000 / 10);
    return buf;
}

Verdict make(Verdict::Kind kind, std::string text) { return Verdict{kind, std::move(text)}; }

} // namespace

Verdict header_verdict(const PluginApi &api, const APEContext &c, long size)
{
    const std::string reason = api.ape_read_refusal_text(c.refusal);
    switch (c.refusal) {
    case APE_READ_ACCEPTED: return {};
    case APE_READ_NO_HEADER: return make(Verdict::FOREIGN, FOREIGN_TEXT);
    case APE_READ_EMPTY: return make(Verdict::EMPTY, "empty");
    case APE_READ_HEADER_CUT: return make(Verdict::CUT, CUT_TEXT);
    case APE_READ_VERSION_UNSUPPORTED:
        return make(Verdict::UNSUPPORTED,
                    "Monkey's Audio " + version_text(c.refusedversion) +
                        (c.refusedversion < 3950 ? ": versions below 3.95 are not supported"
                                                 : ": versions above 3.99 are not supported"));
    case APE_READ_NO_FRAMES: return make(Verdict::UNSUPPORTED, "holds no frames: its header announces no audio");
    case APE_READ_SEEK_TABLE_TOO_LONG:
    case APE_READ_FIRST_FRAME_PAST_END:
        // The header's lengths reach past the end: the file ends inside the
        // seek table or the stored WAV header, or right behind them.
        if (c.refusal == APE_READ_FIRST_FRAME_PAST_END && size >= 0 && (uint64_t) size == c.firstframe)
            return make(Verdict::CUT, "cut short behind its header: none of its frames is there");
        return make(Verdict::CUT, std::string(CUT_TEXT) + " (" + reason + ")");
    default: return make(Verdict::DAMAGED, "not decodable: " + reason);
    }
}

Verdict decoder_verdict(const PluginApi &api, const APEContext &c)
{
    const int why = api.ape_decode_refusal(&c);
    const std::string reason = " (" + std::string(api.ape_decode_refusal_text(why)) + ")";
    switch (why) {
    case APE_DECODE_ACCEPTED: return {};
    case APE_DECODE_SAMPLE_BITS:
        return make(Verdict::UNSUPPORTED, std::to_string(c.bps) + "-bit samples are not supported" + reason);
    case APE_DECODE_CHANNELS:
        return make(Verdict::UNSUPPORTED, std::to_string(c.channels) + " channels are not supported" + reason);
    case APE_DECODE_COMPRESSION_LEVEL:
        return make(Verdict::UNSUPPORTED,
                    "compression level " + std::to_string(c.compressiontype) + " is not supported" + reason);
    default: return make(Verdict::DAMAGED, "not decodable: " + std::string(api.ape_decode_refusal_text(why)));
    }
}

Verdict unrecognised_verdict(const PluginApi &api, VFSFile *f)
{
    APEContext c;
    std::memset(&c, 0, sizeof c);
    orvane::vfs_rewind(f);
    const int got = api.ape_read_header(&c, f, 1);
    api.ape_read_close(&c);
    orvane::vfs_rewind(f);
    // The probe refused what the reader takes: the reader's verdict is the
    // plug-in's, so say only that it is not recognised.
    if (got == 0)
        return make(Verdict::FOREIGN, FOREIGN_TEXT);
    return header_verdict(api, c, -1);
}

const char *verdict_status(Verdict::Kind kind)
{
    switch (kind) {
    case Verdict::DECODABLE: return "ok";
    case Verdict::FOREIGN: return "not Monkey's Audio";
    case Verdict::EMPTY: return "empty";
    case Verdict::CUT: return "cut short";
    case Verdict::UNSUPPORTED: return "unsupported";
    case Verdict::DAMAGED: return "damaged";
    }
    return "damaged";
}

bool named_as_ape(const std::string &path)
{
    return path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".ape") == 0;
}

Treat treat(const Verdict &v, const std::string &path, bool walked)
{
    if (!walked)
        return Treat::FAIL;
    const bool other_kind = v.kind == Verdict::FOREIGN || v.kind == Verdict::EMPTY;
    if (other_kind && !named_as_ape(path))
        return Treat::COUNT;
    if (v.kind == Verdict::FOREIGN)
        return Treat::SAY;
    return Treat::FAIL;
}

} // namespace cli
