/* qelm-cache scan: the library's listing of a directory (or a tree), its
 * purge, and the purge's plan shown first. The plan comes from the cache
 * module; the library does the purge; what the directory lost is then read
 * off the directory and held against the plan. */
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <yyjson.h>

#include "commands.h"
#include "deep_show.h"
#include "table.h"
#include "utf8.h"

enum { SCAN_JSON, SCAN_BYTES, SCAN_SORT, SCAN_RECURSIVE, SCAN_DRY_RUN, SCAN_PURGE, SCAN_YES, SCAN_DEEP };

static const Option scan_options[] = {
    {SCAN_JSON, "--json", 0},       {SCAN_BYTES, "--bytes", 0},
    {SCAN_SORT, "--sort", 1},       {SCAN_RECURSIVE, "--recursive", 0},
    {SCAN_DRY_RUN, "--dry-run", 0}, {SCAN_PURGE, "--purge", 0},
    {SCAN_YES, "--yes", 0},         {SCAN_DEEP, "--deep", 0},
};

typedef struct {
  int json, exact, recursive, dry_run, purge, yes, deep;
  enum sort_key sort;
} ScanOptions;

/* ---- Rows of the plan ------------------------------------------------ */

/* The parts of a purge's plan, as a dry run shows them. */
enum plan_part { PART_REMOVES, PART_PUTS_BACK, PART_LEAVES };

static enum plan_part part_of(const Entry *e) {
  if (verdict_row(e->planned)->purge_removes) return PART_REMOVES;
  return e->planned == VERDICT_PUT_BACK ? PART_PUTS_BACK : PART_LEAVES;
}

/* The entries of one directory in one part of the plan (valid files
 * aside), with why, and for those given back the name they come back
 * under. */
typedef struct {
  Row *rows;
  char (*why)[DESCRIBE_MAX];
  char **marks;
  size_t n;
} PlanRows;

/* Room for `count` rows (one more, so that no size asked is zero); the
 * fields are set even when memory runs out, for free_plan_rows. */
static int init_plan_rows(PlanRows *p, size_t count) {
  p->n = 0;
  p->rows = malloc((count + 1) * sizeof *p->rows);
  p->why = malloc((count + 1) * sizeof *p->why);
  p->marks = calloc(count + 1, sizeof *p->marks);
  return p->rows != NULL && p->why != NULL && p->marks != NULL;
}

static void free_plan_rows(PlanRows *p) {
  if (p->marks != NULL)
    for (size_t i = 0; i < p->n; i++) free(p->marks[i]);
  free(p->marks);
  free(p->rows);
  free(p->why);
}

/* "as NAME", or NULL when memory runs out. */
static char *as_name(const char *name) {
  const size_t len = strlen(name);
  char *mark = malloc(len + 4);
  if (mark == NULL) return NULL;
  memcpy(mark, "as ", 3);
  memcpy(mark + 3, name, len + 1);
  return mark;
}

/* What the purge finds in an entry that it gives back. */
static void describe_met(char *buf, const Entry *e) {
  if (e->met == VERDICT_VALID)
    snprintf(buf, DESCRIBE_MAX, "%s", qelm_format_name(e->j.fmt));
  else
    describe(buf, DESCRIBE_MAX, e->met, &e->j, 0, 0);
}

/* Adds the row of a leftover given back: what it is, and "as NAME".
 * Returns 0 when memory ran out. */
static int add_put_back(PlanRows *p, const char *dir, const Entry *e) {
  char *mark = as_name(e->back_as);
  if (mark == NULL) return 0;
  describe_met(p->why[p->n], e);
  p->marks[p->n] = mark;
  p->rows[p->n] = (Row){dir, e->name, e->j.bytes, p->why[p->n], mark};
  p->n++;
  return 1;
}

/* The rows of one part of a directory's plan, each shown after `dir`. */
static int plan_rows(const Dir *d, enum plan_part part, const char *dir, PlanRows *p) {
  if (!init_plan_rows(p, d->count)) {
    free_plan_rows(p);
    return 0;
  }
  for (size_t i = 0; i < d->count; i++) {
    const Entry *e = &d->entries[i];
    if (e->planned == VERDICT_VALID || part_of(e) != part) continue;
    if (part == PART_PUTS_BACK) {
      if (!add_put_back(p, dir, e)) {
        free_plan_rows(p);
        return 0;
      }
      continue;
    }
    const char *tag = verdict_row(e->planned)->words;
    if (part != PART_REMOVES) {
      describe(p->why[p->n], DESCRIBE_MAX, e->planned, &e->j, 0, 1);
      tag = p->why[p->n];
    }
    p->rows[p->n++] = (Row){dir, e->name, e->j.bytes, tag, NULL};
  }
  return 1;
}

