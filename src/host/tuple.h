/* SPDX-License-Identifier: BSD-2-Clause */
// Host metadata records: reference-counted, with string and int fields.
#pragma once

#include <orvane/plugin.h>

#include <map>
#include <string>

namespace orvane {

Tuple *tuple_new(void);
Tuple *tuple_new_from_filename(const gchar *filename);
void tuple_ref(Tuple *tuple);
void tuple_unref(Tuple *tuple);
gboolean tuple_associate_string(Tuple *tuple, gint field, const gchar *name, const gchar *string);
gboolean tuple_associate_int(Tuple *tuple, gint field, const gchar *name, gint value);
void tuple_disassociate(Tuple *tuple, gint field, const gchar *name);
TupleValueType tuple_get_value_type(Tuple *tuple, gint field, const gchar *name);
const gchar *tuple_get_string(Tuple *tuple, gint field, const gchar *name);
gint tuple_get_int(Tuple *tuple, gint field, const gchar *name);

// The record's field names as the host shows them ("title", "track-number"),
// and the field for a name (-1 when unknown).
const char *tuple_field_name(gint field);
gint tuple_field_by_name(const std::string &name);

gchar *get_gentitle_format(void);
// Formats ${name} with the field's value and ${?name:text} as text when the
// field is set; ${name} of a field not set gives nothing.
gchar *tuple_formatter_make_title_string(Tuple *tuple, const gchar *format);

// Owns one reference for the lifetime of the holder.
class TupleRef {
public:
    explicit TupleRef(Tuple *t = nullptr) : t_(t) {}
    ~TupleRef() { if (t_) tuple_unref(t_); }
    TupleRef(const TupleRef &) = delete;
    TupleRef &operator=(const TupleRef &) = delete;
    TupleRef(TupleRef &&o) noexcept : t_(o.t_) { o.t_ = nullptr; }
    Tuple *get() const { return t_; }
    explicit operator bool() const { return t_ != nullptr; }
private:
    Tuple *t_;
};

} // namespace orvane
