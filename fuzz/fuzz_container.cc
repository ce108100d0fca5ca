// SPDX-License-Identifier: BSD-2-Clause
// The container reader in both modes, and every packet it cuts.
#include "fuzz_common.h"

#include <algorithm>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::init_plugin();
    auto b = fuzz::bytes(data, size);
    int probed = -1;
    for (int probe = 1; probe >= 0; probe--) {
        VFSFile *f = fuzz::open_memory(b);
        APEContext ctx;
        std::memset(&ctx, 0, sizeof ctx);
        const int r = ape_read_header(&ctx, f, probe);
        if (probe) {
            probed = r;
            FUZZ_CHECK(!ctx.frames && !ctx.seektable && ctx.max_packet_size == 0);
        } else if (r == 0) {
            // What playback accepts, probing recognises.
            FUZZ_CHECK(probed == 0);
            // Frames in file order; those that start inside the file come
            // first, each read no further than the file (the rounding to
            // whole words aside), none longer than the longest frame read;
            // every packet inside the largest.
            uint32_t largest = 0;
            FUZZ_CHECK(ctx.framesinfile >= 1 && ctx.framesinfile <= ctx.totalframes);
            for (uint32_t i = 0; i < ctx.totalframes; i++) {
                const APEFrame &e = ctx.frames[i];
                FUZZ_CHECK(e.pos >= 0 && e.size >= 0 && e.size % 4 == 0 && e.size <= (16 << 20) + 4);
                FUZZ_CHECK(e.skip >= 0 && e.skip <= 3);
                FUZZ_CHECK(i == 0 || e.pos + e.skip > ctx.frames[i - 1].pos + ctx.frames[i - 1].skip);
                const bool inside = e.pos + e.skip < (int64_t) size;
                FUZZ_CHECK(inside == (i < ctx.framesinfile));
                FUZZ_CHECK(!inside || e.pos + e.size <= (int64_t) size + 3);
                // The last frame reads no further than the audio's end.
                if (i + 1 == ctx.totalframes)
                    FUZZ_CHECK(e.pos + e.size <= std::max<int64_t>(ctx.audioend, e.pos + e.skip) + 3);
                largest = std::max(largest, (uint32_t) e.size + 8);
            }
            FUZZ_CHECK(largest == ctx.max_packet_size);

            // A packet holds what the file has of its frame, and no more;
            // none comes from past the frames inside the file.
            std::vector<uint8_t> pkt(ctx.max_packet_size);
            int pkt_size = 0;
            uint32_t packets = 0;
            while (ape_read_packet(&ctx, f, pkt.data(), &pkt_size) == 0) {
                const APEFrame &e = ctx.frames[ctx.currentframe - 1];
                const int64_t there = std::min<int64_t>(e.size, (int64_t) size - e.pos);
                FUZZ_CHECK(pkt_size >= 8 && (uint32_t) pkt_size <= ctx.max_packet_size && pkt_size - 8 == there);
                FUZZ_CHECK(std::memcmp(pkt.data() + 8, data + e.pos, (size_t) there) == 0);
                packets++;
            }
            FUZZ_CHECK(packets <= ctx.framesinfile && packets + 1 >= ctx.framesinfile);
            FUZZ_CHECK(packets <= ctx.totalframes);
        }
        ape_read_close(&ctx);
        orvane::vfs_fclose(f);
    }
    return 0;
}
