#include "plugin_api.h"

#include <cstdlib>

namespace cli {

const PluginApi &plugin_api(Context &ctx)
{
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

std::string header_failure_reason(const APEContext &c, bool probe_only)
{
    bool parsed = c.fileversion >= 3950 && c.fileversion <= 3990 &&
                  (c.headerlength || c.descriptorlength || c.totalframes || c.samplerate ||
                   c.channels || c.compressiontype);
    if (!parsed)
        return "no Monkey's Audio header of version 3950 to 3990 found";
    if (c.totalframes > 153391689u)
        return "the header announces " + std::to_string(c.totalframes) +
               " frames, more than 153391689";
    if (c.samplerate == 0)
        return "the header gives a sample rate of 0";
    if (!probe_only) {
        if (c.totalframes == 0)
            return "the header announces no frames";
        if (c.totalframes > 262144u)
            return "the header announces " + std::to_string(c.totalframes) +
                   " frames, more than the 262144 a frame table holds";
        const uint64_t blocks = (uint64_t) (c.totalframes - 1) * c.blocksperframe + c.finalframeblocks;
        if (blocks > UINT32_MAX)
            return "the frames announce " + std::to_string(blocks) +
                   " blocks, more than a file counts (4294967295)";
        if (c.totalframes > 1 && c.seektablelength / 4 < c.totalframes)
            return "the seek table holds " + std::to_string(c.seektablelength / 4) +
                   " entries for " + std::to_string(c.totalframes) + " frames";
        return "the seek table does not fit the file (frames out of order, longer than 16 MiB, "
               "or the first past its end)";
    }
    return "the header cannot be read";
}

} // namespace cli
