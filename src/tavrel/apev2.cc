/* APEv2 tag reader and writer. */
#include "apev2.h"

#include "plugin.h"

extern "C" mowgli_dictionary_t *parse_apev2_tag(VFSFile *vfd)
{
    (void) vfd;
    return NULL; /* TODO(metadata) */
}

extern "C" gboolean write_apev2_tag(VFSFile *vfd, mowgli_dictionary_t *tag)
{
    (void) vfd;
    (void) tag;
    return FALSE; /* TODO(metadata) */
}
