// SPDX-License-Identifier: BSD-2-Clause
/* The plug-in's spine: the entry the host calls, the descriptor, start-up,
 * shut-down and the about box; probing and metadata; the tag update; and
 * playback with its transport controls. */
#include "plugin.h"

#include <libintl.h>
#include <stdint.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

/* GTK+ comes from the library the host shows its windows with, loaded on
 * the first about box: the plug-in does not link it, so a host that shows
 * no window does not pay for loading it. The widget is cast plainly,
 * without the checked cast that calls into the library. */
#include <dlfcn.h>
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
    /* A host whose registration fails by throwing has the plug-in without
     * its MIME type; the lock is made in any case. */
    try {
        mime_set_plugin("audio/x-ape", &tavrel_ip);
    } catch (...) {
    }
    tavrel_mutex = g_mutex_new();
}

void tavrel_cleanup(void)
{
    if (g_threads_got_initialized)
        g_mutex_free(tavrel_mutex);
}

/* The three calls the about box makes into GTK+ and its object system. */
static struct {
    int loaded; /* 1: all there; -1: the library or a call is missing */
    decltype(&gtk_window_present) window_present;
    decltype(&gtk_widget_destroyed) widget_destroyed;
    decltype(&g_signal_connect_data) signal_connect_data;
} gtk;

