#include "cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

char *join(const char *dir, const char *name) {
  const size_t dl = strlen(dir), nl = strlen(name);
  const int slash = dl > 0 && dir[dl - 1] != '/';
  char *p = malloc(dl + (size_t)slash + nl + 1);
  if (p == NULL) return NULL;
  memcpy(p, dir, dl);
  if (slash) p[dl] = '/';
  memcpy(p + dl + (size_t)slash, name, nl + 1);
  return p;
}

static int add_entry(Dir *d, const char *name) {
  if (d->count == d->cap) {
    const size_t cap = d->cap ? d->cap * 2 : 64;
    Entry *entries = realloc(d->entries, cap * sizeof *entries);
    if (entries == NULL) return ENOMEM;
    d->entries = entries;
    d->cap = cap;
  }
  Entry *e = &d->entries[d->count];
  memset(e, 0, sizeof *e);
  if ((e->name = strdup(name)) == NULL) return ENOMEM;
  d->count++;
  return 0;
}

/* Reads the entries of `path` that a scan examines, in directory order,
 * noting which are directories (links not followed). Returns 0 or an
 * errno value; d->err says why the directory cannot be read. */
static int read_dir(const char *path, Dir *d, int purging) {
  DIR *dir = opendir(path);
  if (dir == NULL) {
    d->err = errno;
    return 0;
  }
  struct stat st;
  if (fstat(dirfd(dir), &st) == 0) {
    d->dev = st.st_dev;
    d->ino = st.st_ino;
  }
  int err = 0;
  for (struct dirent *de; err == 0 && (errno = 0, de = readdir(dir)) != NULL;) {
    const char *name = de->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || !scan_examines(name, purging)) continue;
    err = add_entry(d, name);
    if (err == 0)
      d->entries[d->count - 1].is_dir = fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }
  if (err == 0 && errno != 0) d->err = errno;
  closedir(dir);
  return err;
}

static int name_order(const void *a, const void *b) { return strcmp(*(char *const *)a, *(char *const *)b); }

int list_names(const char *path, char ***names, size_t *count) {
  Dir d = {0};
  int err = read_dir(path, &d, 1);
  if (err == 0) err = d.err;
  *names = NULL;
  *count = 0;
  if (err == 0 && d.count > 0) {
    *names = malloc(d.count * sizeof **names);
    if (*names == NULL) err = ENOMEM;
  }
  for (size_t i = 0; i < d.count; i++) {
    if (err == 0)
      (*names)[(*count)++] = d.entries[i].name;
    else
      free(d.entries[i].name);
  }
  free(d.entries);
  if (err == 0 && *count > 1) qsort(*names, *count, sizeof **names, name_order);
  return err;
}

void free_names(char **names, size_t count) {
  for (size_t i = 0; i < count; i++) free(names[i]);
  free(names);
}

int has_name(char *const *names, size_t count, const char *name) {
  return count > 0 && bsearch(&name, names, count, sizeof *names, name_order) != NULL;
}

static int judge_entries(Dir *d) {
  for (size_t i = 0; i < d->count; i++) {
    char *path = join(d->path, d->entries[i].name);
    if (path == NULL) return ENOMEM;
    d->entries[i].j = judge(path, 0);
    free(path);
  }
  return 0;
}

static int entry_name_order(const void *a, const void *b) {
  return strcmp((*(const Entry *const *)a)->name, (*(const Entry *const *)b)->name);
}

Entry **by_name(const Dir *d) {
  if (d->count == 0) return NULL;
  Entry **v = malloc(d->count * sizeof *v);
  if (v == NULL) return NULL;
  for (size_t i = 0; i < d->count; i++) v[i] = &d->entries[i];
  qsort(v, d->count, sizeof *v, entry_name_order);
  return v;
}

/* Adds the directory `path` (taken) and, with `recursive`, its
 * subdirectories. */
static int add_dir(Tree *tree, char *path, size_t top_len, int recursive, int purging) {
  if (tree->count == tree->cap) {
    const size_t cap = tree->cap ? tree->cap * 2 : 8;
    Dir *items = realloc(tree->items, cap * sizeof *items);
    if (items == NULL) {
      free(path);
      return ENOMEM;
    }
    tree->items = items;
    tree->cap = cap;
  }
  const size_t me = tree->count++;
  Dir *d = &tree->items[me];
  memset(d, 0, sizeof *d);
  d->path = path;
  d->rel = strlen(path) > top_len ? top_len + (path[top_len] == '/') : top_len;
  int err = read_dir(path, d, purging);
  if (err == 0) err = judge_entries(d);
  if (err != 0 || d->err != 0 || !recursive) return err;
  Entry **order = by_name(d);
  const size_t n = d->count;
  if (n > 0 && order == NULL) return ENOMEM;
  for (size_t i = 0; i < n && err == 0; i++) {
    if (!order[i]->is_dir) continue;
    char *sub = join(tree->items[me].path, order[i]->name); /* add_dir moves tree->items */
    err = sub == NULL ? ENOMEM : add_dir(tree, sub, top_len, 1, purging);
  }
  free(order);
  return err;
}

