// SPDX-License-Identifier: BSD-2-Clause
#include "tuple.h"

#include "vfs.h"
#include "../mowgli/mowgli.h"

#include <cstring>
#include <variant>

// A record is a mowgli object so that plug-ins release it with
// mowgli_object_unref; its destructor frees the C++ state.
struct Tuple {
    // Must stay the first member: mowgli_object_ref and mowgli_object_unref cast the Tuple pointer
    // straight to this header.
    mowgli_object_t obj;
    // A field that is not set has no entry here; an empty string is a set field.
    std::map<int, std::variant<std::string, int>> fields;
};

namespace orvane {
namespace {

// Indexed by field number, so the order must follow the FIELD_ constants. A name left out would
// leave a null pointer at the end, which the comparison in tuple_field_by_name cannot take.
const char *const field_names[FIELD_LAST] = {
    "artist", "title", "album", "comment", "genre", "track", "track-number",
    "length", "year", "quality", "codec", "file-name", "file-path", "file-ext",
    "song-artist", "mtime", "formatter", "performer", "copyright", "date",
    "subsong-id", "subsong-num", "mimetype", "bitrate",
};

void tuple_destroy(void *object) { delete static_cast<Tuple *>(object); }

bool valid(Tuple *t, gint field) { return t && field >= 0 && field < FIELD_LAST; }

} // namespace

const char *tuple_field_name(gint field)
{
    return field >= 0 && field < FIELD_LAST ? field_names[field] : nullptr;
}

gint tuple_field_by_name(const std::string &name)
{
    for (int i = 0; i < FIELD_LAST; i++)
        if (name == field_names[i])
            return i;
    // The range check turns -1 away, so callers may pass the result on unchecked: an unknown name
    // then reads as a field not set.
    return -1;
}

// The caller owns the record's first reference and gives it back with tuple_unref.
Tuple *tuple_new(void)
{
    auto *t = new Tuple;
    mowgli_object_init(&t->obj, "tuple", tuple_destroy);
    return t;
}

Tuple *tuple_new_from_filename(const gchar *filename)
{
    Tuple *t = tuple_new();
    if (!filename)
        return t;
    // A record not made whole is released: making it may fail by throwing.
    try {
        std::string path = uri_to_path(filename);
        if (path.empty())
            path = filename;
        size_t slash = path.rfind('/');
        // The directory keeps its slash: "/music/a.b.ogg" splits into "/music/" and "a.b.ogg", and
        // the last dot then gives the extension "ogg".
        std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        tuple_associate_string(t, FIELD_FILE_NAME, nullptr, name.c_str());
        tuple_associate_string(t, FIELD_FILE_PATH, nullptr, dir.c_str());
        size_t dot = name.rfind('.');
        // A name that ends in its dot gets no extension field at all, rather than an empty one.
        if (dot != std::string::npos && dot + 1 < name.size())
            tuple_associate_string(t, FIELD_FILE_EXT, nullptr, name.substr(dot + 1).c_str());
    } catch (...) {
        tuple_unref(t);
        throw;
    }
    return t;
}

void tuple_ref(Tuple *tuple) { mowgli_object_ref(tuple); }
void tuple_unref(Tuple *tuple) { mowgli_object_unref(tuple); }

gboolean tuple_associate_string(Tuple *tuple, gint field, const gchar *, const gchar *string)
{
    if (!valid(tuple, field))
        return FALSE;
    // A null string clears the field and counts as success.
    if (!string) {
        tuple->fields.erase(field);
        return TRUE;
    }
    tuple->fields[field] = std::string(string);
    return TRUE;
}

gboolean tuple_associate_int(Tuple *tuple, gint field, const gchar *, gint value)
{
    if (!valid(tuple, field))
        return FALSE;
    tuple->fields[field] = value;
    return TRUE;
}

void tuple_disassociate(Tuple *tuple, gint field, const gchar *)
{
    if (valid(tuple, field))
        tuple->fields.erase(field);
}

TupleValueType tuple_get_value_type(Tuple *tuple, gint field, const gchar *)
{
    if (!valid(tuple, field))
        return TUPLE_UNKNOWN;
    auto it = tuple->fields.find(field);
    if (it == tuple->fields.end())
        return TUPLE_UNKNOWN;
    return std::holds_alternative<int>(it->second) ? TUPLE_INT : TUPLE_STRING;
}

// The pointer leads into the record's own string: it goes stale once the field is set again or
// removed, or the record is freed.
const gchar *tuple_get_string(Tuple *tuple, gint field, const gchar *)
{
    if (!valid(tuple, field))
        return nullptr;
    auto it = tuple->fields.find(field);
    if (it == tuple->fields.end() || !std::holds_alternative<std::string>(it->second))
        return nullptr;
    return std::get<std::string>(it->second).c_str();
}

// Gives 0 for a field not set or holding a string, the same as for a stored 0;
// tuple_get_value_type tells them apart.
gint tuple_get_int(Tuple *tuple, gint field, const gchar *)
{
    if (!valid(tuple, field))
        return 0;
    auto it = tuple->fields.find(field);
    if (it == tuple->fields.end() || !std::holds_alternative<int>(it->second))
        return 0;
    return std::get<int>(it->second);
}

// With artist "A" and title "B" this format yields "A - B"; without a title the file name takes
// its place. The buffer is static, so callers must not free it.
gchar *get_gentitle_format(void)
{
    static gchar format[] = "${?artist:${artist} - }${?title:${title}}${?title::${file-name}}";
    return format;
}

namespace {

std::string field_text(Tuple *t, const std::string &name)
{
    gint f = tuple_field_by_name(name);
    // Asking for the type first keeps a null from tuple_get_string out of the std::string built
    // from it.
    switch (tuple_get_value_type(t, f, nullptr)) {
    case TUPLE_STRING: return tuple_get_string(t, f, nullptr);
    case TUPLE_INT: return std::to_string(tuple_get_int(t, f, nullptr));
    default: return {};
    }
}

bool field_set(Tuple *t, const std::string &name)
{
    return tuple_get_value_type(t, tuple_field_by_name(name), nullptr) != TUPLE_UNKNOWN;
}

// Expands fmt[i..) up to an unmatched '}' (or the end); i ends on that '}'.
std::string expand(Tuple *t, const std::string &fmt, size_t &i)
{
    std::string out;
    while (i < fmt.size() && fmt[i] != '}') {
        if (fmt.compare(i, 2, "${") != 0) {
            out += fmt[i++];
            continue;
        }
        i += 2;
        bool cond = i < fmt.size() && fmt[i] == '?';
        if (cond)
            i++;
        size_t name_end = fmt.find_first_of(cond ? ":}" : "}", i);
        if (name_end == std::string::npos)
            break;
        std::string name = fmt.substr(i, name_end - i);
        i = name_end;
        if (!cond) {
            out += field_text(t, name);
            i++;
            continue;
        }
        // ${?name:then} or ${?name::else}
        i++;
        bool negate = i < fmt.size() && fmt[i] == ':';
        if (negate)
            i++;
        // The nested call consumes inner placeholders whole, so the '}' it stops on closes this
        // one. It runs even when the text will be dropped, because i has to move past it.
        std::string body = expand(t, fmt, i);
        if (i < fmt.size())
            i++;
        // For "${?title::x}" negate is true: with a title set, true != true drops the x; without
        // one, false != true keeps it.
        if (field_set(t, name) != negate)
            out += body;
    }
    return out;
}

} // namespace

gchar *tuple_formatter_make_title_string(Tuple *tuple, const gchar *format)
{
    // Even this empty result is allocated, so the caller can g_free whatever comes back.
    if (!tuple || !format)
        return g_strdup("");
    std::string fmt = format;
    size_t i = 0;
    std::string out;
    while (i < fmt.size()) {
        out += expand(tuple, fmt, i);
        // expand stops on a '}' that closes nothing; copying it as text also moves i on, without
        // which this loop would not end.
        if (i < fmt.size())
            out += fmt[i++];
    }
    return g_strdup(out.c_str());
}

} // namespace orvane
