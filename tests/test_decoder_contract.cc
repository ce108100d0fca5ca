// SPDX-License-Identifier: BSD-2-Clause
// A caller that loops, as the player does, until a call returns the packet
// size must receive every block of every frame, also when a frame's first
// chunk has already read the whole packet.
#include "support/support.h"

#include <cstring>

using namespace testing_support;

TEST(ChunkResults, OnlyTheLastChunkReportsThePacketSize)
{
    std::string path = temp_dir() + "/first-chunk-reads-all.ape";
    // Frames of 4609 blocks packed back to back: the first chunk of frame 1
    // reads the packet to its last byte.
    RunResult gen = run({bin("apegen"), "--signal", "music", "--channels", "2", "--version", "3990",
                         "--level", "3000", "--blocks", "13827", "--blocks-per-frame", "4609",
                         "--no-end-guard", "-o", path});
    ASSERT_EQ(gen.status, 0) << gen.err;

    VFSFile *f = orvane::vfs_fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    APEContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ASSERT_EQ(api().ape_read_header(&ctx, f, 0), 0);
    auto dec = std::make_unique<APEDecoderContext>();
    std::memset(dec.get(), 0, sizeof *dec);
    ASSERT_EQ(api().ape_decode_init(dec.get(), &ctx), 0);
    std::vector<uint8_t> pkt(ctx.max_packet_size), pcm(2 * APE_CHUNK_BYTES_PER_CHANNEL);
    int pkt_size = 0;
    uint64_t blocks = 0;
    int frames_ok = 0;
    while (api().ape_read_packet(&ctx, f, pkt.data(), &pkt_size) == 0) {
        int used = 0;
        while (used != pkt_size) {
            int out = (int) pcm.size();
            used = api().ape_decode_frame(dec.get(), pcm.data(), &out, pkt.data(), pkt_size);
            ASSERT_GE(used, 0);
            blocks += (uint64_t) out / 4;
        }
        EXPECT_EQ(dec->samples, 0) << "frame " << ctx.currentframe - 1 << " cut short";
        frames_ok += dec->crc_status == APE_CRC_OK;
    }
    EXPECT_EQ(blocks, ctx.totalsamples);
    EXPECT_EQ(frames_ok, 3);
    api().ape_decode_close(dec.get());
    api().ape_read_close(&ctx);
    orvane::vfs_fclose(f);
}
