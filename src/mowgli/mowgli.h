/* SPDX-License-Identifier: BSD-2-Clause */
/* The small part of libmowgli that Orvane plug-ins use: reference-counted
 * objects that carry their own destructor, and a dictionary keyed by strings
 * under a caller-chosen comparison. Built on GLib. */
#ifndef ORVANE_MOWGLI_H
#define ORVANE_MOWGLI_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*mowgli_destructor_t)(void *object);

/* Header of a reference-counted object; it comes first in the object. */
typedef struct mowgli_object_ {
    char *name;
    gint refcount;
    mowgli_destructor_t destructor;
} mowgli_object_t;

#define MOWGLI_OBJECT(x) ((mowgli_object_t *) (x))

/* Starts the object with one reference. A null destructor releases the
 * object with g_free when the last reference goes. */
void mowgli_object_init(mowgli_object_t *obj, const char *name,
                        mowgli_destructor_t destructor);
void *mowgli_object_ref(void *object);
void mowgli_object_unref(void *object);

typedef int (*mowgli_dictionary_comparator_func_t)(const char *a,
                                                   const char *b);

typedef struct mowgli_dictionary_elem_ {
    char *key;
    void *data;
    gpointer position; /* the element's place in the dictionary */
} mowgli_dictionary_elem_t;

typedef struct mowgli_dictionary_ mowgli_dictionary_t;

typedef struct mowgli_dictionary_iteration_state_ {
    mowgli_dictionary_elem_t *cur;
    mowgli_dictionary_elem_t *next;
} mowgli_dictionary_iteration_state_t;

mowgli_dictionary_t *mowgli_dictionary_create(
    mowgli_dictionary_comparator_func_t compare_cb);
/* Adds a copy of key with data. One entry per key: when the comparison finds
 * the key present already, nothing is added and the result is null. */
mowgli_dictionary_elem_t *mowgli_dictionary_add(mowgli_dictionary_t *dict,
                                                const char *key, void *data);
mowgli_dictionary_elem_t *mowgli_dictionary_find(mowgli_dictionary_t *dict,
                                                 const char *key);
/* Removes the entry and hands back its data (null when absent). */
void *mowgli_dictionary_delete(mowgli_dictionary_t *dict, const char *key);
void *mowgli_dictionary_retrieve(mowgli_dictionary_t *dict, const char *key);
unsigned int mowgli_dictionary_size(mowgli_dictionary_t *dict);

/* Walks the entries in key order. The current entry may be deleted during
 * the walk. */
void mowgli_dictionary_foreach_start(
    mowgli_dictionary_t *dict, mowgli_dictionary_iteration_state_t *state);
void *mowgli_dictionary_foreach_cur(mowgli_dictionary_t *dict,
                                    mowgli_dictionary_iteration_state_t *state);
void mowgli_dictionary_foreach_next(
    mowgli_dictionary_t *dict, mowgli_dictionary_iteration_state_t *state);

/* Frees every element (after destroy_cb, when given, has seen it) and the
 * dictionary itself. */
void mowgli_dictionary_destroy(
    mowgli_dictionary_t *dict,
    void (*destroy_cb)(mowgli_dictionary_elem_t *delem, void *privdata),
    void *privdata);

#ifdef __cplusplus
}
#endif

#endif
