// The container reader in both modes, and every packet it cuts.
#include "fuzz_common.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::init_plugin();
    auto b = fuzz::bytes(data, size);
    for (int probe = 1; probe >= 0; probe--) {
        VFSFile *f = fuzz::open_memory(b);
        APEContext ctx;
        std::memset(&ctx, 0, sizeof ctx);
        if (ape_read_header(&ctx, f, probe) == 0 && !probe) {
            std::vector<uint8_t> pkt(ctx.max_packet_size);
            int pkt_size = 0;
            while (ape_read_packet(&ctx, f, pkt.data(), &pkt_size) == 0) {
                if (pkt_size < 8 || (uint32_t) pkt_size > ctx.max_packet_size)
                    __builtin_trap();
            }
        }
        ape_read_close(&ctx);
        orvane::vfs_fclose(f);
    }
    return 0;
}
