#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/resource.h>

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
    if (!b.empty())
        fwrite(b.data(), 1, b.size(), f);
    fclose(f);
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
    RunOptions opts;
    opts.argv = argv;
    opts.stdin_data = stdin_data;
    return run_with(opts);
}

RunResult run_with(const RunOptions &opts) { return Spawned(opts).finish(); }

Spawned::Spawned(const RunOptions &opts) : stdin_data_(opts.stdin_data), timeout_s_(opts.timeout_s)
{
    // Everything the child needs, made now: between fork and exec it may
    // not allocate (another thread may hold the allocator's lock).
    std::vector<char *> args;
    for (auto &a : opts.argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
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
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = opts.fsize_limit < 0 ? RLIM_INFINITY : (rlim_t) opts.fsize_limit;
    bool set_limit = opts.fsize_limit >= 0, ignore_xfsz = opts.ignore_sigxfsz;

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (cwd && chdir(cwd) != 0)
            _exit(126);
        if (set_limit)
            setrlimit(RLIMIT_FSIZE, &limit);
        if (ignore_xfsz) {
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = SIG_IGN;
            sigaction(SIGXFSZ, &sa, nullptr);
        }
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) {
        close(in_);
        close(out_);
        close(err_);
        throw std::runtime_error("fork failed");
    }
}

Spawned::~Spawned()
{
    if (!finished_) {
        kill(pid_, SIGKILL);
        kill(pid_, SIGCONT);
        finish();
    }
}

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
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        ended_ = true;
        status_ = st;
        return false;
    }
    return true;
}

RunResult Spawned::finish()
{
    finished_ = true;
    RunResult r{0, "", "", false};
    size_t written = 0;
    if (stdin_data_.empty()) {
        close(in_);
        in_ = -1;
    } else {
        fcntl(in_, F_SETFL, O_NONBLOCK);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s_);
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {in_, POLLOUT, 0}};
        int nfds = in_ >= 0 ? 3 : 2;
        int left = (int) std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now())
                       .count();
        if (left <= 0 && !r.timed_out) {
            r.timed_out = true;
            kill(pid_, SIGKILL);
            kill(pid_, SIGCONT);
        }
        if (poll(fds, nfds, r.timed_out ? 1000 : std::min(left, 1000)) < 0 && errno != EINTR)
            break;
        char buf[65536];
        for (int k = 0; k < 2; k++) {
            bool &open = k == 0 ? out_open : err_open;
            if (open && (fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = read(fds[k].fd, buf, sizeof buf);
                if (n <= 0)
                    open = false;
                else
                    (k == 0 ? r.out : r.err).append(buf, (size_t) n);
            }
        }
        if (in_ >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in_, stdin_data_.data() + written, stdin_data_.size() - written);
            if (n > 0)
                written += (size_t) n;
            if (n < 0 || written == stdin_data_.size()) {
                close(in_);
                in_ = -1;
            }
        }
    }
    if (in_ >= 0)
        close(in_);
    close(out_);
    close(err_);
    int status = status_;
    if (!ended_)
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::vector<std::string> fault_env(const std::string &kind, long n, const std::string &mark,
                                   const std::string &call)
{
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
