#include "cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qelm.h"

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

/* The array `items` of *cap elements of `size` bytes, `count` of them in
 * use, with room for one more: as it is, or doubled (at first `first`
 * elements). NULL when memory runs out; the array and *cap are then as
 * they were. */
static void *with_room(void *items, size_t count, size_t *cap, size_t size, size_t first) {
  if (count < *cap) return items;
  const size_t grown = *cap ? *cap * 2 : first;
  void *p = realloc(items, grown * size);
  if (p != NULL) *cap = grown;
  return p;
}

static int add_entry(Dir *d, const char *name) {
  Entry *entries = with_room(d->entries, d->count, &d->cap, sizeof *entries, 64);
  if (entries == NULL) return ENOMEM;
  d->entries = entries;
  Entry *e = &d->entries[d->count];
  memset(e, 0, sizeof *e);
  if ((e->name = strdup(name)) == NULL) return ENOMEM;
  d->count++;
  return 0;
}

/* Adds the entry `name` of `dir_fd` to d, with its own identity and type
 * (links not followed). */
static int add_judged_entry(Dir *d, int dir_fd, const char *at, const char *name) {
  int err = add_entry(d, name);
  if (err != 0) return err;
  Entry *e = &d->entries[d->count - 1];
  Leftover l;
  e->leftover = parse_leftover(name, &l);
  struct stat st;
  e->has_identity = fstatat(dir_fd, at, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!e->has_identity) return 0;
  e->dev = st.st_dev;
  e->ino = st.st_ino;
  e->is_dir = S_ISDIR(st.st_mode) && !e->leftover;
  return 0;
}

/* Adds what the removal directory `hidden` of `dir_fd` holds, as the purge
 * gives it back: "<hidden>/<name>" for each name that does not begin with
 * '.'. A file under such a name is no removal's: it is left out. */
static int add_removal_directory(Dir *d, int dir_fd, const char *hidden) {
  const int fd = openat(dir_fd, hidden, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR *dir = fdopendir(fd);
  if (dir == NULL) {
    close(fd);
    return 0;
  }
  int err = 0;
  for (struct dirent *de; err == 0 && (de = readdir(dir)) != NULL;) {
    if (de->d_name[0] == '.') continue;
    char *inner = join(hidden, de->d_name);
    err = inner == NULL ? ENOMEM : add_judged_entry(d, dir_fd, inner, inner);
    free(inner);
  }
  closedir(dir);
  return err;
}

/* Reads the entries of `path` that a purging scan examines, in directory
 * order, each with its own identity and type (links not followed); a
 * removal directory stands for what it holds. Returns 0 or an errno
 * value; d->err says why the directory cannot be read. */
static int read_dir(const char *path, Dir *d) {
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
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || !scan_examines(name, 1)) continue;
    Leftover l;
    if (leftover_parse(name, &l) == LEFTOVER_DIRECTORY)
      err = add_removal_directory(d, dirfd(dir), name);
    else
      err = add_judged_entry(d, dirfd(dir), name, name);
  }
  if (err == 0 && errno != 0) d->err = errno;
  closedir(dir);
  return err;
}

int is_there(const Dir *d, const char *name, const Entry *e) {
  char *path = join(d->path, name);
  struct stat st;
  const int found = path != NULL && lstat(path, &st) == 0;
  free(path);
  return found && (!e->has_identity || (st.st_dev == e->dev && st.st_ino == e->ino));
}

char *now_named(const Dir *d, const Entry *e) {
  if (!e->has_identity) return NULL;
  DIR *dir = opendir(d->path);
  if (dir == NULL) return NULL;
  char *found = NULL;
  struct stat st;
  for (struct dirent *de; found == NULL && (de = readdir(dir)) != NULL;)
    if (strcmp(de->d_name, e->name) != 0 && fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == e->dev && st.st_ino == e->ino)
      found = strdup(de->d_name);
  closedir(dir);
  return found;
}

/* Judges each entry as the purge does when it comes to it; `now_s` is the
 * purge's clock for leftovers. */