static int gtk_loaded(void)
{
    if (gtk.loaded == 0) {
        void *lib = dlopen(TAVREL_GTK_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
        if (lib) {
            gtk.window_present = (decltype(gtk.window_present)) dlsym(lib, "gtk_window_present");
            gtk.widget_destroyed = (decltype(gtk.widget_destroyed)) dlsym(lib, "gtk_widget_destroyed");
            gtk.signal_connect_data = (decltype(gtk.signal_connect_data)) dlsym(lib, "g_signal_connect_data");
        }
        gtk.loaded = lib && gtk.window_present && gtk.widget_destroyed && gtk.signal_connect_data ? 1 : -1;
    }
    return gtk.loaded == 1;
}

void tavrel_about(void)
{
    /* Without GTK+ there is no window to raise or to watch: the host's
     * dialog, if it made one, is left as it is. */
    const int have_gtk = gtk_loaded();
    if (about_window != NULL) {
        if (have_gtk)
            gtk.window_present((GtkWindow *) about_window);
        return;
    }
    const char *button = dcgettext(GETTEXT_DOMAIN, "Ok", LC_MESSAGES);
    const char *credits = dcgettext(GETTEXT_DOMAIN,
        "Monkey's Audio input plug-in\n\n"
        "Plays and tags Monkey's Audio (.ape) files of format versions "
        "3.95 to 3.99, compression levels fast to insane.",
        LC_MESSAGES);
    const char *title = dcgettext(GETTEXT_DOMAIN, "About Monkey's Audio Plugin", LC_MESSAGES);
    /* A dialog the host fails to make by throwing is no window: the next
     * call tries again. */
    try {
        about_window = util_info_dialog(title, credits, button, FALSE, NULL, NULL);
    } catch (...) {
        about_window = NULL;
    }
    if (about_window != NULL && have_gtk)
        gtk.signal_connect_data(about_window, "destroy", G_CALLBACK(gtk.widget_destroyed),
                                &about_window, NULL, (GConnectFlags) 0);
    else
        about_window = NULL; /* not watched, so never to be raised */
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

/* The fields the tag's items give. */
static void add_tag_fields(Tuple *tuple, mowgli_dictionary_t *tag)
{
    static const struct {
        const char *key;
        gint field;
        gboolean number;
    } tag_fields[] = {
#define TAVREL_FIELD_READ(field, key, number, name, vorbis, total) {key, field, number},
        TAVREL_TAG_FIELDS(TAVREL_FIELD_READ)
#undef TAVREL_FIELD_READ
    };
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

/* The fields the header gives. A header that does not parse still leaves a
 * record: length 0, and the version the search stored, if any. */
static void add_stream_fields(Tuple *tuple, VFSFile *vfd)
{
    APEContext ctx;
    memset(&ctx, 0, sizeof ctx);
    vfs_rewind(vfd);
    ape_read_header(&ctx, vfd, 1);
    ape_read_close(&ctx);

    char codec_string[32];
    tuple_associate_int(tuple, FIELD_LENGTH, NULL, (gint) (int32_t) (uint32_t) ctx.duration);
    g_snprintf(codec_string, sizeof codec_string, "Monkey's Audio v%4.2f",
               (double) ctx.fileversion / 1000.0);
    tuple_associate_string(tuple, FIELD_CODEC, NULL, codec_string);
    tuple_associate_string(tuple, FIELD_QUALITY, NULL, "lossless");
    tuple_associate_string(tuple, FIELD_MIMETYPE, NULL, "audio/x-ape");
}

Tuple *tavrel_probe_for_tuple(gchar *uri, VFSFile *vfd)
{
    Tuple *tuple = NULL;
    mowgli_dictionary_t *tag = NULL;
    /* A tag that could not be read, or a host service that fails by
     * throwing, leaves no record rather than one without what it missed. */
    try {
        if (vfs_is_streaming(vfd))
            return NULL;
        gboolean tag_failed;
        tag = parse_apev2_tag_checked(vfd, &tag_failed);
        if (tag_failed)
            return NULL;
        tuple = tuple_new_from_filename(uri);
        if (tag != NULL)
            add_tag_fields(tuple, tag);
        add_stream_fields(tuple, vfd);
    } catch (...) {
        if (tuple != NULL)
            mowgli_object_unref(tuple);
        tuple = NULL;
    }
    if (tag != NULL)
        mowgli_dictionary_destroy(tag, destroy_cb, NULL);
    return tuple;
}

Tuple *tavrel_get_tuple(gchar *filename)
{
    VFSFile *file;
    try {
        file = vfs_fopen(filename, "r");
    } catch (...) {
        return NULL;
    }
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
    const gchar *text = tuple_get_string(tuple, fieldn, NULL);
    /* The record holds only the text the reader showed, up to a NUL: while
     * it is unchanged the entry stays, spelling and all, and the writer
     * puts its items back as they stood (two NUL-separated values, flags).
     * An empty text removes the item, whatever it held. */
    const char *old = (const char *) mowgli_dictionary_retrieve(dict, key);
    if (old != NULL && text != NULL && *text != '\0' && strcmp(old, text) == 0)
        return;
    remove_tag_item(dict, key);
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

#define TAVREL_FIELD_WRITE(field, key, number, name, vorbis, total)                                         \
    (number ? insert_int_tuple_field_to_dictionary : insert_str_tuple_field_to_dictionary)(tuple, field, dict, key);
    TAVREL_TAG_FIELDS(TAVREL_FIELD_WRITE)
#undef TAVREL_FIELD_WRITE

    gboolean ret = write_apev2_tag(vfd, dict);
    mowgli_dictionary_destroy(dict, destroy_cb, NULL);
    return ret;
}

/* ------------------------------------------------------------------ */
/* Playback and transport control                                      */

/* GLib's mutex sleeps on a futex that ThreadSanitizer cannot see. In such a
 * build each lock and unlock is announced to it, so that it knows what the
 * lock orders. */
#if defined(__SANITIZE_THREAD__)
#define TAVREL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVREL_TSAN 1
#endif
#endif
#ifdef TAVREL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

/* How long a waiting thread sleeps between two looks, in microseconds. */
#define POLL_USEC 50000

static void tavrel_lock(void)
{
    if (!g_threads_got_initialized)
        return;
    g_mutex_lock(tavrel_mutex);
#ifdef TAVREL_TSAN
    __tsan_acquire(tavrel_mutex);
#endif
}

static void tavrel_unlock(void)
{
    if (!g_threads_got_initialized)
        return;
#ifdef TAVREL_TSAN
    __tsan_release(tavrel_mutex);
#endif
    g_mutex_unlock(tavrel_mutex);
}

static gint get_playing(InputPlayback *playback)
{
    tavrel_lock();
    gint playing = playback->playing;
    tavrel_unlock();
    return playing;
}

static void set_playing(InputPlayback *playback, gint playing)
{
    tavrel_lock();
    playback->playing = playing;
    tavrel_unlock();
}

/* pause_flag and seek_to_msec are set by one thread and polled by another
 * without the lock; each access is one atomic load or store, so no thread
 * sees a torn value or keeps a stale one. */
static int seek_request(void) { return __atomic_load_n(&seek_to_msec, __ATOMIC_ACQUIRE); }
static void set_seek_request(int msec) { __atomic_store_n(&seek_to_msec, msec, __ATOMIC_RELEASE); }
static char pause_request(void) { return __atomic_load_n(&pause_flag, __ATOMIC_ACQUIRE); }

/* Marks the request for msec as taken. A newer request that replaced it in
 * the meantime stays pending. */
static void seek_answered(int msec)
{
    int expected = msec;
    __atomic_compare_exchange_n(&seek_to_msec, &expected, -1, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
}

/* The blocks the frames hold, counted in 64 bits. */
static uint64_t total_blocks(const APEContext *ctx)
{
    return (uint64_t) (ctx->totalframes - 1) * ctx->blocksperframe + ctx->finalframeblocks;
}

/* Where a seek lands: the frame that holds the target block, and the blocks
 * of that frame before it, which are decoded and dropped. */
typedef struct {
    uint32_t frame;
    uint32_t from_block;
} SeekLanding;

/* Carries out the pending seek when the file has a seek table. The target
 * block is msec x samplerate / 1000 (before the start: the start); the next
 * frame read is the one that holds it, and the output is flushed to the
 * target block's own time, rounded down to the millisecond, so that the
 * player's clock and the sound agree. A target at or past the last block
 * flushes to the end and leaves no frame to read: the playback ends. The
 * request is taken either way; without a seek table there is nowhere to go,
 * and the landing is the frame that comes next. */
static SeekLanding tavrel_do_mseek(APEContext *ctx, InputPlayback *playback)
{
    SeekLanding at = {(uint32_t) ctx->currentframe, 0};
    int msec = seek_request();
    if (msec == -1)
        return at;
    if (ctx->seektable != NULL) {
        const uint64_t total = total_blocks(ctx);
        uint64_t block = msec <= 0 ? 0 : (uint64_t) msec * ctx->samplerate / 1000;
        if (block >= total) {
            block = total;
            at.frame = ctx->totalframes;
        } else {
            const uint32_t last = ctx->totalframes - 1;
            uint64_t frame = ctx->blocksperframe ? block / ctx->blocksperframe : last;
            if (frame > last)
                frame = last;
            at.frame = (uint32_t) frame;
            at.from_block = (uint32_t) (block - frame * ctx->blocksperframe);
        }
        ctx->currentframe = (int32_t) at.frame;
        playback->output->flush((gint) (block * 1000 / ctx->samplerate));
    }
    seek_answered(msec);
    return at;
}

/* Pause handling before each decode call: the output is told once when a
 * pause begins and once when it ends. The wait ends on a resume, on a seek
 * request (the output then stays paused), or on a stop; 0 means a stop. */
static int tavrel_pause_wait(InputPlayback *playback, char *paused)
{
    if (pause_request()) {
        if (!*paused) {
            playback->output->pause(1);
            *paused = 1;
        }
        while (pause_request() && seek_request() == -1) {
            if (!get_playing(playback))
                return 0;
            g_usleep(POLL_USEC);
        }
        if (!pause_request()) {
            playback->output->pause(0);
            *paused = 0;
        }
    } else if (*paused) {
        playback->output->pause(0);
        *paused = 0;
    }
    return 1;
}

/* The title of a file without a metadata record, as a stream has none: the
 * last part of its name. */
static gchar *name_title(const gchar *uri)
{
    gchar *unescaped = g_uri_unescape_string(uri, NULL);
    gchar *base = g_path_get_basename(unescaped != NULL ? unescaped : uri);
    gchar *title = str_to_utf8(base);
    g_free(base);
    g_free(unescaped);
    return title;
}

/* What one playback holds; released in the reverse order of acquisition. */
struct APEPlayback {
    VFSFile *vfd;
    APEContext *ctx;
    APEFrameDriver *drv;
    gboolean audio_opened;
    gchar *title;
    char paused;
};

/* The player's one message, for a frame whose bit stream ran out. */
static void player_log(void *opaque, const APELogEvent *event)
{
    (void) opaque;
    if (event->event == APE_LOG_RAN_OUT)
        ape_say_frame_error();
}

/* The file, the container, the frame driver with room for the largest
 * packet, and the output, in this order; FALSE at the first that cannot be
 * had. All the playback's buffers are the driver's, made before the output
 * opens, so that no setup failure leaves an open output behind and no
 * packet allocates. */
static gboolean playback_setup(InputPlayback *playback, APEPlayback *pb)
{
    pb->vfd = vfs_fopen(playback->filename, "r");
    if (pb->vfd == NULL)
        return FALSE;

    pb->ctx = g_try_new0(APEContext, 1);
    if (pb->ctx == NULL || ape_read_header(pb->ctx, pb->vfd, 0) < 0)
        return FALSE;

    pb->drv = ape_driver_new();
    if (pb->drv == NULL || ape_driver_open(pb->drv, pb->ctx) != APE_DECODE_ACCEPTED ||
        ape_driver_reserve(pb->drv, pb->ctx->max_packet_size) < 0)
        return FALSE;
    ape_driver_set_log(pb->drv, player_log, NULL);

    if (playback->output->open_audio(FMT_S16_LE, (gint) pb->ctx->samplerate, pb->ctx->channels) == 0)
        return FALSE;
    pb->audio_opened = TRUE;
    return TRUE;
}

/* The title and the length, told to the host. */
static void playback_announce(InputPlayback *playback, APEPlayback *pb)
{
    const APEContext *ctx = pb->ctx;
    Tuple *tpl = tavrel_probe_for_tuple(playback->filename, pb->vfd);
    try {
        if (tpl != NULL)
            pb->title = tuple_formatter_make_title_string(tpl, get_gentitle_format());
        else
            pb->title = name_title(playback->filename);
        playback->set_params(playback, pb->title, (gint) ctx->duration, -1, (gint) ctx->samplerate,
                             ctx->channels);
    } catch (...) {
        if (tpl != NULL)
            mowgli_object_unref(tpl);
        throw;
    }
    if (tpl != NULL)
        mowgli_object_unref(tpl);
}

/* Decodes the frame the driver has read chunk by chunk and hands each chunk
 * to the host, while playing holds and no seek to another frame is
 * pending. A frame that is refused, or whose stream runs out (a file cut
 * short, or a header announcing more blocks than the bytes hold), ends
 * there: its silence would be made up, and could last for hours. */
static void play_frame(InputPlayback *playback, APEPlayback *pb, int *playing)
{
    const APEContext *ctx = pb->ctx;
    while (*playing) {
        if (!tavrel_pause_wait(playback, &pb->paused)) {
            *playing = 0;
            return;
        }
        if (seek_request() != -1) {
            if (ctx->seektable != NULL)
                return;
            /* Without a seek table there is nowhere to go: the request is
             * answered at once and the frame plays on. */
            seek_answered(seek_request());
            continue;
        }
        *playing = get_playing(playback);
        APEChunk chunk;
        const int r = ape_driver_decode(pb->drv, &chunk);
        if (r != APE_DRIVER_CHUNK && r != APE_DRIVER_FRAME_DONE)
            return;
        playback->pass_audio(playback, FMT_S16_LE, ctx->channels, (gint) chunk.bytes,
                             (gpointer) chunk.pcm, playing);
        if (r == APE_DRIVER_FRAME_DONE)
            return;
    }
}

/* Frame after frame to the end of the file, or until playing is switched
 * off. */
static void play_frames(InputPlayback *playback, APEPlayback *pb)
{
    APEContext *ctx = pb->ctx;
    int playing = get_playing(playback);
    /* A seek that arrives while the last frame plays is still carried out. */
    while (playing && ((uint32_t) ctx->currentframe < ctx->totalframes ||
                       (seek_request() != -1 && ctx->seektable != NULL))) {
        playing = get_playing(playback);
        uint32_t from_block = 0;
        if (seek_request() != -1) {
            from_block = tavrel_do_mseek(ctx, playback).from_block;
            ape_driver_reset(pb->drv);
            if ((uint32_t) ctx->currentframe >= ctx->totalframes)
                return; /* sought to the end */
        }
        /* A frame that cannot be read ends the playback: nothing stale is
         * decoded and no frame is tried again. The blocks before a seek's
         * target are decoded and dropped, so that the first chunk the output
         * gets begins at the target. */
        if (ape_driver_read(pb->drv, ctx, pb->vfd, (uint32_t) ctx->currentframe, from_block) < 0)
            return;
        ctx->currentframe++;
        play_frame(playback, pb, &playing);
    }
}

static void playback_release(APEPlayback *pb)
{
    ape_driver_free(pb->drv);
    if (pb->ctx != NULL) {
        ape_read_close(pb->ctx);
        g_free(pb->ctx);
    }
    if (pb->vfd != NULL)
        vfs_fclose(pb->vfd);
}

static void tavrel_decode_loop(InputPlayback *playback)
{
    APEPlayback pb;
    memset(&pb, 0, sizeof pb);

    tavrel_lock();
    playback->playing = 1;
    pb_thread = g_thread_self();
    tavrel_unlock();
    playback->eof = 0;
    playback->error = 0;

    /* A host call that fails by throwing ends the playback as a failed one:
     * the host called us from C, so nothing is thrown back; what was opened
     * is closed below either way. */
    gboolean failed = TRUE;
    try {
        playback->set_pb_ready(playback);
        if (playback_setup(playback, &pb)) {
            playback_announce(playback, &pb);
            play_frames(playback, &pb);
            failed = FALSE;
        }
    } catch (...) {
        failed = TRUE;
    }

    if (failed)
        playback->error = 1;
    playback->eof = 1;
    set_playing(playback, 0);
    g_free(pb.title);
    if (pb.audio_opened) {
        try {
            playback->output->close_audio();
        } catch (...) {
        }
    }
    playback_release(&pb);
}

void tavrel_play(InputPlayback *playback) { tavrel_decode_loop(playback); }

void tavrel_stop(InputPlayback *playback)
{
    /* Test and clear in one lock, so that of two threads stopping at once
     * only one joins. */
    tavrel_lock();
    gint was_playing = playback->playing;
    playback->playing = 0;
    tavrel_unlock();
    if (!was_playing)
        return;
    g_thread_join(pb_thread);
}

void tavrel_pause(InputPlayback *playback, gshort paused)
{
    (void) playback;
    __atomic_store_n(&pause_flag, (char) paused, __ATOMIC_RELEASE);
}

void tavrel_seek(InputPlayback *playback, gint time)
{
    /* The product wraps in 32 bits. */
    tavrel_mseek(playback, (gulong) (glong) (gint) ((guint) time * 1000u));
}

void tavrel_mseek(InputPlayback *playback, gulong millisecond)
{
    int msec = (int) millisecond;
    set_seek_request(msec);
    /* Only a running playback takes requests; without one, or once it has
     * ended, the request is withdrawn and the caller goes on. */
    while (seek_request() != -1) {
        if (!get_playing(playback)) {
            seek_answered(msec);
            return;
        }
        g_usleep(POLL_USEC);
    }
}

} /* extern "C" */
