// SPDX-License-Identifier: BSD-2-Clause
#include "support.h"

#include "../../src/host/file_update.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <ctime>
#include <cerrno>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/resource.h>

namespace testing_support {

orvane::LoadedPlugin &plugin()
{
    // Loaded on first use and kept until exit. A failure aborts because a throw would leave the
    // static unset, and every later call would try the load again.
    static std::unique_ptr<orvane::LoadedPlugin> p = [] {
        std::string err;
        auto loaded = orvane::LoadedPlugin::load(TAVREL_PLUGIN_PATH, err);
        if (!loaded) {
            fprintf(stderr, "cannot load the plug-in: %s\n", err.c_str());
            std::abort();
        }
        return loaded;
    }();
    return *p;
}

InputPlugin *input() { return plugin().input(); }

const Api &api()
{
    static Api a = [] {
        Api x;
        std::string missing;
        bool found = orvane::lookup_ops(plugin(), x, missing);
#define TESTING_SUPPORT_GET(name)                                                         \
    x.name = plugin().function<decltype(x.name)>(#name);                                   \
    if (!x.name) {                                                                        \
        missing += (missing.empty() ? "" : ", ") + std::string(#name);                    \
        found = false;                                                                    \
    }
#define TESTING_SUPPORT_NOT_HERE(name)
        TAVREL_EXPORTS(TESTING_SUPPORT_NOT_HERE, TESTING_SUPPORT_NOT_HERE, TESTING_SUPPORT_GET,
                       TESTING_SUPPORT_NOT_HERE)
#undef TESTING_SUPPORT_GET
#undef TESTING_SUPPORT_NOT_HERE
        if (!found) {
            fprintf(stderr, "the plug-in does not export %s\n", missing.c_str());
            std::abort();
        }
        return x;
    }();
    return a;
}

VFSFile *memory_file(std::shared_ptr<Bytes> bytes, bool writable, bool streaming)
{
    return orvane::vfs_from_backend(orvane::memory_backend(std::move(bytes), writable, streaming));
}

// Copies the bytes, so the caller's buffer may change or go away while the file is open.
VFSFile *memory_file(const Bytes &bytes) { return memory_file(std::make_shared<Bytes>(bytes)); }

void close_file(VFSFile *f) { orvane::vfs_fclose(f); }

void put16(Bytes &b, uint16_t v)
{
    b.push_back((uint8_t) v);
    b.push_back((uint8_t) (v >> 8));
}

void put32(Bytes &b, uint32_t v)
{
    // Least significant byte first: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t) (v >> (8 * i)));
}

void put_str(Bytes &b, const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An empty result means there is no such directory; fixture_files then returns an empty list
// instead of failing.
std::string fixtures_dir()
{
    struct stat st;
    if (stat(FIXTURES_DIR, &st) == 0 && S_ISDIR(st.st_mode))
        return FIXTURES_DIR;
    return "";
}

std::string unrecognised_words(const std::string &name)
{
    static const std::map<std::string, std::string> said = {
        {"empty.ape", "empty"},
        {"mac-then-nothing.ape", "Monkey's Audio 3.92: versions below 3.95 are not supported"},
        {"header-only-3900.ape", "Monkey's Audio 3.90: versions below 3.95 are not supported"},
        {"crafted-negative-item-count.ape", "not decodable: the header announces more than 153391689 frames"},
    };
    auto it = said.find(name);
    return it != said.end() ? it->second : "not a Monkey's Audio file (the plug-in does not recognise it)";
}

std::vector<std::string> fixture_files()
{
    std::vector<std::string> out;
    std::string dir = fixtures_dir();
    if (dir.empty())
        return out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            auto ends = [&](const std::string &suffix) {
                // The name must be longer than the suffix, so a file called just ".ape" does not
                // count.
                return n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
            };
            if (ends(".ape") || ends(".apev2"))
                out.push_back(n);
        }
        closedir(d);
    }
    // readdir promises no order; sorting gives the same list on every run.
    std::sort(out.begin(), out.end());
    return out;
}

Bytes read_file(const std::string &path)
{
    Bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        throw std::runtime_error("cannot read " + path);
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

void write_file(const std::string &path, const Bytes &b)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + path);
    // An empty file has no data to point at.
    const bool ok = b.empty() || fwrite(b.data(), 1, b.size(), f) == b.size();
    // fclose comes first in the condition so that the stream is closed even after a short write.
    // Its own result matters too, since buffered data may fail only when it is flushed here.
    if (fclose(f) != 0 || !ok)
        throw std::runtime_error("cannot write " + path);
}

namespace {
std::vector<std::string> &temp_dirs()
{
    static std::vector<std::string> dirs;
    static bool registered = false;
    if (!registered) {
        registered = true;
        // Registered after dirs has been constructed. Exit undoes things in reverse order, so the
        // vector still exists when this handler walks it.
        atexit([] {
            for (auto &d : temp_dirs())
                if (system(("rm -rf '" + d + "'").c_str()) != 0) {
                }
        });
    }
    return dirs;
}
} // namespace

std::string temp_dir()
{
    char tmpl[] = "/tmp/tavrel-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    temp_dirs().push_back(tmpl);
    return tmpl;
}

namespace {
// Set before any test runs, and so before any program is started.
const std::string the_state_home = [] {
    const std::string d = temp_dir() + "/state";
    mkdir(d.c_str(), 0700);
    setenv("XDG_STATE_HOME", d.c_str(), 1);
    return d;
}();
} // namespace

std::string state_home() { return the_state_home; }
std::string rollback_dir() { return the_state_home + "/orvane/rollback"; }

std::string pending_record(const std::string &file)
{
    const std::string record = orvane::record_path_of(file);
    struct stat st;
    return !record.empty() && lstat(record.c_str(), &st) == 0 ? record : "";
}

std::vector<std::string> names_in(const std::string &dir)
{
    // A directory that cannot be opened gives the same empty list as an empty one.
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string listing(const std::string &dir)
{
    std::string out;
    for (const std::string &n : names_in(dir))
        out += n + " ";
    return out;
}

std::string repeat(const std::string &s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += s;
    return out;
}

std::string bin(const std::string &name) { return std::string(BIN_DIR) + "/" + name; }
std::string host_program() { return ORVANE_HOST_PATH; }

RunResult run(const std::vector<std::string> &argv, const std::string &stdin_data)
{
    return run(argv, stdin_data, RunLimits{});
}

RunResult run(const std::vector<std::string> &argv, const std::string &stdin_data, const RunLimits &limits)
{
    RunOptions opts;
    opts.argv = argv;
    opts.stdin_data = stdin_data;
    opts.timeout_seconds = limits.timeout_seconds;
    opts.address_space_bytes = limits.address_space_bytes;
    // In RunLimits a file size of 0 means no limit, but in RunOptions 0 is a real limit of no
    // bytes, hence the -1.
    opts.fsize_limit = limits.file_size_bytes > 0 ? (long long) limits.file_size_bytes : -1;
    opts.measure = true;
    return run_with(opts);
}

RunResult run_with(const RunOptions &opts) { return Spawned(opts).finish(); }

namespace {

double seconds_since(const timespec &t0)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 5.9 s to 7.1 s it is 2 - 0.8 = 1.2.
    return (double) (now.tv_sec - t0.tv_sec) + (double) (now.tv_nsec - t0.tv_nsec) / 1e9;
}

} // namespace

Spawned::Spawned(const RunOptions &opts) : stdin_data_(opts.stdin_data), timeout_seconds_(opts.timeout_seconds)
{
    // Everything the child needs, made now: between fork and exec it only
    // makes system calls (another thread may hold the allocator's lock).
    // Measured, the program runs under run-measured, which reports its own
    // peak memory: a child started straight from this process would begin
    // its count with ours.
    std::vector<std::string> full;
    // mkstemp creates the report file to reserve its name, and only the name is passed on. finish
    // reads the number from it and deletes it.
    if (opts.measure) {
        char report[] = "/tmp/tavrel-rss-XXXXXX";
        const int report_fd = mkstemp(report);
        if (report_fd < 0)
            throw std::runtime_error("mkstemp failed");
        close(report_fd);
        report_ = report;
        full = {RUN_MEASURED_PATH, report_, "--"};
    }
    full.insert(full.end(), opts.argv.begin(), opts.argv.end());
    std::vector<char *> args;
    // The pointers lead into the strings of full, which must not change from here until the exec;
    // the same holds for env_strings and envp.
    for (auto &a : full)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Comparing with the "=" included keeps longer names apart: a given HOME=/x replaces the
        // inherited HOME but leaves HOMEDIR alone. Dropping the old entry avoids two values for
        // one name.
        for (auto &x : opts.env)
            if (x.compare(0, name.size() + 1, name + "=") == 0)
                replaced = true;
        if (!replaced)
            env_strings.push_back(entry);
    }
    env_strings.insert(env_strings.end(), opts.env.begin(), opts.env.end());
    std::vector<char *> envp;
    for (auto &e : env_strings)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const char *cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
    // Limits in 64 bits on every target, a 32-bit one would wrap; run-measured
    // and the program inherit them, and an ignored SIGXFSZ, through exec.
    struct rlimit64 fsize, as;
    fsize.rlim_cur = fsize.rlim_max = opts.fsize_limit < 0 ? RLIM64_INFINITY : (rlim64_t) opts.fsize_limit;
    as.rlim_cur = as.rlim_max = opts.address_space_bytes ? (rlim64_t) opts.address_space_bytes : RLIM64_INFINITY;
    const bool set_fsize = opts.fsize_limit >= 0, set_as = opts.address_space_bytes > 0;
    const bool ignore_xfsz = opts.ignore_sigxfsz;

