#include "decoding.h"

#include "../host/vfs.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sched.h>
#include <system_error>
#include <thread>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace cli {

namespace {

// The file and its length; null when it cannot be opened.
VFSFile *open_with_length(const std::string &path, long *size)
{
    std::unique_ptr<orvane::FileBackend> file = orvane::stdio_backend(orvane::uri_to_path(path), "rb");
    if (!file)
        return nullptr;
    file->seek(0, SEEK_END);
    *size = file->tell();
    file->seek(0, SEEK_SET);
    return orvane::vfs_from_backend(std::move(file));
}

// A file to decode: its handle, its container record, and its report.
struct Source {
    const PluginApi *api;
    std::string path;
    DecodeReport rep;
    VFSFile *file = nullptr;
    APEContext *c = nullptr;
    long size = 0;

    Source(const PluginApi *a, std::string p) : api(a), path(std::move(p)) {}
    ~Source()
    {
        if (c) {
            api->read_close(c);
            std::free(c);
        }
        if (file)
            orvane::host_table()->vfs_fclose(file);
    }
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
};

struct DecoderRecord {
    const PluginApi *api;
    APEDecoderContext *d = nullptr;
    explicit DecoderRecord(const PluginApi *a) : api(a) {}
    ~DecoderRecord()
    {
        if (d) {
            api->decode_close(d);
            std::free(d);
        }
    }
    DecoderRecord(const DecoderRecord &) = delete;
    DecoderRecord &operator=(const DecoderRecord &) = delete;
};

// A decoder set up for the file (the record is large and must start
// zero-filled); false, with the reason in the report, when it refuses.
bool set_up(Source &s, DecoderRecord &rec)
{
    rec.d = static_cast<APEDecoderContext *>(std::calloc(1, sizeof(APEDecoderContext)));
    if (!rec.d) {
        s.rep.failure = "out of memory";
        return false;
    }
    if (s.api->decode_init(rec.d, s.c) < 0) {
        s.rep.failure = decoder_refusal(*s.api, *s.c);
        return false;
    }
    return true;
}

// Opens the file and reads its header; false, with the reason in the
// report, when it cannot be decoded.
bool open_source(Source &s)
{
    s.file = open_with_length(s.path, &s.size);
    if (!s.file) {
        s.rep.failure = "cannot open the file";
        return false;
    }
    s.c = static_cast<APEContext *>(std::calloc(1, sizeof(APEContext)));
    if (!s.c) {
        s.rep.failure = "out of memory";
        return false;
    }
    if (s.api->read_header(s.c, s.file, 0) < 0) {
        s.rep.failure = header_failure_reason(*s.api, *s.c);
        return false;
    }
    return true;
}

// What frames in flight may hold at once: the packet, the decoder's copy of
// it and, for a sink, the PCM until the sink has it. The memory a decode
// takes then does not grow with the number of jobs beyond it, nor with the
// file; one frame is decoded whatever its size.
const size_t FLIGHT_BUDGET = 4u << 20;
// A frame whose PCM is larger is not kept for the sink but decoded by the
// thread that feeds it, straight into it: a header can announce frames of
// billions of blocks.
const size_t KEEP_LIMIT = FLIGHT_BUDGET;

// Bytes of PCM that frame i announces.
uint64_t frame_pcm_bytes(const APEContext &c, uint32_t i)
{
    return (uint64_t) (i + 1 == c.totalframes ? c.finalframeblocks : c.blocksperframe) * c.channels * 2;
}

// What decoding one frame gave.
struct FrameOutcome {
    // DEFERRED: not decoded, as its PCM is too large to be kept for the
    // sink; the one taking the outcomes decodes it, straight into the sink.
    enum Kind { DECODED, REFUSED, READ_FAILED, TOO_LARGE, DEFERRED } kind = DECODED;
    bool broken = false;      // its bit stream ran out: it ends there
    bool sink_failed = false; // the sink refused a chunk
    int crc_status = APE_CRC_NONE;
    int pkt_size = 0;
    uint64_t blocks = 0;          // blocks decoded
    bool kept = false;            // the PCM is below, for the sink later
    std::vector<uint8_t> pcm;     // the frame's PCM,
    std::vector<uint32_t> chunks; // chunk by chunk
};

// Reads frame i into `packet` and decodes it with d, each chunk handed to
// `pcm` (when given, false stops) or kept in the outcome (keep).
FrameOutcome run_frame(const PluginApi &api, APEContext &c, VFSFile *file, uint32_t i,
                       APEDecoderContext &d, std::vector<uint8_t> &packet,
                       const std::function<bool(const uint8_t *, size_t)> *pcm, bool keep)
{
    FrameOutcome o;
    const APEFrame &e = c.frames[i];
    // Sized per frame rather than by max_packet_size: a damaged seek table
    // can announce frames far larger than the file.
    try {
        if (packet.size() < (size_t) e.size + 8)
            packet.resize((size_t) e.size + 8);
    } catch (const std::bad_alloc &) {
        o.kind = FrameOutcome::TOO_LARGE;
        return o;
    }
    c.currentframe = (int32_t) i;
    if (api.read_packet(&c, file, packet.data(), &o.pkt_size) < 0) {
        o.kind = FrameOutcome::READ_FAILED;
        return o;
    }
    // The packet holds only the bytes the file has, so a frame cut short
    // runs out rather than decoding bytes of another.
    const int len = o.pkt_size;

    const size_t chunk_bytes = (size_t) c.channels * BLOCKS_PER_LOOP * 2;
    std::vector<uint8_t> local;
    if (keep) {
        o.kept = true;
        o.pcm.reserve((size_t) std::min<uint64_t>(frame_pcm_bytes(c, i) + chunk_bytes, KEEP_LIMIT + chunk_bytes));
    } else {
        local.resize(chunk_bytes);
    }
    int r;
    // Each call yields at most one chunk. The frame is over when no
    // blocks are left: a result equal to the packet length does not tell,
    // as a chunk that happens to consume the whole packet returns it too.
    do {
        uint8_t *out_at;
        if (keep) {
            size_t at = o.pcm.size();
            o.pcm.resize(at + chunk_bytes);
            out_at = o.pcm.data() + at;
        } else {
            out_at = local.data();
        }
        int out = (int) chunk_bytes;
        r = api.decode_frame(&d, out_at, &out, packet.data(), len);
        // Where the stream ran out the frame ends: the decoder's silence
        // for the rest of it is not the file's (and can run to hours). The
        // flag counts only for a chunk: a frame that holds no blocks leaves
        // the one of the frame before.
        const bool ran_out = r >= 0 && out > 0 && d.broken_frame;
        if (keep)
            o.pcm.resize(o.pcm.size() - chunk_bytes + (size_t) std::max(out, 0) * (r >= 0 && !ran_out));
        if (r < 0)
            break;
        if (ran_out) {
            o.broken = true;
            d.samples = 0;
            break;
        }
        if (out <= 0)
            break; // nothing decoded: no frame in progress
        o.blocks += (uint64_t) out / (2u * c.channels);
        if (keep)
            o.chunks.push_back((uint32_t) out);
        else if (pcm && *pcm && !(*pcm)(out_at, (size_t) out)) {
            o.sink_failed = true;
            return o;
        }
    } while (d.samples > 0);
    if (r < 0) {
        d.samples = 0;
        o.kind = FrameOutcome::REFUSED;
        return o;
    }
    o.crc_status = d.crc_status;
    return o;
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
        // The frame's bytes end where the next frame's begin; the last
        // frame's packet is an estimate that may reach past the file's end.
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
            rep.failure = "frame " + std::to_string(i) + " announces " + std::to_string(e.size) +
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
        const FrameOutcome::Kind kind = o.kind;
        const bool broken = o.broken;
        const int crc_status = o.crc_status;
        const int pkt_size = o.pkt_size;
        done(i);
        if (kind == FrameOutcome::REFUSED) {
            rep.refused.push_back(i);
            continue;
        }
        // The last frame's length is not stored, so a file cut inside it
        // shows only as its bit stream running out.
        if (broken && i + 1 == c.totalframes && e.pos + (pkt_size - 8) >= size)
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
        if (rep.cut_frame >= 0)
            break;
    }
}

