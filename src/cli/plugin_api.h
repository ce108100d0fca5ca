// The plug-in's exported container, decoder and tag operations, looked up in
// the loaded module by name.
#pragma once

#include "cli.h"

#include "../host/plugin_ops.h"

namespace cli {

using PluginApi = orvane::PluginOps;

// Exits 1 with a message when the module lacks one of them.
const PluginApi &plugin_api(Context &ctx);

// Why ape_read_header refused a file, from what it left in the record.
std::string header_failure_reason(const APEContext &ctx, bool probe_only);

} // namespace cli
