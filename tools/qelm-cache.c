/* qelm-cache: looks at an offline audio cache with the library's own eyes.
 *
 * Every verdict comes from the library: qelm_validate_file() judges single
 * files and what a purge would remove, qelm_scan_dir_json() makes the
 * listing and does the purge (the tool never deletes a file itself). Uses
 * only the library's public header, yyjson to read the report, and utf8.h
 * to show outside text safely. */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include "qelm.h"
#include "utf8.h"

#define PROG "qelm-cache"

/* qelm_validate_file()'s minimum size when given 0, as its contract says;
 * the scan judges with the same. */
#define DEFAULT_MIN_BYTES 1024

enum { EXIT_OK = 0, EXIT_BAD = 1, EXIT_USAGE = 2 };

/* ---- Help ------------------------------------------------------------- */

static const char help_intro[] =
    "usage: " PROG " COMMAND [OPTION...] [--] OPERAND...\n"
    "\n"
    "Looks at an offline audio cache as the app's library sees it. Every verdict\n"
    "comes from the library: its validation (qelm_validate_file) judges single\n"
    "files and what a purge would remove, its directory scan (qelm_scan_dir_json)\n"
    "makes the listing and does the purge.\n"
    "\n";

static const char help_scan[] =
    "  Lists the valid audio files of DIR with size and format, sorted by name,\n"
    "  then a totals line: the valid files, per format, and the invalid ones,\n"
    "  which a purge removes: too short (below 1024 bytes), an unrecognised\n"
    "  header, or unreadable. Names beginning with '.' are never examined.\n"
    "  --json         the library's JSON report, unchanged, on one line (on a\n"
    "                 terminal, invisible characters become JSON \\u escapes)\n"
    "  --bytes        exact byte counts instead of \"14.7 MB\"\n"
    "  --sort=KEY     name (byte order, as LC_ALL=C ls; the default), size\n"
    "                 (largest first) or none (the directory's own order)\n"
    "  --recursive    DIR and each subdirectory, one report each, then a grand\n"
    "                 total; hidden directories and links to directories are\n"
    "                 not entered\n"
    "  --dry-run      list what a purge would remove, with size and reason;\n"
    "                 remove nothing\n"
    "  --purge        remove the invalid files: lists them and asks first, once\n"
    "                 for a whole tree; then lists the names that went\n"
    "  --yes          purge without asking (needed when stdin is not a terminal)\n";

static const char help_check[] =
    "  Prints the format of each file, or why it is not valid; a directory stands\n"
    "  for its visible regular files. Exit status 1 when any is not valid.\n"
    "  --min-bytes=N  the smallest valid size (default 1024; 0 means the default)\n"
    "  --recursive    also the files of each subdirectory\n";

static const char help_name[] = "  The safe local file name of each stream URL.\n";
static const char help_size[] = "  Each byte count (0 or more) as short text, \"14.7 MB\".\n";
static const char help_selftest[] = "  Runs the library's built-in self-test.\n";

static const char help_common[] =
    PROG " --version\n"
    "  The versions of the tool and the library, its ABI and soname.\n"
    "\n"
    "Options go before or after the operands; an option's value follows '=' or\n"
    "comes as the next argument. '--' ends the options: put it before names\n"
    "from a glob (" PROG " check -- *). -h and --help ask for help only when\n"
    "no operand is given; among operands they are names.\n"
    "\n"
    "Unreadable files count as invalid, as they do for the app, and a purge\n"
    "removes them: a cache copied with the wrong permissions looks all invalid.\n"
    "Fix the permissions first; --dry-run shows what would go.\n"
    "\n"
    "Text from outside (names, paths, arguments) is shown escaped where it\n"
    "could mislead or disturb a terminal: a byte that is not UTF-8, a C0\n"
    "control or DEL as \\xNN, other controls and invisible or direction-changing\n"
    "characters (U+0080-U+009F, U+200B-U+200F, U+202A-U+202E, U+2066-U+2069,\n"
    "U+FEFF, ...) as \\u{XXXX}, a backslash as \\\\.\n"
    "\n"
    "Data goes to stdout; messages and the purge's question to stderr, a problem\n"
    "with a path as \"" PROG ": PATH: reason\".\n"
    "Exit status: 0 done; 1 an invalid file found (check) or left by a purge,\n"
    "a path that cannot be used, a scan without a report, a declined purge, or\n"
    "output that cannot be written; 2 a usage error.\n";

/* ---- Output ----------------------------------------------------------- */

/* The first write error on stdout; 0 while there is none. */
static int stdout_errno;

static void note_errors(FILE *out) {
  if (out == stdout && stdout_errno == 0 && ferror(stdout)) stdout_errno = errno != 0 ? errno : EIO;
}

/* Text of our own, written as it is. */
static void put_raw(FILE *out, const char *text) {
  fputs(text, out);
  note_errors(out);
}

static void pad(FILE *out, size_t n) {
  while (n-- > 0) putc(' ', out);
  note_errors(out);
}

/* Writes outside text so that it shows what it is and cannot steer the
 * terminal: printable UTF-8 as it is; a byte outside well-formed UTF-8 or
 * a C0 control or DEL as \xNN; any other unseen code point (utf8.h) as
 * \u{XXXX}; a backslash as \\, so that every escape reads one way. */
static void show(FILE *out, const char *text) {
  const unsigned char *p = (const unsigned char *)text;
  const size_t n = strlen(text);
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    size_t len = utf8_decode(p + i, n - i, &cp);
    if (len == 0 || (cp < 0x80 && utf8_is_unseen(cp))) {
      fprintf(out, "\\x%02X", p[i]);
      len = 1;
    } else if (cp == '\\') {
      fputs("\\\\", out);
    } else if (utf8_is_unseen(cp)) {
      fprintf(out, "\\u{%04" PRIX32 "}", cp);
    } else {
      fwrite(p + i, 1, len, out);
    }
    i += len;
  }
}

