// play: runs a playback the way the player does. The host makes the playback
// record and thread, the plug-in's play_file drives the host's output, and
// scripted or interactive transport reaches the plug-in from other threads
// through the descriptor's pause, seek, mseek and stop.
#include "output_file.h"
#include "plugin_api.h"

#include "../host/output.h"
#include "../host/playback.h"
#include "../host/vfs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- scripted transport ----

struct Event {
    enum Kind { Pause, Seek, Resume, Stop } kind; // at equal times, in this order
    int64_t at;                                  // ms of output position
    int64_t target = 0;                          // seek target in ms
};

int64_t parse_ms(const std::string &opt, const std::string &text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12)
        throw cli::UsageError{opt + " takes a time in milliseconds, not '" + text + "'"};
    return std::stoll(text);
}

std::vector<Event> parse_events(const cli::Args &args)
{
    std::vector<Event> ev;
    for (auto &v : args.values("--pause-at"))
        ev.push_back({Event::Pause, parse_ms("--pause-at", v)});
    for (auto &v : args.values("--resume-at"))
        ev.push_back({Event::Resume, parse_ms("--resume-at", v)});
    for (auto &v : args.values("--stop-at"))
        ev.push_back({Event::Stop, parse_ms("--stop-at", v)});
    for (auto &v : args.values("--seek-at")) {
        size_t colon = v.find(':');
        if (colon == std::string::npos)
            throw cli::UsageError{"--seek-at takes T:TARGET, not '" + v + "'"};
        ev.push_back({Event::Seek, parse_ms("--seek-at", v.substr(0, colon)),
                      parse_ms("--seek-at", v.substr(colon + 1))});
    }
    std::stable_sort(ev.begin(), ev.end(), [](const Event &a, const Event &b) {
        return a.at != b.at ? a.at < b.at : a.kind < b.kind;
    });
    return ev;
}

// Issues the events from a control thread of its own. An event is due once
// the output position reaches its time; while the script holds the playback
// paused, the position stands still and the time since the pause counts
// instead, so --resume-at T ends a pause begun at --pause-at P after T - P ms.
//
// So that an event lands right after the chunk that reached its time, the
// playback thread waits after each chunk until every event then due has been
// issued. A call that returns at once (pause) is waited for; a call that
// blocks until the playback thread has acted on it (seek, stop) is given a
// moment to make its request, then the playback thread goes on to act on it,
// and after a seek waits again until the call is back.
class Script {
public:
    Script(orvane::Playback &pb, std::vector<Event> ev, bool trace)
        : pb_(pb), ev_(std::move(ev)), trace_(trace) {}

    void run()
    {
        std::unique_lock<std::mutex> l(m_);
        while (next_ < ev_.size() && !done_) {
            const Event e = ev_[next_];
            if (!due(e)) {
                if (paused_)
                    cv_.wait_for(l, milliseconds(std::max<int64_t>(1, e.at - clock())));
                else
                    cv_.wait(l);
                continue;
            }
            busy_ = true;
            busy_since_ = Clock::now();
            busy_kind_ = e.kind;
            busy_released_ = false;
            cv_.notify_all();
            l.unlock();
            if (trace_)
                trace(e);
            switch (e.kind) {
            case Event::Pause: pb_.pause(true); break;
            case Event::Resume: pb_.pause(false); break;
            case Event::Seek: pb_.mseek((unsigned long) e.target); break;
            case Event::Stop: pb_.stop(); break;
            }
            l.lock();
            if (e.kind == Event::Pause && !paused_) {
                paused_ = true;
                paused_at_ = e.at;
                paused_since_ = Clock::now();
            } else if (e.kind == Event::Resume) {
                paused_ = false;
            }
            busy_ = false;
            next_++;
            cv_.notify_all();
        }
        done_ = true;
        cv_.notify_all();
    }

