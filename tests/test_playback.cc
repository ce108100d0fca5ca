// SPDX-License-Identifier: BSD-2-Clause
// Playback and transport: the real plug-in plays through the host's playback
// record into a recording output, which can hold the playback thread inside
// a chosen chunk so that each control call lands where the test wants it.
#include "support/ape_file.h"
#include "support/recording_output.h"
#include "support/roundtrip.h"
#include "support/support.h"

#include "../src/host/output.h"
#include "../src/host/playback.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace testing_support;
using orvane::Playback;
using Calls = std::vector<RecordingOutput::Call>;
using std::chrono::milliseconds;

namespace {

// Generous bounds: a playback or a call that never ends fails the test
// instead of hanging the run.
constexpr milliseconds kWait{30000};

// 11 frames over exactly 10,000 ms.
SilentApe eleven_frames()
{
    SilentApe s;
    s.blocksperframe = 7500;
    s.finalframeblocks = 5000;
    s.totalframes = 11;
    return s;
}

std::string temp_file(const Bytes &b, const std::string &name = "t.ape")
{
    std::string path = temp_dir() + "/" + name;
    write_file(path, b);
    return path;
}

[[noreturn]] void give_up(const std::string &what)
{
    fprintf(stderr, "FATAL: %s within %lld ms; giving up rather than hanging\n", what.c_str(),
            (long long) kWait.count());
    std::abort();
}

// A control call made on a thread of its own, as the player's other threads
// make them; it may block until the playback thread has acted on it.
class Control {
public:
    explicit Control(std::function<void()> fn)
    {
        t_ = std::thread([this, fn] {
            started_ = true;
            fn();
            std::lock_guard<std::mutex> l(m_);
            done_ = true;
            cv_.notify_all();
        });
        while (!started_)
            std::this_thread::yield();
        // The call makes its request in its first few instructions; this
        // gives it time to, before the test lets the held chunk go.
        std::this_thread::sleep_for(milliseconds(50));
    }
    bool done_within(milliseconds timeout)
    {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, timeout, [&] { return done_; });
    }
    ~Control()
    {
        if (!done_within(kWait))
            give_up("a control call did not return");
        t_.join();
    }

private:
    std::thread t_;
    std::atomic<bool> started_{false};
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
};

// The pause request is the plug-in's global and outlives a playback; every
// test that pauses leaves it cleared.
struct ClearPauseAtEnd {
    ~ClearPauseAtEnd()
    {
        InputPlayback none{};
        input()->pause(&none, 0);
    }
};

struct Player {
    explicit Player(const std::string &uri, bool keep_data = true) : out(keep_data), pb(input(), uri, out) {}
    void start() { ASSERT_TRUE(pb.start()); }
    void hold(int write) { out.hold_write(write); }
    void wait_held()
    {
        if (!out.wait_held(kWait))
            give_up("the playback did not reach the held chunk");
    }
    void finish()
    {
        if (!pb.wait_finished(kWait))
            give_up("the playback did not end");
        pb.finish();
    }
    RecordingOutput out;
    Playback pb;
};

using Kind = RecordingOutput::Kind;

size_t count(const Calls &c, Kind k, int a = INT32_MIN)
{
    size_t n = 0;
    for (auto &x : c)
        n += x.kind == k && (a == INT32_MIN || x.a == a);
    return n;
}

// Index of the first call of that kind (and first argument), or -1.
long find(const Calls &c, Kind k, int a = INT32_MIN, size_t from = 0)
{
    for (size_t i = from; i < c.size(); i++)
        if (c[i].kind == k && (a == INT32_MIN || c[i].a == a))
            return (long) i;
    return -1;
}

uint64_t bytes(const Calls &c, size_t from = 0, size_t to = SIZE_MAX)
{
    uint64_t n = 0;
    for (size_t i = from; i < c.size() && i < to; i++)
        if (c[i].kind == Kind::Write)
            n += (uint64_t) c[i].a;
    return n;
}

