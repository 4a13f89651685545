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
  char *p = xmalloc(dl + (size_t)slash + nl + 1);
  memcpy(p, dir, dl);
  if (slash) p[dl] = '/';
  memcpy(p + dl + (size_t)slash, name, nl + 1);
  return p;
}

/* The array `items` of *cap elements of `size` bytes, `count` of them in
 * use, with room for one more: as it is, or doubled (at first `first`
 * elements). */
static void *with_room(void *items, size_t count, size_t *cap, size_t size, size_t first) {
  if (count < *cap) return items;
  *cap = *cap ? *cap * 2 : first;
  return xrealloc(items, *cap * size);
}

static Entry *add_entry(Dir *d, const char *name) {
  d->entries = with_room(d->entries, d->count, &d->cap, sizeof *d->entries, 64);
  Entry *e = &d->entries[d->count++];
  memset(e, 0, sizeof *e);
  e->name = xstrdup(name);
  return e;
}

/* Adds the entry `name` of `dir_fd` to d, with its own identity and type
 * (links not followed). */
static void add_judged_entry(Dir *d, int dir_fd, const char *at, const char *name) {
  Entry *e = add_entry(d, name);
  Leftover l;
  e->leftover = parse_leftover(name, &l);
  struct stat st;
  e->has_identity = fstatat(dir_fd, at, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!e->has_identity) return;
  e->dev = st.st_dev;
  e->ino = st.st_ino;
  e->is_dir = S_ISDIR(st.st_mode) && !e->leftover;
}

/* Adds what the removal directory `hidden` of `dir_fd` holds, as the purge
 * gives it back: "<hidden>/<name>" for each name that does not begin with
 * '.'. A file under such a name is no removal's: it is left out. */
static void add_removal_directory(Dir *d, int dir_fd, const char *hidden) {
  const int fd = openat(dir_fd, hidden, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR *dir = fdopendir(fd);
  if (dir == NULL) {
    close(fd);
    return;
  }
  for (struct dirent *de; (de = readdir(dir)) != NULL;) {
    if (de->d_name[0] == '.') continue;
    char *inner = join(hidden, de->d_name);
    add_judged_entry(d, dir_fd, inner, inner);
    free(inner);
  }
  closedir(dir);
}

/* Reads the entries of `path` that a purging scan examines, in directory
 * order, each with its own identity and type (links not followed); a
 * removal directory stands for what it holds. d->err says why the
 * directory cannot be read. */
static void read_dir(const char *path, Dir *d) {
  DIR *dir = opendir(path);
  if (dir == NULL) {
    d->err = errno;
    return;
  }
  struct stat st;
  if (fstat(dirfd(dir), &st) == 0) {
    d->dev = st.st_dev;
    d->ino = st.st_ino;
  }
  for (struct dirent *de; (errno = 0, de = readdir(dir)) != NULL;) {
    const char *name = de->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || !scan_examines(name, 1)) continue;
    Leftover l;
    if (leftover_parse(name, &l) == LEFTOVER_DIRECTORY)
      add_removal_directory(d, dirfd(dir), name);
    else
      add_judged_entry(d, dirfd(dir), name, name);
  }
  if (errno != 0) d->err = errno;
  closedir(dir);
}

enum presence presence_of(const Dir *d, const char *name, const Entry *e) {
  char *path = join(d->path, name);
  struct stat st;
  const int found = lstat(path, &st) == 0;
  const int err = errno;
  free(path);
  if (!found) return err == ENOENT ? PRESENCE_GONE : PRESENCE_UNKNOWN;
  return !e->has_identity || (st.st_dev == e->dev && st.st_ino == e->ino) ? PRESENCE_THERE : PRESENCE_GONE;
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
      found = xstrdup(de->d_name);
  closedir(dir);
  return found;
}

/* Judges each entry as the purge does when it comes to it; `now_s` is the
 * purge's clock for leftovers. */
static void judge_entries(Dir *d, int64_t now_s) {
  for (size_t i = 0; i < d->count; i++) {
    Entry *e = &d->entries[i];
    char *path = join(d->path, e->name);
    Leftover l;
    e->j = e->leftover && parse_leftover(e->name, &l) ? judge_leftover(path, &l, now_s) : judge(path, 0);
    free(path);
  }
}

