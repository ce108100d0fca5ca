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

Tuple *tavrel_probe_for_tuple(gchar *uri, VFSFile *vfd)
{
    (void) uri;
    (void) vfd;
    return NULL; /* TODO(metadata) */
}

Tuple *tavrel_get_tuple(gchar *filename)
{
    (void) filename;
    return NULL; /* TODO(metadata) */
}

/* ------------------------------------------------------------------ */
/* Tag update                                                          */

gboolean tavrel_update_song_tuple(Tuple *tuple, VFSFile *vfd)
{
    (void) tuple;
    (void) vfd;
    return FALSE; /* TODO(metadata) */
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