static int judge_entries(Dir *d, int64_t now_s) {
  for (size_t i = 0; i < d->count; i++) {
    Entry *e = &d->entries[i];
    char *path = join(d->path, e->name);
    if (path == NULL) return ENOMEM;
    Leftover l;
    e->j = e->leftover && parse_leftover(e->name, &l) ? judge_leftover(path, &l, now_s) : judge(path, 0);
    free(path);
  }
  return 0;
}

static int entry_name_order(const void *a, const void *b) {
  return strcmp((*(const Entry *const *)a)->name, (*(const Entry *const *)b)->name);
}

Entry **by_name(const Dir *d) {
  if (d->count == 0) return NULL;
  Entry **v = malloc(d->count * sizeof(Entry *));
  if (v == NULL) return NULL;
  for (size_t i = 0; i < d->count; i++) v[i] = &d->entries[i];
  qsort(v, d->count, sizeof(Entry *), entry_name_order);
  return v;
}

/* Adds the directory `path` (taken) and, with `recursive`, its
 * subdirectories. */
static int add_dir(Tree *tree, char *path, size_t top_len, int recursive, int64_t now_s) {
  Dir *items = with_room(tree->items, tree->count, &tree->cap, sizeof *items, 8);
  if (items == NULL) {
    free(path);
    return ENOMEM;
  }
  tree->items = items;
  const size_t me = tree->count++;
  Dir *d = &tree->items[me];
  memset(d, 0, sizeof *d);
  d->path = path;
  d->rel = strlen(path) > top_len ? top_len + (path[top_len] == '/') : top_len;
  int err = read_dir(path, d);
  if (err == 0) err = judge_entries(d, now_s);
  if (err != 0 || d->err != 0 || !recursive) return err;
  Entry **order = by_name(d);
  const size_t n = d->count;
  if (n > 0 && order == NULL) return ENOMEM;
  for (size_t i = 0; i < n && err == 0; i++) {
    if (!order[i]->is_dir) continue;
    char *sub = join(tree->items[me].path, order[i]->name); /* add_dir moves tree->items */
    err = sub == NULL ? ENOMEM : add_dir(tree, sub, top_len, 1, now_s);
  }
  free(order);
  return err;
}

/* ---- The purge's plan ---------------------------------------------------- */

/* What the purge does to a name of a directory, in the order it does it:
 * the name goes (a removal, or a leftover given back from it), or it is
 * taken (a leftover given back to it). */
typedef struct {
  dev_t dev; /* the directory's identity */
  ino_t ino;
  const char *name;
  int taken;
} Change;

typedef struct {
  Change *items;
  size_t count, cap;
} Changes;

static int add_change(Changes *c, const Dir *d, const char *name, int taken) {
  Change *items = with_room(c->items, c->count, &c->cap, sizeof *items, 64);
  if (items == NULL) return ENOMEM;
  c->items = items;
  c->items[c->count++] = (Change){d->dev, d->ino, name, taken};
  return 0;
}

/* The latest change to `name` in the directory (dev, ino), or NULL. */
static const Change *latest_change(const Changes *c, dev_t dev, ino_t ino, const char *name) {
  for (size_t i = c->count; i-- > 0;)
    if (c->items[i].ino == ino && c->items[i].dev == dev && strcmp(c->items[i].name, name) == 0) return &c->items[i];
  return NULL;
}

