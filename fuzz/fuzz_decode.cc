// SPDX-License-Identifier: BSD-2-Clause
// A whole decode through the frame driver: header, every frame, every
// chunk, the frame CRCs, some frames from a block inside them; and beside it
// the player's own decoder call on the plain C++ kernels and passes, which
// must give the same PCM and the same frame ends, byte for byte, however
// damaged the stream.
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
    APEFrameDriver *drv = ape_driver_new();
    auto *ref = static_cast<APEDecoderContext *>(calloc(1, sizeof(APEDecoderContext)));
    FUZZ_CHECK(drv && ref);
    if (ape_read_header(&ctx, f, 0) == 0 && ape_driver_open(drv, &ctx) == APE_DECODE_ACCEPTED) {
        FUZZ_CHECK(ape_decode_init(ref, &ctx) == 0);
        ape_decode_use_kernels(ref, 0);
        std::vector<uint8_t> pkt(ctx.max_packet_size);
        const int capacity = ctx.channels * APE_CHUNK_BYTES_PER_CHANNEL;
        const int block_bytes = 2 * ctx.channels;
        std::vector<uint8_t> pcm_ref((size_t) capacity);
        // A header may announce billions of blocks, and the widest filters
        // are slow under the sanitizers: the decode stops, between chunks,
        // once this much filter work is done. Small inputs decode whole.
        int64_t budget = int64_t(1) << 23;
        const int cost = block_cost(ctx);
        for (uint32_t i = 0; budget > 0 && i < ctx.totalframes; i++) {
            // Every third frame from a block inside it, chosen by the input.
            const uint32_t from = i % 3 == 2 ? (uint32_t) (data[i % size] * 97u) : 0;
            const int pkt_size = ape_driver_read(drv, &ctx, f, i, from);
            int ref_size = 0;
            if (pkt_size < 0) {
                FUZZ_CHECK(pkt_size == APE_DRIVER_NO_FRAME && i >= ctx.framesinfile);
                break;
            }
            FUZZ_CHECK(pkt_size >= 8 && (uint32_t) pkt_size <= ctx.max_packet_size);
            // The packet reader reads nothing while the handle is at its end,
            // where the driver's read may have left it.
            orvane::vfs_rewind(f);
            ctx.currentframe = (int32_t) i;
            FUZZ_CHECK(ape_read_packet(&ctx, f, pkt.data(), &ref_size) == 0 && ref_size == pkt_size);
            ref->samples = 0;
            uint32_t to_drop = from;
            int used = 0;
            for (;;) {
                APEChunk chunk;
                const int r = ape_driver_decode(drv, &chunk);
                FUZZ_CHECK(r != APE_DRIVER_IDLE);
                FUZZ_CHECK(chunk.bytes == (size_t) chunk.blocks * block_bytes && chunk.blocks <= 4608);
                if (r == APE_DRIVER_REFUSED) {
                    int out = capacity;
                    FUZZ_CHECK(ape_decode_frame(ref, pcm_ref.data(), &out, pkt.data(), pkt_size) < 0);
                    break;
                }
                // The reference's chunks up to this one: those the driver
                // dropped whole, then this one, from the same place.
                size_t ref_bytes = 0;
                bool ran_out = false;
                for (;;) {
                    const int before = ref->samples;
                    int out = capacity;
                    used = ape_decode_frame(ref, pcm_ref.data(), &out, pkt.data(), pkt_size);
                    FUZZ_CHECK(used >= 0 && out % block_bytes == 0);
                    FUZZ_CHECK((used == pkt_size) == (ref->samples == 0));
                    FUZZ_CHECK(before == 0 || out / block_bytes == (before < 4608 ? before : 4608));
                    budget -= (int64_t) (out ? out / block_bytes : 1) * cost;
                    if (ref->broken_frame && out > 0) {
                        ran_out = true;
                        break;
                    }
                    const uint32_t blocks = (uint32_t) out / block_bytes;
                    const uint32_t dropped = to_drop < blocks ? to_drop : blocks;
                    to_drop -= dropped;
                    ref_bytes = (size_t) (blocks - dropped) * block_bytes;
                    if (ref_bytes > 0 || ref->samples == 0) {
                        FUZZ_CHECK(ref_bytes == chunk.bytes);
                        FUZZ_CHECK(std::memcmp(chunk.pcm, pcm_ref.data() + (size_t) dropped * block_bytes,
                                               ref_bytes) == 0);
                        break;
                    }
                }
                if (ran_out) {
                    FUZZ_CHECK(r == APE_DRIVER_RAN_OUT);
                    break;
                }
                FUZZ_CHECK(r == (ref->samples == 0 ? APE_DRIVER_FRAME_DONE : APE_DRIVER_CHUNK));
                if (r == APE_DRIVER_FRAME_DONE) {
                    FUZZ_CHECK(chunk.crc == ref->crc_status);
                    FUZZ_CHECK(chunk.crc != APE_CRC_NONE || ref->currentframeblocks <= 0);
                    break;
                }
                if (budget <= 0) {
                    ape_driver_reset(drv);
                    break;
                }
            }
            APEChunk after;
            FUZZ_CHECK(ape_driver_decode(drv, &after) == APE_DRIVER_IDLE && after.bytes == 0);
        }
    }
    ape_driver_free(drv);
    ape_decode_close(ref);
    free(ref);
    ape_read_close(&ctx);
    orvane::vfs_fclose(f);
    return 0;
}