/* printf for messages: every %s is outside text and goes through show().
 * Knows %s, %d, %zu, %lld and %%; the format attribute of say() and
 * usage_error() lets the compiler check the arguments. */
static void vsay(FILE *out, const char *fmt, va_list ap) {
  for (const char *p = fmt; *p != '\0'; p++) {
    if (*p != '%') {
      putc(*p, out);
      continue;
    }
    p++;
    if (*p == 's') {
      show(out, va_arg(ap, const char *));
    } else if (*p == 'd') {
      fprintf(out, "%d", va_arg(ap, int));
    } else if (strncmp(p, "zu", 2) == 0) {
      fprintf(out, "%zu", va_arg(ap, size_t));
      p++;
    } else if (strncmp(p, "lld", 3) == 0) {
      fprintf(out, "%lld", va_arg(ap, long long));
      p += 2;
    } else if (*p == '%') {
      putc('%', out);
    } else {
      abort(); /* a conversion this function does not know: a bug here */
    }
  }
  note_errors(out);
}

__attribute__((format(printf, 2, 3))) static void say(FILE *out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsay(out, fmt, ap);
  va_end(ap);
}

/* The report as the library wrote it. On a terminal, the code points that
 * show() would escape are written as JSON escapes instead: the same JSON
 * value, and the terminal takes no orders from a file name. (Outside its
 * strings the report is ASCII, so only names are touched.) */
static void put_report(const char *report) {
  if (!isatty(STDOUT_FILENO)) {
    put_raw(stdout, report);
    put_raw(stdout, "\n");
    return;
  }
  const unsigned char *p = (const unsigned char *)report;
  const size_t n = strlen(report);
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    size_t len = utf8_decode(p + i, n - i, &cp);
    if (len == 0) len = 1, cp = p[i]; /* the library writes UTF-8 only */
    if (utf8_is_unseen(cp) && cp > 0xFFFF)
      printf("\\u%04" PRIx32 "\\u%04" PRIx32, 0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + ((cp - 0x10000) & 0x3FF));
    else if (utf8_is_unseen(cp))
      printf("\\u%04" PRIx32, cp);
    else
      fwrite(p + i, 1, len, stdout);
    i += len;
  }
  put_raw(stdout, "\n");
}

static const char *plural(uint64_t n, const char *one, const char *many) { return n == 1 ? one : many; }

/* A byte count as the table shows it: "14.7 MB", or exact. */
static const char *bytes_text(int64_t bytes, int exact, char buf[static 24]) {
  if (bytes < 0) snprintf(buf, 24, "?");
  else if (exact) snprintf(buf, 24, "%lld", (long long)bytes);
  else qelm_format_bytes(bytes, buf, 24);
  return buf;
}

static int64_t add_bytes(int64_t a, int64_t b) {
  if (b < 0) return a;
  return a > INT64_MAX - b ? INT64_MAX : a + b;
}

/* A problem with a path, in the one form every command uses. */
static void path_problem(const char *path, const char *reason) {
  if (path[0] == '\0') say(stderr, PROG ": '': %s\n", reason);
  else say(stderr, PROG ": %s: %s\n", path, reason);
}

/* ---- Arguments -------------------------------------------------------- */

typedef struct {
  const char *name; /* "--sort" */
  int takes_value;
} OptionSpec;

#define MAX_OPTIONS 8

typedef struct {
  const char *name;
  const char *synopsis; /* after "qelm-cache " */
  const char *about;
  const OptionSpec *options;
  size_t option_count;
} Command;

typedef struct {
  int given[MAX_OPTIONS];
  const char *value[MAX_OPTIONS];
  const char **operands;
  size_t operand_count;
  int help;
} Args;

__attribute__((format(printf, 2, 3))) static int usage_error(const Command *cmd, const char *fmt, ...) {
  put_raw(stderr, PROG ": ");
  va_list ap;
  va_start(ap, fmt);
  vsay(stderr, fmt, ap);
  va_end(ap);
  if (cmd != NULL) say(stderr, "\nusage: " PROG " %s\nmore: " PROG " %s --help\n", cmd->synopsis, cmd->name);
  else put_raw(stderr, "\nusage: " PROG " COMMAND [OPTION...] [--] OPERAND...\nmore: " PROG " --help\n");
  return EXIT_USAGE;
}

static int is_help(const char *arg) { return strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0; }

/* Splits the arguments into options and operands, the way Unix tools do:
 * options anywhere until "--", "--opt=value" or "--opt value". -h and
 * --help are kept among the operands; they ask for help only when they are
 * all the operands there are. Returns 0, or EXIT_USAGE after saying why. */
static int parse_args(const Command *cmd, int argc, char **argv, Args *args) {
  memset(args, 0, sizeof *args);
  args->operands = calloc((size_t)argc + 1, sizeof *args->operands);
  if (args->operands == NULL) {
    put_raw(stderr, PROG ": out of memory\n");
    return EXIT_BAD;
  }
  size_t helps = 0;
  int options_end = 0;
  for (int i = 0; i < argc; i++) {
    const char *arg = argv[i];
    if (options_end || arg[0] != '-' || arg[1] == '\0') {
      args->operands[args->operand_count++] = arg;
      continue;
    }
    if (strcmp(arg, "--") == 0) {
      options_end = 1;
      continue;
    }
    if (is_help(arg)) {
      args->operands[args->operand_count++] = arg;
      helps++;
      continue;
    }
    const char *eq = arg[1] == '-' ? strchr(arg, '=') : NULL;
    const size_t name_len = eq != NULL ? (size_t)(eq - arg) : strlen(arg);
    size_t k = 0;
    while (k < cmd->option_count &&
           !(strlen(cmd->options[k].name) == name_len && strncmp(cmd->options[k].name, arg, name_len) == 0))
      k++;
    if (k == cmd->option_count) {
      free(args->operands);
      return usage_error(cmd, "unknown option '%s' (an operand that begins with '-' goes after '--')", arg);
    }
    const char *value = NULL;
    if (cmd->options[k].takes_value) {
      if (eq != NULL) value = eq + 1;
      else if (i + 1 < argc) value = argv[++i];
      else {
        free(args->operands);
        return usage_error(cmd, "option '%s' needs a value", arg);
      }
    } else if (eq != NULL) {
      free(args->operands);
      return usage_error(cmd, "option '%s' takes no value", arg);
    }
    args->given[k] = 1;
    args->value[k] = value;
  }
  args->help = helps > 0 && helps == args->operand_count;
  return 0;
}

