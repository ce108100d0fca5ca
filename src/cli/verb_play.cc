// SPDX-License-Identifier: BSD-2-Clause
// play: runs a playback the way the player does. The host makes the playback
// record and thread, the plug-in's play_file drives the host's output, and
// scripted or interactive transport reaches the plug-in from other threads
// through the descriptor's pause, seek, mseek and stop.
#include "host_output.h"
#include "output_file.h"
#include "plugin_api.h"
#include "time_arg.h"

#include "../host/output.h"
#include "../host/playback.h"
#include "../host/vfs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;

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
            clock_text(s.length_ms).c_str(), pct, cli::printable(s.title).c_str(), final ? "\n" : "");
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

// Why the plug-in did not play the file, as a line of its own.
std::string failure_reason(cli::Context &ctx, const std::string &path)
{
    std::string why;
    VFSFile *f = cli::open_input(path, why);
    if (!f)
        return "cannot play: " + why;
    const cli::PluginApi &api = cli::plugin_api(ctx);
    APEContext c;
    std::memset(&c, 0, sizeof c);
    int ret = api.ape_read_header(&c, f, 0);
    if (ret < 0)
        why = cli::header_failure_reason(api, c);
    else if (api.ape_decode_refusal(&c) != APE_DECODE_ACCEPTED)
        why = cli::decoder_refusal(api, c);
    else
        why = "the plug-in could not set up its playback";
    api.ape_read_close(&c);
    orvane::host_table()->vfs_fclose(f);
    return path + ": cannot play: " + why;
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
    if (api.ape_read_header(&c, f, 1) == 0) {
        const uint64_t bytes = (uint64_t) c.totalsamples * c.channels * 2;
        if (bytes > orvane::WAV_MAX_DATA)
            why = std::to_string(bytes) + " bytes of PCM do not fit a WAV file";
    }
    api.ape_read_close(&c);
    orvane::host_table()->vfs_fclose(f);
    return why;
}

// The file's blocks per second, or 0 when its header cannot be read (the
// playback then says why).
uint32_t sample_rate(cli::Context &ctx, const std::string &path)
{
    VFSFile *f = cli::open_file(path);
    if (!f)
        return 0;
    const cli::PluginApi &api = cli::plugin_api(ctx);
    APEContext c;
    std::memset(&c, 0, sizeof c);
    const uint32_t rate = api.ape_read_header(&c, f, 1) == 0 ? c.samplerate : 0;
    api.ape_read_close(&c);
    orvane::host_table()->vfs_fclose(f);
    return rate;
}

std::string default_output(const std::string &path)
{
    std::string base = path.substr(path.rfind('/') + 1);
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0)
        base = base.substr(0, dot);
    return (base.empty() ? "out" : base) + ".wav";
}

// ---- the steps of a play ----

// The file named, or the demo; empty, with the reason said, when there is
// none.
std::string file_to_play(const cli::Args &args)
{
    if (!args.positional().empty())
        return args.positional()[0];
    std::string err;
    std::string path = demo_file(err);
    if (path.empty())
        cli::error(err);
    return path;
}

// Where the audio goes: nowhere (--null), a WAV file or standard output,
// paced to real time with --realtime.
struct Sink {
    std::unique_ptr<orvane::Output> output;
    cli::OutputFile file;
    std::string name; // empty for --null
};

bool open_sink(cli::Context &ctx, const cli::Args &args, const std::string &path, Sink &sink)
{
    // A WAV file's header cannot describe 4 GiB or more: such a file is
    // refused before anything is written (a stream's header announces no
    // length, and --null keeps nothing).
    if (!args.flag("--null") && args.value("-o") != "-") {
        std::string why = too_long_for_wav(ctx, path);
        if (!why.empty()) {
            cli::error(path + ": " + why + "; use -o - or --null");
            return false;
        }
    }
    if (args.flag("--null")) {
        sink.output = orvane::null_output();
    } else {
        sink.name = args.has("-o") ? args.value("-o") : default_output(path);
        std::string err;
        if (!sink.file.open(sink.name, {path}, args.flag("-f") || args.flag("--force"), err)) {
            cli::error("cannot open the output: " + err);
            return false;
        }
        sink.output = orvane::wav_output(sink.file.stream(), false, sink.file.name());
    }
    if (args.flag("--realtime"))
        sink.output = orvane::paced_output(std::move(sink.output));
    return true;
}

struct Played {
    bool started = false;
    bool stopped_by_signal = false;
    orvane::Playback::Status status;
};

