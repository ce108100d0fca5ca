// The plug-in's exported container, decoder and tag operations, looked up in
// the loaded module by name.
#pragma once

#include "cli.h"

#include "../tavrel/ape.h"
#include "../tavrel/apev2.h"

namespace cli {

struct PluginApi {
    int (*read_header)(APEContext *, VFSFile *, int);
    int (*read_packet)(APEContext *, VFSFile *, uint8_t *, int *);
    int (*read_close)(APEContext *);
    int (*decode_init)(APEDecoderContext *, APEContext *);
    int (*decode_frame)(APEDecoderContext *, void *, int *, const uint8_t *, int);
    int (*decode_close)(APEDecoderContext *);
    mowgli_dictionary_t *(*parse_tag)(VFSFile *);
    gboolean (*write_tag)(VFSFile *, mowgli_dictionary_t *);
};

// Exits 1 with a message when the module lacks one of them.
const PluginApi &plugin_api(Context &ctx);

// Why ape_read_header refused a file, from what it left in the record.
std::string header_failure_reason(const APEContext &ctx, bool probe_only);

} // namespace cli