static void free_args(Args *args) { free(args->operands); }

static void print_help(const Command *cmd) {
  say(stdout, "usage: " PROG " %s\n", cmd->synopsis);
  put_raw(stdout, cmd->about);
  put_raw(stdout, "\n");
  put_raw(stdout, help_common);
}

/* A byte count: decimal digits only, no sign, within int64. */
static int parse_count(const char *text, int64_t *out) {
  int64_t v = 0;
  if (text[0] == '\0') return 0;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return 0;
    if (v > (INT64_MAX - (*p - '0')) / 10) return 0;
    v = v * 10 + (*p - '0');
  }
  *out = v;
  return 1;
}

/* ---- Judging files with the library --------------------------------- */

enum verdict {
  V_VALID,        /* fmt holds the format */
  V_TOO_SHORT,    /* a purge removes it */
  V_UNRECOGNISED, /* a purge removes it */
  V_UNREADABLE,   /* read access refused: a purge removes it */
  V_UNOPENED,     /* not opened for another reason (no descriptors left): stays */
  V_NOT_REGULAR,  /* directory, FIFO, socket, device, or a link to one: never touched */
  V_NO_STATUS,    /* the status query failed (a dangling link): never touched */
};

typedef struct {
  enum verdict verdict;
  int fmt;
} Judgement;

/* qelm_validate_file()'s answer, mapped onto the scan's purge rule: a file
 * goes when it was examined and found too short or unrecognised, or when
 * opening it was refused for lack of permission. The library says only
 * "fopen failed", so the permission is asked again; a reason this tool
 * does not know counts as "never touched", the safe side. */
static Judgement judge(const char *path, int64_t min_bytes) {
  Judgement j = {V_VALID, qelm_validate_file(path, min_bytes)};
  if (j.fmt > 0) return j;
  const char *why = qelm_last_error();
  if (strcmp(why, "file below minimum size") == 0) j.verdict = V_TOO_SHORT;
  else if (strcmp(why, "unrecognized audio header") == 0) j.verdict = V_UNRECOGNISED;
  else if (strcmp(why, "not regular file") == 0) j.verdict = V_NOT_REGULAR;
  else if (strcmp(why, "fopen failed") != 0) j.verdict = V_NO_STATUS;
  else if (faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM))
    j.verdict = V_UNREADABLE;
  else j.verdict = V_UNOPENED;
  return j;
}

static int purgeable(enum verdict v) { return v == V_TOO_SHORT || v == V_UNRECOGNISED || v == V_UNREADABLE; }

static const char *reason_word(enum verdict v) {
  switch (v) {
    case V_TOO_SHORT: return "too short";
    case V_UNRECOGNISED: return "unrecognised header";
    case V_UNREADABLE: return "unreadable";
    default: return "?";
  }
}

/* ---- Directory listings --------------------------------------------- */

typedef struct {
  char *name;    /* the entry's name in its directory */
  int is_dir;    /* a directory itself, not a link to one */
  int judged;    /* j and bytes are set */
  Judgement j;
  int64_t bytes; /* links followed; -1 when unknown */
} Entry;

typedef struct {
  Entry *items;
  size_t count, cap;
} Entries;

static void free_entries(Entries *e) {
  for (size_t i = 0; i < e->count; i++) free(e->items[i].name);
  free(e->items);
  memset(e, 0, sizeof *e);
}

static char *join(const char *dir, const char *name) {
  const size_t dl = strlen(dir), nl = strlen(name);
  const int slash = dl > 0 && dir[dl - 1] != '/';
  char *p = malloc(dl + (size_t)slash + nl + 1);
  if (p == NULL) return NULL;
  memcpy(p, dir, dl);
  if (slash) p[dl] = '/';
  memcpy(p + dl + (size_t)slash, name, nl + 1);
  return p;
}

/* Reads the visible entries of dir, in directory order, noting which are
 * directories (links not followed). Returns 0 or an errno value. */
static int read_dir(const char *dir, Entries *out) {
  memset(out, 0, sizeof *out);
  DIR *d = opendir(dir);
  if (d == NULL) return errno;
  int err = 0;
  for (struct dirent *de; (errno = 0, de = readdir(d)) != NULL;) {
    if (de->d_name[0] == '.') continue;
    if (out->count == out->cap) {
      size_t cap = out->cap ? out->cap * 2 : 64;
      Entry *items = realloc(out->items, cap * sizeof *items);
      if (items == NULL) {
        err = ENOMEM;
        break;
      }
      out->items = items;
      out->cap = cap;
    }
    Entry *e = &out->items[out->count];
    memset(e, 0, sizeof *e);
    e->bytes = -1;
    if ((e->name = strdup(de->d_name)) == NULL) {
      err = ENOMEM;
      break;
    }
    struct stat st;
    e->is_dir = fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    out->count++;
  }
  if (err == 0 && errno != 0) err = errno;
  closedir(d);
  if (err != 0) free_entries(out);
  return err;
}

/* Judges every entry as the scan's purge would. Returns 0 or ENOMEM. */
static int judge_entries(const char *dir, Entries *entries) {
  for (size_t i = 0; i < entries->count; i++) {
    Entry *e = &entries->items[i];
    char *path = join(dir, e->name);
    if (path == NULL) return ENOMEM;
    e->j = judge(path, 0);
    struct stat st;
    if (stat(path, &st) == 0) e->bytes = (int64_t)st.st_size;
    e->judged = 1;
    free(path);
  }
  return 0;
}

