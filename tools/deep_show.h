/* The deep check as the commands show it: after a valid file's format in
 * check's lines, as a column of scan's table with a count under it, and as
 * JSON, one object per file on a line. */
#ifndef QELM_TOOL_DEEP_SHOW_H
#define QELM_TOOL_DEEP_SHOW_H

#include <stdio.h>

#include "deep.h"
#include "table.h"

/* What the deep checks of a listing came to. */
typedef struct {
  uint64_t files;
  uint64_t by_verdict[DEEP_NOT_CHECKED + 1];
} DeepCounts;

/* Whether a verdict fails the check (and makes the exit status 1). */
int deep_fails(const DeepResult *res);

/* Checks the file at `path` of format `fmt` and counts it in *counts. */
DeepResult deep_count(const char *path, int fmt, DeepCounts *counts);

/* ", complete", ", truncated: 1.1 MB of 4.2 MB (...)": after the format. */
void deep_put_suffix(FILE *out, const DeepResult *res);

/* {"path":PATH,"format":"m4a","deep":"truncated","detail":...,
 * "heldBytes":N,"promisedBytes":N|null,"promise":"exact"|...|null,
 * "at":N|null,"bytesRead":N}, without its line's end. `key` names the path
 * ("path" or "name"). */
void deep_put_json(FILE *out, const char *key, const char *path, int fmt, const DeepResult *res);

/* The line of a file that was not deep-checked, because it is not valid:
 * {"path":PATH,"format":null,"deep":null,"text":"invalid: ..."}. */
void deep_put_json_unchecked(FILE *out, const char *path, const char *text);

/* After the library's report of `dir`, a line of its own with the deep
 * check of each valid file it lists: {"deep":[{"name":...,...},...],
 * "truncatedCount":N,"damagedCount":N,"notCheckedCount":N}. Returns 1 when
 * a file is truncated or damaged, or the report cannot be read. */
int deep_put_report_json(FILE *out, const char *dir, const char *report);

/* The rows of a table of valid files with their verdicts beside the
 * format: each row's tag becomes "FORMAT  VERDICT". `dir` holds the
 * files. */
typedef struct {
  char (*tags)[DEEP_TEXT_MAX + 16];
  DeepResult *results;
  size_t n;
} DeepColumn;

#define DEEP_TAG_HEAD "FORMAT  DEEP CHECK"

void deep_column(DeepColumn *c, const char *dir, Row *rows, size_t n, DeepCounts *counts);
void deep_column_free(DeepColumn *c);

/* "deep check: 2 of 14 valid files are truncated; 1 is damaged; 1 was not
 * checked". */
void deep_put_counts(FILE *out, const char *lead, const DeepCounts *counts);

#endif