    int in[2], out[2], err[2];
    // Close-on-exec matters for the child's copy of in[1]: if that stayed open, the program would
    // never see the end of its stdin. The copies dup2 makes on 0, 1 and 2 do not carry the flag.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    // The time limit counts from here, so time a test spends before calling finish is part of it.
    clock_gettime(CLOCK_MONOTONIC, &started_);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The directory changes before the exec, so a relative program path is looked up from the
        // new one.
        if (cwd && chdir(cwd) != 0)
            _exit(126);
        if ((set_fsize && setrlimit64(RLIMIT_FSIZE, &fsize) != 0) || (set_as && setrlimit64(RLIMIT_AS, &as) != 0))
            _exit(125);
        if (ignore_xfsz) {
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = SIG_IGN;
            sigaction(SIGXFSZ, &sa, nullptr);
        }
        execve(args[0], args.data(), envp.data());
        // _exit rather than exit, which would run the atexit handler in the child and delete the
        // temporary directories of the running tests. Status 127 means the exec failed, 126 the
        // directory, 125 the limits.
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: with out[1] or err[1] still open here,
    // finish would never read the end of that output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // No destructor runs for an object whose constructor throws, so the pipes and the report file
    // are released here.
    if (pid_ < 0) {
        close(in_);
        close(out_);
        close(err_);
        if (!report_.empty())
            unlink(report_.c_str());
        throw std::runtime_error("fork failed");
    }
}

