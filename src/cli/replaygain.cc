// SPDX-License-Identifier: BSD-2-Clause
#include "replaygain.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cli::replaygain {

namespace {

struct Spellings {
    const char *key;
    const char *loose[4]; // the spellings, reduced as loose() reduces them
};

const Spellings spellings[FIELDS] = {
    {"REPLAYGAIN_TRACK_GAIN", {"replaygaintrackgain", "replaygaintrack", "replaygainradio", "replaygainradiogain"}},
    {"REPLAYGAIN_TRACK_PEAK", {"replaygaintrackpeak", "replaygainradiopeak", "peakleveltrack", "peaklevelradio"}},
    {"REPLAYGAIN_ALBUM_GAIN",
     {"replaygainalbumgain", "replaygainalbum", "replaygainaudiophile", "replaygainaudiophilegain"}},
    {"REPLAYGAIN_ALBUM_PEAK",
     {"replaygainalbumpeak", "replaygainaudiophilepeak", "peaklevelalbum", "peaklevelaudiophile"}},
};

// The value's first text (values are NUL-separated).
std::string first_value(const std::string &value) { return value.substr(0, value.find('\0')); }

} // namespace

const char *key(Field f) { return spellings[f].key; }

std::string loose(const std::string &key)
{
    std::string out;
    for (char c : key)
        if (g_ascii_isalnum(c))
            out += g_ascii_tolower(c);
    return out;
}

Field field_of(const std::string &key)
{
    const std::string l = loose(key);
    for (int f = 0; f < FIELDS; f++)
        for (const char *s : spellings[f].loose)
            if (l == s)
                return (Field) f;
    return FIELDS;
}

std::string gain_text(double db)
{
    // In hundredths, so that what rounds to zero is "+0.00".
    const long long h = std::llround(db * 100);
    const long long a = h < 0 ? -h : h;
    char buf[48];
    snprintf(buf, sizeof buf, "%c%lld.%02lld dB", h < 0 ? '-' : '+', a / 100, a % 100);
    return buf;
}

std::string peak_text(double ratio)
{
    const long long m = std::llround(ratio * 1e6);
    char buf[48];
    snprintf(buf, sizeof buf, "%s%lld.%06lld", m < 0 ? "-" : "", (m < 0 ? -m : m) / 1000000,
             (m < 0 ? -m : m) % 1000000);
    return buf;
}

bool number_in(const std::string &text, double &out)
{
    const char *start = text.c_str();
    char *end = nullptr;
    const double v = g_ascii_strtod(start, &end);
    if (end == start || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

bool holds(const std::string &key_, uint32_t flags, const std::string &value, Field f)
{
    double v;
    return tags::same_key(key_, key(f)) && (flags & APE_ITEM_KIND_MASK) == APE_ITEM_TEXT &&
           number_in(first_value(value), v);
}

std::array<bool, FIELDS> present(const tags::Items &items)
{
    std::array<bool, FIELDS> has{};
    for (const tags::Item &i : items)
        for (int f = 0; f < FIELDS; f++)
            if (holds(i.key, i.flags, i.value, (Field) f))
                has[f] = true;
    return has;
}

std::vector<std::string> put(tags::Items &items, const std::vector<Value> &values, bool &changed)
{
    std::vector<std::string> replaced;
    for (const Value &v : values) {
        const std::string want = key(v.field);
        size_t at = items.size(), found = 0;
        bool same = false;
        for (size_t i = 0; i < items.size();) {
            if (field_of(items[i].key) != v.field) {
                i++;
                continue;
            }
            found++;
            if (items[i].key != want) {
                bool listed = false;
                for (const std::string &r : replaced)
                    listed = listed || r == items[i].key;
                if (!listed)
                    replaced.push_back(items[i].key);
            }
            if (at == items.size()) {
                at = i;
                same = items[i].key == want && items[i].flags == 0 && items[i].value == v.text;
                i++;
            } else {
                items.erase(items.begin() + (long) i);
            }
        }
        if (found != 1 || !same)
            changed = true;
        if (at == items.size())
            items.push_back({});
        items[at] = {want, 0, v.text};
    }
    return replaced;
}

} // namespace cli::replaygain