Bytes pcm(const Calls &c, size_t from = 0, size_t to = SIZE_MAX)
{
    Bytes b;
    for (size_t i = from; i < c.size() && i < to; i++)
        if (c[i].kind == Kind::Write)
            b.insert(b.end(), c[i].data.begin(), c[i].data.end());
    return b;
}

size_t writes(const Calls &c, size_t from = 0, size_t to = SIZE_MAX)
{
    size_t n = 0;
    for (size_t i = from; i < c.size() && i < to; i++)
        n += c[i].kind == Kind::Write && c[i].a > 0;
    return n;
}

} // namespace

// ---- setup failures ----

TEST(PlaybackSetup, FailuresReportErrorAndNeverTouchTheOutput)
{
    SilentApe eight_bit;
    eight_bit.bps = 8;
    SilentApe three_channels;
    three_channels.channels = 3;
    struct Case {
        const char *name;
        std::string uri;
    } cases[] = {
        {"missing file", temp_dir() + "/no-such-file.ape"},
        {"not Monkey's Audio", temp_file(Bytes(70000, 0x41), "noise.ape")},
        {"8-bit samples", temp_file(eight_bit.build(), "8bit.ape")},
        {"three channels", temp_file(three_channels.build(), "3ch.ape")},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Player r(c.uri);
        r.start();
        r.finish();
        Playback::Status s = r.pb.status();
        EXPECT_EQ(s.ready_calls, 1);
        EXPECT_EQ(s.error, 1);
        EXPECT_EQ(s.eof, 1);
        EXPECT_EQ(s.playing, 0);
        EXPECT_EQ(s.params_calls, 0);
        EXPECT_TRUE(r.out.calls().empty()) << "the output was reached";
    }
}

TEST(PlaybackSetup, RealEightBitFileIsRefused)
{
    REQUIRE_FIXTURES();
    Player r(fixtures_dir() + "/mono-8bit-22khz.ape");
    r.start();
    r.finish();
    EXPECT_EQ(r.pb.status().error, 1);
    EXPECT_TRUE(r.out.calls().empty());
}

TEST(PlaybackSetup, OutputThatRefusesToOpenIsNeverClosed)
{
    Player r(temp_file(SilentApe().build()));
    r.out.set_open_result(false);
    r.start();
    r.finish();
    Playback::Status s = r.pb.status();
    EXPECT_EQ(s.error, 1);
    EXPECT_EQ(s.eof, 1);
    EXPECT_EQ(s.playing, 0);
    EXPECT_EQ(s.params_calls, 0);
    Calls c = r.out.calls();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].kind, Kind::Open);
}

// ---- a whole playback ----

TEST(PlaybackNormalEnd, EveryChunkThenOneClose)
{
    SilentApe f = eleven_frames();
    Player r(temp_file(f.build(), "eleven.ape"));
    r.start();
    r.finish();
    Playback::Status s = r.pb.status();
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(s.eof, 1);
    EXPECT_EQ(s.playing, 0);
    EXPECT_EQ(s.params_calls, 1);
    EXPECT_EQ(s.length_ms, 10000);
    EXPECT_EQ(s.bitrate, -1);
    EXPECT_FALSE(s.title.empty());

    Calls c = r.out.calls();
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c.front().kind, Kind::Open);
    EXPECT_EQ(c.front().a, (int) FMT_S16_LE);
    EXPECT_EQ(c.front().b, 8000);
    EXPECT_EQ(c.front().c, 2);
    EXPECT_EQ(c.back().kind, Kind::Close);
    EXPECT_EQ(count(c, Kind::Close), 1u);
    EXPECT_EQ(count(c, Kind::Pause) + count(c, Kind::Flush), 0u);
    EXPECT_EQ(bytes(c), f.blocks_from(0) * 4);
    // 7500-block frames come in a chunk of 4608 blocks and one of the rest.
    EXPECT_EQ(c[1].a, 4608 * 4);
    EXPECT_EQ(c[2].a, (7500 - 4608) * 4);
}