static int entry_name_order(const void *a, const void *b) {
  return strcmp((*(const Entry *const *)a)->name, (*(const Entry *const *)b)->name);
}

/* The entries in name order, as pointers into `entries`; NULL when memory
 * runs out (or there are none). */
static Entry **by_name(const Entries *entries) {
  if (entries->count == 0) return NULL;
  Entry **v = malloc(entries->count * sizeof *v);
  if (v == NULL) return NULL;
  for (size_t i = 0; i < entries->count; i++) v[i] = &entries->items[i];
  qsort(v, entries->count, sizeof *v, entry_name_order);
  return v;
}

/* ---- Tables ----------------------------------------------------------- */

enum sort_key { SORT_NAME, SORT_SIZE, SORT_NONE };

typedef struct {
  const char *prefix; /* a subdirectory relative to the top, or "" */
  const char *name;
  int64_t bytes;
  const char *tag; /* a format or a reason */
} Row;

static int row_name_order(const void *a, const void *b) {
  const Row *x = a, *y = b;
  int c = strcmp(x->prefix, y->prefix);
  return c != 0 ? c : strcmp(x->name, y->name);
}

static int row_size_order(const void *a, const void *b) {
  const Row *x = a, *y = b;
  if (x->bytes != y->bytes) return x->bytes > y->bytes ? -1 : 1;
  return row_name_order(a, b);
}

static void sort_rows(Row *rows, size_t n, enum sort_key key) {
  if (n > 1 && key == SORT_NAME) qsort(rows, n, sizeof *rows, row_name_order);
  if (n > 1 && key == SORT_SIZE) qsort(rows, n, sizeof *rows, row_size_order);
}

/* SIZE right-aligned, TAG left-aligned, NAME last (escaped, never padded). */
static void print_rows(FILE *out, const char *indent, const char *tag_head, size_t tag_width, const Row *rows,
                       size_t n, int exact) {
  char buf[24];
  size_t size_width = strlen("SIZE");
  for (size_t i = 0; i < n; i++) {
    size_t w = strlen(bytes_text(rows[i].bytes, exact, buf));
    if (w > size_width) size_width = w;
  }
  put_raw(out, indent);
  pad(out, size_width - strlen("SIZE"));
  say(out, "SIZE  %s", tag_head);
  pad(out, tag_width - strlen(tag_head));
  put_raw(out, "  NAME\n");
  for (size_t i = 0; i < n; i++) {
    const char *size = bytes_text(rows[i].bytes, exact, buf);
    put_raw(out, indent);
    pad(out, size_width - strlen(size));
    say(out, "%s  %s", size, rows[i].tag);
    pad(out, tag_width > strlen(rows[i].tag) ? tag_width - strlen(rows[i].tag) : 0);
    if (rows[i].prefix[0] != '\0') say(out, "  %s/%s\n", rows[i].prefix, rows[i].name);
    else say(out, "  %s\n", rows[i].name);
  }
}

#define FORMAT_WIDTH 6   /* "FORMAT" */
#define REASON_WIDTH 19  /* "unrecognised header" */

/* What a directory or a tree adds up to. */
typedef struct {
  uint64_t valid, per_format[7], invalid, unopened, purged, dirs;
  int64_t valid_bytes, invalid_bytes;
} Totals;

static void add_totals(Totals *sum, const Totals *t) {
  sum->valid += t->valid;
  for (int f = 0; f < 7; f++) sum->per_format[f] += t->per_format[f];
  sum->invalid += t->invalid;
  sum->unopened += t->unopened;
  sum->purged += t->purged;
  sum->dirs += t->dirs;
  sum->valid_bytes = add_bytes(sum->valid_bytes, t->valid_bytes);
  sum->invalid_bytes = add_bytes(sum->invalid_bytes, t->invalid_bytes);
}

static void count_invalid(const Entries *entries, Totals *t) {
  for (size_t i = 0; i < entries->count; i++) {
    const Entry *e = &entries->items[i];
    if (purgeable(e->j.verdict)) {
      t->invalid++;
      t->invalid_bytes = add_bytes(t->invalid_bytes, e->bytes);
    } else if (e->j.verdict == V_UNOPENED) {
      t->unopened++;
    }
  }
}

/* "2 valid files (1 m4a, 1 flac), 14.7 MB; 1 invalid file, 500 B", after
 * `lead`, text of our own. */
static void print_totals(const char *lead, const Totals *t, int purged, int exact) {
  char buf[24];
  put_raw(stdout, lead);
  say(stdout, "%lld valid %s", (long long)t->valid, plural(t->valid, "file", "files"));
  if (t->valid > 0) {
    const char *sep = " (";
    for (int f = 1; f <= 6; f++) {
      if (t->per_format[f] == 0) continue;
      say(stdout, "%s%lld %s", sep, (long long)t->per_format[f], qelm_format_name(f));
      sep = ", ";
    }
    say(stdout, "), %s%s", bytes_text(t->valid_bytes, exact, buf), exact ? " bytes" : "");
  }
  if (purged) say(stdout, "; %lld purged", (long long)t->purged);
  else if (t->invalid > 0)
    say(stdout, "; %lld invalid %s, %s%s", (long long)t->invalid, plural(t->invalid, "file", "files"),
        bytes_text(t->invalid_bytes, exact, buf), exact ? " bytes" : "");
  else put_raw(stdout, "; 0 invalid files");
  if (t->unopened > 0) say(stdout, "; %lld could not be opened, left alone", (long long)t->unopened);
  put_raw(stdout, "\n");
}

/* ---- scan ------------------------------------------------------------- */

typedef struct {
  char *path;   /* DIR, or DIR/sub/... */
  size_t rel;   /* offset of the part below the top DIR in path ("" for DIR) */
  int err;      /* errno when it could not be read */
  Entries entries;
} Dir;

