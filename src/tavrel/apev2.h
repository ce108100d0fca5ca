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

/* Where the APEv2 tag a file of `file_size` bytes ends in lies, as the tag
 * reader and writer place it: a footer at the end of the file or in front
 * of an ID3v1 tag, and a version-2 header where one agrees. */
typedef struct {
    gboolean found;       /* a footer ends at `end` */
    gboolean id3v1_alone; /* no footer, but the file ends in what reads as an ID3v1 tag */
    glong end;            /* the file size, or the ID3v1 tag's offset */
    int32_t version;
    uint32_t size;        /* items and footer, not the header */
    int32_t count;
    gboolean located;     /* `size` places the first item inside the file */
    glong items_start;
    glong start;          /* the header's offset when there is one, else items_start */
    gboolean headed;      /* a header that says it is one gives the footer's size */
    gboolean failed;      /* a seek went wrong: what was read says nothing of the file */
} APETagPlace;

void ape_tag_place(VFSFile *vfd, glong file_size, APETagPlace *p);

#ifdef __cplusplus
}
#endif

#endif
