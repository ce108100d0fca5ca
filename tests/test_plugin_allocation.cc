// SPDX-License-Identifier: BSD-2-Clause
// The plug-in's exported functions beside the tag code's, through an
// allocator that fails. The host's services allocate (metadata records,
// file handles, titles), and so may a host's own callbacks during a
// playback; whichever allocation fails, no exception leaves the plug-in: a
// metadata request gives no record or a whole one, and a playback ends as a
// failed one with everything it opened closed. The container reader and the
// frame decoder allocate nothing that can throw.
#include "support/apetag.h"
#include "support/failing_allocator.h"
#include "support/roundtrip.h"

#include <cstring>

using namespace testing_support;
using failing_allocator::attempt;
using failing_allocator::for_every_failing_allocation;

namespace {

// Every field of a record, as text.
std::map<int, std::string> fields(Tuple *t)
{
    std::map<int, std::string> m;
    for (int f = 0; f < FIELD_LAST; f++) {
        switch (orvane::tuple_get_value_type(t, f, nullptr)) {
        case TUPLE_STRING: m[f] = orvane::tuple_get_string(t, f, nullptr); break;
        case TUPLE_INT: m[f] = "int " + std::to_string(orvane::tuple_get_int(t, f, nullptr)); break;
        default: break;
        }
    }
    return m;
}

const Bytes &tagged_file()
{
    static const Bytes file = concat(
        {SilentApe().build(), build_tag({{{"Title", "a title longer than a short string"},
                                          {"Artist", "an artist longer than a short string"},
                                          {"Album", "al"}, {"Year", "2001"}, {"Track", "3/12"}}})});
    return file;
}

// A music file of three frames, made by apegen.
const std::string &music_path()
{
    static const std::string path = [] {
        std::string p = temp_dir() + "/music.ape";
        RunResult r = run({bin("apegen"), "--signal", "music", "--blocks", "12000", "--blocks-per-frame", "5000",
                           "--threads", "1", "-o", p});
        if (r.status != 0)
            ADD_FAILURE() << "apegen: " << r.err;
        return p;
    }();
    return path;
}

// A host of its own for play_file, written in C++ as a host may be: each of
// its callbacks allocates as it records.
struct Host {
    int ready = 0, opens = 0, closes = 0, params = 0, flushes = 0, pauses = 0;
    bool open = false;
    std::vector<std::string> events;
    std::string title;
    Bytes pcm;
} host;

void cb_ready(InputPlayback *)
{
    host.ready++;
    host.events.push_back("ready");
}

// An open that throws has not opened the output.
gint cb_open(AFormat, gint, gint)
{
    host.events.push_back("open");
    host.opens++;
    host.open = true;
    return 1;
}

void cb_close()
{
    host.closes++;
    host.open = false;
    host.events.push_back("close");
}

void cb_params(InputPlayback *, gchar *title, gint, gint, gint, gint)
{
    host.params++;
    host.title = title ? title : "";
    host.events.push_back("params");
}

void cb_pass(InputPlayback *, AFormat, gint, gint length, gpointer data, gint *)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    host.pcm.insert(host.pcm.end(), p, p + length);
}

void cb_flush(gint) { host.flushes++; }
void cb_pause(gshort) { host.pauses++; }

struct PlayResult {
    int error, eof, playing;
};

PlayResult play(const std::string &path)
{
    OutputPlugin out{};
    out.open_audio = cb_open;
    out.close_audio = cb_close;
    out.flush = cb_flush;
    out.pause = cb_pause;
    InputPlayback pb{};
    pb.filename = const_cast<gchar *>(path.c_str());
    pb.plugin = input();
    pb.output = &out;
    pb.set_pb_ready = cb_ready;
    pb.set_params = cb_params;
    pb.pass_audio = cb_pass;
    input()->play_file(&pb);
    return {pb.error, pb.eof, pb.playing};
}

} // namespace

TEST(PluginAllocationFailures, AMetadataRecordIsWholeOrNone)
{
    VFSFile *f = memory_file(tagged_file());
    const orvane::TupleRef expected(input()->probe_for_tuple((gchar *) "dir/x.ape", f));
    ASSERT_TRUE(expected);
    const std::map<int, std::string> want = fields(expected.get());
    ASSERT_EQ(want.at(FIELD_ARTIST), "an artist longer than a short string");
    Tuple *t = nullptr;
    int none = 0;
    for_every_failing_allocation(
        "probe_for_tuple",
        [&] {
            orvane::TupleRef drop(t);
            t = nullptr;
            orvane::vfs_rewind(f);
        },
        [&] { t = input()->probe_for_tuple((gchar *) "dir/x.ape", f); },
        [&](long n) {
            if (t) {
                EXPECT_EQ(fields(t), want) << n;
            } else {
                none++;
            }
        });
    {
        orvane::TupleRef drop(t);
        t = nullptr;
    }
    EXPECT_GT(none, 0);
    close_file(f);

    // The same by name: the host's file handle is made through it too.
    const std::string path = temp_dir() + "/x.ape";
    write_file(path, tagged_file());
    const orvane::TupleRef named(input()->get_song_tuple((gchar *) path.c_str()));
    ASSERT_TRUE(named);
    const std::map<int, std::string> want_named = fields(named.get());
    EXPECT_EQ(want_named.at(FIELD_TITLE), want.at(FIELD_TITLE));
    none = 0;
    for_every_failing_allocation(
        "get_song_tuple", [&] { orvane::TupleRef d(t); t = nullptr; },
        [&] { t = input()->get_song_tuple((gchar *) path.c_str()); },
        [&](long n) {
            if (t) {
                EXPECT_EQ(fields(t), want_named) << n;
            } else {
                none++;
            }
        });
    orvane::TupleRef last(t);
    EXPECT_GT(none, 0);
}

