// SPDX-License-Identifier: BSD-2-Clause
#include "flight.h"

#include <algorithm>
#include <limits>

namespace cli::flight {

bool deferred(uint64_t pcm_bytes, bool keep)
{
    return keep && pcm_bytes > KEEP_LIMIT;
}

size_t need(uint64_t frame_bytes, uint64_t pcm_bytes, bool keep)
{
    // Frame sizes are held below 2 GiB by the container reader and kept
    // PCM below KEEP_LIMIT, so the sum fits even a 32-bit size_t.
    const uint64_t packet = frame_bytes + 8;
    const uint64_t pcm = keep && !deferred(pcm_bytes, keep) ? pcm_bytes : 0;
    return (size_t) std::min<uint64_t>(2 * packet + pcm, std::numeric_limits<size_t>::max());
}

size_t budget(size_t largest, size_t workers)
{
    const size_t frames = 2 * workers + 1;
    if (largest > CEILING / frames)
        return CEILING;
    return std::max(FLOOR, largest * frames);
}

bool admits(size_t in_flight, size_t need, size_t largest, size_t workers)
{
    const size_t room = budget(largest, workers);
    return in_flight == 0 || (in_flight <= room && need <= room - in_flight);
}

bool retains(size_t retained, size_t largest, size_t workers)
{
    return workers > 0 && retained <= budget(largest, workers) / 2 / workers;
}

} // namespace cli::flight
