#include "plugin_api.h"

#include <cstdlib>

namespace cli {

const PluginApi &plugin_api(Context &ctx)
{
    static PluginApi api;
    static bool loaded = false;
    if (loaded)
        return api;
    orvane::LoadedPlugin &p = ctx.plugin();
    bool ok = true;
    auto get = [&](auto &fn, const char *name) {
        fn = p.function<std::remove_reference_t<decltype(fn)>>(name);
        if (!fn) {
            error(std::string("the plug-in does not export ") + name);
            ok = false;
        }
    };
    get(api.read_header, "ape_read_header");
    get(api.read_packet, "ape_read_packet");
    get(api.read_close, "ape_read_close");
    get(api.decode_init, "ape_decode_init");
    get(api.decode_frame, "ape_decode_frame");
    get(api.decode_close, "ape_decode_close");
    get(api.parse_tag, "parse_apev2_tag");
    get(api.write_tag, "write_apev2_tag");
    if (!ok)
        std::exit(1);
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
        if (c.totalframes > 1 && c.seektablelength / 4 < c.totalframes)
            return "the seek table holds " + std::to_string(c.seektablelength / 4) +
                   " entries for " + std::to_string(c.totalframes) + " frames";
        return "the seek table does not fit the file (frames out of order or past its end)";
    }
    return "the header cannot be read";
}

} // namespace cli
