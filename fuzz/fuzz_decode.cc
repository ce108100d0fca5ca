// A whole decode: header, every packet, every chunk, the frame CRCs.
#include "fuzz_common.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::init_plugin();
    VFSFile *f = fuzz::open_memory(fuzz::bytes(data, size));
    APEContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    auto *dec = static_cast<APEDecoderContext *>(calloc(1, sizeof(APEDecoderContext)));
    if (ape_read_header(&ctx, f, 0) == 0 && ape_decode_init(dec, &ctx) == 0) {
        std::vector<uint8_t> pkt(ctx.max_packet_size);
        std::vector<uint8_t> pcm((size_t) ctx.channels * 9216);
        int pkt_size = 0;
        // Bounded like a player would be: a hostile header may announce
        // many frames of silence.
        for (int frames = 0; frames < 64 && ape_read_packet(&ctx, f, pkt.data(), &pkt_size) == 0; frames++) {
            for (int chunk = 0; chunk < 1024; chunk++) {
                int out = (int) pcm.size();
                int used = ape_decode_frame(dec, pcm.data(), &out, pkt.data(), pkt_size);
                if (used < 0) {
                    dec->samples = 0;
                    break;
                }
                if (out < 0 || out > (int) pcm.size())
                    __builtin_trap();
                if (used == pkt_size)
                    break;
            }
            dec->samples = 0;
        }
    }
    ape_decode_close(dec);
    free(dec);
    ape_read_close(&ctx);
    orvane::vfs_fclose(f);
    return 0;
}