    // On the playback thread, after each chunk (and once the output opens).
    void chunk_passed(int64_t position_ms)
    {
        std::unique_lock<std::mutex> l(m_);
        position_ = position_ms;
        cv_.notify_all();
        for (;;) {
            if (done_ || next_ >= ev_.size())
                return;
            if (busy_ && busy_kind_ != Event::Pause && busy_kind_ != Event::Resume) {
                // A stop returns only once the playback has ended, and a
                // seek only once the playback thread has taken it: after a
                // moment for the request, the playback goes on to act on it.
                if (!busy_released_) {
                    auto until = busy_since_ + kSettle;
                    if (Clock::now() < until) {
                        cv_.wait_until(l, until);
                        continue;
                    }
                    busy_released_ = true;
                    return;
                }
                if (busy_kind_ == Event::Stop)
                    return;
                // The seek has been taken; the next event is timed from the
                // new position, so wait until the call is back.
                cv_.wait(l);
                continue;
            }
            if (!busy_ && !due(ev_[next_]))
                return;
            cv_.wait(l);
        }
    }

    // The playback is over: nothing more is issued.
    void end()
    {
        std::lock_guard<std::mutex> l(m_);
        done_ = true;
        cv_.notify_all();
    }

private:
    static constexpr milliseconds kSettle{20};
    static void trace(const Event &e)
    {
        static const char *names[] = {"pause", "seek", "resume", "stop"};
        if (e.kind == Event::Seek)
            fprintf(stderr, "control: seek to %lld ms (at %lld ms)\n", (long long) e.target, (long long) e.at);
        else
            fprintf(stderr, "control: %s (at %lld ms)\n", names[e.kind], (long long) e.at);
    }
    int64_t clock() const
    {
        if (!paused_)
            return position_;
        return paused_at_ + std::chrono::duration_cast<milliseconds>(Clock::now() - paused_since_).count();
    }
    bool due(const Event &e) const { return position_ >= 0 && e.at <= clock(); }

    orvane::Playback &pb_;
    std::vector<Event> ev_;
    bool trace_;
    std::mutex m_;
    std::condition_variable cv_;
    size_t next_ = 0;
    bool done_ = false;
    bool busy_ = false, busy_released_ = false;
    Event::Kind busy_kind_ = Event::Pause;
    Clock::time_point busy_since_;
    int64_t position_ = -1; // none until the output opens
    bool paused_ = false;
    int64_t paused_at_ = 0;
    Clock::time_point paused_since_;
};

// The Output the plug-in reaches: tells the script about every chunk, and
// with --trace says on stderr what the output was told.
class HostOutput : public orvane::Output {
public:
    HostOutput(orvane::Output &inner, bool trace) : inner_(inner), trace_(trace) {}
    void attach(Script *s, orvane::Playback *pb)
    {
        script_ = s;
        pb_ = pb;
    }
    bool open(AFormat fmt, int rate, int nch) override
    {
        bool ok = inner_.open(fmt, rate, nch);
        if (trace_)
            fprintf(stderr, "output: open %d Hz, %d channel%s%s\n", rate, nch, nch == 1 ? "" : "s",
                    ok ? "" : " (refused)");
        if (ok && script_)
            script_->chunk_passed(0);
        return ok;
    }
    bool write(const void *data, int length) override
    {
        bool ok = inner_.write(data, length);
        if (length > 0)
            bytes_ += (uint64_t) length;
        if (script_ && pb_)
            script_->chunk_passed(pb_->status().position_ms);
        return ok;
    }
    void flush(int time_ms) override
    {
        if (trace_)
            fprintf(stderr, "output: flush to %d ms\n", time_ms);
        inner_.flush(time_ms);
    }
    void pause(bool paused) override
    {
        if (trace_)
            fprintf(stderr, "output: %s\n", paused ? "pause" : "resume");
        inner_.pause(paused);
    }
    void close() override
    {
        if (trace_)
            fprintf(stderr, "output: close after %llu bytes\n", (unsigned long long) bytes_);
        inner_.close();
    }
    std::string error() const override { return inner_.error(); }

private:
    orvane::Output &inner_;
    bool trace_;
    Script *script_ = nullptr;
    orvane::Playback *pb_ = nullptr;
    uint64_t bytes_ = 0;
};

// ---- the terminal ----

