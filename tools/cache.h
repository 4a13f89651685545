/* A cache directory (or a tree of them) as the tool sees it: each entry
 * judged, in the order a scan walks it, and the purge's plan made from the
 * judgements in the order the tool purges. Leftovers of interrupted
 * removals are entries too: the plan is always a purge's. */
#ifndef QELM_TOOL_CACHE_H
#define QELM_TOOL_CACHE_H

#include <stddef.h>
#include <sys/types.h>

#include "judge.h"
#include "output.h"

typedef struct {
  char *name;
  Judgement j;
  /* A leftover of an interrupted removal: a first-release hidden name, or
   * "<removal directory>/<name>", an entry that a removal directory holds. */
  int leftover;
  /* What the purge finds when it comes to the entry: j.verdict, unless an
   * earlier removal of the same purge changes what the entry leads to. */
  enum verdict met;
  /* What a purge does with it: met, or VERDICT_PUT_BACK for a leftover
   * that it gives back under the name back_as. */
  enum verdict planned;
  char *back_as;
  int is_dir;       /* a directory itself, not a link to one nor a leftover: --recursive enters it */
  int has_identity; /* the entry itself (links not followed) could be queried: */
  dev_t dev;
  ino_t ino;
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
 * is what a scan does not examine). Then plans the purge. */
void collect(Tree *tree, const char *top, int recursive);
void free_tree(Tree *tree);

/* The entries of d in name order (byte order), as pointers into d. */
Entry **by_name(const Dir *d);

/* Whether the name `name` in d leads now (links not followed) to the very
 * entry that *e was when the tree was read: THERE, GONE (nothing by that
 * name, or another entry), or UNKNOWN when the status query failed
 * otherwise (a directory that can be read but not searched). */
enum presence { PRESENCE_GONE, PRESENCE_THERE, PRESENCE_UNKNOWN };
enum presence presence_of(const Dir *d, const char *name, const Entry *e);

/* The name of the entry of d that now is the one *e was (other than
 * e->name), or NULL: where a purge put it. Released with free(). */
char *now_named(const Dir *d, const Entry *e);

/* dir/name. */
char *join(const char *dir, const char *name);

#endif
