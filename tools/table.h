/* Tables and totals: a row per file, sorted, with sizes right-aligned and
 * names last; the totals and "also here" lines of a directory. */
#ifndef QELM_TOOL_TABLE_H
#define QELM_TOOL_TABLE_H

#include <stdint.h>
#include <stdio.h>

#include "judge.h"
#include "output.h"
#include "qelm.h"

enum sort_key { SORT_NAME, SORT_SIZE, SORT_NONE };

typedef struct {
  const char *prefix; /* a subdirectory relative to the top, or "" */
  const char *name;
  int64_t bytes;    /* -1 when unknown */
  const char *tag;  /* a format, or why */
  const char *mark; /* said after the name, or NULL */
} Row;

/* The columns of a table: SIZE (unless without_size), the tag under
 * tag_head, NAME. */
typedef struct {
  const char *indent;
  const char *tag_head;
  int without_size;
  int exact; /* byte counts, not "14.7 MB" */
} TableStyle;

void sort_rows(Row *rows, size_t n, enum sort_key key);

/* The header and the rows; nothing at all when there are no rows. */
void print_table(FILE *out, const TableStyle *style, const Row *rows, size_t n);

/* Enough for any byte count, short or exact. */
#define BYTES_TEXT_MAX 24

/* "14.7 MB", the exact count, or "?" when unknown, into buf
 * (BYTES_TEXT_MAX bytes). */
const char *bytes_text(int64_t bytes, int exact, char *buf);

/* A byte count with its unit: "14.7 MB", or "15371799 bytes". */
void put_bytes(FILE *out, int64_t bytes, int exact);

int64_t add_bytes(int64_t a, int64_t b);

/* What a directory or a tree adds up to. */
typedef struct {
  uint64_t dirs;
  uint64_t valid, per_format[QELM_FORMAT_LAST + 1];
  int64_t valid_bytes;
  uint64_t invalid; /* the files that the purge's plan removes, leftovers aside */
  int64_t invalid_bytes;
  uint64_t leftovers_removed; /* the leftovers of interrupted removals that it removes */
  int64_t leftovers_removed_bytes;
  uint64_t put_back; /* and those it gives back */
  uint64_t purged;
  uint64_t left[VERDICT_COUNT]; /* what else is there, by verdict */
} Totals;

/* What the plan removes in all: the invalid files and the leftovers. */
uint64_t planned_removals(const Totals *t);
int64_t planned_removal_bytes(const Totals *t);

void add_totals(Totals *sum, const Totals *t);

/* "2 valid files (1 m4a, 1 flac), 14.7 MB; 1 invalid file, 500 B" after
 * `lead` (the tool's own text), or "; N purged" for the invalid files when
 * `purged`. */
void print_totals(FILE *out, const char *lead, const Totals *t, int purged, int exact);

/* "also here: 3 subdirectories, 1 dangling link, 1 FIFO, 2 leftovers of
 * interrupted removals, which a purge finishes", or nothing when there is
 * nothing else. */
void print_also_here(FILE *out, const Totals *t);

#endif