// One frame after the other with one decoder, in this thread.
void decode_in_order(Source &s, DecoderRecord &rec, const DecodeSink &sink)
{
    std::vector<uint8_t> packet;
    FrameOutcome o;
    take_frames(
        s, sink,
        [&](uint32_t i) -> FrameOutcome & {
            o = run_frame(*s.api, *s.c, s.file, i, *rec.d, packet, &sink.pcm, false);
            return o;
        },
        [](uint32_t) {}, [](uint32_t) { return FrameOutcome(); });
}

// The frames the loop above reaches without a surprise: up to the first
// that lies past the end of the file, and through the first whose
// successor does (the loop goes on after it only if it is refused).
uint32_t frames_to_expect(const Source &s)
{
    const APEContext &c = *s.c;
    for (uint32_t i = 0; i < c.totalframes; i++) {
        if (c.frames[i].pos >= s.size)
            return i;
        if (i + 1 < c.totalframes && c.frames[i + 1].pos + c.frames[i + 1].skip > s.size)
            return i + 1;
    }
    return c.totalframes;
}

// Decodes frames of a list of files on worker threads, in the order of the
// files and frames, a frame starting only once the frames before it have
// started and the budget has room for it; the calling thread takes the
// outcomes in order.
class Runner {
public:
    Runner(const PluginApi &api, unsigned jobs, bool keep_pcm) : api_(api), keep_(keep_pcm)
    {
#ifdef __GLIBC__
        // Packets and PCM go back to the system when a frame is done, rather
        // than staying in each thread's heap as the threshold rises.
        mallopt(M_MMAP_THRESHOLD, 64 * 1024);
#endif
        // As many workers as can be had: where threads cannot be made (the
        // address space is limited, say), fewer do, or none.
        for (unsigned i = 0; i < jobs; i++) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error &) {
                break;
            }
        }
    }

    // The worker threads there are; with none, nothing is decoded here.
    size_t workers() const { return threads_.size(); }
    ~Runner()
    {
        {
            std::lock_guard<std::mutex> l(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto &t : threads_)
            t.join();
    }

    // A file to decode, opened by a worker when its turn comes, or already
    // open (source->c set) and checked.
    void add(std::unique_ptr<Source> source)
    {
        std::lock_guard<std::mutex> l(m_);
        auto e = std::make_unique<Entry>();
        e->opened = source->c != nullptr;
        e->ok = e->opened;
        e->source = std::move(source);
        if (e->ok)
            e->limit = frames_to_expect(*e->source);
        entries_.push_back(std::move(e));
        cv_.notify_all();
    }

    // The k-th file once it is open; ok false when it cannot be decoded.
    Source &source(size_t k, bool *ok)
    {
        std::unique_lock<std::mutex> l(m_);
        Entry &e = *entries_[k];
        cv_.wait(l, [&] { return e.opened; });
        *ok = e.ok;
        return *e.source;
    }

    // Frame i of the k-th file, once decoded.
    FrameOutcome &get(size_t k, uint32_t i)
    {
        std::unique_lock<std::mutex> l(m_);
        Entry &e = *entries_[k];
        if (i >= e.limit) { // past a refused frame, the loop goes on
            e.limit = i + 1;
            cv_.notify_all();
        }
        cv_.wait(l, [&] {
            auto it = e.slots.find(i);
            return it != e.slots.end() && it->second.done;
        });
        return e.slots[i].outcome;
    }

    // Frame i of the k-th file has been used: its PCM goes.
    void done(size_t k, uint32_t i)
    {
        std::lock_guard<std::mutex> l(m_);
        Entry &e = *entries_[k];
        auto it = e.slots.find(i);
        if (it == e.slots.end())
            return;
        in_flight_ -= it->second.held;
        e.slots.erase(it);
        cv_.notify_all();
    }

    // The k-th file is done with; frames of it still in flight are
    // dropped when they finish.
    void close(size_t k)
    {
        std::unique_ptr<Source> gone;
        std::lock_guard<std::mutex> l(m_);
        Entry &e = *entries_[k];
        e.closed = true;
        e.limit = e.next;
        for (auto it = e.slots.begin(); it != e.slots.end();) {
            if (it->second.done) {
                in_flight_ -= it->second.held;
                it = e.slots.erase(it);
            } else {
                ++it;
            }
        }
        if (e.running == 0)
            gone = std::move(e.source);
        cv_.notify_all();
    }

private:
    struct Slot {
        bool done = false;
        size_t held = 0; // of the budget, until the outcome is used
        FrameOutcome outcome;
    };
    struct Entry {
        std::unique_ptr<Source> source;
        bool opened = false, ok = false, closed = false;
        uint32_t next = 0, limit = 0; // frames started, frames that may start
        int running = 0;
        std::map<uint32_t, Slot> slots;
    };

    // The next frame to start, its file opened if its turn has come.
    bool next_task(size_t *k, uint32_t *i)
    {
        for (size_t j = first_; j < entries_.size(); j++) {
            Entry &e = *entries_[j];
            if (!e.opened) {
                // Opening reads only the header and the seek table.
                e.ok = open_and_check(*e.source);
                e.opened = true;
                if (e.ok)
                    e.limit = frames_to_expect(*e.source);
                cv_.notify_all();
            }
            if (e.ok && !e.closed && e.next < e.limit) {
                *k = j;
                *i = e.next++;
                return true;
            }
            if (j == first_ && e.closed)
                first_++;
        }
        return false;
    }

    // Frames whose PCM is too large to keep are left to the thread that
    // takes the outcomes.
    bool deferred(const Source &s, uint32_t i) const { return keep_ && frame_pcm_bytes(*s.c, i) > KEEP_LIMIT; }

    size_t cost(const Source &s, uint32_t i) const
    {
        const APEContext &c = *s.c;
        size_t packet = (size_t) c.frames[i].size + 8;
        size_t pcm = 0;
        if (keep_ && !deferred(s, i))
            pcm = (size_t) frame_pcm_bytes(c, i);
        return 2 * packet + pcm;
    }

    // Open, and the decoder takes it, as decode_file checks.
    static bool open_and_check(Source &s)
    {
        DecoderRecord rec(s.api);
        if (!open_source(s) || !set_up(s, rec))
            return false;
        s.rep.totalframes = s.c->totalframes;
        s.rep.totalsamples = announced_blocks(*s.c);
        return true;
    }

    void work()
    {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            size_t k;
            uint32_t i;
            if (stopping_)
                return;
            if (!next_task(&k, &i)) {
                cv_.wait(l);
                continue;
            }
            Entry &e = *entries_[k];
            e.running++;
            e.slots[i];
            // Frames start in the order they were taken, so the frame the
            // outcomes wait for is never kept out by those after it.
            const uint64_t ticket = tickets_++;
            const bool defer = deferred(*e.source, i);
            const size_t packets = 2 * ((size_t) e.source->c->frames[i].size + 8);
            const size_t need = cost(*e.source, i);
            cv_.wait(l, [&] {
                return stopping_ || (admitted_ == ticket && (in_flight_ == 0 || in_flight_ + need <= FLIGHT_BUDGET));
            });
            if (stopping_)
                return;
            admitted_++;
            in_flight_ += need;
            cv_.notify_all();

            FrameOutcome o;
            if (defer) {
                o.kind = FrameOutcome::DEFERRED;
            } else if (!e.closed) {
                Source &s = *e.source;
                APEContext c = *s.c; // its own frame cursor; the tables are shared
                l.unlock();
                o = decode_alone(s, c, i);
                l.lock();
            }
            e.running--;
            // What stays held until the outcome is used: the PCM; or, for a
            // frame left to the taker, all it needs while it decodes it.
            const size_t held = defer ? need : need - packets;
            in_flight_ -= need - held;
            if (e.closed) {
                in_flight_ -= held;
                e.slots.erase(i);
                if (e.running == 0) {
                    std::unique_ptr<Source> gone = std::move(e.source);
                    l.unlock();
                    gone.reset();
                    l.lock();
                }
            } else {
                Slot &slot = e.slots[i];
                slot.outcome = std::move(o);
                slot.held = held;
                slot.done = true;
            }
            cv_.notify_all();
        }
    }

    // A frame with a handle and a decoder of its own, which go when it is
    // done.
    FrameOutcome decode_alone(const Source &s, APEContext &c, uint32_t i)
    {
        FrameOutcome o;
        long size = 0;
        VFSFile *file = open_with_length(s.path, &size);
        DecoderRecord rec(&api_);
        rec.d = static_cast<APEDecoderContext *>(std::calloc(1, sizeof(APEDecoderContext)));
        if (!file || size != s.size || !rec.d || api_.decode_init(rec.d, &c) < 0) {
            o.kind = FrameOutcome::READ_FAILED; // the file changed or memory ran out
        } else {
            // Memory that runs out here fails the frame, not the program.
            try {
                std::vector<uint8_t> packet;
                o = run_frame(api_, c, file, i, *rec.d, packet, nullptr, keep_);
            } catch (const std::bad_alloc &) {
                o = FrameOutcome();
                o.kind = FrameOutcome::TOO_LARGE;
            }
        }
        if (file)
            orvane::host_table()->vfs_fclose(file);
        return o;
    }

    const PluginApi &api_;
    const bool keep_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Entry>> entries_;
    size_t first_ = 0; // entries before it are closed
    uint64_t tickets_ = 0, admitted_ = 0;
    size_t in_flight_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// A decoder of its own, with a handle and a frame cursor of its own, for