TEST(PlaybackNormalEnd, StopAfterTheEndReturnsWithoutJoining)
{
    Player r(temp_file(SilentApe().build()));
    r.start();
    ASSERT_TRUE(r.pb.wait_finished(kWait));
    {
        Control stop([&] { r.pb.stop(); });
        EXPECT_TRUE(stop.done_within(kWait));
    }
    r.finish();
    EXPECT_FALSE(r.pb.joined_by_plugin());
    EXPECT_EQ(count(r.out.calls(), Kind::Close), 1u);
}

TEST(PlaybackNormalEnd, ChunkBufferIsOneChunkWhateverTheFrameLength)
{
    SilentApe short_frames; // 1000-block frames
    SilentApe huge;         // a frame length whose byte count overflows 32 bits
    huge.blocksperframe = (1u << 30) + 1;
    huge.totalframes = 1;
    huge.finalframeblocks = 10000;
    SilentApe mono = short_frames;
    mono.channels = 1;
    struct Case {
        const char *name;
        SilentApe file;
        std::vector<int> blocks;
    } cases[] = {
        {"1000-block frames", short_frames, {1000, 1000, 500}},
        {"huge blocksperframe", huge, {4608, 4608, 784}},
        {"mono", mono, {1000, 1000, 500}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Player r(temp_file(c.file.build()));
        r.start();
        r.finish();
        EXPECT_EQ(r.pb.status().error, 0);
        std::vector<int> got;
        for (auto &x : r.out.calls())
            if (x.kind == Kind::Write && x.a > 0)
                got.push_back(x.a / (2 * c.file.channels));
        EXPECT_EQ(got, c.blocks);
    }
}

// The title announced comes from the metadata record through the host's
// title format; a stream has no record, and is titled by its name.
TEST(PlaybackNormalEnd, TitleFromMetadataOrName)
{
    Bytes file = SilentApe().build();
    const std::string uri = "stream://radio/Late%20Show.ape";
    orvane::vfs_set_open_hook([&](const std::string &u, const std::string &) -> VFSFile * {
        return u == uri ? memory_file(std::make_shared<Bytes>(file), false, true) : nullptr;
    });
    struct Case {
        std::string uri, title;
    } cases[] = {
        {uri, "Late Show.ape"},
        {temp_file(file, "untagged.ape"), "untagged.ape"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.uri);
        Player r(c.uri);
        r.start();
        r.finish();
        EXPECT_EQ(r.pb.status().error, 0);
        EXPECT_EQ(r.pb.status().title, c.title);
    }
    orvane::vfs_set_open_hook(nullptr);
    if (!fixtures_dir().empty()) {
        // ARTIST "the artist", TITLE "full" in its tag.
        Player r(fixtures_dir() + "/mono-c5000-short-tagged.ape");
        r.start();
        r.finish();
        EXPECT_EQ(r.pb.status().title, "the artist - full");
    }
}

// A packet that cannot be read (here the file shrinks under the playback)
// ends the playback as a normal end, without decoding stale bytes for ever.
TEST(PlaybackNormalEnd, UnreadablePacketEndsThePlayback)
{
    SilentApe f = eleven_frames();
    f.frame_bytes = 8192; // larger than a stdio buffer, so reads reach the file
    std::string path = temp_file(f.build());
    Player r(path);
    r.hold(2);
    r.start();
    r.wait_held();
    long frame5 = 52 + 24 + 4 * 11 + 5 * 8192;
    ASSERT_EQ(truncate(path.c_str(), frame5), 0);
    r.out.release();
    r.finish();
    Playback::Status s = r.pb.status();
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(s.eof, 1);
    Calls c = r.out.calls();
    EXPECT_EQ(count(c, Kind::Close), 1u);
    EXPECT_EQ(c.back().kind, Kind::Close);
    EXPECT_LT(bytes(c), f.blocks_from(0) * 4);
}

namespace {

// A file made by apegen of `frames` frames of 10,000 blocks of music, and
// where its frames start.
struct Music {
    roundtrip::Encoded e;
    std::vector<int64_t> starts;
    Bytes pcm_bytes(uint64_t blocks) const
    {
        Bytes b;
        for (uint64_t i = 0; i < blocks * (uint64_t) e.channels; i++) {
            b.push_back((uint8_t) e.pcm[i]);
            b.push_back((uint8_t) ((uint16_t) e.pcm[i] >> 8));
        }
        return b;
    }
};

Music music(int frames)
{
    Music m;
    m.e = roundtrip::apegen({"--signal", "music", "--blocks", std::to_string(10000 * frames), "--blocks-per-frame",
                             "10000", "--threads", "1"});
    APEContext c{};
    VFSFile *f = memory_file(m.e.ape);
    EXPECT_EQ(api().ape_read_header(&c, f, 0), 0);
    for (uint32_t i = 0; i < c.totalframes; i++)
        m.starts.push_back(c.frames[i].pos + c.frames[i].skip);
    api().ape_read_close(&c);
    close_file(f);
    return m;
}

} // namespace

// A file cut short: the frames before the cut play whole, the cut frame as
// far as its bytes go (its whole chunks before the one in which its stream
// ran out), and the playback ends as any other; seek-table entries that now
// point past the end refuse nothing.
TEST(PlaybackCutShort, TheFramesThatAreThereThenTheCutFrameAsFarAsItGoes)
{
    Music m = music(3);
    ASSERT_EQ(m.starts.size(), 3u);
    struct Case {
        const char *what;
        int64_t keep;
        uint64_t whole_blocks; // frames before the cut
    } cases[] = {
        {"inside frame 1, frame 2 past the end", (m.starts[1] + m.starts[2]) / 2, 10000},
        {"right where frame 2 starts", m.starts[2], 20000},
        {"inside the last frame", m.starts[2] + 600, 20000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Bytes cut(m.e.ape.begin(), m.e.ape.begin() + k.keep);
        Player r(temp_file(cut));
        r.start();
        r.finish();
        Playback::Status s = r.pb.status();
        EXPECT_EQ(s.error, 0);
        EXPECT_EQ(s.eof, 1);
        Calls c = r.out.calls();
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(c.back().kind, Kind::Close);
        EXPECT_EQ(count(c, Kind::Close), 1u);
        const uint64_t blocks = bytes(c) / 4;
        EXPECT_GE(blocks, k.whole_blocks);
        EXPECT_LT(blocks, k.whole_blocks + 10000) << "the cut frame played whole";
        EXPECT_EQ((blocks - k.whole_blocks) % 4608, 0u) << "a chunk of the cut frame played in part";
        EXPECT_TRUE(pcm(c) == m.pcm_bytes(blocks)) << "what played is not the file's audio";
    }
}

// A frame whose stream runs out long before the blocks its header announces
// ends there: no silence is made for the rest (here 20 million blocks), and
// the next frame would play.
TEST(PlaybackCutShort, AFrameWhoseStreamRunsOutEndsThere)
{
    Music m = music(1);
    Bytes f = m.e.ape;
    APEContext c{};
    VFSFile *h = memory_file(f);
    ASSERT_EQ(api().ape_read_header(&c, h, 1), 0);
    close_file(h);
    // The last frame's blocks, and the blocks per frame that bound them.
    const size_t at = c.junklength + std::max<uint32_t>(c.descriptorlength, 52) + 8;
    ASSERT_EQ(f[at] | f[at + 1] << 8, 10000);
    const uint32_t announced = 20000000;
    for (int i = 0; i < 4; i++) {
        f[at + i] = (uint8_t) (announced >> (8 * i));
        f[at - 4 + i] = (uint8_t) (announced >> (8 * i));
    }
    Player r(temp_file(f), false);
    r.start();
    r.finish();
    EXPECT_EQ(r.pb.status().error, 0);
    EXPECT_EQ(r.pb.status().eof, 1);
    Calls calls = r.out.calls();
    EXPECT_LE(bytes(calls), 10000u * 4);
    EXPECT_GE(bytes(calls), 4608u * 4);
    EXPECT_EQ(calls.back().kind, Kind::Close);
}

// ---- pause ----

// Starts the playback, holds it at its third chunk, asks for a pause there
// and lets the chunk go: returns once the output has been told to pause.
namespace {
void pause_at_third_chunk(Player &r)
{
    r.hold(2);
    r.start();
    r.wait_held();
    r.pb.pause(true);
    r.out.release();
    if (!r.out.wait_for([](const Calls &c) { return count(c, Kind::Pause, 1) == 1; }, kWait))
        give_up("the output was not told to pause");
}
} // namespace

TEST(PlaybackPause, HeldOverChunksPausesAndResumesOnce)
{
    ClearPauseAtEnd clear;
    SilentApe f = eleven_frames();
    Player r(temp_file(f.build()));
    pause_at_third_chunk(r);
    EXPECT_EQ(writes(r.out.calls()), 3u);
    r.pb.pause(false);
    r.finish();

    Calls c = r.out.calls();
    EXPECT_EQ(count(c, Kind::Pause, 1), 1u);
    EXPECT_EQ(count(c, Kind::Pause, 0), 1u);
    // No audio while paused: nothing between the output's pause and its
    // resumption, the event that ends the pause, however often the loop
    // looked in between.
    long p1 = find(c, Kind::Pause, 1), p0 = find(c, Kind::Pause, 0);
    ASSERT_LT(p1, p0);
    EXPECT_EQ(writes(c, (size_t) p1, (size_t) p0), 0u);
    EXPECT_EQ(bytes(c), f.blocks_from(0) * 4);
}

TEST(PlaybackPause, ClearedBeforeTheLoopLookedNeverReachesTheOutput)
{
    ClearPauseAtEnd clear;
    SilentApe f = eleven_frames();
    Player r(temp_file(f.build()));
    r.hold(2);
    r.start();
    r.wait_held();
    r.pb.pause(true);
    r.pb.pause(false);
    r.out.release();
    r.finish();
    Calls c = r.out.calls();
    EXPECT_EQ(count(c, Kind::Pause), 0u);
    EXPECT_EQ(bytes(c), f.blocks_from(0) * 4);
}

TEST(PlaybackPause, StopDuringAPauseReturns)
{
    ClearPauseAtEnd clear;
    Player r(temp_file(eleven_frames().build()));
    pause_at_third_chunk(r);
    {
        Control stop([&] { r.pb.stop(); });
        EXPECT_TRUE(stop.done_within(kWait)) << "stop waited on the pause";
    }
    r.finish();
    EXPECT_TRUE(r.pb.joined_by_plugin());
    Calls c = r.out.calls();
    EXPECT_EQ(writes(c, (size_t) find(c, Kind::Pause, 1)), 0u);
    EXPECT_EQ(count(c, Kind::Close), 1u);
    EXPECT_EQ(r.pb.status().error, 0);
}

TEST(PlaybackPause, SeekDuringAPauseFlushesWhileStillPaused)
{
    ClearPauseAtEnd clear;
    SilentApe f = eleven_frames();
    Player r(temp_file(f.build()));
    pause_at_third_chunk(r);
    {
        Control seek([&] { r.pb.mseek(2500); });
        EXPECT_TRUE(seek.done_within(kWait));
    }
    Calls during = r.out.calls();
    long p1 = find(during, Kind::Pause, 1);
    long fl = find(during, Kind::Flush);
    ASSERT_GE(fl, 0);
    EXPECT_GT(fl, p1);
    EXPECT_EQ(during[(size_t) fl].a, 2500);
    EXPECT_EQ(count(during, Kind::Pause, 0), 0u);
    r.pb.pause(false);
    r.finish();
    Calls c = r.out.calls();
    EXPECT_EQ(count(c, Kind::Pause, 1), 1u);
    EXPECT_EQ(count(c, Kind::Pause, 0), 1u);
    // The loop reads the new frame and waits again before decoding it: no
    // audio from the pause to its end, the flush included.
    const long p0 = find(c, Kind::Pause, 0);
    EXPECT_GT(p0, fl);
    EXPECT_EQ(writes(c, (size_t) p1, (size_t) p0), 0u);
    EXPECT_EQ(bytes(c, (size_t) fl), (f.blocks_from(0) - 20000) * 4);
}

// ---- seek ----

// A seek lands on its target block, target x samplerate / 1000: the output
// is flushed to that block's time, rounded down to the millisecond, and
// gets every block from it to the end.
TEST(PlaybackSeek, LandsOnTheTargetBlock)
{
    SilentApe eleven = eleven_frames(); // 80,000 blocks at 8,000 a second
    SilentApe cd_rate = eleven_frames(); // the same frames at 44,100 a second
    cd_rate.samplerate = 44100;
    SilentApe long_file; // 2001 frames over exactly two hours
    long_file.blocksperframe = 28799;
    long_file.finalframeblocks = 2000;
    long_file.totalframes = 2001;
    SilentApe one_frame;
    one_frame.totalframes = 1;
    one_frame.blocksperframe = 5000; // a frame holds at least the last one's
    one_frame.finalframeblocks = 5000;
    struct Case {
        const char *name;
        SilentApe file;
        bool seconds; // through seek rather than mseek
        long value;
        int flush_ms;
        uint64_t block; // the first block after the flush
    } cases[] = {
        {"inside frame 2", eleven, false, 2500, 2500, 20000},
        {"at the start of frame 2", eleven, false, 1875, 1875, 15000},
        {"in the last frame", eleven, false, 9700, 9700, 77600},
        {"in the last millisecond", eleven, false, 9999, 9999, 79992},
        {"2,001 frames, 7,000,000 ms: the product needs 64 bits", long_file, false, 7000000, 7000000, 56000000},
        {"a millisecond of 44.1 blocks: the clock rounds down", cd_rate, false, 1001, 1000, 44144},
        {"the first millisecond at 44,100", cd_rate, false, 1, 0, 44},
        {"seek 3 s is mseek 3,000 ms", eleven, true, 3, 3000, 24000},
        {"past the end", eleven, false, 20000, 10000, 80000},
        {"exactly the end", eleven, false, 10000, 10000, 80000},
        {"negative as int", eleven, false, -3000, 0, 0},
        {"seek -3 s", eleven, true, -3, 0, 0},
        {"one frame", one_frame, false, 300, 300, 2400},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Player r(temp_file(c.file.build()), false);
        r.hold(0);
        r.start();
        r.wait_held();
        {
            Control seek([&] {
                if (c.seconds)
                    r.pb.seek((int) c.value);
                else
                    r.pb.mseek((unsigned long) c.value);
            });
            r.out.release();
        }
        r.finish();
        Calls calls = r.out.calls();
        ASSERT_EQ(count(calls, Kind::Flush), 1u);
        size_t fl = (size_t) find(calls, Kind::Flush);
        EXPECT_EQ(calls[fl].a, c.flush_ms);
        EXPECT_EQ(writes(calls, 0, fl), 1u);
        EXPECT_EQ(bytes(calls, fl), (c.file.blocks_from(0) - c.block) * 4);
        EXPECT_EQ(r.pb.status().eof, 1);
        EXPECT_EQ(r.pb.status().error, 0);
        EXPECT_EQ(calls.back().kind, Kind::Close);
        EXPECT_EQ(count(calls, Kind::Close), 1u);
    }
}

TEST(PlaybackSeek, DuringTheLastPacketIsCarriedOut)
{
    SilentApe f = eleven_frames();
    Player r(temp_file(f.build()));
    r.hold(20); // the first chunk of frame 10, the last
    r.start();
    r.wait_held();
    {
        Control seek([&] { r.pb.mseek(2500); });
        r.out.release();
    }
    r.finish();
    Calls c = r.out.calls();
    ASSERT_EQ(count(c, Kind::Flush, 2500), 1u);
    size_t fl = (size_t) find(c, Kind::Flush);
    EXPECT_EQ(writes(c, 0, fl), 21u);
    EXPECT_EQ(bytes(c, fl), (f.blocks_from(0) - 20000) * 4);
}

// A seek into the part of a file cut short that is not there is answered,
// and the playback ends as at the cut; a seek back into what is there plays
// from there.
TEST(PlaybackSeek, IntoThePartOfACutFileThatIsMissingEndsThePlayback)
{
    SilentApe f = eleven_frames(); // 11 frames over 10,000 ms
    Bytes whole = f.build();
    const size_t frame6 = 52 + 24 + 4 * 11 + 6 * 16;
    const std::string path = temp_file(Bytes(whole.begin(), whole.begin() + (long) frame6));
    {
        Player r(path);
        r.hold(0);
        r.start();
        r.wait_held();
        {
            Control seek([&] { r.pb.mseek(9000); }); // block 72,000, in frame 9
            r.out.release();
            EXPECT_TRUE(seek.done_within(kWait));
        }
        r.finish();
        Playback::Status s = r.pb.status();
        EXPECT_EQ(s.error, 0);
        EXPECT_EQ(s.eof, 1);
        Calls c = r.out.calls();
        ASSERT_EQ(count(c, Kind::Flush, 9000), 1u);
        EXPECT_EQ(bytes(c, (size_t) find(c, Kind::Flush)), 0u) << "audio from past the cut";
        EXPECT_EQ(c.back().kind, Kind::Close);
    }
    {
        Player r(path);
        r.hold(0);
        r.start();
        r.wait_held();
        {
            Control seek([&] { r.pb.mseek(2500); }); // block 20,000, in frame 2
            r.out.release();
        }
        r.finish();
        Calls c = r.out.calls();
        ASSERT_EQ(count(c, Kind::Flush, 2500), 1u);
        // Frames 2 to 5 are there, from block 20,000 on.
        EXPECT_EQ(bytes(c, (size_t) find(c, Kind::Flush)), (6 * 7500u - 20000) * 4);
    }
}

TEST(PlaybackSeek, WithoutSeekTableIsAnsweredAndPlaybackGoesOn)
{
    SilentApe f;
    f.totalframes = 1;
    f.blocksperframe = 5000;
    f.finalframeblocks = 5000;
    f.seektable = false;
    Player r(temp_file(f.build()));
    r.hold(0);
    r.start();
    r.wait_held();
    {
        Control seek([&] { r.pb.mseek(300); });
        r.out.release();
        EXPECT_TRUE(seek.done_within(kWait));
    }
    r.finish();
    Calls c = r.out.calls();
    EXPECT_EQ(count(c, Kind::Flush), 0u);
    EXPECT_EQ(bytes(c), 5000u * 4);
    EXPECT_EQ(r.pb.status().eof, 1);
}

TEST(PlaybackSeek, WithoutPlaybackReturnsAtOnceAndLeavesNothingPending)
{
    {
        InputPlayback none{};
        Control seek([&] { input()->mseek(&none, 1234); });
        EXPECT_TRUE(seek.done_within(kWait));
    }
    Player r(temp_file(eleven_frames().build()));
    r.start();
    r.finish();
    EXPECT_EQ(count(r.out.calls(), Kind::Flush), 0u);
}

namespace {

// A seek in the middle of a packet drops the rest of it; decoding starts
// afresh at the frame that holds the target block, and the output gets the
// audio from that block on. Checked on real audio against a plain play.
struct MidPacketCase {
    const char *name;
    int hold;             // the chunk during which the request comes
    unsigned long target; // ms
    int flush_ms;
    size_t block;         // the first block after the flush
};

void check_mid_packet_seeks(const std::string &file, size_t total_blocks, const std::vector<MidPacketCase> &cases)
{
    Bytes ref;
    {
        Player r(file);
        r.start();
        r.finish();
        ASSERT_EQ(r.pb.status().error, 0);
        ref = pcm(r.out.calls());
    }
    ASSERT_EQ(ref.size(), total_blocks * 4);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Player r(file);
        r.hold(c.hold);
        r.start();
        r.wait_held();
        {
            Control seek([&] { r.pb.mseek(c.target); });
            r.out.release();
        }
        r.finish();
        Calls calls = r.out.calls();
        ASSERT_EQ(count(calls, Kind::Flush), 1u);
        size_t fl = (size_t) find(calls, Kind::Flush);
        EXPECT_EQ(calls[fl].a, c.flush_ms);
        Bytes before = pcm(calls, 0, fl), after = pcm(calls, fl);
        EXPECT_EQ(writes(calls, 0, fl), (size_t) c.hold + 1) << "chunks of the old packet were decoded";
        ASSERT_LE(before.size(), ref.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), ref.begin()));
        Bytes expect(ref.begin() + (long) (c.block * 4), ref.end());
        EXPECT_TRUE(after == expect) << "after the flush: " << after.size() << " bytes, expected "
                                     << expect.size();
    }
}

} // namespace