/* ---- The purge's plan ---------------------------------------------------- */

/* An entry that the purge removes: a name in a directory. */
typedef struct {
  dev_t dev;
  ino_t ino;
  const char *name;
} Removal;

typedef struct {
  Removal *items;
  size_t count, cap;
} Removals;

static int is_removed(const Removals *r, dev_t dev, ino_t ino, const char *name) {
  for (size_t i = 0; i < r->count; i++)
    if (r->items[i].ino == ino && r->items[i].dev == dev && strcmp(r->items[i].name, name) == 0) return 1;
  return 0;
}

static char *read_link(const char *path) {
  for (size_t size = 256; size <= 65536; size *= 2) {
    char *text = malloc(size);
    if (text == NULL) return NULL;
    const ssize_t n = readlink(path, text, size);
    if (n >= 0 && (size_t)n < size) {
      text[n] = '\0';
      return text;
    }
    free(text);
    if (n < 0) return NULL;
  }
  return NULL;
}

/* The kernel's own limit on links followed in one lookup. */
#define MAX_LINK_DEPTH 40

/* Whether looking up `text` (a link's contents) from the directory `base`
 * passes through an entry in `removed`: a link whose target (or a link on
 * the way to it) the purge has removed by the time it reaches the link
 * dangles then, and is left. Follows the lookup as the kernel makes it,
 * one name at a time, each link on the way from the directory that holds
 * it; ".." after a link is the parent of the link's target. */
static int reaches_removed(const char *base, const char *text, const Removals *removed, int depth) {
  if (depth > MAX_LINK_DEPTH) return 0;
  char *at = strdup(text[0] == '/' ? "/" : base);
  int hit = 0;
  for (const char *p = text; at != NULL && !hit;) {
    p += strspn(p, "/");
    const size_t len = strcspn(p, "/");
    if (len == 0) break;
    char *name = strndup(p, len);
    char *next = name != NULL ? join(at, name) : NULL;
    p += len;
    struct stat dir_st, st;
    if (next != NULL && strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
      if (stat(at, &dir_st) != 0 || lstat(next, &st) != 0) {
        free(next);
        next = NULL; /* nothing there now: the judgement has said so already */
      } else if (is_removed(removed, dir_st.st_dev, dir_st.st_ino, name)) {
        hit = 1;
      } else if (S_ISLNK(st.st_mode)) {
        char *inner = read_link(next);
        hit = inner != NULL && reaches_removed(at, inner, removed, depth + 1);
        free(inner);
      }
    }
    free(name);
    free(at);
    at = next;
  }
  free(at);
  return hit;
}

static int entry_reaches_removed(const Dir *d, const Entry *e, const Removals *removed) {
  char *path = join(d->path, e->name);
  char *text = path != NULL ? read_link(path) : NULL;
  const int hit = text != NULL && reaches_removed(d->path, text, removed, 1);
  free(text);
  free(path);
  return hit;
}

/* The tool purges the tree's directories in order, and the library walks
 * each in its own order, judging each entry as it comes to it. */
static int plan_purge(Tree *tree) {
  Removals removed = {0};
  int err = 0;
  for (size_t i = 0; i < tree->count && err == 0; i++) {
    Dir *d = &tree->items[i];
    for (size_t k = 0; k < d->count && err == 0; k++) {
      Entry *e = &d->entries[k];
      e->planned = e->j.verdict;
      if (e->j.is_link && removed.count > 0 && entry_reaches_removed(d, e, &removed)) e->planned = VERDICT_TARGET_GONE;
      if (!verdict_row(e->planned)->purge_removes) continue;
      if (removed.count == removed.cap) {
        const size_t cap = removed.cap ? removed.cap * 2 : 64;
        Removal *items = realloc(removed.items, cap * sizeof *items);
        if (items == NULL) {
          err = ENOMEM;
          break;
        }
        removed.items = items;
        removed.cap = cap;
      }
      removed.items[removed.count++] = (Removal){d->dev, d->ino, e->name};
    }
  }
  free(removed.items);
  return err;
}

int collect(Tree *tree, const char *top, int recursive, int purging) {
  memset(tree, 0, sizeof *tree);
  char *path = strdup(top);
  int err = path == NULL ? ENOMEM : add_dir(tree, path, strlen(top), recursive, purging);
  if (err == 0) err = plan_purge(tree);
  return err;
}

void free_tree(Tree *tree) {
  for (size_t i = 0; i < tree->count; i++) {
    Dir *d = &tree->items[i];
    for (size_t k = 0; k < d->count; k++) free(d->entries[k].name);
    free(d->entries);
    free(d->path);
  }
  free(tree->items);
  memset(tree, 0, sizeof *tree);
}