// the frames the runner leaves to the thread that takes its outcomes.
struct HereDecoder {
    const Source &s;
    VFSFile *file = nullptr;
    APEContext c;
    DecoderRecord rec;
    std::vector<uint8_t> packet;
    bool ready = false, failed = false;
    explicit HereDecoder(const Source &source) : s(source), c(*source.c), rec(source.api) {}
    ~HereDecoder()
    {
        if (file)
            orvane::host_table()->vfs_fclose(file);
    }
    HereDecoder(const HereDecoder &) = delete;
    HereDecoder &operator=(const HereDecoder &) = delete;

    FrameOutcome decode(uint32_t i, const DecodeSink &sink)
    {
        FrameOutcome o;
        if (!ready && !failed) {
            long size = 0;
            file = open_with_length(s.path, &size);
            rec.d = static_cast<APEDecoderContext *>(std::calloc(1, sizeof(APEDecoderContext)));
            failed = !file || size != s.size || !rec.d || s.api->decode_init(rec.d, &c) < 0;
            ready = !failed;
        }
        if (failed) {
            o.kind = FrameOutcome::READ_FAILED; // the file changed or memory ran out
            return o;
        }
        rec.d->samples = 0;
        return run_frame(*s.api, c, file, i, *rec.d, packet, &sink.pcm, false);
    }
};