static const TableStyle removal_style = {"", "REASON", 0, 0};
static const TableStyle put_back_style = {"", "WHAT", 1, 0};
static const TableStyle left_style = {"", "WHY", 1, 0};

/* Prints the rows of one part of the plan of each directory of the tree,
 * each directory's sorted by name. Returns 0 when memory ran out. */
static int print_part(FILE *out, const Tree *tree, enum plan_part part, const TableStyle *style) {
  for (size_t i = 0; i < tree->count; i++) {
    PlanRows p;
    if (!plan_rows(&tree->items[i], part, tree->items[i].path + tree->items[i].rel, &p)) return 0;
    sort_rows(p.rows, p.n, SORT_NAME);
    print_table(out, style, p.rows, p.n);
    free_plan_rows(&p);
  }
  return 1;
}

/* ---- The question ---------------------------------------------------- */

/* Lists what the purge of the whole tree removes and puts back, and asks
 * once, on stderr. Returns 1 when the user agrees. */
static int confirm_purge(const Tree *tree, const Totals *plan) {
  char buf[BYTES_TEXT_MAX];
  const uint64_t removals = planned_removals(plan);
  say(stderr, PROG ": a purge of %s ", tree->items[0].path);
  if (removals > 0 || plan->put_back == 0)
    say(stderr, "removes %lld %s, %s in all%s", (long long)removals, plural(removals, "file", "files"),
        bytes_text(planned_removal_bytes(plan), 0, buf), plan->put_back > 0 ? ", and " : "");
  if (plan->put_back > 0)
    say(stderr, "puts back %lld %s", (long long)plan->put_back,
        plural(plan->put_back, "leftover of an interrupted removal", "leftovers of interrupted removals"));
  put_text(stderr, ":\n");
  TableStyle removals_shown = removal_style, put_back_shown = put_back_style;
  removals_shown.indent = put_back_shown.indent = "  ";
  if (!print_part(stderr, tree, PART_REMOVES, &removals_shown) ||
      !print_part(stderr, tree, PART_PUTS_BACK, &put_back_shown)) {
    out_of_memory();
    return 0;
  }
  uint64_t unreadable = 0;
  for (size_t i = 0; i < tree->count; i++)
    for (size_t k = 0; k < tree->items[i].count; k++)
      unreadable += tree->items[i].entries[k].planned == VERDICT_UNREADABLE;
  if (removals > 0)
    say(stderr,
        "Unreadable files count as invalid and go too (%s here): a cache copied with\n"
        "the wrong permissions is all unreadable; fix the permissions to keep them.\n",
        unreadable == 0   ? "none"
        : unreadable == 1 ? "1"
                          : "some");
  if (plan->put_back == 0)
    say(stderr, "Remove %s %lld %s? [y/N] ", plural(removals, "this", "these"), (long long)removals,
        plural(removals, "file", "files"));
  else if (removals == 0)
    say(stderr, "Put back %s %lld %s? [y/N] ", plural(plan->put_back, "this", "these"), (long long)plan->put_back,
        plural(plan->put_back, "leftover", "leftovers"));
  else
    say(stderr, "Remove %s %lld %s and put back %s %lld %s? [y/N] ", plural(removals, "this", "these"),
        (long long)removals, plural(removals, "file", "files"), plural(plan->put_back, "this", "these"),
        (long long)plan->put_back, plural(plan->put_back, "leftover", "leftovers"));
  fflush(stderr);
  char answer[64];
  if (fgets(answer, sizeof answer, stdin) == NULL) return 0;
  return answer[0] == 'y' || answer[0] == 'Y';
}

/* ---- After the purge --------------------------------------------------- */

/* The rows of what a purge did as planned: the names that went, and the
 * leftovers given back, each with what it is and the name it came back
 * under. */
typedef struct {
  Row *removed;
  size_t n_removed;
  PlanRows back;
} Done;

