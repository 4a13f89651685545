/* qelm-cache check: the verdict on each file named, or on each entry of a
 * directory, with what a purge does with it. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "cache.h"
#include "commands.h"
#include "deep_show.h"
#include "qelm.h"
#include "table.h"

enum { CHECK_MIN_BYTES, CHECK_RECURSIVE, CHECK_DEEP, CHECK_JSON };

static const Option check_options[] = {
    {CHECK_MIN_BYTES, "--min-bytes", 1},
    {CHECK_RECURSIVE, "--recursive", 0},
    {CHECK_DEEP, "--deep", 0},
    {CHECK_JSON, "--json", 0},
};

/* With --deep, each valid file's container is checked too; `failed` is
 * set when one is truncated or damaged. */
typedef struct {
  int on, json, failed;
} Deep;

/* The JSON line of one file: its deep check when it is valid. */
static void print_deep_json(const char *path, const Judgement *j, int64_t min_bytes, Deep *deep) {
  if (j->verdict == VERDICT_VALID) {
    const DeepResult res = deep_count(path, j->fmt, NULL);
    deep_put_json(stdout, "path", path, j->fmt, &res);
    if (deep_fails(&res)) deep->failed = 1;
  } else {
    char text[DESCRIBE_MAX];
    describe(text, sizeof text, j->verdict, j, min_bytes, 1);
    deep_put_json_unchecked(stdout, path, text);
  }
  put_text(stdout, "\n");
}

/* "PATH: m4a", or "PATH: invalid: WORDS (DETAIL); a purge removes it", or
 * for a leftover "PATH: m4a, left by an interrupted removal; a purge puts
 * it back as NAME". `e`, when not NULL, is the entry in its directory's
 * plan. */
static void print_verdict(const char *path, const Judgement *j, const Entry *e, int64_t min_bytes, Deep *deep) {
  const enum verdict planned = e != NULL ? e->planned : j->verdict;
  const int put_back = e != NULL && e->planned == VERDICT_PUT_BACK;
  if (deep->json) {
    print_deep_json(path, j, min_bytes, deep);
    return;
  }
  say(stdout, "%s: ", path);
  if (j->verdict == VERDICT_VALID) {
    put_text(stdout, qelm_format_name(j->fmt));
    if (deep->on && !put_back) {
      const DeepResult res = deep_count(path, j->fmt, NULL);
      deep_put_suffix(stdout, &res);
      if (deep_fails(&res)) deep->failed = 1;
    }
  } else {
    char text[DESCRIBE_MAX];
    describe(text, sizeof text, j->verdict, j, min_bytes, 1);
    put_text(stdout, text);
  }
  if (put_back) {
    put_text(stdout, ", ");
    put_text(stdout, verdict_row(VERDICT_PUT_BACK)->words);
  }
  const char *consequence = verdict_row(planned)->consequence;
  if (scan_minimum(min_bytes) && consequence != NULL && (j->verdict != VERDICT_VALID || put_back)) {
    put_text(stdout, "; ");
    put_text(stdout, consequence);
    if (put_back) say(stdout, " %s", e->back_as);
  }
  put_text(stdout, "\n");
}

/* Invalid, not judged, or not even examined: its status query failed. */
static int fails_check(const Judgement *j) {
  const enum standing s = verdict_row(j->verdict)->standing;
  return s == STANDING_INVALID || s == STANDING_NOT_JUDGED || j->verdict == VERDICT_NO_STATUS;
}

static const char *last_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

/* The directory that holds `path`: what comes before its last name. */
static char *holder_of(const char *path) {
  const char *name = last_name(path);
  if (name == path) return xstrdup(".");
  size_t len = (size_t)(name - path);
  while (len > 1 && path[len - 1] == '/') len--;
  return xstrndup(path, len);
}

/* The entry named `name` in the plan of the tree's top directory, or NULL. */
static const Entry *planned_entry(const Tree *tree, const char *name) {
  if (tree->count == 0 || tree->items[0].err != 0) return NULL;
  const Dir *d = &tree->items[0];
  for (size_t i = 0; i < d->count; i++)
    if (strcmp(d->entries[i].name, name) == 0) return &d->entries[i];
  return NULL;
}

/* Checks one file named on the command line; returns 1 when it is valid. A
 * leftover, and a link that a purge would remove, are shown as the plan of
 * their directory has them: only it knows the name a leftover comes back
 * under, and whether the purge removes a link's target first. */