// The k-th file's report from the runner's outcomes.
void take_from(Runner &runner, size_t k, Source &s, const DecodeSink &sink)
{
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

// The files' reports, decoded by the runner's workers.
void decode_files_on(Runner &runner, const PluginApi &api, const std::vector<std::string> &paths,
                     const std::function<void(const std::string &, const DecodeReport &)> &done)
{
    for (const std::string &p : paths)
        runner.add(std::make_unique<Source>(&api, p));
    const DecodeSink none;
    for (size_t k = 0; k < paths.size(); k++) {
        bool ok = false;
        Source &s = runner.source(k, &ok);
        if (ok)
            take_from(runner, k, s, none);
        DecodeReport rep = s.rep;
        runner.close(k);
        done(paths[k], rep);
    }
}

} // namespace

uint64_t announced_blocks(const APEContext &c)
{
    if (c.totalframes == 0)
        return 0;
    return (uint64_t) (c.totalframes - 1) * c.blocksperframe + c.finalframeblocks;
}

std::string damage_summary(const DecodeReport &r)
{
    if (!r.failure.empty())
        return "not decodable: " + r.failure;
    std::vector<std::string> found;
    if (r.cut_frame >= 0)
        found.push_back("cut short: frame " + std::to_string(r.cut_frame) + " of " + std::to_string(r.totalframes) +
                        " reaches past the end of the file");
    if (!r.refused.empty())
        found.push_back("the decoder refused frames " + frame_list(r.refused));
    if (!r.empty.empty())
        found.push_back("frames " + frame_list(r.empty) + " hold no blocks");
    if (!r.ran_out.empty())
        found.push_back("the bit stream of frames " + frame_list(r.ran_out) + " ran out");
    if (!r.crc_bad.empty())
        found.push_back("CRC mismatch in frames " + frame_list(r.crc_bad));
    std::string line;
    for (const std::string &f : found)
        line += (line.empty() ? "" : "; ") + f;
    return line;
}