typedef struct {
  Dir *items;
  size_t count, cap;
} Tree;

static void free_tree(Tree *t) {
  for (size_t i = 0; i < t->count; i++) {
    free(t->items[i].path);
    free_entries(&t->items[i].entries);
  }
  free(t->items);
}

/* Reads and judges dir, and with `recursive` each of its subdirectories in
 * name order (hidden ones are invisible to read_dir, and a link is never a
 * directory there). Returns 0, or ENOMEM. Takes `path`. */
static int collect(Tree *tree, char *path, size_t top_len, int recursive) {
  if (tree->count == tree->cap) {
    size_t cap = tree->cap ? tree->cap * 2 : 8;
    Dir *items = realloc(tree->items, cap * sizeof *items);
    if (items == NULL) {
      free(path);
      return ENOMEM;
    }
    tree->items = items;
    tree->cap = cap;
  }
  const size_t me = tree->count++;
  Dir *d = &tree->items[me];
  memset(d, 0, sizeof *d);
  d->path = path;
  d->rel = strlen(path) > top_len ? top_len + (path[top_len] == '/') : top_len;
  d->err = read_dir(path, &d->entries);
  if (d->err == 0) d->err = judge_entries(path, &d->entries);
  if (d->err == ENOMEM) return ENOMEM;
  if (d->err != 0 || !recursive) return 0;
  Entry **order = by_name(&tree->items[me].entries);
  const size_t n = tree->items[me].entries.count;
  if (n > 0 && order == NULL) return ENOMEM;
  int err = 0;
  for (size_t i = 0; i < n && err == 0; i++) {
    if (!order[i]->is_dir) continue;
    char *sub = join(tree->items[me].path, order[i]->name);
    err = sub == NULL ? ENOMEM : collect(tree, sub, top_len, 1);
  }
  free(order);
  return err;
}

typedef struct {
  int json, exact, recursive, dry_run, purge, yes;
  enum sort_key sort;
} ScanOptions;

/* The rows of what a purge would remove from one directory. */
static Row *purge_rows(const Dir *d, size_t *n) {
  *n = 0;
  Row *rows = malloc((d->entries.count + 1) * sizeof *rows);
  if (rows == NULL) return NULL;
  for (size_t i = 0; i < d->entries.count; i++) {
    const Entry *e = &d->entries.items[i];
    if (purgeable(e->j.verdict)) rows[(*n)++] = (Row){d->path + d->rel, e->name, e->bytes, reason_word(e->j.verdict)};
  }
  return rows;
}

/* Lists what the purge of the whole tree removes and asks once, on stderr.
 * Returns 1 when the user agrees. */
static int confirm_purge(const Tree *tree, const Totals *all) {
  char buf[24];
  say(stderr, PROG ": a purge of %s removes %lld %s, %s in all:\n", tree->items[0].path, (long long)all->invalid,
      plural(all->invalid, "file", "files"), bytes_text(all->invalid_bytes, 0, buf));
  uint64_t unreadable = 0;
  for (size_t i = 0; i < tree->count; i++) {
    size_t n;
    Row *rows = purge_rows(&tree->items[i], &n);
    if (rows == NULL) return 0;
    for (size_t k = 0; k < n; k++) unreadable += strcmp(rows[k].tag, "unreadable") == 0;
    sort_rows(rows, n, SORT_NAME);
    if (n > 0) print_rows(stderr, "  ", "REASON", REASON_WIDTH, rows, n, 0);
    free(rows);
  }
  say(stderr,
      "Unreadable files count as invalid and go too (%s here): a cache copied with\n"
      "the wrong permissions is all unreadable; fix the permissions to keep them.\n"
      "Remove %s %lld %s? [y/N] ",
      unreadable == 0 ? "none" : unreadable == 1 ? "1" : "some", plural(all->invalid, "this", "these"),
      (long long)all->invalid,
      plural(all->invalid, "file", "files"));
  fflush(stderr);
  char answer[64];
  if (fgets(answer, sizeof answer, stdin) == NULL) return 0;
  return answer[0] == 'y' || answer[0] == 'Y';
}

/* Why no report came back although the directory could be read: names the
 * valid files whose names are not UTF-8 (a report cannot hold them). */
static void explain_no_report(const Dir *d) {
  size_t bad = 0;
  for (size_t i = 0; i < d->entries.count; i++) {
    const Entry *e = &d->entries.items[i];
    if (e->j.verdict != V_VALID || utf8_well_formed(e->name, strlen(e->name))) continue;
    char *path = join(d->path, e->name);
    if (path == NULL) break;
    say(stderr, PROG ": %s: valid, but its name is not UTF-8, which a scan report cannot hold\n", path);
    free(path);
    bad++;
  }
  if (bad > 0)
    say(stderr, PROG ": %s: no report (nor does the app get one): rename %s and scan again\n", d->path,
        plural(bad, "that file to a UTF-8 name", "those files to UTF-8 names"));
  else if (qelm_last_error()[0] != '\0')
    path_problem(d->path, "can no longer be opened");
  else
    path_problem(d->path, "no report: memory ran out, or a name changed during the scan");
}

/* Names a file that the purge should have removed and did not, unless it
 * has changed since (a link whose target went first now dangles). */
static void note_left(const char *dir, const char *name, size_t *left) {
  char *path = join(dir, name);
  if (path == NULL) return;
  if (purgeable(judge(path, 0).verdict)) {
    say(stderr, PROG ": %s: invalid, and still there after the purge (can the directory be written?)\n", path);
    (*left)++;
  }
  free(path);
}

/* What the directory lost: the names that were there before the purge and
 * are gone now, as rows with what was known about them. A file that was
 * judged invalid and is still there (and still invalid) is named on stderr
 * and counted in *left. Returns NULL when dir cannot be read again. */
