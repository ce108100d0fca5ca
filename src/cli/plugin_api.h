/* SPDX-License-Identifier: BSD-2-Clause */
// The plug-in's exported container, decoder and tag operations, looked up in
// the loaded module by name.
#pragma once

#include "cli.h"

#include "../host/plugin_ops.h"

namespace cli {

using PluginApi = orvane::PluginOps;

// Exits 1 with a message when the module lacks one of them.
const PluginApi &plugin_api(Context &ctx);

// Why ape_read_header refused a file, in the plug-in's words.
std::string header_failure_reason(const PluginApi &api, const APEContext &ctx);
// Why ape_decode_init refused the stream: what the file holds and the
// plug-in's reason.
std::string decoder_refusal(const PluginApi &api, const APEContext &ctx);

} // namespace cli