std::string frame_list(const std::vector<uint32_t> &frames)
{
    std::string s;
    for (uint32_t f : frames)
        s += (s.empty() ? "" : ", ") + std::to_string(f);
    return s;
}

unsigned default_jobs()
{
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
    if (value.empty() || *end || value[0] == '-' || value[0] == '+' || errno || n < 1 || n > 1024)
        throw UsageError{"-j takes a number of jobs from 1 to 1024, not '" + value + "'"};
    return (unsigned) n;
}

DecodeReport decode_file(Context &ctx, const std::string &path, const DecodeSink &sink, unsigned jobs)
{
    const PluginApi &api = plugin_api(ctx);
    auto s = std::make_unique<Source>(&api, path);
    DecoderRecord rec(&api);
    if (!open_source(*s) || !set_up(*s, rec))
        return s->rep;
    s->rep.totalframes = s->c->totalframes;
    s->rep.totalsamples = announced_blocks(*s->c);
    if (sink.start && !sink.start(*s->c)) {
        s->rep.sink_failed = true;
        return s->rep;
    }
    if (jobs <= 1 || s->c->totalframes <= 1) {
        decode_in_order(*s, rec, sink);
        return s->rep;
    }
    Source *src = s.get();
    Runner runner(api, jobs, (bool) sink.pcm);
    if (runner.workers() == 0) {
        decode_in_order(*s, rec, sink);
        return s->rep;
    }
    runner.add(std::move(s));
    take_from(runner, 0, *src, sink);
    DecodeReport rep = src->rep;
    runner.close(0);
    return rep;
}

void decode_files(Context &ctx, const std::vector<std::string> &paths, unsigned jobs,
                  const std::function<void(const std::string &, const DecodeReport &)> &done)
{
    const PluginApi &api = plugin_api(ctx);
    std::unique_ptr<Runner> runner;
    if (jobs > 1)
        runner = std::make_unique<Runner>(api, jobs, false);
    if (!runner || runner->workers() == 0) {
        runner.reset();
        for (const std::string &p : paths)
            done(p, decode_file(ctx, p, {}, 1));
        return;
    }
    return decode_files_on(*runner, api, paths, done);
}

} // namespace cli
