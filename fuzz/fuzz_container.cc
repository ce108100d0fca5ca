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
            // Frames in file order, each inside the file, its packet inside
            // the largest; the last one's bytes may reach past the end by
            // the rounding only.
            uint32_t largest = 0;
            for (uint32_t i = 0; i < ctx.totalframes; i++) {
                const APEFrame &e = ctx.frames[i];
                FUZZ_CHECK(e.pos >= 0 && e.pos < (int64_t) size && e.size >= 0 && e.size % 4 == 0);
                FUZZ_CHECK(e.skip >= 0 && e.skip <= 3);
                FUZZ_CHECK(i == 0 || e.pos + e.skip > ctx.frames[i - 1].pos + ctx.frames[i - 1].skip);
                FUZZ_CHECK(e.pos + e.size <= (int64_t) size + 3 + e.skip || i + 1 < ctx.totalframes);
                largest = std::max(largest, (uint32_t) e.size + 8);
            }
            FUZZ_CHECK(largest == ctx.max_packet_size);

            std::vector<uint8_t> pkt(ctx.max_packet_size);
            int pkt_size = 0;
            uint32_t packets = 0;
            while (ape_read_packet(&ctx, f, pkt.data(), &pkt_size) == 0) {
                FUZZ_CHECK(pkt_size >= 8 && (uint32_t) pkt_size <= ctx.max_packet_size &&
                           pkt_size % 4 == 0);
                packets++;
            }
            FUZZ_CHECK(packets <= ctx.totalframes);
        }
        ape_read_close(&ctx);
        orvane::vfs_fclose(f);
    }
    return 0;
}
