#include "cli.h"

#include "../host/file_update.h"
#include "../host/vfs.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

std::map<std::string, Verb> &verbs()
{
    static std::map<std::string, Verb> v;
    return v;
}

std::string beside_program(const std::string &name)
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return name;
    buf[n] = 0;
    std::string self = buf;
    size_t slash = self.rfind('/');
    return slash == std::string::npos ? name : self.substr(0, slash + 1) + name;
}

std::string default_plugin()
{
    // In the build, beside this program; installed, in the host's folder of
    // input plug-ins.
    const std::string beside = beside_program("tavrel.so");
    if (access(beside.c_str(), F_OK) == 0)
        return beside;
#ifdef TAVREL_PLUGIN_FROM_BINDIR
    const std::string installed = beside_program(TAVREL_PLUGIN_FROM_BINDIR);
    if (access(installed.c_str(), F_OK) == 0)
        return installed;
#endif
    return beside;
}

orvane::LoadedPlugin &Context::plugin()
{
    if (!loaded) {
        std::string path = plugin_path.empty() ? default_plugin() : plugin_path;
        std::string err;
        loaded = orvane::LoadedPlugin::load(path, err);
        if (!loaded) {
            error(err);
            std::exit(1);
        }
    }
    return *loaded;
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
    bool only_positional = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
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
                if (i + 1 >= args.size())
                    throw UsageError{"option " + name + " needs a value"};
                val = args[++i];
            }
            values_[name].push_back(val);
        } else {
            throw UsageError{"unknown option " + a};
        }
    }
}

bool Args::flag(const std::string &name) const { return flags_.count(name) > 0; }
bool Args::has(const std::string &name) const { return values_.count(name) > 0; }

const std::vector<std::string> &Args::values(const std::string &name) const
{
    static const std::vector<std::string> none;
    auto it = values_.find(name);
    return it == values_.end() ? none : it->second;
}

std::string Args::value(const std::string &name, const std::string &def) const
{
    auto &v = values(name);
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
    orvane::set_fallback_charsets(list);
}

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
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

void error(const std::string &message) { fprintf(stderr, "orvane-host: %s\n", message.c_str()); }

VFSFile *open_file(const std::string &path, const char *mode) { return orvane::vfs_fopen(path.c_str(), mode); }

std::string system_reason(int err)
{
    std::string s = std::strerror(err);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z')))
        s[0] = (char) (s[0] - 'A' + 'a');
    return s;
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
