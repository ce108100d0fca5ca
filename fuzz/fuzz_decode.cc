// A whole decode: header, every packet, every chunk, the frame CRCs; and
// beside it a decoder on the plain C++ kernels and passes, which must give
// the same results, byte for byte, however damaged the stream.
#include "fuzz_common.h"

#include <cstring>

namespace {

// Filter work of one block of one channel: the cascade's taps and the
// predictor and output around them.
int block_cost(const APEContext &ctx)
{
    static const int taps[5] = {0, 16, 64, 32 + 256, 16 + 256 + 1280};
    return (16 + taps[ctx.compressiontype / 1000 - 1]) * ctx.channels;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::init_plugin();
    VFSFile *f = fuzz::open_memory(fuzz::bytes(data, size));
    APEContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    auto *dec = static_cast<APEDecoderContext *>(calloc(1, sizeof(APEDecoderContext)));
    auto *ref = static_cast<APEDecoderContext *>(calloc(1, sizeof(APEDecoderContext)));
    if (ape_read_header(&ctx, f, 0) == 0 && ape_decode_init(dec, &ctx) == 0) {
        FUZZ_CHECK(ape_decode_init(ref, &ctx) == 0);
        ape_decode_use_kernels(ref, 0);
        std::vector<uint8_t> pkt(ctx.max_packet_size);
        const int capacity = ctx.channels * APE_CHUNK_BYTES_PER_CHANNEL;
        std::vector<uint8_t> pcm((size_t) capacity), pcm_ref((size_t) capacity);
        // A header may announce billions of blocks, and the widest filters
        // are slow under the sanitizers: the decode stops, between chunks,
        // once this much filter work is done. Small inputs decode whole.
        int64_t budget = int64_t(1) << 23;
        const int cost = block_cost(ctx);
        int pkt_size = 0;
        while (budget > 0 && ape_read_packet(&ctx, f, pkt.data(), &pkt_size) == 0) {
            FUZZ_CHECK(pkt_size >= 8 && (uint32_t) pkt_size <= ctx.max_packet_size);
            dec->samples = 0;
            ref->samples = 0;
            int used = 0;
            while (budget > 0 && used != pkt_size) {
                const int before = dec->samples;
                int out = capacity, out_ref = capacity;
                used = ape_decode_frame(dec, pcm.data(), &out, pkt.data(), pkt_size);
                const int used_ref = ape_decode_frame(ref, pcm_ref.data(), &out_ref, pkt.data(), pkt_size);
                FUZZ_CHECK(used == used_ref && dec->samples == ref->samples && dec->crc_status == ref->crc_status);
                if (used < 0) {
                    dec->samples = 0;
                    ref->samples = 0;
                    break;
                }
                FUZZ_CHECK(out == out_ref && std::memcmp(pcm.data(), pcm_ref.data(), (size_t) out) == 0);
                // One chunk of whole blocks within the area; a frame ends
                // only with the packet's size as result.
                const int blocks = out / (2 * ctx.channels);
                FUZZ_CHECK(out >= 0 && out <= capacity && out % (2 * ctx.channels) == 0);
                FUZZ_CHECK(used <= pkt_size && blocks <= 4608);
                FUZZ_CHECK((used == pkt_size) == (dec->samples == 0));
                FUZZ_CHECK(before == 0 || blocks == (before < 4608 ? before : 4608));
                FUZZ_CHECK(dec->samples > 0 || out == 0 || dec->crc_status == APE_CRC_OK ||
                           dec->crc_status == APE_CRC_BAD);
                budget -= (int64_t) (blocks ? blocks : 1) * cost;
            }
        }
    }
    ape_decode_close(dec);
    free(dec);
    ape_decode_close(ref);
    free(ref);
    ape_read_close(&ctx);
    orvane::vfs_fclose(f);
    return 0;
}
