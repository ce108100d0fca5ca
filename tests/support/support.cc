#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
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

namespace testing_support {

orvane::LoadedPlugin &plugin()
{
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
        if (!orvane::lookup_ops(plugin(), x, missing)) {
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

VFSFile *memory_file(const Bytes &bytes) { return memory_file(std::make_shared<Bytes>(bytes)); }

void close_file(VFSFile *f) { orvane::vfs_fclose(f); }

void put16(Bytes &b, uint16_t v)
{
    b.push_back((uint8_t) v);
    b.push_back((uint8_t) (v >> 8));
}

void put32(Bytes &b, uint32_t v)
{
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

std::string fixtures_dir()
{
    struct stat st;
    if (stat(FIXTURES_DIR, &st) == 0 && S_ISDIR(st.st_mode))
        return FIXTURES_DIR;
    return "";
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
                return n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
            };
            if (ends(".ape") || ends(".apev2"))
                out.push_back(n);
        }
        closedir(d);
    }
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

std::string bin(const std::string &name) { return std::string(BIN_DIR) + "/" + name; }
std::string host_program() { return ORVANE_HOST_PATH; }

RunResult run(const std::vector<std::string> &argv, const std::string &stdin_data)
{
    return run(argv, stdin_data, RunLimits{});
}

namespace {

double seconds_since(const timespec &t0)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double) (now.tv_sec - t0.tv_sec) + (double) (now.tv_nsec - t0.tv_nsec) / 1e9;
}

} // namespace

RunResult run(const std::vector<std::string> &argv, const std::string &stdin_data, const RunLimits &limits)
{
    // Everything the child needs is made here: it is started by posix_spawn,
    // so no code of ours runs in it between the fork and the exec (a test
    // with threads could leave a lock held there, the allocator's included).
    // The program runs under run-measured, which reports its peak memory
    // (one started straight from this process would count ours too) and
    // applies the limit.
    char report[] = "/tmp/tavrel-rss-XXXXXX";
    const int report_fd = mkstemp(report);
    if (report_fd < 0)
        throw std::runtime_error("mkstemp failed");
    close(report_fd);
    std::vector<std::string> full = {RUN_MEASURED_PATH, report};
    if (limits.address_space_bytes > 0)
        full.insert(full.end(), {"--as", std::to_string(limits.address_space_bytes)});
    if (limits.file_size_bytes > 0)
        full.insert(full.end(), {"--fsize", std::to_string(limits.file_size_bytes)});
    full.push_back("--");
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char *> args;
    for (auto &a : full)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    RunResult r{0, "", ""};
    if (spawned != 0) {
        unlink(report);
        close(in[1]);
        close(out[0]);
        close(err[0]);
        r.status = 127;
        r.err = std::string("cannot start ") + args[0] + ": " + strerror(spawned);
        return r;
    }
    size_t written = 0;
    if (stdin_data.empty())
        close(in[1]);
    else
        fcntl(in[1], F_SETFL, O_NONBLOCK);
    bool in_open = !stdin_data.empty(), out_open = true, err_open = true;
    while (out_open || err_open) {
        const double left = limits.timeout_seconds - seconds_since(t0);
        if (left <= 0) {
            // The program has run too long: it goes, and the test learns so
            // rather than waiting for ever.
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        int nfds = in_open ? 3 : 2;
        const int n = poll(fds, nfds, (int) std::min(left * 1000 + 1, 1000.0));
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        char buf[65536];
        for (int k = 0; k < 2; k++) {
            bool &open = k == 0 ? out_open : err_open;
            if (open && (fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t got = read(fds[k].fd, buf, sizeof buf);
                if (got <= 0)
                    open = false;
                else
                    (k == 0 ? r.out : r.err).append(buf, (size_t) got);
            }
        }
        if (in_open && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = write(in[1], stdin_data.data() + written, stdin_data.size() - written);
            if (put > 0)
                written += (size_t) put;
            if (put < 0 || written == stdin_data.size()) {
                close(in[1]);
                in_open = false;
            }
        }
    }
    if (in_open)
        close(in[1]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    // A child that closed its output but goes on running is still bound by
    // the timeout.
    for (;;) {
        pid_t w = waitpid(pid, &status, r.timed_out ? 0 : WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR))
            break;
        if (seconds_since(t0) >= limits.timeout_seconds) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            continue;
        }
        usleep(2000);
    }
    r.seconds = seconds_since(t0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (FILE *f = fopen(report, "r")) {
        if (fscanf(f, "%ld", &r.max_rss_kib) != 1)
            r.max_rss_kib = 0;
        fclose(f);
    }
    unlink(report);
    return r;
}

// ---- JSON ----

const Json &Json::operator[](const std::string &key) const
{
    static const Json null;
    if (kind != Object)
        return null;
    auto it = obj.find(key);
    return it == obj.end() ? null : it->second;
}

namespace {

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
                if (cp >= 0xD800 && cp < 0xDC00 && s.compare(i, 2, "\\u") == 0) {
                    i += 2;
                    unsigned lo = hex4();
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                utf8(out, cp);
                break;
            }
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
    if (p.i != text.size())
        p.fail("trailing text");
    return j;
}

} // namespace testing_support