Spawned::~Spawned()
{
    if (!finished_) {
        // One that has ended was reaped: its number may be another's now.
        if (!ended_) {
            kill(pid_, SIGKILL);
            kill(pid_, SIGCONT);
        }
        finish();
    }
}

// Checks every 5 ms, so a timeout of 20 gives five checks. False means either that time ran out or
// that the child ended; running() tells which. A stop leaves the child to be waited for again,
// while an end reaps it.
bool Spawned::wait_stopped(int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 5) {
        int st;
        pid_t r = waitpid(pid_, &st, WUNTRACED | WNOHANG);
        if (r == pid_) {
            if (WIFSTOPPED(st))
                return true;
            ended_ = true;
            status_ = st;
            return false;
        }
        usleep(5000);
    }
    return false;
}

void Spawned::resume() { kill(pid_, SIGCONT); }

bool Spawned::running()
{
    if (ended_)
        return false;
    int st;
    // With WNOHANG the result is 0 while the child lives. The call that returns its number also
    // reaps it, and the status can be had only that once.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        ended_ = true;
        status_ = st;
        return false;
    }
    return true;
}

// Returns -1 on timeout, the exit status, or 128 plus the signal, so 137 for SIGKILL. The output
// pipes are not read here: a child that fills one blocks, and this runs into the timeout.
int Spawned::wait_exit(int timeout_ms)
{
    for (int waited = 0; running(); waited += 5) {
        if (waited >= timeout_ms)
            return -1;
        usleep(5000);
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

RunResult Spawned::finish()
{
    // Set first, so that the destructor does not finish the same child twice.
    finished_ = true;
    RunResult r{0, "", "", false};
    size_t written = 0;
    if (stdin_data_.empty()) {
        // Nothing to send: closing at once lets a program that reads stdin see its end.
        close(in_);
        in_ = -1;
    } else {
        // A blocking write of a large input could wait for the child while the child waits for its
        // full output to be read. Non-blocking, each write takes what fits and the loop goes back
        // to reading.
        fcntl(in_, F_SETFL, O_NONBLOCK);
    }
    auto too_long = [&] {
        // Kills once only. The flag also changes the waits below: poll gets a fixed second and
        // waitpid may block.
        if (r.timed_out)
            return;
        r.timed_out = true;
        // The program has run too long: it goes, and the test learns so
        // rather than waiting for ever.
        kill(pid_, SIGKILL);
        kill(pid_, SIGCONT);
    };
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        const double left = timeout_seconds_ - seconds_since(started_);
        if (left <= 0)
            too_long();
        pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {in_, POLLOUT, 0}};
        int nfds = in_ >= 0 ? 3 : 2;
        // The extra millisecond keeps a tiny remainder from becoming a zero timeout: 0.0004 s left
        // gives 1 ms. The cap makes the loop look at the clock at least once a second.
        const int n = poll(fds, nfds, r.timed_out ? 1000 : (int) std::min(left * 1000 + 1, 1000.0));
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        char buf[65536];
        for (int k = 0; k < 2; k++) {
            bool &open = k == 0 ? out_open : err_open;
            // A hang-up may come with data still in the pipe, so it leads to a read as well; only
            // a read that returns nothing closes the stream.
            if (open && (fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t got = read(fds[k].fd, buf, sizeof buf);
                if (got <= 0)
                    open = false;
                else
                    (k == 0 ? r.out : r.err).append(buf, (size_t) got);
            }
        }
        if (in_ >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = write(in_, stdin_data_.data() + written, stdin_data_.size() - written);
            if (put > 0)
                written += (size_t) put;
            // Closing after the last byte gives the child its end of input; a failed write ends
            // the feeding without failing the run.
            if (put < 0 || written == stdin_data_.size()) {
                close(in_);
                in_ = -1;
            }
        }
    }
    // Still open if the child closed both outputs before taking all its input.
    if (in_ >= 0)
        close(in_);
    close(out_);
    close(err_);
    // Holds the stored status if the child was reaped earlier; ended_ then skips the loop.
    int status = status_;
    // A child that closed its output but goes on running is still bound by
    // the time limit.
    while (!ended_) {
        // Polls while time is left, but blocks once the child has been killed, as its end is then
        // certain to come.
        pid_t w = waitpid(pid_, &status, r.timed_out ? 0 : WNOHANG);
        if (w == pid_ || (w < 0 && errno != EINTR))
            break;
        if (seconds_since(started_) >= timeout_seconds_) {
            too_long();
            continue;
        }
        usleep(2000);
    }
    r.seconds = seconds_since(started_);
    // A run killed for its time gives 137, which a program could also return itself; timed_out
    // tells them apart.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!report_.empty()) {
        if (FILE *f = fopen(report_.c_str(), "r")) {
            if (fscanf(f, "%ld", &r.max_rss_kib) != 1)
                r.max_rss_kib = 0;
            fclose(f);
        }
        unlink(report_.c_str());
    }
    return r;
}