static Row *removed_rows(const Dir *d, size_t *n, size_t *left) {
  *n = 0;
  *left = 0;
  Entries after;
  if (read_dir(d->path, &after) != 0) return NULL;
  Entry **now = by_name(&after);
  Entry **was = by_name(&d->entries);
  Row *rows = malloc((d->entries.count + 1) * sizeof *rows);
  if (rows != NULL && (after.count == 0 || now != NULL) && (d->entries.count == 0 || was != NULL)) {
    size_t k = 0;
    for (size_t i = 0; i < d->entries.count; i++) {
      int c = 1;
      while (k < after.count && (c = strcmp(now[k]->name, was[i]->name)) < 0) k++;
      const Entry *e = was[i];
      if (k < after.count && c == 0) {
        if (purgeable(e->j.verdict)) note_left(d->path, e->name, left);
        continue;
      }
      rows[(*n)++] = (Row){d->path + d->rel, e->name, e->bytes, purgeable(e->j.verdict) ? reason_word(e->j.verdict) : "?"};
    }
  } else {
    free(rows);
    rows = NULL;
  }
  free(now);
  free(was);
  free_entries(&after);
  return rows;
}

/* The library's report as table rows; the totals from it. */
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
                         format != NULL ? format : "?"};
    for (int fmt = 1; fmt <= 6; fmt++)
      if (format != NULL && strcmp(format, qelm_format_name(fmt)) == 0) t->per_format[fmt]++;
  }
  t->valid = yyjson_get_uint(yyjson_obj_get(root, "validCount"));
  t->valid_bytes = yyjson_get_sint(yyjson_obj_get(root, "totalBytes"));
  t->purged = yyjson_get_uint(yyjson_obj_get(root, "purgedCount"));
  return rows;
}

static int print_removed(const Dir *d, const ScanOptions *o) {
  size_t n, left;
  Row *rows = removed_rows(d, &n, &left);
  if (rows == NULL) {
    path_problem(d->path, "cannot be listed after the purge to show what it removed");
    return EXIT_BAD;
  }
  sort_rows(rows, n, o->sort == SORT_NONE ? SORT_NAME : o->sort);
  for (size_t i = 0; i < n; i++) rows[i].prefix = "";
  if (o->json) {
    for (size_t i = 0; i < n; i++) {
      char *path = join(d->path, rows[i].name);
      if (path != NULL) say(stderr, PROG ": removed %s (%s)\n", path, rows[i].tag);
      free(path);
    }
  } else if (n > 0) {
    say(stdout, "removed %zu %s:\n", n, plural(n, "file", "files"));
    print_rows(stdout, "", "REASON", REASON_WIDTH, rows, n, o->exact);
  }
  free(rows);
  return left > 0 ? EXIT_BAD : EXIT_OK;
}

/* Scans one directory with the library, purging when `purge`, and shows
 * the result. Adds to `sum`. */
static int scan_one(const Dir *d, const ScanOptions *o, int purge, Totals *sum) {
  if (d->err != 0) {
    path_problem(d->path, strerror(d->err));
    return EXIT_BAD;
  }
  Totals t = {0};
  t.dirs = 1;
  count_invalid(&d->entries, &t);
  char *report = qelm_scan_dir_json(d->path, purge);
  int status = EXIT_OK;
  if (report == NULL) {
    explain_no_report(d);
    if (purge) print_removed(d, o);
    return EXIT_BAD;
  }
  if (o->json) {
    put_report(report);
    if (purge) status = print_removed(d, o);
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
    print_rows(stdout, "", "FORMAT", FORMAT_WIDTH, rows, n, o->exact);
    if (purge && print_removed(d, o) != EXIT_OK) status = EXIT_BAD;
    print_totals("", &t, purge, o->exact);
    add_totals(sum, &t);
  }
  free(rows);
  yyjson_doc_free(doc);
  qelm_free(report);
  return status;
}

static int dry_run_one(const Dir *d, const ScanOptions *o, Totals *sum) {
  if (d->err != 0) {
    path_problem(d->path, strerror(d->err));
    return EXIT_BAD;
  }
  Totals t = {0};
  t.dirs = 1;
  count_invalid(&d->entries, &t);
  size_t n;
  Row *rows = purge_rows(d, &n);
  if (rows == NULL) {
    put_raw(stderr, PROG ": out of memory\n");
    return EXIT_BAD;
  }
  for (size_t i = 0; i < n; i++) rows[i].prefix = "";
  sort_rows(rows, n, o->sort);
  print_rows(stdout, "", "REASON", REASON_WIDTH, rows, n, o->exact);
  free(rows);
  char buf[24];
  say(stdout, "a purge would remove %lld %s, %s%s; nothing was removed", (long long)t.invalid,
      plural(t.invalid, "file", "files"), bytes_text(t.invalid_bytes, o->exact, buf), o->exact ? " bytes" : "");
  if (t.unopened > 0) say(stdout, "; %lld could not be opened and would stay", (long long)t.unopened);
  put_raw(stdout, "\n");
  add_totals(sum, &t);
  return EXIT_OK;
}

static const OptionSpec scan_options[] = {
    {"--json", 0}, {"--bytes", 0}, {"--sort", 1}, {"--recursive", 0}, {"--dry-run", 0}, {"--purge", 0}, {"--yes", 0},
};
enum { OPT_JSON, OPT_BYTES, OPT_SORT, OPT_RECURSIVE, OPT_DRY_RUN, OPT_PURGE, OPT_YES };

