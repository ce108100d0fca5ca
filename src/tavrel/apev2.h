/* SPDX-License-Identifier: BSD-2-Clause */
/* APEv2 tags at the end of a file: the exported reader and writer are
 * declared in tavrel.h; this is what the units share beyond them. */
#ifndef TAVREL_APEV2_H
#define TAVREL_APEV2_H

#include "ape.h"

#ifdef __cplusplus
extern "C" {
#endif

/* parse_apev2_tag, telling apart a file without tag (null, *failed FALSE)
 * and one whose tag could not be looked for because the host failed a seek
 * (null, *failed TRUE). */
mowgli_dictionary_t *parse_apev2_tag_checked(VFSFile *vfd, gboolean *failed);

#ifdef __cplusplus
}
#endif

#endif
