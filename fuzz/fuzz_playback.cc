// SPDX-License-Identifier: BSD-2-Clause
// A whole playback as the player runs one: play_file on a file served from
// memory, into an output that checks what it is handed and, after a number
// of chunks the input chooses, asks the plug-in to stop.
#include "fuzz_common.h"

#include <cstring>

namespace {

const char *const kUri = "fuzz://input.ape";

struct Seen {
    int opens = 0, closes = 0, params = 0, chunks = 0;
    int rate = 0, nch = 0;
    int stop_after = 0;
} seen;

gint open_audio(AFormat fmt, gint rate, gint nch)
{
    FUZZ_CHECK(fmt == FMT_S16_LE && (nch == 1 || nch == 2) && seen.opens == 0);
    seen.opens++;
    seen.rate = rate;
    seen.nch = nch;
    return 1;
}
void close_audio(void)
{
    FUZZ_CHECK(seen.opens == 1 && seen.closes == 0);
    seen.closes++;
}
void flush(gint) { FUZZ_CHECK(false); } // nothing asks for a seek
void pause(gshort) { FUZZ_CHECK(false); }

void set_pb_ready(InputPlayback *) {}
void set_params(InputPlayback *, gchar *title, gint, gint, gint rate, gint nch)
{
    FUZZ_CHECK(title && seen.opens == 1 && rate == seen.rate && nch == seen.nch);
    seen.params++;
}
void pass_audio(InputPlayback *pb, AFormat fmt, gint nch, gint length, gpointer data, gint *going)
{
    FUZZ_CHECK(pb->playing == 1 && seen.opens == 1 && seen.closes == 0 && seen.params == 1);
    FUZZ_CHECK(fmt == FMT_S16_LE && nch == seen.nch && data && going);
    FUZZ_CHECK(length >= 0 && length <= nch * APE_CHUNK_BYTES_PER_CHANNEL && length % (2 * nch) == 0);
    // The host reads every byte it is handed.
    volatile uint8_t sink = 0;
    for (gint i = 0; i < length; i += 512)
        sink ^= static_cast<const uint8_t *>(data)[i];
    (void) sink;
    if (++seen.chunks >= seen.stop_after)
        *going = 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::init_plugin();
    if (size < 1)
        return 0;
    // The last byte, part of the file too, says after how many chunks the
    // host stops; a hostile header can announce hours of audio.
    seen = Seen();
    seen.stop_after = 1 + data[size - 1] % 24;
    auto b = fuzz::bytes(data, size);
    orvane::vfs_set_open_hook([b](const std::string &uri, const std::string &) -> VFSFile * {
        return uri == kUri ? fuzz::open_memory(b) : nullptr;
    });

    OutputPlugin out;
    std::memset(&out, 0, sizeof out);
    out.open_audio = open_audio;
    out.close_audio = close_audio;
    out.flush = flush;
    out.pause = pause;
    InputPlayback pb;
    std::memset(&pb, 0, sizeof pb);
    pb.filename = const_cast<gchar *>(kUri);
    pb.output = &out;
    pb.set_pb_ready = set_pb_ready;
    pb.set_params = set_params;
    pb.pass_audio = pass_audio;
    InputPlugin *ip = tavrel_iplist[0];
    pb.plugin = ip;

    ip->play_file(&pb);

    FUZZ_CHECK(pb.playing == 0 && pb.eof == 1);
    if (pb.error)
        FUZZ_CHECK(seen.opens == 0 && seen.closes == 0 && seen.params == 0 && seen.chunks == 0);
    else
        FUZZ_CHECK(seen.opens == 1 && seen.closes == 1 && seen.params == 1);
    orvane::vfs_set_open_hook(nullptr);
    return 0;
}