std::vector<std::string> fault_env(const std::string &kind, long n, const std::string &mark,
                                   const std::string &call)
{
    // AddressSanitizer refuses to start when another preloaded library comes before its runtime,
    // so that check is turned off. Options already set are kept in front: "a=1" becomes
    // "a=1:verify_asan_link_order=0".
    const char *asan = getenv("ASAN_OPTIONS");
    std::string asan_options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                               "verify_asan_link_order=0";
    std::vector<std::string> env = {"LD_PRELOAD=" FAULT_SHIM_PATH, "ORVANE_FAULT=" + kind,
                                    "ORVANE_FAULT_AT=" + std::to_string(n), "ORVANE_FAULT_MARK=" + mark,
                                    "ASAN_OPTIONS=" + asan_options};
    if (!call.empty())
        env.push_back("ORVANE_FAULT_CALL=" + call);
    return env;
}

// ---- JSON ----

const Json &Json::operator[](const std::string &key) const
{
    // A static object, so the returned reference stays valid and chained lookups such as
    // j["a"]["b"] end in null when a key is absent.
    static const Json null;
    if (kind != Object)
        return null;
    auto it = obj.find(key);
    return it == obj.end() ? null : it->second;
}

namespace {

// Recursive descent over s, where i is the next unread character and each method leaves it just
// past what it took. The text is held by reference and must outlive the parser. Reading s[i] at i
// == s.size() yields a zero character, so cut-off input ends in fail.
struct Parser {
    const std::string &s;
    size_t i = 0;

