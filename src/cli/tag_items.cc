#include "tag_items.h"

#include "../host/host.h"

#include <cstdio>

namespace cli::tags {

const char *const FRONT_COVER = "Cover Art (Front)";

Kind kind_of(const Item &item)
{
    switch (item.flags & APE_ITEM_KIND_MASK) {
    case APE_ITEM_TEXT: return Kind::Text;
    case APE_ITEM_LINK: return Kind::Link;
    default: return Kind::Binary; // binary, and the kind the layout reserves
    }
}

const char *kind_name(Kind kind)
{
    switch (kind) {
    case Kind::Text: return "text";
    case Kind::Binary: return "binary";
    case Kind::Link: return "link";
    }
    return "text";
}

bool read(const PluginApi &api, VFSFile *f, Items &items, std::string &why)
{
    items.clear();
    APETagItem *list = nullptr;
    size_t n = 0;
    if (!api.read_items(f, &list, &n)) {
        why = "its APEv2 tag cannot be read whole (damaged, or larger than the 24 MiB the plug-in edits)";
        return false;
    }
    try {
        items.reserve(n);
        for (size_t i = 0; i < n; i++) {
            items.push_back({list[i].key, list[i].flags, std::string((const char *) list[i].value, list[i].size)});
            // Held once at a time: a tag of covers is large.
            g_free(list[i].value);
            list[i].value = nullptr;
        }
    } catch (...) {
        api.free_items(list, n);
        throw;
    }
    api.free_items(list, n);
    return true;
}

bool write(const PluginApi &api, VFSFile *f, const Items &items)
{
    std::vector<APETagItem> list;
    list.reserve(items.size());
    for (const Item &i : items)
        list.push_back({const_cast<char *>(i.key.c_str()), i.flags,
                        reinterpret_cast<uint8_t *>(const_cast<char *>(i.value.data())), (uint32_t) i.value.size()});
    return api.write_items(f, list.data(), list.size()) != FALSE;
}

std::string key_problem(const std::string &key)
{
    if (key.size() < 2 || key.size() > 255)
        return "an APEv2 key has 2 to 255 characters, and '" + key + "' has " + std::to_string(key.size());
    for (unsigned char c : key)
        if (c < 0x20 || c > 0x7E)
            return "an APEv2 key is printable ASCII, and '" + escape(key) + "' is not";
    for (const char *reserved : {"ID3", "TAG", "OggS", "MP+"})
        if (same_key(key, reserved))
            return "'" + key + "' is not allowed as an APEv2 key (ID3, TAG, OggS and MP+ are reserved)";
    return "";
}

bool same_key(const std::string &a, const std::string &b) { return g_ascii_strcasecmp(a.c_str(), b.c_str()) == 0; }

std::vector<std::string> values_of(const Item &item)
{
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t nul = item.value.find('\0', pos);
        std::string v = item.value.substr(pos, nul == std::string::npos ? std::string::npos : nul - pos);
        if (!g_utf8_validate(v.data(), (gssize) v.size(), nullptr)) {
            gchar *t = orvane::str_to_utf8(v.c_str());
            v = t ? t : "";
            g_free(t);
        }
        out.push_back(v);
        if (nul == std::string::npos)
            return out;
        pos = nul + 1;
    }
}

namespace {

// Where the first item under the key stands, the others removed; or the end.
size_t place_of(Items &items, const std::string &key)
{
    size_t at = items.size();
    for (size_t i = 0; i < items.size();) {
        if (!same_key(items[i].key, key)) {
            i++;
        } else if (at == items.size()) {
            at = i++;
        } else {
            items.erase(items.begin() + (long) i);
        }
    }
    if (at == items.size())
        items.push_back({});
    return at;
}

} // namespace

void set(Items &items, const std::string &key, const std::vector<std::string> &values, uint32_t flags)
{
    std::string joined;
    for (size_t i = 0; i < values.size(); i++)
        joined += (i ? std::string(1, '\0') : "") + values[i];
    items[place_of(items, key)] = {key, flags, joined};
}

void set_binary(Items &items, const std::string &key, const std::string &bytes)
{
    items[place_of(items, key)] = {key, APE_ITEM_BINARY, bytes};
}

bool remove(Items &items, const std::string &key)
{
    const size_t before = items.size();
    for (size_t i = 0; i < items.size();)
        if (same_key(items[i].key, key))
            items.erase(items.begin() + (long) i);
        else
            i++;
    return items.size() != before;
}

std::string escape(const std::string &value)
{
    std::string out;
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string unescape(const std::string &line)
{
    std::string out;
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            out += line[i];
            continue;
        }
        const char next = line[++i];
        if (next == 'n')
            out += '\n';
        else if (next == 'r')
            out += '\r';
        else if (next == '\\')
            out += '\\';
        else
            out += std::string("\\") + next; // not an escape: kept as it stood
    }
    return out;
}

std::vector<std::string> lines(const Items &items)
{
    std::vector<std::string> out;
    for (const Item &i : items) {
        if (kind_of(i) == Kind::Binary) {
            out.push_back(i.key + "=<binary, " + std::to_string(i.value.size()) + " bytes>");
            continue;
        }
        for (const std::string &v : values_of(i))
            out.push_back(i.key + "=" + escape(v));
    }
    return out;
}

std::string json(const std::string &file, const Items &items)
{
    gchar *name = g_utf8_make_valid(file.c_str(), -1);
    std::string out = "{\"file\": " + json_string(name) + ", \"items\": [";
    g_free(name);
    for (size_t k = 0; k < items.size(); k++) {
        const Item &i = items[k];
        const Kind kind = kind_of(i);
        out += std::string(k ? ", " : "") + "{\"key\": " + json_string(i.key) +
               ", \"kind\": " + json_string(kind_name(kind)) +
               ", \"read_only\": " + ((i.flags & APE_ITEM_READ_ONLY) ? "true" : "false") +
               ", \"size\": " + std::to_string(i.value.size()) + ", \"values\": [";
        if (kind != Kind::Binary) {
            const std::vector<std::string> values = values_of(i);
            for (size_t v = 0; v < values.size(); v++)
                out += (v ? ", " : "") + json_string(values[v]);
        }
        out += "]}";
    }
    return out + "]}";
}

bool parse_lines(const std::string &text, std::vector<Entry> &entries, std::string &why)
{
    entries.clear();
    size_t pos = 0, number = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        number++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            why = "line " + std::to_string(number) + " is not KEY=VALUE";
            return false;
        }
        const std::string key = line.substr(0, eq), value = unescape(line.substr(eq + 1));
        const std::string problem = key_problem(key);
        if (!problem.empty()) {
            why = "line " + std::to_string(number) + ": " + problem;
            return false;
        }
        if (value.empty() || value.find('\0') != std::string::npos ||
            !g_utf8_validate(value.data(), (gssize) value.size(), nullptr)) {
            why = "line " + std::to_string(number) + ": the value of " + key + " is " +
                  (value.empty() ? "empty" : "not UTF-8 text");
            return false;
        }
        Entry *e = nullptr;
        for (Entry &x : entries)
            if (same_key(x.key, key))
                e = &x;
        if (!e) {
            entries.push_back({key, {}});
            e = &entries.back();
        }
        e->values.push_back(value);
    }
    return true;
}

} // namespace cli::tags
