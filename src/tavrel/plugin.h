/* The plug-in's face to the host: the host table and the calls made through
 * it, the descriptor callbacks and the tag dictionary's element destructor. */
#ifndef TAVREL_PLUGIN_H
#define TAVREL_PLUGIN_H

#include <orvane/plugin.h>

#include "ape.h"
#include "../mowgli/mowgli.h"

#ifdef __cplusplus
extern "C" {
#endif

TAVREL_EXPORT extern OrvaneFuncTableV1 *_orvvt;
TAVREL_EXPORT extern InputPlugin *tavrel_iplist[2];
TAVREL_EXPORT PluginHeader *get_plugin_info(OrvaneFuncTableV1 *table);

void destroy_cb(mowgli_dictionary_elem_t *delem, void *privdata);

void tavrel_init(void);
void tavrel_cleanup(void);
void tavrel_about(void);
void tavrel_play(InputPlayback *playback);
void tavrel_stop(InputPlayback *playback);
void tavrel_pause(InputPlayback *playback, gshort paused);
void tavrel_seek(InputPlayback *playback, gint time);
void tavrel_mseek(InputPlayback *playback, gulong millisecond);
gboolean tavrel_probe_vfs(gchar *filename, VFSFile *input_file);
Tuple *tavrel_probe_for_tuple(gchar *uri, VFSFile *vfd);
Tuple *tavrel_get_tuple(gchar *filename);
gboolean tavrel_update_song_tuple(Tuple *tuple, VFSFile *vfd);

#ifdef __cplusplus
}
#endif

/* Every host service is reached through the table the host handed over. */
static inline VFSFile *vfs_fopen(const gchar *uri, const gchar *mode) { return _orvvt->vfs_fopen(uri, mode); }
static inline gint vfs_fclose(VFSFile *f) { return _orvvt->vfs_fclose(f); }
static inline gsize vfs_fread(gpointer p, gsize size, gsize n, VFSFile *f) { return _orvvt->vfs_fread(p, size, n, f); }
static inline gsize vfs_fwrite(gconstpointer p, gsize size, gsize n, VFSFile *f) { return _orvvt->vfs_fwrite(p, size, n, f); }
static inline gint vfs_fseek(VFSFile *f, glong offset, gint whence) { return _orvvt->vfs_fseek(f, offset, whence); }
static inline void vfs_rewind(VFSFile *f) { _orvvt->vfs_rewind(f); }
static inline glong vfs_ftell(VFSFile *f) { return _orvvt->vfs_ftell(f); }
static inline gboolean vfs_feof(VFSFile *f) { return _orvvt->vfs_feof(f); }
static inline gint vfs_truncate(VFSFile *f, glong length) { return _orvvt->vfs_truncate(f, length); }
static inline gboolean vfs_is_streaming(VFSFile *f) { return _orvvt->vfs_is_streaming(f); }
static inline void mime_set_plugin(const gchar *mime, InputPlugin *ip) { _orvvt->mime_set_plugin(mime, ip); }
static inline Tuple *tuple_new_from_filename(const gchar *name) { return _orvvt->tuple_new_from_filename(name); }
static inline gboolean tuple_associate_string(Tuple *t, gint field, const gchar *name, const gchar *s) { return _orvvt->tuple_associate_string(t, field, name, s); }
static inline gboolean tuple_associate_int(Tuple *t, gint field, const gchar *name, gint v) { return _orvvt->tuple_associate_int(t, field, name, v); }
static inline TupleValueType tuple_get_value_type(Tuple *t, gint field, const gchar *name) { return _orvvt->tuple_get_value_type(t, field, name); }
static inline const gchar *tuple_get_string(Tuple *t, gint field, const gchar *name) { return _orvvt->tuple_get_string(t, field, name); }
static inline gint tuple_get_int(Tuple *t, gint field, const gchar *name) { return _orvvt->tuple_get_int(t, field, name); }
static inline gchar *get_gentitle_format(void) { return _orvvt->get_gentitle_format(); }
static inline gchar *tuple_formatter_make_title_string(Tuple *t, const gchar *fmt) { return _orvvt->tuple_formatter_make_title_string(t, fmt); }
static inline gchar *str_to_utf8(const gchar *s) { return _orvvt->str_to_utf8(s); }
static inline GtkWidget *util_info_dialog(const gchar *title, const gchar *text, const gchar *button, gboolean modal, GCallback cb, gpointer data) { return _orvvt->util_info_dialog(title, text, button, modal, cb, data); }

#endif