static int scan_usage(const Command *cmd, const Args *a, ScanOptions *o) {
  o->json = a->given[OPT_JSON];
  o->exact = a->given[OPT_BYTES];
  o->recursive = a->given[OPT_RECURSIVE];
  o->dry_run = a->given[OPT_DRY_RUN];
  o->purge = a->given[OPT_PURGE] && !o->dry_run;
  o->yes = a->given[OPT_YES];
  o->sort = SORT_NAME;
  if (a->given[OPT_SORT]) {
    const char *key = a->value[OPT_SORT];
    if (strcmp(key, "name") == 0) o->sort = SORT_NAME;
    else if (strcmp(key, "size") == 0) o->sort = SORT_SIZE;
    else if (strcmp(key, "none") == 0) o->sort = SORT_NONE;
    else return usage_error(cmd, "--sort takes name, size or none, not '%s'", key);
  }
  if (a->operand_count == 0) return usage_error(cmd, "%s", "missing DIR");
  if (a->operand_count > 1) return usage_error(cmd, "one DIR only, got '%s' too", a->operands[1]);
  if (a->given[OPT_YES] && !a->given[OPT_PURGE]) return usage_error(cmd, "%s", "--yes goes with --purge");
  if (o->json && o->recursive)
    return usage_error(cmd, "%s", "--json is the report of one directory; it does not go with --recursive");
  if (o->json && o->dry_run)
    return usage_error(cmd, "%s", "--json is the library's report, which has no list of invalid files; use --dry-run alone");
  if (o->purge && !o->yes && !isatty(STDIN_FILENO))
    return usage_error(cmd, "%s",
                       "--purge asks before it removes anything, and stdin is not a terminal; add --yes to purge "
                       "without asking (--dry-run shows what would go)");
  return 0;
}

static int cmd_scan(const Command *cmd, const Args *a) {
  ScanOptions o;
  int status = scan_usage(cmd, a, &o);
  if (status != 0) return status;
  Tree tree = {0};
  const char *top = a->operands[0];
  char *top_copy = strdup(top);
  if (top_copy == NULL || collect(&tree, top_copy, strlen(top), o.recursive) != 0) {
    put_raw(stderr, PROG ": out of memory\n");
    free_tree(&tree);
    return EXIT_BAD;
  }
  if (tree.items[0].err != 0) {
    path_problem(tree.items[0].path, strerror(tree.items[0].err));
    free_tree(&tree);
    return EXIT_BAD;
  }

  Totals would = {0};
  for (size_t i = 0; i < tree.count; i++) count_invalid(&tree.items[i].entries, &would);
  int purge = o.purge;
  if (purge && !o.yes) {
    if (would.invalid == 0) {
      say(stderr, PROG ": %s: nothing to purge\n", tree.items[0].path);
      purge = 0;
    } else if (!confirm_purge(&tree, &would)) {
      put_raw(stderr, PROG ": nothing was removed\n");
      free_tree(&tree);
      return EXIT_BAD;
    }
  }

  Totals sum = {0};
  status = EXIT_OK;
  for (size_t i = 0; i < tree.count; i++) {
    const Dir *d = &tree.items[i];
    if (o.recursive) {
      if (i > 0) put_raw(stdout, "\n");
      say(stdout, "%s:\n", d->path);
    }
    int s = o.dry_run ? dry_run_one(d, &o, &sum) : scan_one(d, &o, purge, &sum);
    if (s != EXIT_OK) status = s;
  }
  if (o.recursive) {
    char lead[64];
    snprintf(lead, sizeof lead, "\nin all, %" PRIu64 " %s: ", sum.dirs, plural(sum.dirs, "directory", "directories"));
    if (o.dry_run) {
      char buf[24];
      put_raw(stdout, lead);
      say(stdout, "a purge would remove %lld %s, %s%s; nothing was removed\n", (long long)sum.invalid,
          plural(sum.invalid, "file", "files"), bytes_text(sum.invalid_bytes, o.exact, buf), o.exact ? " bytes" : "");
    } else {
      print_totals(lead, &sum, purge, o.exact);
    }
  }
  free_tree(&tree);
  return status;
}

/* ---- check ------------------------------------------------------------ */

/* Prints one verdict in words; returns 1 when the file is valid. */
static int check_one(const char *path, int64_t min_bytes) {
  const Judgement j = judge(path, min_bytes);
  struct stat st;
  switch (j.verdict) {
    case V_VALID:
      say(stdout, "%s: %s\n", path, qelm_format_name(j.fmt));
      return 1;
    case V_TOO_SHORT:
      if (stat(path, &st) == 0)
        say(stdout, "%s: invalid: too short (%lld bytes; a valid file has at least %lld)\n", path,
            (long long)st.st_size, (long long)(min_bytes > 0 ? min_bytes : DEFAULT_MIN_BYTES));
      else say(stdout, "%s: invalid: too short\n", path);
      break;
    case V_UNRECOGNISED:
      say(stdout, "%s: invalid: unrecognised header (not an audio format the library knows)\n", path);
      break;
    case V_UNREADABLE:
      say(stdout, "%s: invalid: cannot be read (permission denied); a purge removes it\n", path);
      break;
    case V_UNOPENED:
      say(stdout, "%s: not judged: could not be opened now; a purge leaves it\n", path);
      break;
    case V_NOT_REGULAR:
      say(stdout, "%s: invalid: not a regular file\n", path);
      break;
    case V_NO_STATUS:
      path_problem(path, stat(path, &st) != 0 ? strerror(errno) : "vanished while it was judged");
      break;
  }
  return 0;
}

/* Checks the visible regular files of dir (links followed), in name order,
 * and with `recursive` those of each subdirectory. Returns 1 when all are
 * valid. */
static int check_dir(const char *dir, int64_t min_bytes, int recursive) {
  Entries entries;
  int err = read_dir(dir, &entries);
  if (err != 0) {
    path_problem(dir, strerror(err));
    return 0;
  }
  Entry **order = by_name(&entries);
  if (entries.count > 0 && order == NULL) {
    put_raw(stderr, PROG ": out of memory\n");
    free_entries(&entries);
    return 0;
  }
  int all_valid = 1;
  for (size_t i = 0; i < entries.count; i++) {
    char *path = join(dir, order[i]->name);
    struct stat st;
    if (path == NULL) {
      put_raw(stderr, PROG ": out of memory\n");
      all_valid = 0;
      break;
    }
    if (order[i]->is_dir) {
      if (recursive && !check_dir(path, min_bytes, 1)) all_valid = 0;
    } else if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && !check_one(path, min_bytes)) {
      all_valid = 0;
    }
    free(path);
  }
  free(order);
  free_entries(&entries);
  return all_valid;
}