TEST(PlaybackSeek, MidPacketResumesAtTheStartOfTheTargetFrame)
{
    // Three frames of 20,000 blocks, five chunks each; 1,360 ms in all at
    // 44,100 blocks a second: 907 ms is block 39,998, two before frame 2.
    std::string file = temp_dir() + "/music.ape";
    RunResult g = run({bin("apegen"), "--signal", "music", "--blocks", "60000", "--blocks-per-frame", "20000",
                       "--level", "4000", "-o", file});
    ASSERT_EQ(g.status, 0) << g.err;
    check_mid_packet_seeks(file, 60000,
                           {
                               {"forward from frame 0 into frame 1", 1, 700, 700, 30870},
                               {"a target between two milliseconds' first blocks", 1, 701, 700, 30914},
                               {"back from frame 1 to the start", 7, 0, 0, 0},
                               {"to frame 1's last two blocks, the clock rounded down", 2, 907, 906, 39998},
                               {"from frame 0 into frame 2's last millisecond", 3, 1360, 1360, 59976},
                           });
}

TEST(PlaybackSeek, MidPacketOnARealFile)
{
    REQUIRE_FIXTURES();
    // Frames of 73,728 blocks (16 chunks) and 9,100; 3,550 ms in all at
    // 44,100 blocks a second.
    check_mid_packet_seeks(fixtures_dir() + "/stereo-c3000-3frames.ape", 2 * 73728 + 9100,
                           {
                               {"forward from frame 0 into frame 1", 5, 2000, 2000, 88200},
                               {"back from frame 1 to the start", 20, 0, 0, 0},
                               {"from frame 0 to the last block", 3, 3550, 3550, 156555},
                           });
}

