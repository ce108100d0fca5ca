/* SPDX-License-Identifier: BSD-2-Clause */
// Shared set-up of the fuzz targets: the plug-in's units linked in, handed
// the host stand-in's table once, files served from memory.
#pragma once

#include "../src/host/host.h"
#include "../src/host/tuple.h"
#include "../src/host/vfs.h"
#include "../src/tavrel/ape.h"
#include "../src/tavrel/apev2.h"
#include "../src/tavrel/plugin.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

// The entry each target defines, for libFuzzer and for the replay program.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fuzz {

inline void init_plugin()
{
    static bool done = [] {
        PluginHeader *h = get_plugin_info(orvane::host_table());
        h->ip_list[0]->init();
        return true;
    }();
    (void) done;
}

inline std::shared_ptr<std::vector<uint8_t>> bytes(const uint8_t *data, size_t size)
{
    return std::make_shared<std::vector<uint8_t>>(data, data + size);
}

inline VFSFile *open_memory(std::shared_ptr<std::vector<uint8_t>> b, bool writable = false)
{
    return orvane::vfs_from_backend(orvane::memory_backend(std::move(b), writable));
}

} // namespace fuzz

// A property a target checks: a failure is reported as a crash, saying which.
#define FUZZ_CHECK(cond)                                                           \
    do {                                                                           \
        if (!(cond)) {                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                               \
        }                                                                          \
    } while (0)
