// SPDX-License-Identifier: BSD-2-Clause
#include "plugin_api.h"

#include <cstdlib>

namespace cli {

const PluginApi &plugin_api(Context &ctx)
{
    // Filled from the first context passed in; once `loaded` is set, later calls return the same
    // table without looking at theirs.
    static PluginApi api;
    static bool loaded = false;
    if (loaded)
        return api;
    std::string missing;
    if (!orvane::lookup_ops(ctx.plugin(), api, missing)) {
        error("the plug-in does not export " + missing);
        std::exit(1);
    }
    loaded = true;
    return api;
}

std::string header_failure_reason(const PluginApi &api, const APEContext &c)
{
    return api.ape_read_refusal_text(c.refusal);
}

std::string decoder_refusal(const PluginApi &api, const APEContext &c)
{
    const int why = api.ape_decode_refusal(&c);
    const std::string text = api.ape_decode_refusal_text(why == APE_DECODE_ACCEPTED ? APE_DECODE_NO_MEMORY : why);
    switch (why) {
    case APE_DECODE_SAMPLE_BITS:
        return std::to_string(c.bps) + "-bit samples (" + text + ")";
    case APE_DECODE_CHANNELS:
        return std::to_string(c.channels) + " channels (" + text + ")";
    case APE_DECODE_COMPRESSION_LEVEL:
        return "compression level " + std::to_string(c.compressiontype) + " (" + text + ")";
    default:
        // Accepted by the checks: the set-up's allocation failed.
        return text;
    }
}

} // namespace cli