static const OptionSpec check_options[] = {{"--min-bytes", 1}, {"--recursive", 0}};

static int cmd_check(const Command *cmd, const Args *a) {
  int64_t min_bytes = 0;
  if (a->given[0] && !parse_count(a->value[0], &min_bytes))
    return usage_error(cmd, "--min-bytes takes a byte count, 0 or more, not '%s'", a->value[0]);
  if (a->operand_count == 0) return usage_error(cmd, "%s", "missing PATH");
  int all_valid = 1;
  for (size_t i = 0; i < a->operand_count; i++) {
    const char *path = a->operands[i];
    struct stat st;
    if (stat(path, &st) != 0) {
      path_problem(path, strerror(errno));
      all_valid = 0;
    } else if (S_ISDIR(st.st_mode)) {
      if (!check_dir(path, min_bytes, a->given[1])) all_valid = 0;
    } else if (!check_one(path, min_bytes)) {
      all_valid = 0;
    }
  }
  return all_valid ? EXIT_OK : EXIT_BAD;
}

/* ---- name, size, selftest --------------------------------------------- */

static int cmd_name(const Command *cmd, const Args *a) {
  if (a->operand_count == 0) return usage_error(cmd, "%s", "missing URL");
  for (size_t i = 0; i < a->operand_count; i++) {
    char *name = qelm_safe_filename(a->operands[i]);
    if (name == NULL) {
      put_raw(stderr, PROG ": out of memory\n");
      return EXIT_BAD;
    }
    say(stdout, "%s\n", name);
    qelm_free(name);
  }
  return EXIT_OK;
}

static int cmd_size(const Command *cmd, const Args *a) {
  if (a->operand_count == 0) return usage_error(cmd, "%s", "missing BYTES");
  int64_t bytes = 0;
  /* Every count is checked before any is printed. */
  for (size_t i = 0; i < a->operand_count; i++)
    if (!parse_count(a->operands[i], &bytes))
      return usage_error(cmd, "not a byte count (0 or more): '%s'", a->operands[i]);
  for (size_t i = 0; i < a->operand_count; i++) {
    char text[QELM_FORMAT_BYTES_MAX];
    parse_count(a->operands[i], &bytes);
    qelm_format_bytes(bytes, text, sizeof text);
    say(stdout, "%s\n", text);
  }
  return EXIT_OK;
}

static int cmd_selftest(const Command *cmd, const Args *a) {
  if (a->operand_count > 0) return usage_error(cmd, "unexpected argument '%s'", a->operands[0]);
  int code = qelm_selftest();
  if (code == 0) put_raw(stdout, "self-test passed\n");
  else say(stdout, "self-test failed: check %d\n", code);
  return code == 0 ? EXIT_OK : EXIT_BAD;
}

/* ---- Entry ------------------------------------------------------------ */

typedef int (*CommandFn)(const Command *, const Args *);

static const Command commands[] = {
    {"scan", "scan [OPTION...] [--] DIR", help_scan, scan_options, sizeof scan_options / sizeof scan_options[0]},
    {"check", "check [OPTION...] [--] PATH...", help_check, check_options,
     sizeof check_options / sizeof check_options[0]},
    {"name", "name [--] URL...", help_name, NULL, 0},
    {"size", "size [--] BYTES...", help_size, NULL, 0},
    {"selftest", "selftest", help_selftest, NULL, 0},
};
static const CommandFn command_fns[] = {cmd_scan, cmd_check, cmd_name, cmd_size, cmd_selftest};
#define COMMAND_COUNT (sizeof commands / sizeof commands[0])

static void print_main_help(void) {
  put_raw(stdout, help_intro);
  for (size_t i = 0; i < COMMAND_COUNT; i++) {
    say(stdout, PROG " %s\n", commands[i].synopsis);
    put_raw(stdout, commands[i].about);
    put_raw(stdout, "\n");
  }
  put_raw(stdout, help_common);
}

static int run(int argc, char **argv) {
  if (argc < 2) return usage_error(NULL, "%s", "missing COMMAND");
  const char *first = argv[1];
  if (is_help(first) || strcmp(first, "--version") == 0) {
    if (argc > 2) return usage_error(NULL, "unexpected argument '%s'", argv[2]);
    if (is_help(first)) print_main_help();
    else say(stdout, PROG " " QELM_VERSION_STRING "\nlibrary %s, ABI %d, %s\n", qelm_version(), qelm_abi_version(),
             QELM_SONAME);
    return EXIT_OK;
  }
  for (size_t i = 0; i < COMMAND_COUNT; i++) {
    if (strcmp(first, commands[i].name) != 0) continue;
    Args a;
    int status = parse_args(&commands[i], argc - 2, argv + 2, &a);
    if (status != 0) return status;
    if (a.help) print_help(&commands[i]);
    else status = command_fns[i](&commands[i], &a);
    free_args(&a);
    return status;
  }
  return usage_error(NULL, "unknown command '%s'", first);
}

int main(int argc, char **argv) {
  if (qelm_abi_version() != QELM_ABI_VERSION) {
    fprintf(stderr,
            PROG ": the loaded %s has ABI %d, but this tool was built for ABI %d; "
                 "use the tool and the library of one build\n",
            QELM_SONAME, qelm_abi_version(), QELM_ABI_VERSION);
    return EXIT_BAD;
  }
  int status = run(argc, argv);
  if (fflush(stdout) != 0 || ferror(stdout)) note_errors(stdout);
  if (stdout_errno != 0) {
    /* A reader that went away (| head) is no news; anything else is. */
    if (stdout_errno != EPIPE) say(stderr, PROG ": cannot write the output: %s\n", strerror(stdout_errno));
    return EXIT_BAD;
  }
  return status;
}
