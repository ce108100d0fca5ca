/* SPDX-License-Identifier: BSD-2-Clause */
/* Every symbol tavrel.so exports, each named once. The module's version
 * script is made from this list (exports.map.in), the host's table of the
 * operations it calls is typed from their declarations (host/plugin_ops.h),
 * and the symbol test holds the module to exactly these names. A name here
 * without TAVREL_EXPORT on its declaration is not exported, and the symbol
 * test says so; a table entry whose declaration changes type changes with
 * it.
 *
 *   ENTRY(name)   the entry every host calls first (orvane/plugin.h's
 *                 PluginHeader, declared in plugin.h)
 *   API(name)     declared in the public header, <tavrel/tavrel.h>
 *   PLAYER(name)  the player's own operations, declared in the units' header
 *                 ape.h
 *   DATA(name)    exported data: the host table pointer and the plug-in list
 *
 * This header holds the list alone, so that the preprocessor can make the
 * version script from it. */
#ifndef TAVREL_EXPORTS_H
#define TAVREL_EXPORTS_H

#define TAVREL_EXPORTS(ENTRY, API, PLAYER, DATA) \
    ENTRY(get_plugin_info)                \
    DATA(_orvvt)                          \
    DATA(tavrel_iplist)                   \
    API(ape_read_header)                  \
    API(ape_read_close)                   \
    API(ape_read_refusal_text)            \
    PLAYER(ape_read_packet)               \
    API(ape_decode_refusal)               \
    API(ape_decode_refusal_text)          \
    PLAYER(ape_decode_init)               \
    PLAYER(ape_decode_frame)              \
    PLAYER(ape_decode_close)              \
    API(ape_driver_new)                   \
    API(ape_driver_free)                  \
    API(ape_driver_open)                  \
    API(ape_driver_reserve)               \
    API(ape_driver_read)                  \
    API(ape_driver_decode)                \
    API(ape_driver_reset)                 \
    API(ape_driver_set_log)               \
    API(parse_apev2_tag)                  \
    API(write_apev2_tag)                  \
    API(read_apev2_items)                 \
    API(write_apev2_items)                \
    API(free_apev2_items)                 \
    PLAYER(get_le16)                      \
    PLAYER(get_le32)                      \
    PLAYER(get_le64)                      \
    PLAYER(put_le32)

#endif
