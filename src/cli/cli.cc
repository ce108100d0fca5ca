// SPDX-License-Identifier: BSD-2-Clause
#include "cli.h"

#include "../host/file_update.h"
#include "../host/vfs.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

std::map<std::string, Verb> &verbs()
{
    // A function-local static exists from the first call on, so Registrars in other files can use
    // it at start-up in whatever order they run.
    static std::map<std::string, Verb> v;
    return v;
}

std::string beside_program(const std::string &name)
{
    char buf[PATH_MAX];
    // readlink adds no terminator, so one byte is kept for it. If the link cannot be read, the
    // bare name is returned.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return name;
    buf[n] = 0;
    std::string self = buf;
    size_t slash = self.rfind('/');
    return slash == std::string::npos ? name : self.substr(0, slash + 1) + name;
}

std::vector<std::string> plugin_places()
{
    // In the build, beside this program; installed, in the host's folder of
    // input plug-ins.
    std::vector<std::string> places = {beside_program("tavrel.so")};
#ifdef TAVREL_PLUGIN_FROM_BINDIR
    places.push_back(beside_program(TAVREL_PLUGIN_FROM_BINDIR));
#endif
    return places;
}

orvane::LoadedPlugin &Context::plugin()
{
    if (!loaded) {
        std::string path = plugin_path;
        if (path.empty()) {
            const std::vector<std::string> places = plugin_places();
            for (const std::string &p : places)
                if (access(p.c_str(), F_OK) == 0) {
                    path = p;
                    break;
                }
            if (path.empty()) {
                std::string looked;
                for (const std::string &p : places)
                    looked += (looked.empty() ? "" : " and ") + p;
                error("the plug-in was not found: looked for " + looked + "; name it with --plugin PATH");
                std::exit(1);
            }
        }
        std::string err;
        loaded = orvane::LoadedPlugin::load(path, err);
        if (!loaded) {
            error(err);
            std::exit(1);
        }
    }
    return *loaded;
}

namespace {

bool listed(const std::vector<std::string> &set, const std::string &s)
{
    return std::find(set.begin(), set.end(), s) != set.end();
}

// Short options run together, as getopt takes them: -rq is -r -q, and -j4
// is -j 4 where -j takes a value. A word that is not wholly such options
// stays as it is (and is then an unknown option).
std::vector<std::string> unclustered(const std::vector<std::string> &args, const std::vector<std::string> &flags,
                                     const std::vector<std::string> &valued)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (a == "--") {
            out.insert(out.end(), args.begin() + (long) i, args.end());
            break;
        }
        if (listed(valued, a)) { // its value is never split
            out.push_back(a);
            if (i + 1 < args.size())
                out.push_back(args[++i]);
            continue;
        }
        std::vector<std::string> split;
        bool all = a.size() > 2 && a[0] == '-' && a[1] != '-' && !listed(flags, a);
        for (size_t k = 1; all && k < a.size(); k++) {
            const std::string one = std::string("-") + a[k];
            if (listed(valued, one)) {
                split.push_back(one);
                if (k + 1 < a.size())
                    split.push_back(a.substr(k + 1));
                break;
            }
            all = listed(flags, one);
            split.push_back(one);
        }
        if (all)
            out.insert(out.end(), split.begin(), split.end());
        else
            out.push_back(a);
    }
    return out;
}

size_t distance(const std::string &a, const std::string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

} // namespace

std::string nearest(const std::string &typed, const std::vector<std::string> &words)
{
    std::string best;
    size_t best_distance = typed.size() <= 4 ? 2 : 3;
    for (const std::string &o : words) {
        if (o.size() < 3)
            continue; // -q for -x is a guess, not a hint
        size_t d = distance(typed, o);
        if (typed.size() >= 4 && o.compare(0, typed.size(), typed) == 0)
            d = std::min<size_t>(d, 1);
        if (d < best_distance) {
            best = o;
            best_distance = d;
        }
    }
    return best;
}

Args::Args(const std::vector<std::string> &args, const std::vector<std::string> &flags,
           const std::vector<std::string> &valued)
{
    auto is = [](const std::vector<std::string> &set, const std::string &s) {
        for (auto &x : set)
            if (x == s)
                return true;
        return false;
    };
    const std::vector<std::string> line = unclustered(args, flags, valued);
    bool only_positional = false;
    for (size_t i = 0; i < line.size(); i++) {
        const std::string &a = line[i];
        if (only_positional || a.size() < 2 || a[0] != '-') {
            pos_.push_back(a);
            continue;
        }
        if (a == "--") {
            only_positional = true;
            continue;
        }
        std::string name = a, val;
        bool inline_val = false;
        size_t eq = a.find('=');
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            val = a.substr(eq + 1);
            inline_val = true;
        }
        if (is(flags, name) && !inline_val) {
            flags_[name]++;
        } else if (is(valued, name)) {
            if (!inline_val) {
                if (i + 1 >= line.size())
                    throw UsageError{"option " + name + " needs a value"};
                val = line[++i];
            }
            values_[name].push_back(val);
        } else {
            std::vector<std::string> options = flags;
            options.insert(options.end(), valued.begin(), valued.end());
            const std::string near = nearest(name, options);
            throw UsageError{"unknown option " + a + (near.empty() ? "" : "; did you mean " + near + "?")};
        }
    }
}

bool Args::flag(const std::string &name) const { return flags_.count(name) > 0; }
bool Args::has(const std::string &name) const { return values_.count(name) > 0; }