static int init_done(Done *done, size_t count) {
  done->n_removed = 0;
  done->removed = malloc((count + 1) * sizeof *done->removed);
  return init_plan_rows(&done->back, count) && done->removed != NULL;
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
  const int still_there = is_there(d, e->name, e);
  if (still_there && !row->purge_removes && !put_back) return 0; /* left, as planned */
  char *path = join(d->path, e->name);
  if (path == NULL) return 0;
  int mismatch = 1;
  if (still_there) {
    say(stderr, PROG ": %s: %s, and still there after the purge (can the directory be written?)\n", path,
        row->purge_removes ? "invalid" : row->words);
  } else if (row->purge_removes) {
    done->removed[done->n_removed++] = (Row){"", e->name, e->j.bytes, row->words, NULL};
    mismatch = 0;
  } else if (put_back && is_there(d, e->back_as, e)) {
    (void)add_put_back(&done->back, "", e); /* without memory, one row fewer shown */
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

/* What the directory lost and got back, read off the directory and held
 * against the plan: the names that went and the leftovers given back are
 * listed; a planned removal or give-back that did not happen, a name that
 * went against the plan, or a count that differs from the plan's is said
 * on stderr. `purged` is the report's count (-1 without a report); *gone
 * gets the number of names that went. Returns EXIT_OK when the purge did
 * what the plan said. */
static int report_removals(const Dir *d, const ScanOptions *o, int64_t purged, uint64_t *gone) {
  *gone = 0;
  Done done;
  if (!init_done(&done, d->count)) {
    free_done(&done);
    out_of_memory();
    return EXIT_BAD;
  }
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
  sort_rows(done.removed, done.n_removed, o->sort == SORT_NONE ? SORT_NAME : o->sort);
  sort_rows(done.back.rows, done.back.n, SORT_NAME);
  if (o->json) {
    for (size_t i = 0; i < done.n_removed; i++) {
      char *path = join(d->path, done.removed[i].name);
      if (path != NULL) say(stderr, PROG ": removed %s (%s)\n", path, done.removed[i].tag);
      free(path);
    }
    for (size_t i = 0; i < done.back.n; i++) {
      char *path = join(d->path, done.back.rows[i].name);
      if (path != NULL) say(stderr, PROG ": put back %s %s\n", path, done.back.rows[i].mark);
      free(path);
    }
  } else {
    TableStyle style = removal_style;
    style.exact = o->exact;
    if (done.n_removed > 0) say(stdout, "removed %zu %s:\n", done.n_removed, plural(done.n_removed, "file", "files"));
    print_table(stdout, &style, done.removed, done.n_removed);
    if (done.back.n > 0) say(stdout, "put back %zu %s:\n", done.back.n, plural(done.back.n, "leftover", "leftovers"));
    print_table(stdout, &put_back_style, done.back.rows, done.back.n);
  }
  *gone = done.n_removed;
  free_done(&done);
  return mismatches > 0 ? EXIT_BAD : EXIT_OK;
}

/* ---- One directory ----------------------------------------------------- */

/* The library's report as table rows; the valid files' totals from it. */
static Row *report_rows(yyjson_val *root, size_t *n, Totals *t) {
  yyjson_val *files = yyjson_obj_get(root, "files");
  *n = 0;
  Row *rows = malloc((yyjson_arr_size(files) + 1) * sizeof *rows);
  if (rows == NULL) return NULL;
  size_t idx, max;
  yyjson_val *f;
  yyjson_arr_foreach(files, idx, max, f) {
    const char *format = yyjson_get_str(yyjson_obj_get(f, "format"));
    const char *name = yyjson_get_str(yyjson_obj_get(f, "name"));
    rows[(*n)++] = (Row){"", name != NULL ? name : "?", yyjson_get_sint(yyjson_obj_get(f, "bytes")),
                         format != NULL ? format : "?", NULL};
    for (int fmt = 1; fmt <= QELM_FORMAT_LAST; fmt++)
      if (format != NULL && strcmp(format, qelm_format_name(fmt)) == 0) t->per_format[fmt]++;
  }
  t->valid = yyjson_get_uint(yyjson_obj_get(root, "validCount"));
  t->valid_bytes = yyjson_get_sint(yyjson_obj_get(root, "totalBytes"));
  t->purged = yyjson_get_uint(yyjson_obj_get(root, "purgedCount"));
  return rows;
}

static int is_utf8_name(const char *name) { return utf8_well_formed(name, strlen(name)); }

#define NOT_UTF8_MARK "<- name not UTF-8"

/* No report came back although the directory could be read. When valid
 * files whose names are not UTF-8 are why (a report cannot hold them), the
 * valid files are listed from the tool's own judgement, those marked,
 * and the totals follow (`t`, counted from the plan). Returns 1 when the
 * listing was shown. */
static int list_without_report(const Dir *d, const ScanOptions *o, Totals *t) {
  size_t culprits = 0;
  for (size_t i = 0; i < d->count; i++) {
    const Entry *e = &d->entries[i];
    if (e->planned != VERDICT_VALID || is_utf8_name(e->name)) continue;
    char *path = join(d->path, e->name);
    if (path == NULL) continue;
    say(stderr, PROG ": %s: valid, but its name is not UTF-8, which a scan report cannot hold\n", path);
    free(path);
    culprits++;
  }
  if (culprits == 0) {
    if (qelm_last_error()[0] != '\0')
      path_problem(d->path, "can no longer be opened");
    else
      path_problem(d->path, "no report: memory ran out, or a name changed during the scan");
    return 0;
  }
  say(stderr, PROG ": %s: no report (nor does the app get one): rename %s and scan again\n", d->path,
      plural(culprits, "that file to a UTF-8 name", "those files to UTF-8 names"));
  if (o->json) return 0;
  Row *rows = malloc((d->count + 1) * sizeof *rows);
  if (rows == NULL) {
    out_of_memory();
    return 0;
  }
  size_t n = 0;
  for (size_t i = 0; i < d->count; i++) {
    const Entry *e = &d->entries[i];
    if (e->planned != VERDICT_VALID) continue;
    rows[n++] =
        (Row){"", e->name, e->j.bytes, qelm_format_name(e->j.fmt), is_utf8_name(e->name) ? NULL : NOT_UTF8_MARK};
  }
  Totals valid = {0};
  count_plan(d, 1, &valid);
  t->valid = valid.valid;
  t->valid_bytes = valid.valid_bytes;
  memcpy(t->per_format, valid.per_format, sizeof t->per_format);
  sort_rows(rows, n, o->sort);
  const TableStyle style = {"", "FORMAT", 0, o->exact};
  print_table(stdout, &style, rows, n);
  free(rows);
  return 1;
}

/* Scans one directory with the library, purging when `purge`, and shows
 * the result. Adds to `sum`. */
static int scan_one(const Dir *d, const ScanOptions *o, int purge, Totals *sum) {
  Totals t = {0};
  t.dirs = 1;
  count_plan(d, 0, &t);
  char *report = qelm_scan_dir_json(d->path, purge);
  int status = EXIT_OK;
  uint64_t gone = 0;
  if (report == NULL) {
    const int listed = list_without_report(d, o, &t);
    if (purge) {
      report_removals(d, o, -1, &gone);
      t.leftovers_removed = t.put_back = 0;
    }
    if (listed) {
      t.purged = gone;
      print_totals(stdout, "", &t, purge, o->exact);
      print_also_here(stdout, &t);
      add_totals(sum, &t);
    }
    return EXIT_BAD;
  }
  if (o->json) {
    put_report(stdout, report, isatty(STDOUT_FILENO));
    if (o->deep && deep_put_report_json(stdout, d->path, report)) status = EXIT_BAD;
    if (purge) {
      yyjson_doc *doc = yyjson_read(report, strlen(report), 0);
      const int64_t purged =
          doc != NULL ? (int64_t)yyjson_get_uint(yyjson_obj_get(yyjson_doc_get_root(doc), "purgedCount")) : -1;
      yyjson_doc_free(doc);
      status = report_removals(d, o, purged, &gone);
    }
    qelm_free(report);
    return status;
  }
  yyjson_doc *doc = yyjson_read(report, strlen(report), 0);
  size_t n = 0;
  Row *rows = doc != NULL ? report_rows(yyjson_doc_get_root(doc), &n, &t) : NULL;
  if (rows == NULL) {
    path_problem(d->path, "the library's report cannot be read");
    status = EXIT_BAD;
  } else {
    sort_rows(rows, n, o->sort);
    DeepColumn deep = {0};
    DeepCounts counts = {0};
    if (o->deep && !deep_column(&deep, d->path, rows, n, &counts)) {
      out_of_memory();
      status = EXIT_BAD;
    }
    const TableStyle style = {"", o->deep ? DEEP_TAG_HEAD : "FORMAT", 0, o->exact};
    print_table(stdout, &style, rows, n);
    deep_column_free(&deep);
    if (purge) {
      status = report_removals(d, o, (int64_t)t.purged, &gone);
      t.leftovers_removed = t.put_back = 0; /* finished: the report said how */
    }
    print_totals(stdout, "", &t, purge, o->exact);
    print_also_here(stdout, &t);
    add_totals(sum, &t);
    if (o->deep) {
      deep_put_counts(stdout, "", &counts);
      if (counts.by_verdict[DEEP_TRUNCATED] > 0 || counts.by_verdict[DEEP_DAMAGED] > 0) status = EXIT_BAD;
    }
  }
  free(rows);
  yyjson_doc_free(doc);
  qelm_free(report);
  return status;
}

static void print_would_remove(const char *lead, const Totals *t, int exact) {
  const uint64_t removals = planned_removals(t);
  put_text(stdout, lead);
  say(stdout, "a purge would remove %lld %s, ", (long long)removals, plural(removals, "file", "files"));
  put_bytes(stdout, planned_removal_bytes(t), exact);
  if (t->put_back > 0)
    say(stdout, ", and put back %lld %s", (long long)t->put_back, plural(t->put_back, "leftover", "leftovers"));
  put_text(stdout, "; nothing was removed\n");
}

/* What a purge of one directory would remove, put back and leave. */
static int dry_run_one(const Dir *d, const ScanOptions *o, Totals *sum) {
  Totals t = {0};
  t.dirs = 1;
  count_plan(d, 0, &t);
  static const struct {
    enum plan_part part;
    const char *heading;
    const TableStyle *style;
  } parts[] = {
      {PART_REMOVES, "a purge removes:\n", &removal_style},
      {PART_PUTS_BACK, "a purge puts back:\n", &put_back_style},
      {PART_LEAVES, "a purge leaves:\n", &left_style},
  };
  for (size_t i = 0; i < sizeof parts / sizeof parts[0]; i++) {
    PlanRows p;
    if (!plan_rows(d, parts[i].part, "", &p)) {
      out_of_memory();
      return EXIT_BAD;
    }
    sort_rows(p.rows, p.n, o->sort);
    TableStyle style = *parts[i].style;
    style.exact = o->exact;
    if (p.n > 0) put_text(stdout, parts[i].heading);
    print_table(stdout, &style, p.rows, p.n);
    free_plan_rows(&p);
  }
  print_would_remove("", &t, o->exact);
  add_totals(sum, &t);
  return EXIT_OK;
}

/* ---- The command ------------------------------------------------------- */

static int scan_usage(const Command *cmd, const Args *a, ScanOptions *o) {
  o->json = a->given[SCAN_JSON];
  o->exact = a->given[SCAN_BYTES];
  o->recursive = a->given[SCAN_RECURSIVE];
  o->dry_run = a->given[SCAN_DRY_RUN];
  o->purge = a->given[SCAN_PURGE] && !o->dry_run;
  o->yes = a->given[SCAN_YES];
  o->deep = a->given[SCAN_DEEP];
  o->sort = SORT_NAME;
  if (a->given[SCAN_SORT]) {
    const char *key = a->value[SCAN_SORT];
    if (strcmp(key, "name") == 0)
      o->sort = SORT_NAME;
    else if (strcmp(key, "size") == 0)
      o->sort = SORT_SIZE;
    else if (strcmp(key, "none") == 0)
      o->sort = SORT_NONE;
    else
      return usage_error(cmd, "--sort takes name, size or none, not '%s'", key);
  }
  if (a->operand_count == 0) return usage_error(cmd, "%s", "missing DIR");
  if (a->operand_count > 1) return usage_error(cmd, "one DIR only, got '%s' too", a->operands[1]);
  if (a->given[SCAN_YES] && !a->given[SCAN_PURGE]) return usage_error(cmd, "%s", "--yes goes with --purge");
  if (o->deep && (o->dry_run || a->given[SCAN_PURGE]))
    return usage_error(cmd, "%s",
                       "--deep checks the valid files a scan lists; it does not go with --dry-run or --purge");
  if (o->json && o->recursive)
    return usage_error(cmd, "%s", "--json is the report of one directory; it does not go with --recursive");
  if (o->json && o->dry_run)
    return usage_error(cmd, "%s",
                       "--json is the library's report, which has no list of invalid files; use --dry-run alone");
  if (o->json && (a->given[SCAN_SORT] || a->given[SCAN_BYTES]))
    return usage_error(
        cmd, "%s", "--json is the library's report as it is; --sort and --bytes shape the table, which it replaces");
  if (o->purge && !o->yes && !isatty(STDIN_FILENO))
    return usage_error(cmd, "%s",
                       "--purge asks before it removes anything, and stdin is not a terminal; add --yes to purge "
                       "without asking (--dry-run shows what would go)");
  return 0;
}

static int run_scan(const Command *cmd, const Args *a) {
  ScanOptions o;
  int status = scan_usage(cmd, a, &o);
  if (status != 0) return status;
  Tree tree;
  if (collect(&tree, a->operands[0], o.recursive) != 0) {
    out_of_memory();
    free_tree(&tree);
    return EXIT_BAD;
  }
  if (tree.items[0].err != 0) {
    path_problem(tree.items[0].path, strerror(tree.items[0].err));
    free_tree(&tree);
    return EXIT_BAD;
  }

  Totals plan = {0};
  for (size_t i = 0; i < tree.count; i++) count_plan(&tree.items[i], 0, &plan);
  int purge = o.purge;
  if (purge && !o.yes) {
    if (planned_removals(&plan) == 0 && plan.put_back == 0) {
      say(stderr, PROG ": %s: nothing to purge\n", tree.items[0].path);
      purge = 0;
    } else if (!confirm_purge(&tree, &plan)) {
      put_text(stderr, PROG ": nothing was removed\n");
      free_tree(&tree);
      return EXIT_BAD;
    }
  }

  Totals sum = {0};
  status = EXIT_OK;
  for (size_t i = 0; i < tree.count; i++) {
    const Dir *d = &tree.items[i];
    if (o.recursive) {
      if (i > 0) put_text(stdout, "\n");
      say(stdout, "%s:\n", d->path);
    }
    int s;
    if (d->err != 0) {
      path_problem(d->path, strerror(d->err));
      s = EXIT_BAD;
    } else {
      s = o.dry_run ? dry_run_one(d, &o, &sum) : scan_one(d, &o, purge, &sum);
    }
    if (s != EXIT_OK) status = s;
  }
  if (o.recursive) {
    char lead[64];
    snprintf(lead, sizeof lead, "\nin all, %" PRIu64 " %s: ", sum.dirs, plural(sum.dirs, "directory", "directories"));
    if (o.dry_run)
      print_would_remove(lead, &sum, o.exact);
    else
      print_totals(stdout, lead, &sum, purge, o.exact);
  }
  free_tree(&tree);
  return status;
}

const Command scan_command = {
    "scan",
    "scan [OPTION...] [--] DIR",
    "  Lists the valid audio files of DIR with size and format, sorted by name,\n"
    "  then a totals line: the valid files, per format, and the invalid ones,\n"
    "  which a purge removes (\"" QELM_ERR_TOO_SMALL "\", under " TEXT_OF(QELM_DEFAULT_MIN_BYTES) " bytes;\n"
    "  \"" QELM_ERR_UNRECOGNIZED "\"; \"" QELM_ERR_OPEN_FAILED "\" for lack of permission);\n"
    "  then a line for what else DIR holds, which a scan leaves: subdirectories,\n"
    "  FIFOs, dangling links, files that could not be read now, and leftovers\n"
    "  of interrupted removals (" QELM_HIDDEN_PREFIX "...), which a purge finishes. Other\n"
    "  names beginning with '.' are never examined.\n"
    "  --json         the library's JSON report, unchanged, on one line (on a\n"
    "                 terminal, invisible characters become JSON \\u escapes);\n"
    "                 without --sort, --bytes, --recursive or --dry-run\n"
    "  --bytes        exact byte counts instead of \"14.7 MB\"\n"
    "  --sort=KEY     name (byte order, as LC_ALL=C ls; the default), size\n"
    "                 (largest first) or none (the directory's own order)\n"
    "  --recursive    DIR and each subdirectory, one report each, then a grand\n"
    "                 total; hidden directories and links to directories are\n"
    "                 not entered\n"
    "  --dry-run      what a purge would remove, with size and reason, put back\n"
    "                 (leftovers, with the names they come back under) and\n"
    "                 leave, with why: the purge's own plan, links whose\n"
    "                 targets go first included; removes nothing\n"
    "  --purge        remove the invalid files and finish interrupted removals:\n"
    "                 lists what goes and asks first, once for a whole tree;\n"
    "                 then lists the names that went and the leftovers put\n"
    "                 back, and says where the purge did other than its plan\n"
    "  --yes          purge without asking (needed when stdin is not a terminal)\n"
    "  --deep         also check each valid file's container to its end (as check\n"
    "                 --deep): a column beside the format, a count after the\n"
    "                 totals; with --json, a second line. Exit status 1 when a\n"
    "                 file is truncated or damaged; not with --dry-run or --purge\n",
    scan_options,
    sizeof scan_options / sizeof scan_options[0],
    run_scan,
};
