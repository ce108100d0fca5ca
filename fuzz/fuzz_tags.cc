// SPDX-License-Identifier: BSD-2-Clause
// The tag reader, the recogniser, and the metadata record made from a whole
// file.
#include "fuzz_common.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::init_plugin();
    auto b = fuzz::bytes(data, size);
    VFSFile *f = fuzz::open_memory(b);
    if (mowgli_dictionary_t *tag = parse_apev2_tag(f)) {
        mowgli_dictionary_iteration_state_t st;
        for (mowgli_dictionary_foreach_start(tag, &st); mowgli_dictionary_foreach_cur(tag, &st);
             mowgli_dictionary_foreach_next(tag, &st)) {
            // Every key and value came out of the file's bytes.
            const char *value = static_cast<const char *>(mowgli_dictionary_foreach_cur(tag, &st));
            FUZZ_CHECK(st.cur->key && std::strlen(st.cur->key) <= size && std::strlen(value) <= size);
        }
        mowgli_dictionary_destroy(tag, destroy_cb, nullptr);
    }

    orvane::vfs_fseek(f, 7, SEEK_SET);
    tavrel_probe_vfs((gchar *) "fuzz.ape", f);
    FUZZ_CHECK(orvane::vfs_ftell(f) == 0);

    Tuple *t = tavrel_probe_for_tuple((gchar *) "fuzz.ape", f);
    FUZZ_CHECK(t);
    const gchar *codec = orvane::tuple_get_string(t, FIELD_CODEC, nullptr);
    FUZZ_CHECK(codec && std::strncmp(codec, "Monkey's Audio v", 16) == 0);
    FUZZ_CHECK(orvane::tuple_get_value_type(t, FIELD_LENGTH, nullptr) == TUPLE_INT);
    orvane::tuple_unref(t);
    orvane::vfs_fclose(f);
    return 0;
}
