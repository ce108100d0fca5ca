// SPDX-License-Identifier: BSD-2-Clause
#include "mowgli.h"

#include <string.h>

void mowgli_object_init(mowgli_object_t *obj, const char *name,
                        mowgli_destructor_t destructor)
{
    obj->name = name ? g_strdup(name) : NULL;
    g_atomic_int_set(&obj->refcount, 1);
    obj->destructor = destructor;
}

void *mowgli_object_ref(void *object)
{
    g_return_val_if_fail(object != NULL, NULL);
    g_atomic_int_inc(&MOWGLI_OBJECT(object)->refcount);
    return object;
}

void mowgli_object_unref(void *object)
{
    if (object == NULL)
        return;
    mowgli_object_t *obj = MOWGLI_OBJECT(object);
    // Only the thread that brings the count to zero goes on, so the teardown runs once.
    if (!g_atomic_int_dec_and_test(&obj->refcount))
        return;
    // The name goes before the destructor runs, so a destructor finds NULL there and has nothing
    // of the header to free.
    g_free(obj->name);
    obj->name = NULL;
    if (obj->destructor)
        obj->destructor(object);
    else
        g_free(object);
}

struct mowgli_dictionary_ {
    mowgli_dictionary_comparator_func_t compare;
    GSequence *elems; /* of mowgli_dictionary_elem_t, sorted by compare */
};

// The caller's comparison also decides which keys are the same: under one that ignores case,
// "Title" and "title" share one entry.
static gint elem_compare(gconstpointer a, gconstpointer b, gpointer dict)
{
    const mowgli_dictionary_elem_t *ea = (const mowgli_dictionary_elem_t *) a;
    const mowgli_dictionary_elem_t *eb = (const mowgli_dictionary_elem_t *) b;
    return ((mowgli_dictionary_t *) dict)->compare(ea->key, eb->key);
}

mowgli_dictionary_t *mowgli_dictionary_create(
    mowgli_dictionary_comparator_func_t compare_cb)
{
    mowgli_dictionary_t *dict = g_new0(mowgli_dictionary_t, 1);
    dict->compare = compare_cb ? compare_cb : (mowgli_dictionary_comparator_func_t) strcmp;
    // Without a destroy function the sequence does not free its elements; mowgli_dictionary_delete
    // and mowgli_dictionary_destroy do that themselves.
    dict->elems = g_sequence_new(NULL);
    return dict;
}

mowgli_dictionary_elem_t *mowgli_dictionary_find(mowgli_dictionary_t *dict,
                                                 const char *key)
{
    if (dict == NULL || key == NULL)
        return NULL;
    // elem_compare looks at nothing but the key, so a stack element with the other members empty
    // is enough to search with.
    mowgli_dictionary_elem_t probe = {(char *) key, NULL, NULL};
    GSequenceIter *it = g_sequence_lookup(dict->elems, &probe, elem_compare, dict);
    return it ? (mowgli_dictionary_elem_t *) g_sequence_get(it) : NULL;
}

mowgli_dictionary_elem_t *mowgli_dictionary_add(mowgli_dictionary_t *dict,
                                                const char *key, void *data)
{
    if (dict == NULL || key == NULL || mowgli_dictionary_find(dict, key))
        return NULL;
    mowgli_dictionary_elem_t *e = g_new0(mowgli_dictionary_elem_t, 1);
    e->key = g_strdup(key);
    e->data = data;
    // The iterator stays valid while other entries come and go, which is what allows it to be
    // stored.
    e->position = g_sequence_insert_sorted(dict->elems, e, elem_compare, dict);
    return e;
}

// NULL means either no entry or an entry whose data is NULL; mowgli_dictionary_find tells the two
// apart.
void *mowgli_dictionary_retrieve(mowgli_dictionary_t *dict, const char *key)
{
    mowgli_dictionary_elem_t *e = mowgli_dictionary_find(dict, key);
    return e ? e->data : NULL;
}

unsigned int mowgli_dictionary_size(mowgli_dictionary_t *dict)
{
    return dict ? (unsigned int) g_sequence_get_length(dict->elems) : 0;
}

void *mowgli_dictionary_delete(mowgli_dictionary_t *dict, const char *key)
{
    mowgli_dictionary_elem_t *e = mowgli_dictionary_find(dict, key);
    if (e == NULL)
        return NULL;
    void *data = e->data;
    // Unlinked before it is freed, so the sequence does not keep a pointer to a dead element.
    g_sequence_remove((GSequenceIter *) e->position);
    g_free(e->key);
    g_free(e);
    return data;
}

// The end iterator carries no element, so it becomes NULL here, which is how a walk sees its end.
static mowgli_dictionary_elem_t *elem_at(GSequenceIter *it)
{
    return g_sequence_iter_is_end(it) ? NULL
                                      : (mowgli_dictionary_elem_t *) g_sequence_get(it);
}

void mowgli_dictionary_foreach_start(
    mowgli_dictionary_t *dict, mowgli_dictionary_iteration_state_t *state)
{
    // The following element is fetched ahead, which lets the current one be deleted. The one held
    // in next must stay until the walk reaches it.
    state->cur = elem_at(g_sequence_get_begin_iter(dict->elems));
    state->next = state->cur
        ? elem_at(g_sequence_iter_next((GSequenceIter *) state->cur->position))
        : NULL;
}

// An entry with NULL data looks like the end here; a loop that may meet one should test
// state->cur.
void *mowgli_dictionary_foreach_cur(mowgli_dictionary_t *dict,
                                    mowgli_dictionary_iteration_state_t *state)
{
    (void) dict;
    return state->cur ? state->cur->data : NULL;
}

void mowgli_dictionary_foreach_next(
    mowgli_dictionary_t *dict, mowgli_dictionary_iteration_state_t *state)
{
    (void) dict;
    // The old current element may be freed by now, so it is not touched.
    state->cur = state->next;
    state->next = state->cur
        ? elem_at(g_sequence_iter_next((GSequenceIter *) state->cur->position))
        : NULL;
}

void mowgli_dictionary_destroy(
    mowgli_dictionary_t *dict,
    void (*destroy_cb)(mowgli_dictionary_elem_t *delem, void *privdata),
    void *privdata)
{
    if (dict == NULL)
        return;
    GSequenceIter *it = g_sequence_get_begin_iter(dict->elems);
    while (!g_sequence_iter_is_end(it)) {
        mowgli_dictionary_elem_t *e = (mowgli_dictionary_elem_t *) g_sequence_get(it);
        // The callback sees key and data still intact; it may free the data, but the key and the
        // element are freed here.
        if (destroy_cb)
            destroy_cb(e, privdata);
        g_free(e->key);
        g_free(e);
        // The iterator belongs to the sequence, not to the freed element, so stepping on from it
        // still works.
        it = g_sequence_iter_next(it);
    }
    g_sequence_free(dict->elems);
    g_free(dict);
}