static int is_removed(const Changes *c, dev_t dev, ino_t ino, const char *name) {
  const Change *latest = latest_change(c, dev, ino, name);
  return latest != NULL && !latest->taken;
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
 * passes through a name that the purge has taken away by the time it
 * reaches the link: such a link dangles then, and is left. Follows the
 * lookup as the kernel makes it, one name at a time, each link on the way
 * from the directory that holds it; ".." after a link is the parent of the
 * link's target. */
static int reaches_removed(const char *base, const char *text, const Changes *changes, int depth) {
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
      } else if (is_removed(changes, dir_st.st_dev, dir_st.st_ino, name)) {
        hit = 1;
      } else if (S_ISLNK(st.st_mode)) {
        char *inner = read_link(next);
        hit = inner != NULL && reaches_removed(at, inner, changes, depth + 1);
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

static int entry_reaches_removed(const Dir *d, const Entry *e, const Changes *changes) {
  char *path = join(d->path, e->name);
  char *text = path != NULL ? read_link(path) : NULL;
  const int hit = text != NULL && reaches_removed(d->path, text, changes, 1);
  free(text);
  free(path);
  return hit;
}

/* Whether `name` in d is taken when the purge comes to it. */
static int is_taken(const Dir *d, const char *name, const Changes *changes) {
  const Change *latest = latest_change(changes, d->dev, d->ino, name);
  if (latest != NULL) return latest->taken;
  char *path = join(d->path, name);
  struct stat st;
  const int found = path == NULL || lstat(path, &st) == 0;
  free(path);
  return found;
}

/* Whether the names a and b of d may be one file shown under two inode
 * numbers, as the purge judges it. */
static int same_file_there(const Dir *d, const char *a, const char *b) {
  const int fd = open(d->path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const int same = leftover_same_file(fd, a, b);
  close(fd);
  return same;
}

/* The name under which the purge gives the leftover e of d back, as it
 * does: the name it carries when that is free, or already is that very
 * entry (a give-back interrupted after its link); else the first free of
 * "name (1).ext" to "name (QELM_PUT_BACK_SIBLINGS).ext"; else
 * "name (qelm-...).ext", after the leftover's own tag, which no one else
 * uses. NULL when memory runs out. */
static char *put_back_name(const Dir *d, const Entry *e, const Changes *changes) {
  Leftover l;
  if (!parse_leftover(e->name, &l)) return NULL;
  if (!is_taken(d, l.name, changes)) return strdup(l.name);
  if (e->has_identity && latest_change(changes, d->dev, d->ino, l.name) == NULL &&
      (is_there(d, l.name, e) || same_file_there(d, e->name, l.name)))
    return strdup(l.name);
  char out[QELM_NAME_BYTES_MAX + 1];
  for (unsigned n = 1; n <= QELM_PUT_BACK_SIBLINGS; n++) {
    leftover_sibling_name(out, l.name, n);
    if (!is_taken(d, out, changes)) return strdup(out);
  }
  /* The tag of a removal directory's fallback names is that of the purge
   * that gives the entry back; its own is the nearest the plan can say. */
  leftover_fallback_name(out, l.name, l.tag, l.tag_len, l.kind == LEFTOVER_DIRECTORY ? 1 : 0);
  return strdup(out);
}

/* The tool purges the tree's directories in order, and the library walks
 * each in its own order, judging each entry as it comes to it. */
static int plan_purge(Tree *tree) {
  Changes changes = {0};
  int err = 0;
  for (size_t i = 0; i < tree->count && err == 0; i++) {
    Dir *d = &tree->items[i];
    for (size_t k = 0; k < d->count && err == 0; k++) {
      Entry *e = &d->entries[k];
      e->met = e->j.verdict;
      if (e->j.is_link && changes.count > 0 && entry_reaches_removed(d, e, &changes)) e->met = VERDICT_TARGET_GONE;
      e->planned = e->leftover ? leftover_plan(e->met) : e->met;
      if (e->planned == VERDICT_PUT_BACK) {
        e->back_as = put_back_name(d, e, &changes);
        err = e->back_as == NULL ? ENOMEM : add_change(&changes, d, e->back_as, 1);
        if (err == 0) err = add_change(&changes, d, e->name, 0);
      } else if (verdict_row(e->planned)->purge_removes) {
        err = add_change(&changes, d, e->name, 0);
      }
    }
  }
  free(changes.items);
  return err;
}

int collect(Tree *tree, const char *top, int recursive) {
  memset(tree, 0, sizeof *tree);
  char *path = strdup(top);
  int err = path == NULL ? ENOMEM : add_dir(tree, path, strlen(top), recursive, realtime_seconds());
  if (err == 0) err = plan_purge(tree);
  return err;
}

void free_tree(Tree *tree) {
  for (size_t i = 0; i < tree->count; i++) {
    Dir *d = &tree->items[i];
    for (size_t k = 0; k < d->count; k++) {
      free(d->entries[k].name);
      free(d->entries[k].back_as);
    }
    free(d->entries);
    free(d->path);
  }
  free(tree->items);
  memset(tree, 0, sizeof *tree);
}