static int entry_name_order(const void *a, const void *b) {
  return strcmp((*(const Entry *const *)a)->name, (*(const Entry *const *)b)->name);
}

Entry **by_name(const Dir *d) {
  Entry **v = xmalloc(d->count * sizeof(Entry *));
  for (size_t i = 0; i < d->count; i++) v[i] = &d->entries[i];
  qsort(v, d->count, sizeof(Entry *), entry_name_order);
  return v;
}

/* Adds the directory `path` (taken) and, with `recursive`, its
 * subdirectories. */
static void add_dir(Tree *tree, char *path, size_t top_len, int recursive, int64_t now_s) {
  tree->items = with_room(tree->items, tree->count, &tree->cap, sizeof *tree->items, 8);
  const size_t me = tree->count++;
  Dir *d = &tree->items[me];
  memset(d, 0, sizeof *d);
  d->path = path;
  d->rel = strlen(path) > top_len ? top_len + (path[top_len] == '/') : top_len;
  read_dir(path, d);
  judge_entries(d, now_s);
  if (d->err != 0 || !recursive) return;
  Entry **order = by_name(d);
  const size_t n = d->count;
  for (size_t i = 0; i < n; i++)
    if (order[i]->is_dir)
      add_dir(tree, join(tree->items[me].path, order[i]->name), top_len, 1, now_s); /* moves tree->items */
  free(order);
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
  /* For a name taken by a give-back: the leftover's name in the same
   * directory, which leads until then to the entry that comes back. */
  const char *came_from;
} Change;

typedef struct {
  Change *items;
  size_t count, cap;
} Changes;

/* Records a change to the entry `name` of d; an entry that a removal
 * directory holds ("<hidden>/<name>") is a name of that directory, as a
 * link's lookup meets it. */
static void add_change(Changes *c, const Dir *d, const char *name, int taken, const char *came_from) {
  dev_t dev = d->dev;
  ino_t ino = d->ino;
  const char *slash = strchr(name, '/');
  if (slash != NULL) {
    char *hidden = xstrndup(name, (size_t)(slash - name));
    char *path = join(d->path, hidden);
    struct stat st;
    const int found = stat(path, &st) == 0;
    free(path);
    free(hidden);
    if (!found) return; /* nothing can be looked up through it */
    dev = st.st_dev;
    ino = st.st_ino;
    name = slash + 1;
  }
  c->items = with_room(c->items, c->count, &c->cap, sizeof *c->items, 64);
  c->items[c->count++] = (Change){dev, ino, name, taken, came_from};
}

/* The latest change to `name` in the directory (dev, ino), or NULL. */
static const Change *latest_change(const Changes *c, dev_t dev, ino_t ino, const char *name) {
  for (size_t i = c->count; i-- > 0;)
    if (c->items[i].ino == ino && c->items[i].dev == dev && strcmp(c->items[i].name, name) == 0) return &c->items[i];
  return NULL;
}