// ---- stop ----

TEST(PlaybackStop, WhileAChunkDecodesAtMostOneMoreReachesTheHost)
{
    Player r(temp_file(eleven_frames().build()));
    r.hold(3);
    r.start();
    r.wait_held();
    {
        Control stop([&] { r.pb.stop(); });
        r.out.release();
        EXPECT_TRUE(stop.done_within(kWait));
        // stop returns only once the playback thread has cleaned up.
        EXPECT_TRUE(r.pb.status().finished);
    }
    r.finish();
    EXPECT_TRUE(r.pb.joined_by_plugin());
    Calls c = r.out.calls();
    EXPECT_GE(writes(c), 4u);
    EXPECT_LE(writes(c), 5u);
    EXPECT_EQ(count(c, Kind::Close), 1u);
    EXPECT_EQ(c.back().kind, Kind::Close);
    Playback::Status s = r.pb.status();
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(s.eof, 1);
    EXPECT_EQ(s.playing, 0);
}

// ---- decode failures ----

TEST(PlaybackDecodeFailure, ThePacketIsDroppedAndTheNextOnesPlay)
{
    SilentApe f;
    f.lengths = {16, 4, 16}; // frame 1 is too short to hold a frame header
    Player r(temp_file(f.build()));
    r.start();
    r.finish();
    EXPECT_EQ(r.pb.status().error, 0);
    std::vector<int> got;
    for (auto &x : r.out.calls())
        if (x.kind == Kind::Write && x.a > 0)
            got.push_back(x.a / 4);
    EXPECT_EQ(got, (std::vector<int>{1000, 500}));
}