// Whichever allocation of the host's services or callbacks fails, the
// playback ends: eof set, playing clear, the output closed once if it was
// opened, and what reached the host a beginning of the whole. A playback
// that gave less than the whole says it failed.
TEST(PluginAllocationFailures, APlaybackEndsAsAFailedOneWithItsOutputClosed)
{
    const std::string path = music_path();
    host = Host();
    const PlayResult clean_result = play(path);
    ASSERT_EQ(clean_result.error, 0);
    const Bytes whole = host.pcm;
    ASSERT_EQ(whole.size(), 12000u * 4);
    PlayResult r{};
    int failed_runs = 0, failed_after_open = 0;
    for_every_failing_allocation(
        "play_file", [&] { host = Host(); }, [&] { r = play(path); },
        [&](long n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            EXPECT_EQ(r.eof, 1);
            EXPECT_EQ(r.playing, 0);
            EXPECT_EQ(host.ready, 1);
            EXPECT_LE(host.opens, 1);
            EXPECT_EQ(host.closes, host.opens) << "an output opened is closed, once";
            EXPECT_FALSE(host.open && host.closes == 0);
            ASSERT_LE(host.pcm.size(), whole.size());
            EXPECT_TRUE(std::equal(host.pcm.begin(), host.pcm.end(), whole.begin()));
            if (host.pcm.size() < whole.size()) {
                EXPECT_EQ(r.error, 1) << "a playback cut short is reported";
            }
            failed_runs += r.error;
            failed_after_open += r.error && host.opens;
        });
    EXPECT_GT(failed_runs, 0);
    EXPECT_GT(failed_after_open, 0);
}

// The container reader and the frame decoder take their memory from GLib,
// which reports a failure as a null pointer: no allocation of theirs can
// throw, here through the host's file layer either.
TEST(PluginAllocationFailures, TheContainerReaderAndDecoderMakeNoAllocationThatCanThrow)
{
    const Bytes file = read_file(music_path());
    VFSFile *f = memory_file(file);
    InputPlugin *ip = input(); // loaded before anything is counted
    const Api &ops = api();
    gboolean ours = FALSE;
    failing_allocator::Attempt a = attempt(0, [&] { ours = ip->is_our_file_from_vfs((gchar *) "x.ape", f); });
    EXPECT_TRUE(ours);
    EXPECT_FALSE(a.threw);
    EXPECT_EQ(a.allocations, 0) << "is_our_file_from_vfs";

    APEContext c;
    std::memset(&c, 0, sizeof c);
    auto *d = static_cast<APEDecoderContext *>(calloc(1, sizeof(APEDecoderContext)));
    std::vector<uint8_t> pkt, pcm;
    uint64_t bytes = 0;
    a = attempt(0, [&] {
        ASSERT_EQ(ops.ape_read_header(&c, f, 0), 0);
        ASSERT_EQ(ops.ape_decode_init(d, &c), 0);
    });
    EXPECT_EQ(a.allocations, 0) << "read_header, decode_init";
    pkt.resize(c.max_packet_size);
    pcm.resize((size_t) c.channels * APE_CHUNK_BYTES_PER_CHANNEL);
    a = attempt(0, [&] {
        for (uint32_t i = 0; i < c.totalframes; i++) {
            int size = 0;
            ASSERT_EQ(ops.ape_read_packet(&c, f, pkt.data(), &size), 0);
            d->samples = 0;
            for (int used = 0; used != size;) {
                int out = (int) pcm.size();
                used = ops.ape_decode_frame(d, pcm.data(), &out, pkt.data(), size);
                ASSERT_GE(used, 0);
                bytes += (uint64_t) out;
            }
        }
        ops.ape_decode_close(d);
        ops.ape_read_close(&c);
    });
    EXPECT_FALSE(a.threw);
    EXPECT_EQ(a.allocations, 0) << "read_packet, decode_frame, decode_close, read_close";
    EXPECT_EQ(bytes, 12000u * 4);
    free(d);
    close_file(f);
}
