/* SPDX-License-Identifier: BSD-2-Clause */
// The operations of a Monkey's Audio plug-in module that the host and its
// tools call, looked up by name in a loaded module. The table holds every
// function of the public header (<tavrel/tavrel.h>), each entry typed by
// decltype of its declaration and named as it is exported: a declaration
// that changes changes its entry, and a name the module lacks is reported.
#pragma once

#include "host.h"

#include <tavrel/tavrel.h>

#include "../tavrel/exports.h"

#include <string>

namespace orvane {

struct PluginOps {
#define ORVANE_PLUGIN_OP(name) decltype(&::name) name = nullptr;
#define ORVANE_PLUGIN_NOT_OURS(name)
    TAVREL_EXPORTS(ORVANE_PLUGIN_NOT_OURS, ORVANE_PLUGIN_OP, ORVANE_PLUGIN_NOT_OURS, ORVANE_PLUGIN_NOT_OURS)
#undef ORVANE_PLUGIN_OP
#undef ORVANE_PLUGIN_NOT_OURS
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
#define ORVANE_PLUGIN_GET(name) get(ops.name, #name);
#define ORVANE_PLUGIN_NOT_OURS(name)
    TAVREL_EXPORTS(ORVANE_PLUGIN_NOT_OURS, ORVANE_PLUGIN_GET, ORVANE_PLUGIN_NOT_OURS, ORVANE_PLUGIN_NOT_OURS)
#undef ORVANE_PLUGIN_GET
#undef ORVANE_PLUGIN_NOT_OURS
    return missing.empty();
}

} // namespace orvane
