/* The purge's plan as the tool shows it: the rows of each part, the
 * totals, the dry run. */
#include "plan.h"

#include <stdlib.h>
#include <string.h>

#include "utf8.h"

void count_plan(const Dir *d, int with_valid, Totals *t) {
  for (size_t i = 0; i < d->count; i++) {
    const Entry *e = &d->entries[i];
    const VerdictRow *row = verdict_row(e->planned);
    if (e->planned == VERDICT_VALID) {
      if (!with_valid) continue;
      t->valid++;
      if (e->j.fmt >= 1 && e->j.fmt <= QELM_FORMAT_LAST) t->per_format[e->j.fmt]++;
      t->valid_bytes = add_bytes(t->valid_bytes, e->j.bytes);
    } else if (row->purge_removes && e->leftover) {
      t->leftovers_removed++;
      t->leftovers_removed_bytes = add_bytes(t->leftovers_removed_bytes, e->j.bytes);
    } else if (row->purge_removes) {
      t->invalid++;
      t->invalid_bytes = add_bytes(t->invalid_bytes, e->j.bytes);
    } else if (e->planned == VERDICT_PUT_BACK) {
      t->put_back++;
    } else {
      t->left[e->planned]++;
    }
  }
}

enum plan_part part_of(const Entry *e) {
  if (verdict_row(e->planned)->purge_removes) return PART_REMOVES;
  return e->planned == VERDICT_PUT_BACK ? PART_PUTS_BACK : PART_LEAVES;
}

void init_plan_rows(PlanRows *p, size_t count) {
  p->n = 0;
  p->rows = xmalloc(count * sizeof *p->rows);
  p->why = xmalloc(count * sizeof *p->why);
  p->marks = xcalloc(count, sizeof *p->marks);
}

void free_plan_rows(PlanRows *p) {
  for (size_t i = 0; i < p->n; i++) free(p->marks[i]);
  free(p->marks);
  free(p->rows);
  free(p->why);
}

/* "as NAME". */
static char *as_name(const char *name) {
  const size_t len = strlen(name);
  char *mark = xmalloc(len + 4);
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

void add_put_back(PlanRows *p, const char *dir, const Entry *e) {
  char *mark = as_name(e->back_as);
  describe_met(p->why[p->n], e);
  p->marks[p->n] = mark;
  p->rows[p->n] = (Row){dir, e->name, e->j.bytes, p->why[p->n], mark};
  p->n++;
}

void plan_rows(const Dir *d, enum plan_part part, const char *dir, PlanRows *p) {
  init_plan_rows(p, d->count);
  for (size_t i = 0; i < d->count; i++) {
    const Entry *e = &d->entries[i];
    if (e->planned == VERDICT_VALID || part_of(e) != part) continue;
    if (part == PART_PUTS_BACK) {
      add_put_back(p, dir, e);
      continue;
    }
    const char *tag = verdict_row(e->planned)->words;
    if (part != PART_REMOVES) {
      describe(p->why[p->n], DESCRIBE_MAX, e->planned, &e->j, 0, 1);
      tag = p->why[p->n];
    }
    p->rows[p->n++] = (Row){dir, e->name, e->j.bytes, tag, NULL};
  }
}

const TableStyle removal_style = {"", "REASON", 0, 0};
const TableStyle put_back_style = {"", "WHAT", 1, 0};
const TableStyle left_style = {"", "WHY", 1, 0};

void print_part(FILE *out, const Tree *tree, enum plan_part part, const TableStyle *style) {
  for (size_t i = 0; i < tree->count; i++) {
    PlanRows p;
    plan_rows(&tree->items[i], part, tree->items[i].path + tree->items[i].rel, &p);
    sort_rows(p.rows, p.n, SORT_NAME);
    print_table(out, style, p.rows, p.n);
    free_plan_rows(&p);
  }
}

int is_utf8_name(const char *name) { return utf8_well_formed(name, strlen(name)); }

size_t say_names_not_utf8(const Dir *d) {
  size_t culprits = 0;
  for (size_t i = 0; i < d->count; i++) {
    const Entry *e = &d->entries[i];
    if (e->planned != VERDICT_VALID || is_utf8_name(e->name)) continue;
    char *path = join(d->path, e->name);
    say(stderr, PROG ": %s: valid, but its name is not UTF-8, which a scan report cannot hold\n", path);
    free(path);
    culprits++;
  }
  if (culprits > 0)
    say(stderr, PROG ": %s: no report (nor does the app get one): rename %s and scan again\n", d->path,
        plural(culprits, "that file to a UTF-8 name", "those files to UTF-8 names"));
  return culprits;
}

void print_would_remove(const char *lead, const Totals *t, int exact) {
  const uint64_t removals = planned_removals(t);
  put_text(stdout, lead);
  say(stdout, "a purge would remove %lld %s, ", (long long)removals, plural(removals, "file", "files"));
  put_bytes(stdout, planned_removal_bytes(t), exact);
  if (t->put_back > 0)
    say(stdout, ", and put back %lld %s", (long long)t->put_back, plural(t->put_back, "leftover", "leftovers"));
  put_text(stdout, "; nothing was removed\n");
}

int dry_run_one(const Dir *d, enum sort_key sort, int exact, Totals *sum) {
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
    plan_rows(d, parts[i].part, "", &p);
    sort_rows(p.rows, p.n, sort);
    TableStyle style = *parts[i].style;
    style.exact = exact;
    if (p.n > 0) put_text(stdout, parts[i].heading);
    print_table(stdout, &style, p.rows, p.n);
    free_plan_rows(&p);
  }
  print_would_remove("", &t, exact);
  add_totals(sum, &t);
  return say_names_not_utf8(d) > 0 ? EXIT_BAD : EXIT_OK;
}
