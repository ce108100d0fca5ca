// SPDX-License-Identifier: BSD-2-Clause
// Plug-in modules the host must refuse: built with a wrong magic number, a
// wrong API version, or no input plug-in, chosen by FAKE_KIND.
#include <orvane/plugin.h>

namespace {
InputPlugin *no_inputs[] = {nullptr};
PluginHeader header = {
#if FAKE_KIND == 1
    0x12345678, __ORVANE_PLUGIN_API__,
#elif FAKE_KIND == 2
    PLUGIN_MAGIC, __ORVANE_PLUGIN_API__ + 1,
#else
    PLUGIN_MAGIC, __ORVANE_PLUGIN_API__,
#endif
    (gchar *) "fake", nullptr, nullptr, nullptr, no_inputs, nullptr, nullptr, nullptr, nullptr, nullptr,
};
} // namespace

extern "C" __attribute__((visibility("default"))) PluginHeader *get_plugin_info(OrvaneFuncTableV1 *);

PluginHeader *get_plugin_info(OrvaneFuncTableV1 *)
{
    return &header;
}
