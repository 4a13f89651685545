/* The purge's plan as the tool shows it: each directory's entries in the
 * parts of a purge (what it removes, puts back and leaves), what they add
 * up to, and the dry run. */
#ifndef QELM_TOOL_PLAN_H
#define QELM_TOOL_PLAN_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "cache.h"
#include "table.h"

/* Counts d's entries by their planned verdict, and the valid ones too
 * when `with_valid` (when there is no report to count them from). */
void count_plan(const Dir *d, int with_valid, Totals *t);

/* The parts of a purge's plan, as a dry run shows them. */
enum plan_part { PART_REMOVES, PART_PUTS_BACK, PART_LEAVES };

enum plan_part part_of(const Entry *e);

/* Rows of entries of one directory (valid files aside), with why, and for
 * those given back the name they come back under ("as NAME"). */
typedef struct {
  Row *rows;
  char (*why)[DESCRIBE_MAX];
  char **marks;
  size_t n;
} PlanRows;

/* Room for `count` rows. */
void init_plan_rows(PlanRows *p, size_t count);
void free_plan_rows(PlanRows *p);

/* Adds the row of the leftover e given back: what it is, and "as NAME";
 * each shown after `dir`. */
void add_put_back(PlanRows *p, const char *dir, const Entry *e);

/* The rows of one part of d's plan, each shown after `dir`. */
void plan_rows(const Dir *d, enum plan_part part, const char *dir, PlanRows *p);

/* The tables of each part: what goes and why, what comes back, what stays
 * and why. */
extern const TableStyle removal_style, put_back_style, left_style;

/* Prints the rows of one part of the plan of each directory of the tree,
 * each directory's sorted by name. */
void print_part(FILE *out, const Tree *tree, enum plan_part part, const TableStyle *style);

int is_utf8_name(const char *name);

/* Says on stderr which valid files of d have names that are not UTF-8,
 * which a scan report cannot hold: with any, the library's scan gives no
 * report, to the tool or to the app. Returns how many. */
size_t say_names_not_utf8(const Dir *d);

/* "a purge would remove 3 files, 1.5 KB, and put back 1 leftover; nothing
 * was removed", after `lead`. */
void print_would_remove(const char *lead, const Totals *t, int exact);

/* The dry run of one directory: what a purge would remove, put back and
 * leave, sorted by `sort`. Adds to `sum`. Returns EXIT_BAD when the app
 * would get no report. */
int dry_run_one(const Dir *d, enum sort_key sort, int exact, Totals *sum);

#endif
