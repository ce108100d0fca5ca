// The container, decoder and tag operations a Monkey's Audio plug-in module
// exports (tavrel.h), looked up by name in a loaded module.
#pragma once

#include "host.h"

#include "../tavrel/tavrel.h"

#include <string>

namespace orvane {

struct PluginOps {
    int (*read_header)(APEContext *, VFSFile *, int);
    int (*read_packet)(APEContext *, VFSFile *, uint8_t *, int *);
    int (*read_close)(APEContext *);
    const char *(*read_refusal_text)(int);
    int (*decode_init)(APEDecoderContext *, APEContext *);
    int (*decode_frame)(APEDecoderContext *, void *, int *, const uint8_t *, int);
    int (*decode_close)(APEDecoderContext *);
    int (*decode_refusal)(const APEContext *);
    const char *(*decode_refusal_text)(int);
    mowgli_dictionary_t *(*parse_tag)(VFSFile *);
    gboolean (*write_tag)(VFSFile *, mowgli_dictionary_t *);
    gboolean (*read_items)(VFSFile *, APETagItem **, size_t *);
    gboolean (*write_items)(VFSFile *, const APETagItem *, size_t);
    void (*free_items)(APETagItem *, size_t);
};

// Fills ops from the module; false, with the names it lacks, when one is absent.
inline bool lookup_ops(const LoadedPlugin &p, PluginOps &ops, std::string &missing)
{
    missing.clear();
    auto get = [&](auto &fn, const char *name) {
        fn = p.function<std::remove_reference_t<decltype(fn)>>(name);
        if (!fn)
            missing += (missing.empty() ? "" : ", ") + std::string(name);
    };
    get(ops.read_header, "ape_read_header");
    get(ops.read_packet, "ape_read_packet");
    get(ops.read_close, "ape_read_close");
    get(ops.read_refusal_text, "ape_read_refusal_text");
    get(ops.decode_init, "ape_decode_init");
    get(ops.decode_frame, "ape_decode_frame");
    get(ops.decode_close, "ape_decode_close");
    get(ops.decode_refusal, "ape_decode_refusal");
    get(ops.decode_refusal_text, "ape_decode_refusal_text");
    get(ops.parse_tag, "parse_apev2_tag");
    get(ops.write_tag, "write_apev2_tag");
    get(ops.read_items, "read_apev2_items");
    get(ops.write_items, "write_apev2_items");
    get(ops.free_items, "free_apev2_items");
    return missing.empty();
}

} // namespace orvane
