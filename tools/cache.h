/* A cache directory (or a tree of them) as the tool sees it: each entry
 * judged, in the order a scan walks it, and the purge's plan made from the
 * judgements in the order the tool purges. */
#ifndef QELM_TOOL_CACHE_H
#define QELM_TOOL_CACHE_H

#include <stddef.h>
#include <sys/types.h>

#include "judge.h"

typedef struct {
  char *name;
  Judgement j;
  /* What a purge does with it: j.verdict, unless an earlier removal of
   * the same purge changes what the entry leads to. */
  enum verdict planned;
  int is_dir; /* a directory itself, not a link to one: --recursive enters it */
} Entry;

typedef struct {
  char *path; /* DIR, or DIR/sub/... */
  size_t rel; /* where the part below the top DIR begins in path */
  int err;    /* errno when it could not be read */
  dev_t dev;  /* the directory's own identity */
  ino_t ino;
  Entry *entries; /* in the directory's own order: the one a scan walks */
  size_t count, cap;
} Dir;

typedef struct {
  Dir *items; /* the top first, then each subdirectory before its own */
  size_t count, cap;
} Tree;

/* Reads and judges the directory `top`, and with `recursive` each of its
 * subdirectories in name order (links to directories are not entered, nor
 * is what a scan does not examine). `purging`: the tree is read for a
 * purge or its dry run. Then plans the purge. Returns 0, or ENOMEM. */
int collect(Tree *tree, const char *top, int recursive, int purging);
void free_tree(Tree *tree);

/* The entries of d in name order (byte order), as pointers into d; NULL
 * when memory runs out (or d has none). */
Entry **by_name(const Dir *d);

/* The names in the directory `path` that a purge examines, sorted in
 * byte order. Returns 0 or an errno value. */
int list_names(const char *path, char ***names, size_t *count);
void free_names(char **names, size_t count);

/* Whether `name` is among the sorted `names`. */
int has_name(char *const *names, size_t count, const char *name);

/* dir/name, or NULL when memory runs out. */
char *join(const char *dir, const char *name);

#endif