    [[noreturn]] void fail(const char *what)
    {
        throw std::runtime_error(std::string("JSON: ") + what + " at " + std::to_string(i));
    }
    void ws()
    {
        while (i < s.size() && isspace((unsigned char) s[i]))
            i++;
    }
    static void utf8(std::string &out, unsigned cp)
    {
        // The lead byte tells the length and each later byte carries six bits: U+00E9 becomes C3
        // A9.
        if (cp < 0x80) out += (char) cp;
        else if (cp < 0x800) { out += (char) (0xC0 | (cp >> 6)); out += (char) (0x80 | (cp & 63)); }
        else if (cp < 0x10000) { out += (char) (0xE0 | (cp >> 12)); out += (char) (0x80 | ((cp >> 6) & 63)); out += (char) (0x80 | (cp & 63)); }
        else { out += (char) (0xF0 | (cp >> 18)); out += (char) (0x80 | ((cp >> 12) & 63)); out += (char) (0x80 | ((cp >> 6) & 63)); out += (char) (0x80 | (cp & 63)); }
    }
    unsigned hex4()
    {
        if (i + 4 > s.size()) fail("short escape");
        unsigned v = (unsigned) std::stoul(s.substr(i, 4), nullptr, 16);
        i += 4;
        return v;
    }
    std::string string()
    {
        if (s[i] != '"') fail("expected string");
        i++;
        std::string out;
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\') { out += c; continue; }
            if (i >= s.size()) fail("bad escape");
            char e = s[i++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                unsigned cp = hex4();
                // Characters above U+FFFF come as two escapes: D83D and DE00 give 0x10000 + 0xF400
                // + 0x200 = 0x1F600.
                if (cp >= 0xD800 && cp < 0xDC00 && s.compare(i, 2, "\\u") == 0) {
                    i += 2;
                    unsigned lo = hex4();
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                utf8(out, cp);
                break;
            }
            // Covers the quote, the backslash and the slash, which stand for themselves.
            default: out += e;
            }
        }
        if (i >= s.size()) fail("unterminated string");
        i++;
        return out;
    }
    Json value()
    {
        ws();
        if (i >= s.size()) fail("unexpected end");
        Json j;
        char c = s[i];
        if (c == '{') {
            j.kind = Json::Object;
            i++;
            ws();
            if (s[i] == '}') { i++; return j; }
            for (;;) {
                ws();
                std::string k = string();
                ws();
                if (s[i++] != ':') fail("expected :");
                // A key that occurs twice keeps its later value.
                j.obj[k] = value();
                ws();
                if (s[i] == ',') { i++; continue; }
                if (s[i] == '}') { i++; return j; }
                fail("expected , or }");
            }
        }
        if (c == '[') {
            j.kind = Json::Array;
            i++;
            ws();
            if (s[i] == ']') { i++; return j; }
            for (;;) {
                j.arr.push_back(value());
                ws();
                if (s[i] == ',') { i++; continue; }
                if (s[i] == ']') { i++; return j; }
                fail("expected , or ]");
            }
        }
        if (c == '"') { j.kind = Json::String; j.str = string(); return j; }
        if (s.compare(i, 4, "true") == 0) { i += 4; j.kind = Json::Bool; j.b = true; return j; }
        if (s.compare(i, 5, "false") == 0) { i += 5; j.kind = Json::Bool; return j; }
        if (s.compare(i, 4, "null") == 0) { i += 4; return j; }
        size_t end;
        // stod takes the longest number it can and reports its length: for "12.5,7" end is 4, and
        // i then rests on the comma.
        j.num = std::stod(s.substr(i), &end);
        if (end == 0) fail("bad value");
        i += end;
        j.kind = Json::Number;
        return j;
    }
};

} // namespace

Json parse_json(const std::string &text)
{
    Parser p{text};
    Json j = p.value();
    p.ws();
    // One value must fill the whole text: "1 2" fails at 2.
    if (p.i != text.size())
        p.fail("trailing text");
    return j;
}

} // namespace testing_support