const std::vector<std::string> &Args::values(const std::string &name) const
{
    // A shared empty list lets an absent option return a reference too.
    static const std::vector<std::string> none;
    auto it = values_.find(name);
    return it == values_.end() ? none : it->second;
}

std::string Args::value(const std::string &name, const std::string &def) const
{
    auto &v = values(name);
    // The last one given wins: "-j 2 -j 4" gives "4". An option given an empty value returns that,
    // not def.
    return v.empty() ? def : v.back();
}

void use_charsets(const std::vector<std::string> &values)
{
    if (values.empty())
        return;
    std::vector<std::string> list;
    for (const std::string &v : values)
        for (const std::string &name : orvane::split_charsets(v)) {
            if (!orvane::charset_known(name))
                throw UsageError{"unknown character set '" + name + "'"};
            list.push_back(name);
        }
    // Set only once every name has passed, so a bad one changes nothing.
    orvane::set_fallback_charsets(list);
}

const char *const UNNAMED_CHARSET =
    "the tag's text is not UTF-8 and no character set named decodes it; name one with --charset, e.g. GB18030";

void append_printable(std::string &out, const char *p, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    auto escaped = [&](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    };
    for (size_t i = 0; i < n;) {
        const unsigned char c = (unsigned char) p[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == 0x1B) {
            out += "\\e";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            escaped(c);
        } else if (c < 0x80) {
            out += (char) c;
        } else {
            const gunichar u = g_utf8_get_char_validated(p + i, (gssize) (n - i));
            if (u == (gunichar) -1 || u == (gunichar) -2) {
                escaped(c); // not UTF-8: the byte alone
            } else {
                const size_t len = (size_t) (g_utf8_next_char(p + i) - (p + i));
                for (size_t k = 0; k < len; k++)
                    if (u >= 0x80 && u <= 0x9F)
                        escaped((unsigned char) p[i + k]); // a C1 control, as UTF-8
                    else
                        out += p[i + k];
                i += len;
                continue;
            }
        }
        i++;
    }
}

std::string printable(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    append_printable(out, text.data(), text.size());
    return out;
}

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    const char *p = s.data(), *end = s.data() + s.size();
    while (p < end) {
        const unsigned char c = (unsigned char) *p;
        if (c >= 0x80) {
            // A whole UTF-8 character stays as it is; a byte that begins none
            // is written as the text \xHH, so that the line is always JSON.
            const gunichar u = g_utf8_get_char_validated(p, end - p);
            if (u == (gunichar) -1 || u == (gunichar) -2) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\\\x%02x", c);
                out += buf;
                p++;
                continue;
            }
            const char *next = g_utf8_next_char(p);
            out.append(p, next);
            p = next;
            continue;
        }
        p++;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += (char) c;
            }
        }
    }
    return out + "\"";
}

std::string clock_text(double seconds)
{
    long s = (long) (seconds + 0.5);
    char buf[32];
    snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

std::string json_file(const std::string &path)
{
    std::string out = "\"file\": " + json_string(path);
    if (!g_utf8_validate(path.data(), (gssize) path.size(), nullptr)) {
        gchar *b64 = g_base64_encode((const guchar *) path.data(), path.size());
        out += std::string(", \"file_bytes\": \"") + b64 + "\"";
        g_free(b64);
    }
    return out;
}

void error(const std::string &message) { fprintf(stderr, "orvane-host: %s\n", printable(message).c_str()); }

VFSFile *open_file(const std::string &path, const char *mode) { return orvane::vfs_fopen(path.c_str(), mode); }

std::string system_reason(int err)
{
    std::string s = std::strerror(err);
    // Lowers the first letter unless a second capital follows, as in an acronym.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z')))
        s[0] = (char) (s[0] - 'A' + 'a');
    return s;
}

namespace {
int stdout_error = 0; // the first failed write's errno
}

void note_write_failed(FILE *out, int err)
{
    if (out == stdout && !stdout_error)
        stdout_error = err ? err : EIO;
}

bool flush_stdout()
{
    errno = 0;
    if (fflush(stdout) != 0)
        note_write_failed(stdout, errno);
    // An earlier write's failure whose reason went by unnoted.
    if (ferror(stdout))
        note_write_failed(stdout, EIO);
    return stdout_error == 0;
}

std::string stdout_failure()
{
    return stdout_error ? "standard output: write failed: " + system_reason(stdout_error) : std::string();
}

VFSFile *open_input(const std::string &path, std::string &why, long *size)
{
    const std::string local = orvane::uri_to_path(path);
    struct stat st;
    // A folder opens for reading on Linux; its reads are what fail.
    if (!local.empty() && stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        why = path + " is a folder, not a file";
        errno = EISDIR;
        return nullptr;
    }
    // Nor is anything else but a regular file read: a FIFO would wait for a
    // writer for ever, a device never end.
    if (!local.empty() && stat(local.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        why = path + " is " + (S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISSOCK(st.st_mode) ? "a socket" : "a device") +
              ", not a regular file; not read";
        errno = ENXIO;
        return nullptr;
    }
    errno = 0;
    VFSFile *f = orvane::vfs_fopen(path.c_str(), "rb");
    if (!f) {
        const int err = errno ? errno : EIO;
        const std::string problem = orvane::take_open_problem();
        why = !problem.empty() ? problem
                               : "cannot open " + path + ": " +
                                     (local.empty() ? std::string("not a local file") : system_reason(err));
        errno = err;
        return nullptr;
    }
    if (size) {
        orvane::vfs_fseek(f, 0, SEEK_END);
        *size = orvane::vfs_ftell(f);
        orvane::vfs_rewind(f);
    }
    return f;
}

} // namespace cli
