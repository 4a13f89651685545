/* qelm-cache scan: the library's listing of a directory (or a tree), its
 * purge, and the purge's plan shown first. The plan comes from the cache
 * module and is shown by plan.c; the library does the purge; what the
 * directory lost is then read off the directory and held against the plan
 * (audit.c). Here: the options, the question, the report. */
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <yyjson.h>

#include "audit.h"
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
  print_part(stderr, tree, PART_REMOVES, &removals_shown);
  if (removals > 0 && plan->put_back > 0) put_text(stderr, "and puts back:\n");
  print_part(stderr, tree, PART_PUTS_BACK, &put_back_shown);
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

/* ---- One directory ----------------------------------------------------- */

/* The library's report as table rows; the valid files' totals from it. */
static Row *report_rows(yyjson_val *root, size_t *n, Totals *t) {
  yyjson_val *files = yyjson_obj_get(root, "files");
  *n = 0;
  Row *rows = xmalloc(yyjson_arr_size(files) * sizeof *rows);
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

#define NOT_UTF8_MARK "<- name not UTF-8"

/* No report came back although the directory could be read. When valid
 * files whose names are not UTF-8 are why (a report cannot hold them), the
 * valid files are listed from the tool's own judgement, those marked,
 * and the totals follow (`t`, counted from the plan). Returns 1 when the
 * listing was shown. */
static int list_without_report(const Dir *d, const ScanOptions *o, Totals *t) {
  if (say_names_not_utf8(d) == 0) {
    if (qelm_last_error()[0] != '\0')
      path_problem(d->path, "can no longer be opened");
    else
      path_problem(d->path, "no report: memory ran out, or a name changed during the scan");
    return 0;
  }
  if (o->json) return 0;
  Row *rows = xmalloc(d->count * sizeof *rows);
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

/* Scans one directory with the library, a purging scan when `purging`, and shows
 * the result. Adds to `sum`. */
static int scan_one(const Dir *d, const ScanOptions *o, int purging, Totals *sum) {
  Totals t = {0};
  t.dirs = 1;
  count_plan(d, 0, &t);
  char *report = qelm_scan_dir_json(d->path, purging);
  int status = EXIT_OK;
  uint64_t gone = 0;
  if (report == NULL) {
    const int listed = list_without_report(d, o, &t);
    if (purging) {
      report_removals(d, o->json, o->sort, o->exact, -1, &gone);
      t.leftovers_removed = t.put_back = 0;
    }
    if (listed) {
      t.purged = gone;
      print_totals(stdout, "", &t, purging, o->exact);
      print_also_here(stdout, &t);
      add_totals(sum, &t);
    }
    return EXIT_BAD;
  }
  if (o->json) {
    put_report(stdout, report, isatty(STDOUT_FILENO));
    if (o->deep && deep_put_report_json(stdout, d->path, report)) status = EXIT_BAD;
    if (purging) {
      yyjson_doc *doc = yyjson_read(report, strlen(report), 0);
      const int64_t purged =
          doc != NULL ? (int64_t)yyjson_get_uint(yyjson_obj_get(yyjson_doc_get_root(doc), "purgedCount")) : -1;
      yyjson_doc_free(doc);
      status = report_removals(d, o->json, o->sort, o->exact, purged, &gone);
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
    if (o->deep) deep_column(&deep, d->path, rows, n, &counts);
    const TableStyle style = {"", o->deep ? DEEP_TAG_HEAD : "FORMAT", 0, o->exact};
    print_table(stdout, &style, rows, n);
    deep_column_free(&deep);
    if (purging) {
      status = report_removals(d, o->json, o->sort, o->exact, (int64_t)t.purged, &gone);
      t.leftovers_removed = t.put_back = 0; /* finished: the report said how */
    }
    print_totals(stdout, "", &t, purging, o->exact);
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

/* ---- The command ------------------------------------------------------- */

static int scan_usage(const Command *cmd, const Args *a, ScanOptions *o) {
  o->json = a->given[SCAN_JSON];
  o->exact = a->given[SCAN_BYTES];
  o->recursive = a->given[SCAN_RECURSIVE];
  o->dry_run = a->given[SCAN_DRY_RUN];
  o->purge = a->given[SCAN_PURGE];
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
  if (o->dry_run && o->purge) return usage_error(cmd, "%s", "--dry-run shows what --purge would do; give one of them");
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
  collect(&tree, a->operands[0], o.recursive);
  if (tree.items[0].err != 0) {
    path_problem(tree.items[0].path, strerror(tree.items[0].err));
    free_tree(&tree);
    return EXIT_BAD;
  }

  Totals plan = {0};
  for (size_t i = 0; i < tree.count; i++) count_plan(&tree.items[i], 0, &plan);
  int purging = o.purge;
  if (purging && !o.yes) {
    if (planned_removals(&plan) == 0 && plan.put_back == 0) {
      say(stderr, PROG ": %s: nothing to purge\n", tree.items[0].path);
      purging = 0;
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
      s = o.dry_run ? dry_run_one(d, o.sort, o.exact, &sum) : scan_one(d, &o, purging, &sum);
    }
    if (s != EXIT_OK) status = s;
  }
  if (o.recursive) {
    char lead[64];
    snprintf(lead, sizeof lead, "\nin all, %" PRIu64 " %s: ", sum.dirs, plural(sum.dirs, "directory", "directories"));
    if (o.dry_run)
      print_would_remove(lead, &sum, o.exact);
    else
      print_totals(stdout, lead, &sum, purging, o.exact);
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
