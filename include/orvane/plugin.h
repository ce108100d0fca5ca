/* SPDX-License-Identifier: BSD-2-Clause */
/* Orvane host interface for plug-ins: the records a plug-in sees and the
 * table of host services it calls through. Plain C layout, shared by the
 * host and every plug-in it loads. */
#ifndef ORVANE_PLUGIN_H
#define ORVANE_PLUGIN_H

#include <glib.h>
#include <glib-object.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fixes the binary contract between host and plug-in. The host hands its function table to
   get_plugin_info, gets a PluginHeader back and reaches the input descriptor through ip_list. For
   playback it fills an InputPlayback and calls play_file, which answers through that record's
   callbacks and the OutputPlugin it points to. Metadata travels as Tuple pointers, worked on
   through the table. Both sides find slots by offset, so moving or inserting one breaks a plug-in
   built against the old layout. */
#define PLUGIN_MAGIC ((gint) 0x8eac8de2)
#define __ORVANE_PLUGIN_API__ 7

/* Only pointers to it are used here, so a forward declaration spares plug-ins the GTK headers. */
typedef struct _GtkWidget GtkWidget;

/* Opaque host objects. A Tuple begins with a reference-counted object
 * header, so a plug-in releases its reference with mowgli_object_unref. */
typedef struct VFSFile VFSFile;
typedef struct Tuple Tuple;
typedef struct Plugin Plugin;
typedef struct EffectPlugin EffectPlugin;
typedef struct GeneralPlugin GeneralPlugin;
typedef struct VisPlugin VisPlugin;
typedef struct DiscoveryPlugin DiscoveryPlugin;

/* The values cross the plug-in boundary as plain numbers: FMT_S16_LE is 5 and FMT_S16_NE is 7, so
   a test for one does not match the other. */
typedef enum {
    FMT_U8,
    FMT_S8,
    FMT_U16_LE,
    FMT_U16_BE,
    FMT_U16_NE,
    FMT_S16_LE,
    FMT_S16_BE,
    FMT_S16_NE
} AFormat;

typedef enum {
    INPUT_VIS_ANALYZER,
    INPUT_VIS_SCOPE,
    INPUT_VIS_VU,
    INPUT_VIS_SHADE_VU,
    INPUT_VIS_OFF
} InputVisType;

/* Metadata record fields. */
enum {
    /* Counting starts at 0 and gives FIELD_LAST the value 24, the number of fields before it; a
       field inserted midway renumbers those after it. */
    FIELD_ARTIST = 0,
    FIELD_TITLE,
    FIELD_ALBUM,
    FIELD_COMMENT,
    FIELD_GENRE,
    FIELD_TRACK,
    /* The tag key "track" maps to this integer field, not to FIELD_TRACK. */
    FIELD_TRACK_NUMBER,
    FIELD_LENGTH,
    FIELD_YEAR,
    FIELD_QUALITY,
    FIELD_CODEC,
    FIELD_FILE_NAME,
    FIELD_FILE_PATH,
    FIELD_FILE_EXT,
    FIELD_SONG_ARTIST,
    FIELD_MTIME,
    FIELD_FORMATTER,
    FIELD_PERFORMER,
    FIELD_COPYRIGHT,
    FIELD_DATE,
    FIELD_SUBSONG_ID,
    FIELD_SUBSONG_NUM,
    FIELD_MIMETYPE,
    FIELD_BITRATE,
    FIELD_LAST
};

typedef enum {
    TUPLE_STRING,
    TUPLE_INT,
    TUPLE_UNKNOWN
} TupleValueType;

/* Named ahead because the records refer to each other: InputPlayback points to its InputPlugin,
   whose play_file takes an InputPlayback. */
typedef struct OutputPlugin OutputPlugin;
typedef struct InputPlayback InputPlayback;
typedef struct InputPlugin InputPlugin;

/* An output the host drives; the plug-in calls open_audio, flush, pause and
 * close_audio. The rest is the host's own. */
struct OutputPlugin {
    gpointer handle;
    gchar *filename;
    gchar *description;
    /* Comes before set_params and the first pass_audio, and is paired with one close_audio. */
    gint (*open_audio)(AFormat fmt, gint rate, gint nch);
    void (*write_audio)(gpointer ptr, gint length);
    void (*close_audio)(void);
    void (*flush)(gint time);
    void (*pause)(gshort paused);
    gint (*buffer_free)(void);
    gint (*buffer_playing)(void);
    gint (*output_time)(void);
    gint (*written_time)(void);
    gpointer priv;
};

/* One playback, made by the host for each play_file call. */
struct InputPlayback {
    gchar *filename;
    InputPlugin *plugin;
    OutputPlugin *output;
    /* Reads 1 while chunks are being passed and 0 once play_file has returned. */
    gint playing;
    /* Set when playback fails before the output is opened, so there is then nothing to close. */
    gint error;
    /* Ends as 1 after a failed playback too, so it does not by itself mean success. */
    gint eof;
    GThread *thread;
    void (*set_pb_ready)(InputPlayback *playback);
    /* Here freq is the sample rate, the same number open_audio received as its rate; the rate
       argument before it is a separate value. */
    void (*set_params)(InputPlayback *playback, gchar *title, gint length,
                       gint rate, gint freq, gint nch);
    /* The length is in bytes and covers whole blocks: 4608 stereo blocks of 16-bit samples are
       4608 * 2 * 2 = 18432. The host may clear *going during the call to ask the plug-in to stop. */
    void (*pass_audio)(InputPlayback *playback, AFormat fmt, gint nch,
                       gint length, gpointer data, gint *going);
    gpointer host_data;
};

