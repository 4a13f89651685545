/* After a purge: what each directory lost and got back, read off the
 * directory and held against the plan. */
#include "audit.h"

#include <stdlib.h>

/* The rows of what a purge did as planned: the names that went, and the
 * leftovers given back, each with what it is and the name it came back
 * under. */
typedef struct {
  Row *removed;
  size_t n_removed;
  PlanRows back;
} Done;

static void init_done(Done *done, size_t count) {
  done->n_removed = 0;
  done->removed = xmalloc(count * sizeof *done->removed);
  init_plan_rows(&done->back, count);
}

static void free_done(Done *done) {
  free_plan_rows(&done->back);
  free(done->removed);
}

/* Holds one entry against the plan after the purge: adds it to `done`
 * when the purge did with it what the plan said, and otherwise says what
 * happened instead on stderr and returns 1. */
static int held_against_plan(const Dir *d, const Entry *e, Done *done) {
  const VerdictRow *row = verdict_row(e->planned);
  const int put_back = e->planned == VERDICT_PUT_BACK;
  const enum presence presence = presence_of(d, e->name, e);
  const int still_there = presence == PRESENCE_THERE;
  if (still_there && !row->purge_removes && !put_back) return 0; /* left, as planned */
  /* Nothing can be said of an entry left as planned that cannot be
   * examined now (nor, as a rule, could the purge examine it). */
  if (presence == PRESENCE_UNKNOWN && !row->purge_removes && !put_back) return 0;
  char *path = join(d->path, e->name);
  int mismatch = 1;
  if (presence == PRESENCE_UNKNOWN) {
    say(stderr, PROG ": %s: cannot be examined after the purge, which was to %s it\n", path,
        row->purge_removes ? "remove" : "put back");
  } else if (still_there) {
    say(stderr, PROG ": %s: %s, and still there after the purge (can the directory be written?)\n", path,
        row->purge_removes ? "invalid" : row->words);
  } else if (row->purge_removes) {
    done->removed[done->n_removed++] = (Row){"", e->name, e->j.bytes, row->words, NULL};
    mismatch = 0;
  } else if (put_back && presence_of(d, e->back_as, e) == PRESENCE_THERE) {
    add_put_back(&done->back, "", e);
    mismatch = 0;
  } else if (put_back) {
    char *now = now_named(d, e);
    if (now != NULL)
      say(stderr, PROG ": %s: put back as %s, where the plan said %s\n", path, now, e->back_as);
    else
      say(stderr, PROG ": %s: gone after the purge, which was to put it back as %s\n", path, e->back_as);
    free(now);
  } else {
    say(stderr, PROG ": %s: gone after the purge, which was to leave it (did something else change it?)\n", path);
    done->removed[done->n_removed++] = (Row){"", e->name, e->j.bytes, "not in the plan", NULL};
  }
  free(path);
  return mismatch;
}

int report_removals(const Dir *d, int json, enum sort_key sort, int exact, int64_t purged, uint64_t *gone) {
  Done done;
  init_done(&done, d->count);
  size_t mismatches = 0;
  uint64_t planned = 0;
  for (size_t i = 0; i < d->count; i++) {
    planned += verdict_row(d->entries[i].planned)->purge_removes != 0;
    mismatches += (size_t)held_against_plan(d, &d->entries[i], &done);
  }
  if (mismatches == 0 && purged >= 0 && (uint64_t)purged != planned) {
    say(stderr, PROG ": %s: the purge removed %lld %s; its plan was %lld\n", d->path, (long long)purged,
        plural((uint64_t)purged, "file", "files"), (long long)planned);
    mismatches++;
  }
  sort_rows(done.removed, done.n_removed, sort == SORT_NONE ? SORT_NAME : sort);
  sort_rows(done.back.rows, done.back.n, SORT_NAME);
  if (json) {
    for (size_t i = 0; i < done.n_removed; i++) {
      char *path = join(d->path, done.removed[i].name);
      say(stderr, PROG ": removed %s (%s)\n", path, done.removed[i].tag);
      free(path);
    }
    for (size_t i = 0; i < done.back.n; i++) {
      char *path = join(d->path, done.back.rows[i].name);
      say(stderr, PROG ": put back %s %s\n", path, done.back.rows[i].mark);
      free(path);
    }
  } else {
    TableStyle style = removal_style;
    style.exact = exact;
    if (done.n_removed > 0) say(stdout, "removed %zu %s:\n", done.n_removed, plural(done.n_removed, "file", "files"));
    print_table(stdout, &style, done.removed, done.n_removed);
    if (done.back.n > 0) say(stdout, "put back %zu %s:\n", done.back.n, plural(done.back.n, "leftover", "leftovers"));
    print_table(stdout, &put_back_style, done.back.rows, done.back.n);
  }
  *gone = done.n_removed;
  free_done(&done);
  return mismatches > 0 ? EXIT_BAD : EXIT_OK;
}
