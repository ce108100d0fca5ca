/* The plug-in's spine: the entry the host calls, the descriptor, start-up,
 * shut-down and the about box; probing and metadata; the tag update; and
 * playback with its transport controls. */
#include "plugin.h"

#include <libintl.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <gtk/gtk.h>

#include "ape.h"
#include "apev2.h"

#define GETTEXT_DOMAIN "orvane-plugins"

extern "C" {

OrvaneFuncTableV1 *_orvvt = NULL;

static GThread *pb_thread = NULL;
static GMutex *tavrel_mutex = NULL;
static volatile int seek_to_msec = -1;
static volatile char pause_flag = 0;
static GtkWidget *about_window = NULL;

static gchar *fmts[] = {(gchar *) "ape", NULL};

static InputPlugin tavrel_ip = {
    NULL,                                  /* handle */
    NULL,                                  /* filename */
    (gchar *) "Monkey's Audio Plugin",     /* description */
    tavrel_init,                           /* init */
    tavrel_cleanup,                        /* cleanup */
    tavrel_about,                          /* about */
    NULL,                                  /* configure */
    0,                                     /* enabled */
    NULL,                                  /* is_our_file */
    NULL,                                  /* scan_dir */
    tavrel_play,                           /* play_file */
    tavrel_stop,                           /* stop */
    tavrel_pause,                          /* pause */
    tavrel_seek,                           /* seek */
    NULL,                                  /* set_eq */
    NULL,                                  /* get_time */
    NULL,                                  /* get_volume */
    NULL,                                  /* set_volume */
    NULL,                                  /* get_vis_type */
    NULL,                                  /* add_vis_pcm */
    NULL,                                  /* set_info */
    NULL,                                  /* set_info_text */
    NULL,                                  /* get_song_info */
    NULL,                                  /* file_info_box */
    NULL,                                  /* output */
    tavrel_get_tuple,                      /* get_song_tuple */
    NULL,                                  /* set_song_tuple */
    NULL,                                  /* set_status_buffering */
    (gint (*)(gchar *, VFSFile *)) tavrel_probe_vfs, /* is_our_file_from_vfs */
    fmts,                                  /* vfs_extensions */
    tavrel_mseek,                          /* mseek */
    tavrel_probe_for_tuple,                /* probe_for_tuple */
    0,                                     /* have_subtune */
    tavrel_update_song_tuple,              /* update_song_tuple */
};

InputPlugin *tavrel_iplist[2] = {&tavrel_ip, NULL};

static PluginHeader _pluginInfo = {
    PLUGIN_MAGIC, __ORVANE_PLUGIN_API__, (gchar *) "tavrel",
    NULL, NULL, NULL, tavrel_iplist, NULL, NULL, NULL, NULL, NULL,
};

PluginHeader *get_plugin_info(OrvaneFuncTableV1 *table)
{
    _orvvt = table;
    return &_pluginInfo;
}

/* ------------------------------------------------------------------ */
/* Start-up, shut-down, about box                                      */

void tavrel_init(void)
{
    mime_set_plugin("audio/x-ape", &tavrel_ip);
    tavrel_mutex = g_mutex_new();
}

void tavrel_cleanup(void)
{
    if (g_threads_got_initialized)
        g_mutex_free(tavrel_mutex);
}

void tavrel_about(void)
{
    if (about_window != NULL) {
        gtk_window_present(GTK_WINDOW(about_window));
        return;
    }
    const char *button = dcgettext(GETTEXT_DOMAIN, "Ok", LC_MESSAGES);
    const char *credits = dcgettext(GETTEXT_DOMAIN,
        "Monkey's Audio input plug-in\n\n"
        "Plays and tags Monkey's Audio (.ape) files of format versions "
        "3.95 to 3.99, compression levels fast to insane.",
        LC_MESSAGES);
    const char *title = dcgettext(GETTEXT_DOMAIN, "About Monkey's Audio Plugin", LC_MESSAGES);
    about_window = util_info_dialog(title, credits, button, FALSE, NULL, NULL);
    g_signal_connect_data(about_window, "destroy", G_CALLBACK(gtk_widget_destroyed),
                          &about_window, NULL, (GConnectFlags) 0);
}

/* ------------------------------------------------------------------ */
/* Probing and metadata                                                */

gboolean tavrel_probe_vfs(gchar *filename, VFSFile *input_file)
{
    (void) filename;
    APEContext ctx;
    memset(&ctx, 0, sizeof ctx);
    int ret = ape_read_header(&ctx, input_file, 1);
    vfs_rewind(input_file);
    return ret >= 0 ? TRUE : FALSE;
}

void destroy_cb(mowgli_dictionary_elem_t *delem, void *privdata)
{
    (void) privdata;
    g_free(delem->data);
}

/* Base-10 conversion as atoi gives it, held to the 32-bit range. */
static gint tag_number(const char *text)
{
    long long v = strtoll(text, NULL, 10);
    if (v > G_MAXINT32)
        return G_MAXINT32;
    if (v < G_MININT32)
        return G_MININT32;
    return (gint) v;
}

Tuple *tavrel_probe_for_tuple(gchar *uri, VFSFile *vfd)
{
    static const struct {
        const char *key;
        gint field;
        gboolean number;
    } tag_fields[] = {
        {"Artist", FIELD_ARTIST, FALSE},  {"Title", FIELD_TITLE, FALSE},
        {"Album", FIELD_ALBUM, FALSE},    {"Comment", FIELD_COMMENT, FALSE},
        {"Genre", FIELD_GENRE, FALSE},    {"Track", FIELD_TRACK_NUMBER, TRUE},
        {"Year", FIELD_YEAR, TRUE},
    };

    if (vfs_is_streaming(vfd))
        return NULL;
    Tuple *tuple = tuple_new_from_filename(uri);

    mowgli_dictionary_t *tag = parse_apev2_tag(vfd);
    if (tag != NULL) {
        for (size_t i = 0; i < G_N_ELEMENTS(tag_fields); i++) {
            const char *value = (const char *) mowgli_dictionary_retrieve(tag, tag_fields[i].key);
            if (value == NULL)
                continue;
            if (tag_fields[i].number)
                tuple_associate_int(tuple, tag_fields[i].field, NULL, tag_number(value));
            else
                tuple_associate_string(tuple, tag_fields[i].field, NULL, value);
        }
    }

    /* A header that does not parse still leaves a record: length 0, and the
     * version the search stored, if any. */
    APEContext ctx;
    memset(&ctx, 0, sizeof ctx);
    vfs_rewind(vfd);
    ape_read_header(&ctx, vfd, 1);

    char codec_string[32];
    tuple_associate_int(tuple, FIELD_LENGTH, NULL, (gint) (int32_t) (uint32_t) ctx.duration);
    g_snprintf(codec_string, sizeof codec_string, "Monkey's Audio v%4.2f",
               (double) ctx.fileversion / 1000.0);
    tuple_associate_string(tuple, FIELD_CODEC, NULL, codec_string);
    tuple_associate_string(tuple, FIELD_QUALITY, NULL, "lossless");
    tuple_associate_string(tuple, FIELD_MIMETYPE, NULL, "audio/x-ape");

    ape_read_close(&ctx);
    if (tag != NULL)
        mowgli_dictionary_destroy(tag, destroy_cb, NULL);
    return tuple;
}

Tuple *tavrel_get_tuple(gchar *filename)
{
    VFSFile *file = vfs_fopen(filename, "r");
    if (file == NULL)
        return NULL;
    Tuple *tuple = tavrel_probe_for_tuple(filename, file);
    vfs_fclose(file);
    return tuple;
}

/* ------------------------------------------------------------------ */
/* Tag update                                                          */

static void remove_tag_item(mowgli_dictionary_t *dict, const char *key)
{
    if (mowgli_dictionary_find(dict, key) != NULL)
        g_free(mowgli_dictionary_delete(dict, key));
}

static void insert_str_tuple_field_to_dictionary(Tuple *tuple, int fieldn,
                                                 mowgli_dictionary_t *dict, const char *key)
{
    remove_tag_item(dict, key);
    const gchar *text = tuple_get_string(tuple, fieldn, NULL);
    if (text != NULL && *text != '\0')
        mowgli_dictionary_add(dict, key, g_strdup(text));
}

static void insert_int_tuple_field_to_dictionary(Tuple *tuple, int fieldn,
                                                 mowgli_dictionary_t *dict, const char *key)
{
    const gboolean is_int = tuple_get_value_type(tuple, fieldn, NULL) == TUPLE_INT;
    const gint value = is_int ? tuple_get_int(tuple, fieldn, NULL) : -1;
    /* The record holds only the number of an item such as "3/12" or
     * "2008-05-01": while the number is unchanged, the item stays as it
     * stood rather than losing the rest of its text. */
    const char *old = (const char *) mowgli_dictionary_retrieve(dict, key);
    if (old != NULL && value >= 0 && tag_number(old) == value)
        return;
    remove_tag_item(dict, key);
    if (value < 0)
        return;
    mowgli_dictionary_add(dict, key, g_strdup_printf("%d", value));
}

gboolean tavrel_update_song_tuple(Tuple *tuple, VFSFile *vfd)
{
    /* Items it does not manage go back as they were read: a tag that could
     * not be read must not be taken for none. */
    gboolean read_failed;
    mowgli_dictionary_t *dict = parse_apev2_tag_checked(vfd, &read_failed);
    if (read_failed)
        return FALSE;
    if (dict == NULL)
        dict = mowgli_dictionary_create(g_ascii_strcasecmp);

    insert_str_tuple_field_to_dictionary(tuple, FIELD_TITLE, dict, "Title");
    insert_str_tuple_field_to_dictionary(tuple, FIELD_ARTIST, dict, "Artist");
    insert_str_tuple_field_to_dictionary(tuple, FIELD_ALBUM, dict, "Album");
    insert_str_tuple_field_to_dictionary(tuple, FIELD_COMMENT, dict, "Comment");
    insert_str_tuple_field_to_dictionary(tuple, FIELD_GENRE, dict, "Genre");
    insert_int_tuple_field_to_dictionary(tuple, FIELD_YEAR, dict, "Year");
    insert_int_tuple_field_to_dictionary(tuple, FIELD_TRACK_NUMBER, dict, "Track");

    gboolean ret = write_apev2_tag(vfd, dict);
    mowgli_dictionary_destroy(dict, destroy_cb, NULL);
    return ret;
}

/* ------------------------------------------------------------------ */
/* Playback and transport control                                      */

void tavrel_play(InputPlayback *playback)
{
    /* TODO(playback) */
    playback->playing = 0;
    playback->error = 1;
    playback->eof = 1;
    (void) pb_thread;
    (void) pause_flag;
    (void) seek_to_msec;
}

void tavrel_stop(InputPlayback *playback) { (void) playback; }
void tavrel_pause(InputPlayback *playback, gshort paused) { (void) playback; pause_flag = (char) paused; }
void tavrel_seek(InputPlayback *playback, gint time) { tavrel_mseek(playback, (gulong) (time * 1000)); }
void tavrel_mseek(InputPlayback *playback, gulong millisecond) { (void) playback; (void) millisecond; }

} /* extern "C" */
