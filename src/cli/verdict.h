/* SPDX-License-Identifier: BSD-2-Clause */
// What a file the plug-in will not decode is, in the words every verb uses
// for it: empty, cut short inside its header, of a version or format that
// is not supported, damaged, or not Monkey's Audio at all. The plug-in's
// container reader and decoder decide (their refusal reasons); this only
// names and sorts them.
#pragma once

#include "plugin_api.h"

#include <string>

namespace cli {

struct Verdict {
    enum Kind {
        DECODABLE,   // nothing refused
        FOREIGN,     // no Monkey's Audio header at all
        EMPTY,       // no bytes
        CUT,         // the file ends inside its header (or before its first frame)
        UNSUPPORTED, // a header of a version, sample size, channel count or level not decoded
        DAMAGED,     // a header whose fields cannot be true
    } kind = DECODABLE;
    std::string text; // what verbs print after "FILE: "; empty when DECODABLE
};

// The verdict on a refusal of ape_read_header (either mode): `c` the record
// it left, `size` the file's length in bytes (-1 when not known).
Verdict header_verdict(const PluginApi &api, const APEContext &c, long size);
// The verdict on a header the decoder refuses (ape_decode_refusal).
Verdict decoder_verdict(const PluginApi &api, const APEContext &c);
// Why the player's probe did not take an open file: the container reader
// asked again in probe mode. The file is rewound afterwards.
Verdict unrecognised_verdict(const PluginApi &api, VFSFile *f);

// JSON's status for a verdict: "ok", "not Monkey's Audio", "empty", "cut
// short", "unsupported", "damaged".
const char *verdict_status(Verdict::Kind kind);

// Whether a file's name ends in ".ape" (in any case): one that is expected
// to be Monkey's Audio.
bool named_as_ape(const std::string &path);

// How a verb treats a file it will not decode. A file found in a folder
// (`walked`) that is not named .ape and is empty or not Monkey's Audio is
// another kind of file: it is counted, not said. One named .ape that is not
// Monkey's Audio is said, and counted. Everything else is a failure: a file
// named on the command line, and one whose bytes are Monkey's Audio (or are
// expected to be, and are none) that cannot be decoded.
enum class Treat { COUNT, SAY, FAIL };
Treat treat(const Verdict &v, const std::string &path, bool walked);

} // namespace cli
