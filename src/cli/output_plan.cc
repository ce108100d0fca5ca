// SPDX-License-Identifier: BSD-2-Clause
#include "output_plan.h"

#include <glib.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <sys/stat.h>
#include <utility>

namespace cli {

namespace {

std::string output_of(const batch::Input &in, const OutputNaming &naming)
{
    if (!naming.file.empty())
        return naming.file;
    if (naming.dir.empty())
        return with_ending(in.path, naming.ending);
    return naming.dir + (naming.dir.back() == '/' ? "" : "/") + with_ending(in.relative, naming.ending);
}

using Identity = std::pair<dev_t, ino_t>;

} // namespace

bool has_ape_ending(const std::string &s)
{
    return s.size() > 4 && g_ascii_strcasecmp(s.c_str() + s.size() - 4, ".ape") == 0;
}

std::string with_ending(const std::string &name, const std::string &ending)
{
    return (has_ape_ending(name) ? name.substr(0, name.size() - 4) : name) + ending;
}

std::string place_of(const std::string &path)
{
    std::vector<std::string> parts;
    for (size_t at = 0; at <= path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    // The last name is not resolved: a link there is replaced by an output,
    // never written through.
    const std::string name = parts.back();
    parts.pop_back();
    const bool absolute = !path.empty() && path[0] == '/';
    for (size_t k = parts.size() + 1; k-- > 0;) {
        std::string prefix = absolute ? "/" : "";
        for (size_t j = 0; j < k; j++)
            if (!parts[j].empty())
                prefix += (prefix.empty() || prefix.back() == '/' ? "" : "/") + parts[j];
        if (prefix.empty())
            prefix = ".";
        char *real = realpath(prefix.c_str(), nullptr);
        if (!real)
            continue;
        std::string out = real;
        free(real);
        for (size_t j = k; j < parts.size(); j++) {
            if (parts[j].empty() || parts[j] == ".")
                continue;
            if (parts[j] == "..") {
                const size_t slash = out.rfind('/');
                out.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
                continue;
            }
            out += (out.back() == '/' ? "" : "/") + parts[j];
        }
        return out + (out.back() == '/' ? "" : "/") + name;
    }
    return path; // not even the current folder resolves
}

OutputPlan plan_outputs(const std::vector<batch::Input> &inputs, const OutputNaming &naming)
{
    OutputPlan p;
    const size_t n = inputs.size();
    p.outs.resize(n);
    p.clash.resize(n);
    std::vector<Identity> own(n, Identity(0, 0));
    std::vector<bool> first(n);
    // The inputs an output must not be: every file named, and every file
    // found in a folder that is named as Monkey's Audio (an earlier run's
    // outputs found in the tree are not inputs to keep, they are outputs).
    std::map<Identity, size_t> input_at;
    for (size_t i = 0; i < n; i++) {
        p.outs[i] = output_of(inputs[i], naming);
        first[i] = !inputs[i].walked || has_ape_ending(inputs[i].path);
        struct stat st;
        if (stat(inputs[i].path.c_str(), &st) == 0) {
            own[i] = {st.st_dev, st.st_ino};
            if (first[i])
                input_at.emplace(own[i], i);
        }
    }
    std::map<std::string, size_t> claimed;
    auto claim = [&](size_t i) {
        const std::string &out = p.outs[i];
        if (out == "-")
            return; // standard output: one input only
        auto [it, fresh] = claimed.emplace(place_of(out), i);
        if (!fresh) {
            p.clash[i] = "its output " + out + " is also that of " + inputs[it->second].path;
            return;
        }
        struct stat st;
        if (stat(out.c_str(), &st) != 0)
            return;
        const Identity id(st.st_dev, st.st_ino);
        auto in = input_at.find(id);
        // Its own input is the output file's own refusal to say.
        if (in == input_at.end() || id == own[i])
            return;
        const std::string &other = inputs[in->second].path;
        p.clash[i] = "its output " + out + " is " + (other == out ? "" : "the file " + other + ", ") +
                     "an input of this run; not overwriting it";
    };
    for (bool pass : {true, false})
        for (size_t i = 0; i < n; i++)
            if (first[i] == pass)
                claim(i);
    return p;
}

} // namespace cli
