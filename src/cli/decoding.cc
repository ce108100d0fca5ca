// SPDX-License-Identifier: BSD-2-Clause
#include "decoding.h"

#include "frames.h"
#include "runner.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sched.h>
#include <thread>

namespace cli {

namespace {

using frames::Driver;
using frames::FrameOutcome;
using frames::Source;

// With silence_for_damage: silence for the blocks frame i did not give, up
// to where the next frame begins (the file's last announced block after the
// last frame). False when the sink refuses it.
bool fill_frame(Source &s, const DecodeSink &sink, uint32_t i)
{
    DecodeReport &rep = s.rep;
    const APEContext &c = *s.c;
    const uint64_t end = i + 1 < c.totalframes ? (uint64_t) (i + 1) * c.blocksperframe : announced_blocks(c);
    if (!sink.silence_for_damage || rep.blocks_out >= end)
        return true;
    const uint64_t from = rep.blocks_out;
    rep.silence.push_back({i, from, end});
    rep.silent_blocks += end - from;
    rep.blocks_out = end;
    return !sink.pcm || give_silence(sink.pcm, c.channels, end - from);
}

// The report from the frames' outcomes, taken one after the other in the
// order of the frames: `get(i)` gives frame i's (decoding it, or waiting
// for it), `done(i)` is told when it has been used, and `here(i)` decodes
// on this thread, into the sink, a frame left to it.
template <class Get, class Done, class Here>
void take_frames(Source &s, const DecodeSink &sink, Get &&get, Done &&done, Here &&here)
{
    DecodeReport &rep = s.rep;
    const APEContext &c = *s.c;
    const long size = s.size;
    for (uint32_t i = 0; i < c.totalframes; i++) {
        const APEFrame &e = c.frames[i];
        if (e.pos >= size) {
            rep.cut_frame = i;
            break;
        }
        // The frame's bytes end where the next frame's begin, the last
        // frame's where the container knows the audio to end.
        if (i + 1 < c.totalframes && c.frames[i + 1].pos + c.frames[i + 1].skip > size)
            rep.cut_frame = i;
        FrameOutcome *got = &get(i);
        FrameOutcome own;
        if (got->kind == FrameOutcome::DEFERRED) {
            own = here(i);
            got = &own;
        }
        FrameOutcome &o = *got;
        if (o.kind == FrameOutcome::TOO_LARGE) {
            rep.failure = frame_of(i, c.totalframes) + " announces " + std::to_string(e.size) +
                          " bytes, more than can be held in memory";
            return;
        }
        if (o.kind == FrameOutcome::READ_FAILED) {
            rep.cut_frame = i;
            break;
        }
        if (o.kept) {
            size_t at = 0;
            for (uint32_t n : o.chunks) {
                rep.blocks_out += n / (2u * c.channels);
                if (sink.pcm && !sink.pcm(o.pcm.data() + at, n)) {
                    rep.sink_failed = true;
                    return;
                }
                at += n;
            }
        } else {
            rep.blocks_out += o.blocks;
            if (o.sink_failed) {
                rep.sink_failed = true;
                return;
            }
        }
        if (!o.said.empty() && sink.log)
            sink.log(s.path + ": frame " + std::to_string(i + 1) + ": " + o.said);
        if (!fill_frame(s, sink, i)) {
            rep.sink_failed = true;
            return;
        }
        const FrameOutcome::Kind kind = o.kind;
        const bool broken = o.broken;
        const int crc_status = o.crc_status;
        const int pkt_size = o.pkt_size;
        done(i);
        if (sink.frame_end)
            sink.frame_end(i, rep.blocks_out);
        if (kind == FrameOutcome::REFUSED) {
            rep.refused.push_back(i);
            continue;
        }
        // A last frame that fails is cut short only where the file ends
        // before the audio does; one that is all there is damaged. Where no
        // length is stored and no tag follows, the audio ends with the file,
        // and a frame cut inside cannot be told from a damaged one.
        if ((broken || crc_status == APE_CRC_BAD) && i + 1 == c.totalframes && c.audioend > size)
            rep.cut_frame = i;
        if (rep.cut_frame == (int64_t) i) {
            // Its mismatch says nothing more than that it is cut.
        } else if (broken) {
            rep.ran_out.push_back(i);
            rep.crc_bad.push_back(i);
        } else if (crc_status == APE_CRC_OK) {
            rep.crc_ok.push_back(i);
        } else if (crc_status == APE_CRC_BAD) {
            rep.crc_bad.push_back(i);
        } else {
            rep.empty.push_back(i);
        }
        rep.frames_done++;
        if (sink.frame_done)
            sink.frame_done((uint64_t) pkt_size, rep.blocks_out);
        if (rep.cut_frame >= 0)
            break;
    }
}

// One frame after the other with one decoder, in this thread.
void decode_in_order(Source &s, Driver &drv, const DecodeSink &sink)
{
    FrameOutcome o;
    take_frames(
        s, sink,
        [&](uint32_t i) -> FrameOutcome & {
            o = frames::run_frame(s, i, drv.d, &sink.pcm, false);
            return o;
        },
        [](uint32_t) {}, [](uint32_t) { return FrameOutcome(); });
}

// A driver of its own, for the frames the runner leaves to the thread that
// takes its outcomes; packets come through the file's one handle.
struct HereDecoder {
    Source &s;
    Driver drv;
    bool ready = false, failed = false;
    explicit HereDecoder(Source &source) : s(source), drv(source.api) {}

