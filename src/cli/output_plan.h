/* SPDX-License-Identifier: BSD-2-Clause */
// The outputs of a run of many files, named before anything is written:
// where each goes, and which of them must not be written because another
// input of the run makes the same file or because it is itself an input.
#pragma once

#include "batch.h"

#include <string>
#include <vector>

namespace cli {

// Whether NAME ends in .ape, in any case, after something.
bool has_ape_ending(const std::string &name);

// NAME with its .ape ending (in any case) replaced by `ending` (".wav",
// ".flac"), or with `ending` added where it has none.
std::string with_ending(const std::string &name, const std::string &ending);

// Where a run's outputs go.
struct OutputNaming {
    std::string ending; // ".flac", ".wav", ".raw"
    // A folder the outputs go in, each at its input's relative path (a named
    // file's name, a walked file's path below its DIR); empty: each beside
    // its input.
    std::string dir;
    // One output named as such (-o FILE, "-" for standard output), for a run
    // of one input; in place of the two above.
    std::string file;
};

// The place a path names, as two spellings of it share it: the real path of
// the deepest folder on the way that exists (links, "." and ".." resolved),
// then the rest of the path with "." and empty parts dropped. Folders not
// yet made are taken as they are written.
std::string place_of(const std::string &path);

struct OutputPlan {
    std::vector<std::string> outs;  // each input's output
    // Why an input's output must not be written, or empty: it is the
    // output of an input before it ("its output Wav/01.wav is also that of
    // A/01.ape"), or an existing file that is another input of the run, or a
    // link to one. Named inputs and walked files ending in .ape claim their
    // outputs first, so that a file found in a folder that is no Monkey's
    // Audio file (and is passed over) takes no name from one that is.
    std::vector<std::string> clash;
};

OutputPlan plan_outputs(const std::vector<batch::Input> &inputs, const OutputNaming &naming);

} // namespace cli