std::atomic<int> interrupted{0};
struct termios saved_termios;
std::atomic<bool> termios_saved{false};

void restore_terminal()
{
    if (termios_saved.exchange(false))
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
}

void on_signal(int sig)
{
    // A second signal ends the program at once, as usual.
    if (interrupted.exchange(sig)) {
        restore_terminal();
        signal(sig, SIG_DFL);
        raise(sig);
    }
}

bool raw_terminal()
{
    struct termios t;
    if (tcgetattr(STDIN_FILENO, &t) != 0)
        return false;
    saved_termios = t;
    termios_saved = true;
    t.c_lflag &= (tcflag_t) ~(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
}

// Space pauses and resumes, the arrows seek 10 s, q stops.
void keyboard(orvane::Playback &pb)
{
    bool paused = false;
    std::string pending;
    while (!pb.status().finished) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[16];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0)
            return;
        pending.append(buf, (size_t) n);
        while (!pending.empty()) {
            char c = pending[0];
            if (c == 27) {
                if (pending.size() < 3)
                    break; // the rest of the sequence is on its way
                // Arrows come as ESC [ C, or ESC O C in application mode.
                if ((pending[1] == '[' || pending[1] == 'O') && (pending[2] == 'C' || pending[2] == 'D')) {
                    int now = (int) (pb.status().position_ms / 1000);
                    pb.seek(std::max(0, now + (pending[2] == 'C' ? 10 : -10)));
                }
                pending.erase(0, 3);
                continue;
            }
            pending.erase(0, 1);
            if (c == ' ') {
                paused = !paused;
                pb.pause(paused);
            } else if (c == 'q' || c == 'Q') {
                pb.stop();
                return;
            }
        }
    }
}

std::string clock_text(int64_t ms)
{
    if (ms < 0)
        ms = 0;
    char buf[32];
    snprintf(buf, sizeof buf, "%d:%02d.%d", (int) (ms / 60000), (int) (ms / 1000 % 60), (int) (ms / 100 % 10));
    return buf;
}

void progress_line(const orvane::Playback::Status &s, bool final)
{
    int pct = s.length_ms > 0 ? (int) std::min<int64_t>(100, s.position_ms * 100 / s.length_ms) : 0;
    std::string state = final ? "  done  " : s.paused ? " paused " : "playing ";
    fprintf(stderr, "\r\033[K%s %s / %s %3d%%  %s%s", state.c_str(), clock_text(s.position_ms).c_str(),
            clock_text(s.length_ms).c_str(), pct, s.title.c_str(), final ? "\n" : "");
    fflush(stderr);
}

// ---- the demo ----

std::string cache_dir()
{
    const char *xdg = getenv("XDG_CACHE_HOME");
    const char *home = getenv("HOME");
    std::string base = xdg && *xdg ? xdg : home && *home ? std::string(home) + "/.cache" : "/tmp";
    return base + "/orvane-host";
}

// The demo file, made once with apegen beside this program; empty with a
// message when it cannot be made.
std::string demo_file(std::string &err)
{
    std::string dir = cache_dir();
    std::string path = dir + "/demo.ape";
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0)
        return path;
    std::string apegen = cli::beside_program("apegen");
    if (access(apegen.c_str(), X_OK) != 0) {
        err = "no FILE given, and the demo cannot be made: " + apegen + " is missing";
        return "";
    }
    if (system(("mkdir -p '" + dir + "'").c_str()) != 0) {
        err = "cannot make " + dir;
        return "";
    }
    // apegen names its output only once it is whole; another play that
    // made the demo meanwhile is as good.
    std::string cmd = "'" + apegen + "' --signal music --seconds 20 --channels 2 --level 3000 -o '" + path +
                      "' >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0 && !(stat(path.c_str(), &st) == 0 && st.st_size > 0)) {
        err = "no FILE given, and " + apegen + " could not make the demo";
        return "";
    }
    return path;
}

// ---- why a playback failed ----

