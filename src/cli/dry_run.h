// SPDX-License-Identifier: BSD-2-Clause
// A file opened for a dry run: reads come from the file, writes stay in
// memory, so that an edit can be carried out in full through the plug-in and
// its result seen, with the file itself never written.
#pragma once

#include <orvane/plugin.h>

#include <string>

namespace cli {

// Puts the handle's backend under an overlay that keeps every write and
// truncation in memory (the bytes from the lowest offset written on), up to
// `limit` bytes; a write past that fails as a full disk would.
void hold_writes_in_memory(VFSFile *f, size_t limit);

} // namespace cli