    FrameOutcome decode(uint32_t i, const DecodeSink &sink)
    {
        FrameOutcome o;
        if (!ready && !failed) {
            drv.d = s.api->ape_driver_new();
            failed = !drv.d || s.api->ape_driver_open(drv.d, s.c) != APE_DECODE_ACCEPTED;
            ready = !failed;
        }
        if (failed) {
            o.kind = FrameOutcome::TOO_LARGE; // memory ran out
            return o;
        }
        return frames::run_frame(s, i, drv.d, &sink.pcm, false);
    }
};

// The k-th file's report from the runner's outcomes.
void take_from(Runner &runner, size_t k, Source &s, const DecodeSink &sink)
{
    // Built when the runner first defers a frame, then kept for the file's other deferred frames.
    std::unique_ptr<HereDecoder> here;
    take_frames(
        s, sink, [&](uint32_t i) -> FrameOutcome & { return runner.get(k, i); },
        [&](uint32_t i) { runner.done(k, i); },
        [&](uint32_t i) {
            if (!here)
                here = std::make_unique<HereDecoder>(s);
            return here->decode(i, sink);
        });
}

} // namespace

uint64_t announced_blocks(const APEContext &c)
{
    if (c.totalframes == 0)
        return 0;
    // Every frame but the last counts as full: 3 frames of 73728 with a last one of 1000 give
    // 148456. The cast must come before the multiplication, whose result can pass 32 bits.
    return (uint64_t) (c.totalframes - 1) * c.blocksperframe + c.finalframeblocks;
}

std::string damage_summary(const DecodeReport &r)
{
    if (!r.cannot_open.empty())
        return r.cannot_open;
    if (!r.verdict.text.empty())
        return r.verdict.text;
    if (!r.recognised)
        return "not a Monkey's Audio file (the plug-in does not recognise it)";
    if (!r.failure.empty())
        return "not decodable: " + r.failure;
    std::vector<std::string> found;
    if (r.cut_frame >= 0)
        found.push_back("cut short: " + frame_of((uint32_t) r.cut_frame, r.totalframes) +
                        " reaches past the end of the file");
    if (!r.refused.empty())
        found.push_back("the decoder refused " + frames_text(r.refused));
    if (!r.empty.empty())
        found.push_back(frames_text(r.empty) + (r.empty.size() == 1 ? " holds" : " hold") + " no blocks");
    if (!r.ran_out.empty())
        found.push_back("the bit stream of " + frames_text(r.ran_out) + " ran out");
    if (!r.crc_bad.empty())
        found.push_back("CRC mismatch in " + frames_text(r.crc_bad));
    std::string line;
    for (const std::string &f : found)
        line += (line.empty() ? "" : "; ") + f;
    return line;
}

std::string frames_text(const std::vector<uint32_t> &indexes)
{
    std::string s = indexes.size() == 1 ? "frame " : "frames ";
    for (size_t k = 0; k < indexes.size(); k++)
        s += (k ? ", " : "") + std::to_string((uint64_t) indexes[k] + 1);
    return s;
}

std::string frame_of(uint32_t index, uint32_t total)
{
    return "frame " + std::to_string((uint64_t) index + 1) + " of " + std::to_string(total);
}

std::string count_of(uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

bool give_silence(const std::function<bool(const uint8_t *, size_t)> &pcm, unsigned channels, uint64_t blocks)
{
    static const uint8_t zeros[65536] = {};
    const size_t per_block = 2u * channels;
    while (blocks > 0) {
        const uint64_t take = std::min<uint64_t>(blocks, sizeof zeros / per_block);
        if (!pcm(zeros, (size_t) take * per_block))
            return false;
        blocks -= take;
    }
    return true;
}

std::string blocks_text(uint64_t from, uint64_t to, uint32_t blocks_per_frame)
{
    std::string where = "blocks " + std::to_string(from) + " to " + std::to_string(to - 1);
    if (blocks_per_frame) {
        const uint64_t first = from / blocks_per_frame + 1, last = (to - 1) / blocks_per_frame + 1;
        where += first == last ? " (frame " + std::to_string(first) + ")"
                               : " (frames " + std::to_string(first) + " to " + std::to_string(last) + ")";
    }
    return where;
}

std::string silence_amount(uint64_t blocks, uint32_t rate)
{
    char secs[48] = "";
    if (rate)
        snprintf(secs, sizeof secs, " (%.3f s)", (double) blocks / rate);
    return count_of(blocks, "block", "blocks") + secs + " of silence";
}

unsigned default_jobs()
{
    // The affinity mask reflects limits set on this process. hardware_concurrency() is the
    // fallback, and its 0 for "unknown" becomes 1.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return (unsigned) CPU_COUNT(&set);
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

unsigned parse_jobs(const std::string &value)
{
    char *end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(value.c_str(), &end, 10);
    // strtoul accepts a sign and stops at the first character that is no digit, so "-1" and "4x"
    // need checks of their own; errno catches values too large for the type.
    if (value.empty() || *end || value[0] == '-' || value[0] == '+' || errno || n < 1 || n > 1024)
        throw UsageError{"-j takes a number of jobs from 1 to 1024, not '" + value + "'"};
    return (unsigned) n;
}

unsigned jobs_option(const Args &args)
{
    // -j wins over --jobs wherever they stand: "--jobs 8 -j 2" gives 2.
    return args.has("-j")       ? parse_jobs(args.value("-j"))
           : args.has("--jobs") ? parse_jobs(args.value("--jobs"))
                                : default_jobs();
}

DecodeReport decode_file(Context &ctx, const std::string &path, const DecodeSink &sink, unsigned jobs)
{
    const PluginApi &api = plugin_api(ctx);
    auto s = std::make_unique<Source>(&api, ctx.plugin().input(), path);
    Driver drv(&api);
    if (!frames::open_source(*s) || !frames::set_up(*s, drv))
        return s->rep;
    s->rep.totalframes = s->c->totalframes;
    s->rep.totalsamples = announced_blocks(*s->c);
    s->rep.samplerate = s->c->samplerate;
    if (sink.start && !sink.start(*s->c)) {
        s->rep.sink_failed = true;
        return s->rep;
    }
    if (jobs <= 1 || s->c->totalframes <= 1) {
        decode_in_order(*s, drv, sink);
        return s->rep;
    }
    Source *src = s.get();
    Runner runner(api, jobs, (bool) sink.pcm);
    if (runner.workers() == 0) {
        decode_in_order(*s, drv, sink);
        return s->rep;
    }
    runner.add(std::move(s));
    take_from(runner, 0, *src, sink);
    DecodeReport rep = src->rep;
    runner.close(0);
    return rep;
}

void decode_files(Context &ctx, const std::vector<std::string> &paths, unsigned jobs,
                  const std::function<void(const std::string &, const DecodeReport &)> &done,
                  const DecodeSink &observer)
{
    const PluginApi &api = plugin_api(ctx);
    InputPlugin *ip = ctx.plugin().input();
    std::unique_ptr<Runner> runner;
    if (jobs > 1)
        runner = std::make_unique<Runner>(api, jobs, false);
    if (!runner || runner->workers() == 0) {
        runner.reset();
        DecodeSink watch;
        watch.frame_done = observer.frame_done;
        watch.log = observer.log;
        for (const std::string &p : paths)
            done(p, decode_file(ctx, p, watch, 1));
        return;
    }
    // Files are added as the taker nears them: the runner holds no more
    // entries than it may open, whatever the count.
    const size_t ahead = Runner::max_open_files() + 1;
    size_t added = 0;
    DecodeSink watch;
    watch.frame_done = observer.frame_done;
    watch.log = observer.log;
    for (size_t k = 0; k < paths.size(); k++) {
        while (added < paths.size() && added < k + ahead)
            runner->add(std::make_unique<Source>(&api, ip, paths[added++]));
        bool ok = false;
        Source &s = runner->source(k, &ok);
        if (ok) {
            s.rep.samplerate = s.c->samplerate;
            take_from(*runner, k, s, watch);
        }
        DecodeReport rep = s.rep;
        runner->close(k);
        done(paths[k], rep);
    }
}

} // namespace cli
