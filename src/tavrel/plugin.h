/* SPDX-License-Identifier: BSD-2-Clause */
/* The plug-in's face to the host: its entry, its descriptor and the
 * descriptor's callbacks. The host's services: host_table.h. */
#ifndef TAVREL_PLUGIN_H
#define TAVREL_PLUGIN_H

#include <orvane/plugin.h>

#include "host_table.h"

#ifdef __cplusplus
extern "C" {
#endif

TAVREL_EXPORT extern InputPlugin *tavrel_iplist[2];
TAVREL_EXPORT PluginHeader *get_plugin_info(OrvaneFuncTableV1 *table);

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

#endif