static char *read_link(const char *path) {
  for (size_t size = 256; size <= 65536; size *= 2) {
    char *text = xmalloc(size);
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
 * link's target. A name that a give-back has taken by then leads to the
 * entry that came back: the lookup goes on through the leftover's name,
 * and *end gets (released with free()) the path that leads now to what the
 * purge meets at the end, or NULL when the lookup met no give-back. */
static int reaches_removed(const char *base, const char *text, const Changes *changes, int depth, char **end) {
  *end = NULL;
  if (depth > MAX_LINK_DEPTH) return 0;
  char *at = xstrdup(text[0] == '/' ? "/" : base);
  int hit = 0, came_back = 0;
  for (const char *p = text; at != NULL && !hit;) {
    p += strspn(p, "/");
    const size_t len = strcspn(p, "/");
    if (len == 0) break;
    char *name = xstrndup(p, len);
    char *next = join(at, name);
    p += len;
    struct stat dir_st, st;
    const int own_name = strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
    const Change *latest =
        own_name && stat(at, &dir_st) == 0 ? latest_change(changes, dir_st.st_dev, dir_st.st_ino, name) : NULL;
    if (latest != NULL && !latest->taken) {
      hit = 1;
    } else if (own_name) {
      if (latest != NULL && latest->came_from != NULL) {
        free(next);
        next = join(at, latest->came_from);
        came_back = 1;
      }
      if (lstat(next, &st) != 0) {
        free(next);
        next = NULL; /* nothing there now: the judgement has said so already */
      } else if (S_ISLNK(st.st_mode)) {
        char *inner = read_link(next), *inner_end = NULL;
        hit = inner != NULL && reaches_removed(at, inner, changes, depth + 1, &inner_end);
        free(inner);
        if (inner_end != NULL) {
          free(next);
          next = inner_end;
          came_back = 1;
        }
      }
    }
    free(name);
    free(at);
    at = next;
  }
  if (came_back && !hit)
    *end = at != NULL ? at : xstrdup("");
  else
    free(at);
  return hit;
}

/* What the purge meets when it comes to the link e of d: VERDICT_TARGET_GONE
 * when the lookup passes through a name removed by then, the judgement of
 * the entry that came back when it passes through a given-back name, else
 * e's own verdict. */
static enum verdict link_met(const Dir *d, const Entry *e, const Changes *changes) {
  char *path = join(d->path, e->name);
  char *text = read_link(path);
  char *end = NULL;
  enum verdict met = e->j.verdict;
  if (text != NULL && reaches_removed(d->path, text, changes, 1, &end)) {
    met = VERDICT_TARGET_GONE;
  } else if (end != NULL) {
    const Judgement j = judge(end, 0);
    /* A link that leads nowhere, as judge() tells it of the link itself. */
    met = j.verdict == VERDICT_NO_STATUS && j.err == ENOENT ? VERDICT_DANGLING : j.verdict;
  }
  free(end);
  free(text);
  free(path);
  return met;
}

/* Whether `name` in d is taken when the purge comes to it. */
static int is_taken(const Dir *d, const char *name, const Changes *changes) {
  const Change *latest = latest_change(changes, d->dev, d->ino, name);
  if (latest != NULL) return latest->taken;
  char *path = join(d->path, name);
  struct stat st;
  const int found = lstat(path, &st) == 0;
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
 * uses. */
static char *put_back_name(const Dir *d, const Entry *e, const Changes *changes) {
  Leftover l;
  if (!parse_leftover(e->name, &l)) return NULL;
  if (!is_taken(d, l.name, changes)) return xstrdup(l.name);
  if (e->has_identity && latest_change(changes, d->dev, d->ino, l.name) == NULL &&
      (presence_of(d, l.name, e) == PRESENCE_THERE || same_file_there(d, e->name, l.name)))
    return xstrdup(l.name);
  char out[QELM_NAME_BYTES_MAX + 1];
  for (unsigned n = 1; n <= QELM_PUT_BACK_SIBLINGS; n++) {
    leftover_sibling_name(out, l.name, n);
    if (!is_taken(d, out, changes)) return xstrdup(out);
  }
  /* The tag of a removal directory's fallback names is that of the purge
   * that gives the entry back; its own is the nearest the plan can say. */
  leftover_fallback_name(out, l.name, l.tag, l.tag_len, l.kind == LEFTOVER_DIRECTORY ? 1 : 0);
  return xstrdup(out);
}

/* The tool purges the tree's directories in order, and the library walks
 * each in its own order, judging each entry as it comes to it. */
static void plan_purge(Tree *tree) {
  Changes changes = {0};
  for (size_t i = 0; i < tree->count; i++) {
    Dir *d = &tree->items[i];
    for (size_t k = 0; k < d->count; k++) {
      Entry *e = &d->entries[k];
      e->met = e->j.verdict;
      if (e->j.is_link && changes.count > 0) e->met = link_met(d, e, &changes);
      e->planned = e->leftover ? leftover_plan(e->met) : e->met;
      if (e->planned == VERDICT_PUT_BACK) {
        e->back_as = put_back_name(d, e, &changes);
        add_change(&changes, d, e->back_as, 1, e->name);
        add_change(&changes, d, e->name, 0, NULL);
      } else if (verdict_row(e->planned)->purge_removes) {
        add_change(&changes, d, e->name, 0, NULL);
      }
    }
  }
  free(changes.items);
}

void collect(Tree *tree, const char *top, int recursive) {
  memset(tree, 0, sizeof *tree);
  add_dir(tree, xstrdup(top), strlen(top), recursive, realtime_seconds());
  plan_purge(tree);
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
