// The tag reader, and the metadata record made from a whole file.
#include "fuzz_common.h"

// Runs the input through the APEv2 parser, then the metadata probe, over one in-memory file, and
// frees each result so that sanitizers can report leaks as well as bad reads.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::init_plugin();
    auto b = fuzz::bytes(data, size);
    VFSFile *f = fuzz::open_memory(b);
    if (mowgli_dictionary_t *tag = parse_apev2_tag(f)) {
        mowgli_dictionary_iteration_state_t st;
        for (mowgli_dictionary_foreach_start(tag, &st); mowgli_dictionary_foreach_cur(tag, &st);
             mowgli_dictionary_foreach_next(tag, &st)) {
            if (!st.cur->key)
                __builtin_trap();
        }
        mowgli_dictionary_destroy(tag, destroy_cb, nullptr);
    }
    // The probe must start at offset zero, wherever the parser left the position.
    orvane::vfs_rewind(f);
    Tuple *t = tavrel_probe_for_tuple((gchar *) "fuzz.ape", f);
    if (t)
        orvane::tuple_unref(t);
    orvane::vfs_fclose(f);
    return 0;
}
