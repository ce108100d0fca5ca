/* SPDX-License-Identifier: BSD-2-Clause */
/* The host's services as the plug-in's units call them: every call goes
 * through the table the host handed to get_plugin_info. */
#ifndef TAVREL_HOST_TABLE_H
#define TAVREL_HOST_TABLE_H

#include <orvane/plugin.h>

#include <tavrel/tavrel.h>
#include "../mowgli/mowgli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forwards file, MIME, tuple, title and dialog calls to the host with arguments and results
   unchanged. The wrappers share this one pointer, which is null until get_plugin_info stores the
   host's table. None of them tests it, so a call made before that dereferences null. An exception
   thrown by the host passes straight through, which is why plugin.cc puts try blocks around
   several of these calls. */
TAVREL_EXPORT extern OrvaneFuncTableV1 *_orvvt;

/* The tag dictionary's element destructor: releases the value. */
void destroy_cb(mowgli_dictionary_elem_t *delem, void *privdata);

#ifdef __cplusplus
}
#endif

/* The result can be null, and callers test for it; whoever opens a handle here also closes it with
   vfs_fclose. */
static inline VFSFile *vfs_fopen(const gchar *uri, const gchar *mode) { return _orvvt->vfs_fopen(uri, mode); }
static inline gint vfs_fclose(VFSFile *f) { return _orvvt->vfs_fclose(f); }
static inline gsize vfs_fread(gpointer p, gsize size, gsize n, VFSFile *f) { return _orvvt->vfs_fread(p, size, n, f); }
static inline gsize vfs_fwrite(gconstpointer p, gsize size, gsize n, VFSFile *f) { return _orvvt->vfs_fwrite(p, size, n, f); }
static inline gint vfs_fseek(VFSFile *f, glong offset, gint whence) { return _orvvt->vfs_fseek(f, offset, whence); }
static inline void vfs_rewind(VFSFile *f) { _orvvt->vfs_rewind(f); }
static inline glong vfs_ftell(VFSFile *f) { return _orvvt->vfs_ftell(f); }
static inline gboolean vfs_feof(VFSFile *f) { return _orvvt->vfs_feof(f); }
static inline gint vfs_truncate(VFSFile *f, glong length) { return _orvvt->vfs_truncate(f, length); }
/* For a stream tavrel_probe_for_tuple returns null before any tag search, so playback takes its
   title from the file name. */
static inline gboolean vfs_is_streaming(VFSFile *f) { return _orvvt->vfs_is_streaming(f); }
static inline void mime_set_plugin(const gchar *mime, InputPlugin *ip) { _orvvt->mime_set_plugin(mime, ip); }
static inline Tuple *tuple_new_from_filename(const gchar *name) { return _orvvt->tuple_new_from_filename(name); }
static inline gboolean tuple_associate_string(Tuple *t, gint field, const gchar *name, const gchar *s) { return _orvvt->tuple_associate_string(t, field, name, s); }
static inline gboolean tuple_associate_int(Tuple *t, gint field, const gchar *name, gint v) { return _orvvt->tuple_associate_int(t, field, name, v); }
/* Asked before tuple_get_int in the tag update: a field that is not TUPLE_INT counts as -1, which
   removes the item from the tag. */
static inline TupleValueType tuple_get_value_type(Tuple *t, gint field, const gchar *name) { return _orvvt->tuple_get_value_type(t, field, name); }
static inline const gchar *tuple_get_string(Tuple *t, gint field, const gchar *name) { return _orvvt->tuple_get_string(t, field, name); }
static inline gint tuple_get_int(Tuple *t, gint field, const gchar *name) { return _orvvt->tuple_get_int(t, field, name); }
static inline gchar *get_gentitle_format(void) { return _orvvt->get_gentitle_format(); }
/* The title is owned by the caller: tavrel_decode_loop releases it with g_free. */
static inline gchar *tuple_formatter_make_title_string(Tuple *t, const gchar *fmt) { return _orvvt->tuple_formatter_make_title_string(t, fmt); }
static inline gchar *str_to_utf8(const gchar *s) { return _orvvt->str_to_utf8(s); }
static inline GtkWidget *util_info_dialog(const gchar *title, const gchar *text, const gchar *button, gboolean modal, GCallback cb, gpointer data) { return _orvvt->util_info_dialog(title, text, button, modal, cb, data); }

#endif