std::string failure_reason(cli::Context &ctx, const std::string &path)
{
    VFSFile *f = cli::open_file(path);
    if (!f)
        return "cannot open it";
    const cli::PluginApi &api = cli::plugin_api(ctx);
    APEContext c;
    std::memset(&c, 0, sizeof c);
    int ret = api.read_header(&c, f, 0);
    std::string why;
    if (ret < 0)
        why = cli::header_failure_reason(api, c);
    else if (api.decode_refusal(&c) != APE_DECODE_ACCEPTED)
        why = cli::decoder_refusal(api, c);
    else
        why = "the plug-in could not set up its playback";
    api.read_close(&c);
    orvane::host_table()->vfs_fclose(f);
    return why;
}

// Why the file's PCM cannot go into a WAV file (4 GiB or more), or empty
// when it can or the file is not one the plug-in plays (that is said later).
std::string too_long_for_wav(cli::Context &ctx, const std::string &path)
{
    VFSFile *f = cli::open_file(path);
    if (!f)
        return "";
    const cli::PluginApi &api = cli::plugin_api(ctx);
    APEContext c;
    std::memset(&c, 0, sizeof c);
    std::string why;
    if (api.read_header(&c, f, 1) == 0) {
        const uint64_t bytes = (uint64_t) c.totalsamples * c.channels * 2;
        if (bytes > 0xFFFFFFFFull - 36)
            why = std::to_string(bytes) + " bytes of PCM do not fit a WAV file";
    }
    api.read_close(&c);
    orvane::host_table()->vfs_fclose(f);
    return why;
}

std::string default_output(const std::string &path)
{
    std::string base = path.substr(path.rfind('/') + 1);
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0)
        base = base.substr(0, dot);
    return (base.empty() ? "out" : base) + ".wav";
}

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    cli::Args args(argv, {"--null", "--realtime", "--quiet", "--trace", "-f", "--force"},
                   {"-o", "--pause-at", "--resume-at", "--seek-at", "--stop-at"});
    if (args.positional().size() > 1)
        throw cli::UsageError{"play takes at most one FILE"};
    if (args.flag("--null") && args.has("-o"))
        throw cli::UsageError{"--null and -o exclude each other"};
    std::vector<Event> events = parse_events(args);

    std::string path;
    if (args.positional().empty()) {
        std::string err;
        path = demo_file(err);
        if (path.empty()) {
            cli::error(err);
            return 1;
        }
    } else {
        path = args.positional()[0];
    }

    // A WAV file's header cannot describe 4 GiB or more: such a file is
    // refused before anything is written (a stream's header announces no
    // length, and --null keeps nothing).
    if (!args.flag("--null") && args.value("-o") != "-") {
        std::string why = too_long_for_wav(ctx, path);
        if (!why.empty()) {
            cli::error(path + ": " + why + "; use -o - or --null");
            return 1;
        }
    }

    std::string out_name;
    std::unique_ptr<orvane::Output> sink;
    cli::OutputFile output;
    if (args.flag("--null")) {
        sink = orvane::null_output();
    } else {
        out_name = args.has("-o") ? args.value("-o") : default_output(path);
        std::string err;
        if (!output.open(out_name, {path}, args.flag("-f") || args.flag("--force"), err)) {
            cli::error("cannot open the output: " + err);
            return 1;
        }
        sink = orvane::wav_output(output.stream(), false, output.name());
    }
    bool realtime = args.flag("--realtime");
    if (realtime)
        sink = orvane::paced_output(std::move(sink));

    InputPlugin *ip = ctx.plugin().input();
    if (!ip->play_file) {
        cli::error("the plug-in cannot play");
        return 1;
    }

    // A reader that goes away must not kill us before the output is closed.
    signal(SIGPIPE, SIG_IGN);
    bool trace = args.flag("--trace");
    bool progress = isatty(STDERR_FILENO) && !args.flag("--quiet") && !trace;
    bool interactive = realtime && isatty(STDIN_FILENO);

    HostOutput out(*sink, trace);
    orvane::Playback pb(ip, path, out);
    Script script(pb, events, trace);
    if (!events.empty())
        out.attach(&script, &pb);

    interrupted = 0;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    if (interactive && raw_terminal() && progress)
        fprintf(stderr, "space: pause/resume   left/right: seek 10 s   q: stop\n");

    std::string err;
    if (!pb.start(&err)) {
        restore_terminal();
        cli::error("cannot start the playback: " + err);
        return 1;
    }
    std::thread script_thread, key_thread;
    if (!events.empty())
        script_thread = std::thread([&] { script.run(); });
    if (interactive && termios_saved)
        key_thread = std::thread([&] { keyboard(pb); });

    bool stopped_by_signal = false;
    while (!pb.wait_finished(milliseconds(100))) {
        if (interrupted && !stopped_by_signal) {
            stopped_by_signal = true;
            pb.stop();
        }
        if (progress)
            progress_line(pb.status(), false);
    }
    script.end();
    if (script_thread.joinable())
        script_thread.join();
    if (key_thread.joinable())
        key_thread.join();
    pb.finish();
    restore_terminal();
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);

    orvane::Playback::Status s = pb.status();
    if (progress && s.opened)
        progress_line(s, true);
    if (s.error) {
        if (s.open_calls > 0 && !s.opened)
            cli::error("cannot open the output: " +
                       (s.output_error.empty() ? std::string("it refused") : s.output_error));
        else
            cli::error(path + ": cannot play: " + failure_reason(ctx, path));
        return 1;
    }
    if (s.output_failed) {
        cli::error("output failed: " + s.output_error);
        return 1;
    }
    // What was played is kept, under its name only once it is whole.
    if (!out_name.empty() && !output.commit(err)) {
        cli::error("output failed: " + err);
        return 1;
    }
    if (progress && !out_name.empty() && out_name != "-")
        fprintf(stderr, "wrote %s\n", out_name.c_str());
    return stopped_by_signal ? 128 + interrupted : 0;
}