/* The input descriptor; slots in this order. */
struct InputPlugin {
    gpointer handle;
    gchar *filename;
    gchar *description;
    void (*init)(void);
    void (*cleanup)(void);
    void (*about)(void);
    void (*configure)(void);
    gboolean enabled;
    gint (*is_our_file)(gchar *filename);
    GList *(*scan_dir)(gchar *dirname);
    void (*play_file)(InputPlayback *playback);
    void (*stop)(InputPlayback *playback);
    void (*pause)(InputPlayback *playback, gshort paused);
    void (*seek)(InputPlayback *playback, gint time);
    void (*set_eq)(gint on, gfloat preamp, gfloat *bands);
    gint (*get_time)(InputPlayback *playback);
    gint (*get_volume)(gint *l, gint *r);
    gint (*set_volume)(gint l, gint r);
    InputVisType (*get_vis_type)(void);
    void (*add_vis_pcm)(gint time, AFormat fmt, gint nch, gint length,
                        gpointer ptr);
    void (*set_info)(gchar *title, gint length, gint rate, gint freq,
                     gint nch);
    void (*set_info_text)(gchar *text);
    void (*get_song_info)(gchar *filename, gchar **title, gint *length);
    void (*file_info_box)(gchar *filename);
    OutputPlugin *output;
    Tuple *(*get_song_tuple)(gchar *filename);
    void (*set_song_tuple)(Tuple *tuple);
    void (*set_status_buffering)(gboolean status);
    gint (*is_our_file_from_vfs)(gchar *filename, VFSFile *fd);
    gchar **vfs_extensions;
    void (*mseek)(InputPlayback *playback, gulong millisecond);
    /* The caller still owns fd and closes it afterwards, and must release the returned record. */
    Tuple *(*probe_for_tuple)(gchar *filename, VFSFile *fd);
    gboolean have_subtune;
    /* Needs fd open for writing. A false result means the file was left as it was. */
    gboolean (*update_song_tuple)(Tuple *tuple, VFSFile *fd);
};

typedef struct {
    /* PLUGIN_MAGIC is cast to gint to match this field: 0x8eac8de2 is too large for a positive
       32-bit value and becomes -1901294110. */
    gint magic;
    gint api_version;
    gchar *name;
    void (*init)(void);
    void (*fini)(void);
    Plugin *priv_assoc;
    InputPlugin **ip_list;
    OutputPlugin **op_list;
    EffectPlugin **ep_list;
    GeneralPlugin **gp_list;
    VisPlugin **vp_list;
    DiscoveryPlugin **dp_list;
} PluginHeader;

/* Host services, handed to get_plugin_info. */
typedef struct {
    /* Standing first, it can be compared before a later slot is read, which a shorter table would
       not hold. */
    gint size; /* sizeof(OrvaneFuncTableV1) as the host built it */
    gint version;

    /* virtual files */
    VFSFile *(*vfs_fopen)(const gchar *uri, const gchar *mode);
    gint (*vfs_fclose)(VFSFile *file);
    gsize (*vfs_fread)(gpointer ptr, gsize size, gsize nmemb, VFSFile *file);
    gsize (*vfs_fwrite)(gconstpointer ptr, gsize size, gsize nmemb,
                        VFSFile *file);
    gint (*vfs_fseek)(VFSFile *file, glong offset, gint whence);
    void (*vfs_rewind)(VFSFile *file);
    glong (*vfs_ftell)(VFSFile *file);
    gboolean (*vfs_feof)(VFSFile *file);
    gint (*vfs_truncate)(VFSFile *file, glong length);
    gboolean (*vfs_is_streaming)(VFSFile *file);

    /* MIME registration */
    void (*mime_set_plugin)(const gchar *mimetype, InputPlugin *ip);

    /* metadata records */
    Tuple *(*tuple_new)(void);
    Tuple *(*tuple_new_from_filename)(const gchar *filename);
    /* With a numbered field, callers pass null as field_name. */
    gboolean (*tuple_associate_string)(Tuple *tuple, gint field,
                                       const gchar *field_name,
                                       const gchar *string);
    gboolean (*tuple_associate_int)(Tuple *tuple, gint field,
                                    const gchar *field_name, gint value);
    void (*tuple_disassociate)(Tuple *tuple, gint field,
                               const gchar *field_name);
    /* Ask this before tuple_get_int, whose bare gint has no reserved value for an absent field;
       tuple_get_string can return null instead. */
    TupleValueType (*tuple_get_value_type)(Tuple *tuple, gint field,
                                           const gchar *field_name);
    const gchar *(*tuple_get_string)(Tuple *tuple, gint field,
                                     const gchar *field_name);
    gint (*tuple_get_int)(Tuple *tuple, gint field, const gchar *field_name);

    /* titles and text */
    gchar *(*get_gentitle_format)(void);
    gchar *(*tuple_formatter_make_title_string)(Tuple *tuple,
                                                const gchar *format);
    gchar *(*str_to_utf8)(const gchar *str);

    /* dialogs */
    GtkWidget *(*util_info_dialog)(const gchar *title, const gchar *text,
                                   const gchar *button_text, gboolean modal,
                                   GCallback button_action,
                                   gpointer action_data);
} OrvaneFuncTableV1;

#ifdef __cplusplus
}
#endif

#endif