static int check_file(const char *path, int64_t min_bytes, Deep *deep) {
  const char *name = last_name(path);
  if (!scan_examines(name, 1)) {
    const Judgement hidden = {VERDICT_HIDDEN, 0, 0, 0, -1};
    print_verdict(path, &hidden, NULL, min_bytes, deep);
    return 0;
  }
  Leftover l;
  const int leftover = parse_leftover(name, &l);
  const Judgement j = leftover ? judge_leftover(path, &l, realtime_seconds()) : judge(path, min_bytes);
  if (j.verdict == VERDICT_NO_STATUS) {
    path_problem(path, j.err != 0 ? strerror(j.err) : "changed while it was judged");
    return 0;
  }
  Tree tree = {0};
  const Entry *e = NULL;
  if (leftover || (j.is_link && verdict_row(j.verdict)->purge_removes)) {
    char *holder = holder_of(path);
    collect(&tree, holder, 0);
    e = planned_entry(&tree, name);
    free(holder);
  }
  /* A leftover's judgement and its plan are of one moment. */
  const Judgement shown = leftover && e != NULL ? e->j : j;
  print_verdict(path, &shown, e, min_bytes, deep);
  free_tree(&tree);
  return shown.verdict == VERDICT_VALID;
}

/* Checks each entry of dir (and with `recursive`, of its subdirectories,
 * which are entered rather than named), in name order. Returns 1 when
 * none is invalid or unjudged. */
static int check_tree(const char *dir, int64_t min_bytes, int recursive, Deep *deep) {
  Tree tree;
  collect(&tree, dir, recursive);
  int all_valid = 1;
  for (size_t i = 0; i < tree.count; i++) {
    const Dir *d = &tree.items[i];
    if (d->err != 0) {
      path_problem(d->path, strerror(d->err));
      all_valid = 0;
      continue;
    }
    Entry **order = by_name(d);
    for (size_t k = 0; k < d->count; k++) {
      const Entry *e = order[k];
      if (recursive && e->is_dir) continue;
      char *path = join(d->path, e->name);
      const Judgement j = scan_minimum(min_bytes) || e->leftover ? e->j : judge(path, min_bytes);
      print_verdict(path, &j, e, min_bytes, deep);
      if (fails_check(&j)) all_valid = 0;
      free(path);
    }
    free(order);
  }
  free_tree(&tree);
  return all_valid;
}

static int run_check(const Command *cmd, const Args *a) {
  int64_t min_bytes = 0;
  if (a->given[CHECK_MIN_BYTES] && !parse_count(a->value[CHECK_MIN_BYTES], &min_bytes))
    return usage_error(cmd, "--min-bytes takes a byte count, 0 or more, not '%s'", a->value[CHECK_MIN_BYTES]);
  if (a->operand_count == 0) return usage_error(cmd, "%s", "missing PATH");
  if (a->given[CHECK_JSON] && !a->given[CHECK_DEEP]) return usage_error(cmd, "%s", "--json goes with --deep");
  Deep deep = {a->given[CHECK_DEEP], a->given[CHECK_JSON], 0};
  int all_valid = 1;
  for (size_t i = 0; i < a->operand_count; i++) {
    const char *path = a->operands[i];
    struct stat st;
    const int found = stat(path, &st) == 0;
    const int err = errno;
    int ok;
    if (found && S_ISDIR(st.st_mode)) {
      ok = check_tree(path, min_bytes, a->given[CHECK_RECURSIVE], &deep);
    } else if (!found && lstat(path, &st) != 0) { /* not even a link */
      path_problem(path, strerror(err));
      ok = 0;
    } else {
      ok = check_file(path, min_bytes, &deep);
    }
    if (!ok) all_valid = 0;
  }
  return all_valid && !deep.failed ? EXIT_OK : EXIT_BAD;
}

const Command check_command = {
    "check",
    "check [OPTION...] [--] PATH...",
    "  Prints the format of each file, or why it is not valid and what a purge\n"
    "  does with it; a directory stands for its entries, each named, those a\n"
    "  scan leaves too. Exit status 1 when a file named is not valid, or an\n"
    "  entry of a directory is invalid or could not be judged.\n"
    "  --min-bytes=N  the smallest valid size (default " TEXT_OF(QELM_DEFAULT_MIN_BYTES) "; 0 means the\n"
    "                 default); by another size, what a purge does goes unsaid\n"
    "  --recursive    also the entries of each subdirectory\n"
    "  --deep         also check each valid file's container to its end: complete,\n"
    "                 truncated (with the size its structure promises), damaged\n"
    "                 (where and what) or not checked (why); exit status 1 when\n"
    "                 a file is truncated or damaged. A purge does not change\n"
    "  --json         with --deep, one JSON object per file on a line\n",
    check_options,
    sizeof check_options / sizeof check_options[0],
    run_check,
};