// The playback from start to finish: the host's thread runs the plug-in's
// play_file, the script and the keyboard reach it from threads of their own,
// and a signal stops it.
Played play_through(InputPlugin *ip, const std::string &path, orvane::Output &sink, const cli::Args &args,
                    const std::vector<cli::Event> &events, bool progress)
{
    Played played;
    const bool trace = args.flag("--trace");
    const bool interactive = args.flag("--realtime") && isatty(STDIN_FILENO);
    cli::HostOutput out(sink, trace);
    orvane::Playback pb(ip, path, out);
    cli::Script script(pb, events, trace);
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
        return played;
    }
    played.started = true;
    std::thread script_thread, key_thread;
    if (!events.empty())
        script_thread = std::thread([&] { script.run(); });
    if (interactive && termios_saved)
        key_thread = std::thread([&] { keyboard(pb); });

    while (!pb.wait_finished(milliseconds(100))) {
        if (interrupted && !played.stopped_by_signal) {
            played.stopped_by_signal = true;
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
    played.status = pb.status();
    return played;
}

// What the playback came to, said; the output named once it is whole.
int conclude(cli::Context &ctx, const std::string &path, const Played &played, Sink &sink, bool progress)
{
    const orvane::Playback::Status &s = played.status;
    if (progress && s.opened)
        progress_line(s, true);
    if (s.error) {
        if (s.open_calls > 0 && !s.opened)
            cli::error("cannot open the output: " +
                       (s.output_error.empty() ? std::string("it refused") : s.output_error));
        else
            cli::error(failure_reason(ctx, path));
        return 1;
    }
    if (s.output_failed) {
        cli::error("output failed: " + s.output_error);
        if (sink.file.is_stdout())
            clearerr(stdout); // said here
        return 1;
    }
    // What was played is kept, under its name only once it is whole.
    std::string err;
    if (!sink.name.empty() && !sink.file.commit(err)) {
        cli::error("output failed: " + err);
        return 1;
    }
    if (progress && !sink.name.empty() && sink.name != "-")
        fprintf(stderr, "wrote %s\n", cli::printable(sink.name).c_str());
    return played.stopped_by_signal ? 128 + interrupted : 0;
}

int run(cli::Context &ctx, std::vector<std::string> &argv)
{
    cli::Args args(argv, {"--null", "--realtime", "--quiet", "--trace", "-f", "--force"},
                   {"-o", "--pause-at", "--resume-at", "--seek-at", "--stop-at", "--start"});
    if (args.positional().size() > 1)
        throw cli::UsageError{"play takes at most one FILE"};
    if (args.flag("--null") && args.has("-o"))
        throw cli::UsageError{"--null and -o exclude each other"};
    std::vector<cli::Event> events = cli::parse_events(args);
    std::optional<cli::TimeArg> start;
    if (args.has("--start"))
        start = cli::parse_time_arg("--start", args.value("--start"), false);

    const std::string path = file_to_play(args);
    if (path.empty())
        return 1;
    // The player starts a file elsewhere than at its start by a seek made as
    // soon as its output opens, before the first chunk; its seeks are in
    // whole milliseconds, so a block count is taken to the millisecond it
    // falls in, and playback starts at most a millisecond's blocks early.
    if (start) {
        cli::Event e{cli::Event::Seek, 0, (int64_t) start->to_ms(sample_rate(ctx, path))};
        events.insert(std::find_if(events.begin(), events.end(),
                                   [](const cli::Event &x) { return x.at > 0 || x.kind > cli::Event::Pause; }),
                      e);
    }
    Sink sink;
    if (!open_sink(ctx, args, path, sink))
        return 1;
    InputPlugin *ip = ctx.plugin().input();
    if (!ip->play_file) {
        cli::error("the plug-in cannot play");
        return 1;
    }
    // A reader that goes away must not kill us before the output is closed.
    signal(SIGPIPE, SIG_IGN);
    const bool progress = isatty(STDERR_FILENO) && !args.flag("--quiet") && !args.flag("--trace");
    const Played played = play_through(ip, path, *sink.output, args, events, progress);
    if (!played.started)
        return 1;
    return conclude(ctx, path, played, sink, progress);
}

cli::Registrar reg({"play", "play a file through the plug-in, as the player does",
                    "usage: orvane-host play [FILE] [-o OUT.wav [-f] | -o - | --null] [--realtime]\n"
                    "                        [--pause-at T] [--resume-at T] [--seek-at T:TARGET]\n"
                    "                        [--stop-at T] [--start TIME] [--quiet]\n"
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
                    "  --start TIME           start at TIME: a block count (88200, or 88200s) or\n"
                    "                         mm:ss with a fraction of a second if wanted\n"
                    "                         (1:02.5), as flac's --skip. It is a seek made\n"
                    "                         through mseek as the output opens, so the times\n"
                    "                         above count from there; seeks are in whole\n"
                    "                         milliseconds, so a block count starts up to\n"
                    "                         a millisecond's blocks before it\n"
                    "A seek lands on its target block (TARGET x rate / 1000): the output is\n"
                    "flushed to that block's time, in whole milliseconds, and its first chunk\n"
                    "after the flush begins at that block. A target before the start is the\n"
                    "start; one at or past the end ends the playback.\n"
                    "\n"
                    "Exit status: 0 when the playback ended or was stopped, 1 when the plug-in\n"
                    "refused the file or the output failed (one line on stderr says why), 2 on\n"
                    "a usage error.\n",
                    run});

} // namespace
