/* APEv2 tags at the end of a file. */
#ifndef TAVREL_APEV2_H
#define TAVREL_APEV2_H

#include <orvane/plugin.h>

#include "ape.h"
#include "../mowgli/mowgli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The tag as a dictionary of key to text value (case-insensitive keys), or
 * null when the file has none. Destroy it with destroy_cb. */
TAVREL_EXPORT mowgli_dictionary_t *parse_apev2_tag(VFSFile *vfd);
/* Replaces the file's tag by one made from the dictionary. */
TAVREL_EXPORT gboolean write_apev2_tag(VFSFile *vfd, mowgli_dictionary_t *tag);
/* parse_apev2_tag, telling apart a file without tag (null, *failed FALSE)
 * and one whose tag could not be looked for because the host failed a seek
 * (null, *failed TRUE). */
mowgli_dictionary_t *parse_apev2_tag_checked(VFSFile *vfd, gboolean *failed);

#ifdef __cplusplus
}
#endif

#endif