cli::Registrar reg({"play", "play a file through the plug-in, as the player does",
                    "usage: orvane-host play [FILE] [-o OUT.wav [-f] | -o - | --null] [--realtime]\n"
                    "                        [--pause-at T] [--resume-at T] [--seek-at T:TARGET]\n"
                    "                        [--stop-at T] [--quiet]\n"
                    "\n"
                    "Plays FILE the way the Orvane player does: the host makes a playback record\n"
                    "and a thread, calls the plug-in's play_file on it, and the plug-in drives\n"
                    "the host's output. Without FILE, plays a demo made once with apegen (kept\n"
                    "in $XDG_CACHE_HOME/orvane-host, else ~/.cache/orvane-host).\n"
                    "\n"
                    "output:\n"
                    "  -o OUT.wav   write a WAV file (default: FILE's name with .wav, here);\n"
                    "               never over FILE (or a link to it), nor, without -f, over\n"
                    "               any existing file. It gets its name once written and\n"
                    "               synced: a playback that fails leaves no part of a file\n"
                    "  -f, --force  replace OUT.wav if it exists\n"
                    "  -o -         stream WAV to standard output, e.g. into aplay\n"
                    "  --null       discard the audio\n"
                    "  --realtime   pass audio no faster than it plays; with standard input\n"
                    "               on a terminal: space pauses and resumes, left and right\n"
                    "               seek 10 s, q stops\n"
                    "  --quiet      no progress line (shown on stderr when it is a terminal)\n"
                    "  --trace      say on stderr what the output is told (open, pause,\n"
                    "               resume, flush, close) and each scripted control call\n"
                    "\n"
                    "scripted transport (times in ms of output position, each repeatable),\n"
                    "issued from a control thread through the plug-in's pause, mseek and stop:\n"
                    "  --pause-at T           pause once the output reaches T\n"
                    "  --resume-at T          resume; a pause begun at P ends T - P ms later\n"
                    "  --seek-at T:TARGET     seek to TARGET ms once the output reaches T\n"
                    "  --stop-at T            stop once the output reaches T\n"
                    "Each event lands right after the chunk that reached its time.\n"
                    "\n"
                    "Exit status: 0 when the playback ended or was stopped, 1 when the plug-in\n"
                    "refused the file or the output failed (one line on stderr says why), 2 on\n"
                    "a usage error.\n",
                    run});

} // namespace
