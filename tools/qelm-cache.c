/* qelm-cache: looks at an offline audio cache with the library's own eyes.
 * Uses only the library's public header (and yyjson to read its report). */
#include <dirent.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include "qelm.h"

#define PROG "qelm-cache"


enum { EXIT_OK = 0, EXIT_BAD = 1, EXIT_USAGE = 2 };

static const char *const usage_main =
    "usage: " PROG " COMMAND [ARGS]\n"
    "\n"
    "Looks at an offline audio cache the way the app's library does.\n"
    "\n"
    "commands:\n"
    "  scan DIR [--purge [--yes]] [--json]  list the valid audio files of a cache directory\n"
    "  check PATH... [--min-bytes N]        validate files (or the files of directories)\n"
    "  name URL...                          the safe file name of each stream URL\n"
    "  size BYTES...                        byte counts as short text\n"
    "  selftest                             run the library's built-in self-test\n"
    "\n"
    "  " PROG " --version    library version, ABI number and soname\n"
    "  " PROG " COMMAND --help\n";

static const char *const usage_scan =
    "usage: " PROG " scan DIR [--purge [--yes]] [--json]\n"
    "\n"
    "Lists the valid audio files of DIR (not recursively; names beginning with\n"
    "'.' are ignored) with their format and size, and a totals line.\n"
    "  --json    print the library's JSON report as it is\n"
    "  --purge   delete the invalid files (too short, unrecognised, unreadable);\n"
    "            asks for confirmation on a terminal, refuses without one\n"
    "  --yes     purge without asking\n";

static const char *const usage_check =
    "usage: " PROG " check PATH... [--min-bytes N]\n"
    "\n"
    "Validates each file, or each visible regular file of a directory, and\n"
    "prints its format or the reason it is not valid.\n"
    "  --min-bytes N   minimum size (default 1024; 0 or less means the default)\n"
    "Exit status: 0 when every file is valid, 1 when any is not.\n";

static const char *const usage_name =
    "usage: " PROG " name URL...\n\nPrints the safe local file name of each stream URL.\n";
static const char *const usage_size =
    "usage: " PROG " size BYTES...\n\nPrints each byte count as short text (\"14.7 MB\").\n";
static const char *const usage_selftest =
    "usage: " PROG " selftest\n\nRuns the library's self-test; exit status 0 when it passes.\n";

static int usage_error(const char *usage, const char *fmt, const char *arg) {
  fprintf(stderr, "%s: ", PROG);
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\n%s", usage);
  return EXIT_USAGE;
}

static int is_help(const char *arg) { return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0; }

/* Writes bytes so that they cannot disturb a terminal: control bytes and
 * bytes that are not part of well-formed UTF-8 are shown as \xNN, and a
 * backslash as \\. Well-formed non-ASCII text passes unchanged. */
static void put_safe(FILE *out, const char *text) {
  const unsigned char *p = (const unsigned char *)text;
  while (*p != '\0') {
    unsigned c = *p;
    size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    int ok = len > 0;
    for (size_t k = 1; ok && k < len; k++) ok = (p[k] & 0xC0) == 0x80;
    if (ok && len == 3) ok = !((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0));
    if (ok && len == 4) ok = !((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90));
    if (!ok || c < 0x20 || c == 0x7F) {
      fprintf(out, "\\x%02X", c);
      p++;
    } else if (c == '\\') {
      fputs("\\\\", out);
      p++;
    } else {
      fwrite(p, 1, len, out);
      p += len;
    }
  }
}

static int parse_int64(const char *text, int64_t *out) {
  char *end;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return 0;
  *out = (int64_t)v;
  return 1;
}

/* A clear reason for a directory that cannot be scanned. */
static void explain_dir(const char *dir) {
  struct stat st;
  fprintf(stderr, "%s: ", PROG);
  put_safe(stderr, dir);
  if (stat(dir, &st) != 0) fprintf(stderr, ": %s\n", strerror(errno));
  else if (!S_ISDIR(st.st_mode)) fprintf(stderr, ": not a directory\n");
  else fprintf(stderr, ": cannot be read (%s)\n", qelm_last_error());
}

static int confirm_purge(const char *dir) {
  if (!isatty(STDIN_FILENO)) {
    fprintf(stderr, "%s: refusing to purge without a terminal to confirm; add --yes\n", PROG);
    return 0;
  }
  fprintf(stderr, "%s: delete the invalid files in ", PROG);
  put_safe(stderr, dir);
  fprintf(stderr, "? [y/N] ");
  fflush(stderr);
  char answer[16];
  if (fgets(answer, sizeof answer, stdin) == NULL) return 0;
  return answer[0] == 'y' || answer[0] == 'Y';
}

static void print_table(yyjson_val *root) {
  yyjson_val *files = yyjson_obj_get(root, "files");
  char size[QELM_FORMAT_BYTES_MAX];
  printf("%-10s  %-6s  %s\n", "SIZE", "FORMAT", "NAME");
  size_t idx, max;
  yyjson_val *f;
  yyjson_arr_foreach(files, idx, max, f) {
    const char *format = yyjson_get_str(yyjson_obj_get(f, "format"));
    const char *name = yyjson_get_str(yyjson_obj_get(f, "name"));
    qelm_format_bytes(yyjson_get_sint(yyjson_obj_get(f, "bytes")), size, sizeof size);
    printf("%-10s  %-6s  ", size, format != NULL ? format : "?");
    put_safe(stdout, name != NULL ? name : "?");
    putchar('\n');
  }
  qelm_format_bytes(yyjson_get_sint(yyjson_obj_get(root, "totalBytes")), size, sizeof size);
  printf("%" PRIu64 " valid file%s, %s in all, %" PRIu64 " purged\n",
         yyjson_get_uint(yyjson_obj_get(root, "validCount")),
         yyjson_get_uint(yyjson_obj_get(root, "validCount")) == 1 ? "" : "s", size,
         yyjson_get_uint(yyjson_obj_get(root, "purgedCount")));
}

static int cmd_scan(int argc, char **argv) {
  const char *dir = NULL;
  int purge = 0, json = 0, yes = 0;
  for (int i = 0; i < argc; i++) {
    if (is_help(argv[i])) {
      fputs(usage_scan, stdout);
      return EXIT_OK;
    }
    if (strcmp(argv[i], "--purge") == 0) purge = 1;
    else if (strcmp(argv[i], "--json") == 0) json = 1;
    else if (strcmp(argv[i], "--yes") == 0) yes = 1;
    else if (argv[i][0] == '-' && argv[i][1] != '\0') return usage_error(usage_scan, "unknown option '%s'", argv[i]);
    else if (dir != NULL) return usage_error(usage_scan, "one directory only, got '%s' too", argv[i]);
    else dir = argv[i];
  }
  if (dir == NULL) return usage_error(usage_scan, "%s", "missing DIR");
  if (yes && !purge) return usage_error(usage_scan, "%s", "--yes goes with --purge");
  if (purge && !yes && !confirm_purge(dir)) return EXIT_BAD;

  char *report = qelm_scan_dir_json(dir, purge);
  if (report == NULL) {
    if (qelm_last_error()[0] != '\0') {
      explain_dir(dir);
    } else {
      fprintf(stderr, "%s: ", PROG);
      put_safe(stderr, dir);
      fprintf(stderr, ": no report: a valid file's name is not UTF-8, or memory ran out%s\n",
              purge ? " (invalid files were purged)" : "");
    }
    return EXIT_BAD;
  }
  int status = EXIT_OK;
  if (json) {
    puts(report);
  } else {
    yyjson_doc *doc = yyjson_read(report, strlen(report), 0);
    if (doc == NULL) {
      fprintf(stderr, "%s: cannot read the library's report\n", PROG);
      status = EXIT_BAD;
    } else {
      print_table(yyjson_doc_get_root(doc));
      yyjson_doc_free(doc);
    }
  }
  qelm_free(report);
  return status;
}

/* Prints one verdict; returns 1 when the file is valid. */
static int check_one(const char *path, int64_t min_bytes) {
  int fmt = qelm_validate_file(path, min_bytes);
  put_safe(stdout, path);
  if (fmt > 0) printf(": %s\n", qelm_format_name(fmt));
  else printf(": invalid: %s\n", qelm_last_error());
  return fmt > 0;
}

static int check_dir(const char *dir, int64_t min_bytes, int *all_valid) {
  DIR *d = opendir(dir);
  if (d == NULL) return 0;
  size_t dir_len = strlen(dir);
  int slash = dir_len > 0 && dir[dir_len - 1] == '/';
  for (struct dirent *e; (e = readdir(d)) != NULL;) {
    if (e->d_name[0] == '.') continue;
    size_t len = dir_len + strlen(e->d_name) + 2;
    char *path = malloc(len);
    if (path == NULL) {
      closedir(d);
      return 0;
    }
    snprintf(path, len, "%s%s%s", dir, slash ? "" : "/", e->d_name);
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && !check_one(path, min_bytes)) *all_valid = 0;
    free(path);
  }
  closedir(d);
  return 1;
}

static int cmd_check(int argc, char **argv) {
  int64_t min_bytes = 0;
  int paths = 0;
  for (int i = 0; i < argc; i++) {
    if (is_help(argv[i])) {
      fputs(usage_check, stdout);
      return EXIT_OK;
    }
    if (strcmp(argv[i], "--min-bytes") == 0) {
      if (i + 1 >= argc) return usage_error(usage_check, "%s", "--min-bytes needs a number");
      if (!parse_int64(argv[++i], &min_bytes)) return usage_error(usage_check, "not a number: '%s'", argv[i]);
      argv[i - 1] = argv[i] = NULL;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return usage_error(usage_check, "unknown option '%s'", argv[i]);
    } else {
      paths++;
    }
  }
  if (paths == 0) return usage_error(usage_check, "%s", "missing PATH");
  int all_valid = 1;
  for (int i = 0; i < argc; i++) {
    if (argv[i] == NULL) continue;
    struct stat st;
    if (stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode)) {
      if (!check_dir(argv[i], min_bytes, &all_valid)) {
        fprintf(stderr, "%s: ", PROG);
        put_safe(stderr, argv[i]);
        fprintf(stderr, ": cannot read directory: %s\n", strerror(errno));
        all_valid = 0;
      }
    } else if (!check_one(argv[i], min_bytes)) {
      all_valid = 0;
    }
  }
  return all_valid ? EXIT_OK : EXIT_BAD;
}

static int cmd_name(int argc, char **argv) {
  if (argc == 0) return usage_error(usage_name, "%s", "missing URL");
  if (is_help(argv[0])) {
    fputs(usage_name, stdout);
    return EXIT_OK;
  }
  for (int i = 0; i < argc; i++) {
    char *name = qelm_safe_filename(argv[i]);
    if (name == NULL) {
      fprintf(stderr, "%s: out of memory\n", PROG);
      return EXIT_BAD;
    }
    put_safe(stdout, name);
    putchar('\n');
    qelm_free(name);
  }
  return EXIT_OK;
}

static int cmd_size(int argc, char **argv) {
  if (argc == 0) return usage_error(usage_size, "%s", "missing BYTES");
  if (is_help(argv[0])) {
    fputs(usage_size, stdout);
    return EXIT_OK;
  }
  for (int i = 0; i < argc; i++) {
    int64_t bytes;
    if (!parse_int64(argv[i], &bytes)) return usage_error(usage_size, "not a byte count: '%s'", argv[i]);
    char text[QELM_FORMAT_BYTES_MAX];
    qelm_format_bytes(bytes, text, sizeof text);
    puts(text);
  }
  return EXIT_OK;
}

static int cmd_selftest(int argc, char **argv) {
  if (argc > 0 && is_help(argv[0])) {
    fputs(usage_selftest, stdout);
    return EXIT_OK;
  }
  if (argc > 0) return usage_error(usage_selftest, "unexpected argument '%s'", argv[0]);
  int code = qelm_selftest();
  if (code == 0) {
    puts("self-test passed");
    return EXIT_OK;
  }
  printf("self-test failed: check %d\n", code);
  return EXIT_BAD;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fputs(usage_main, stderr);
    return EXIT_USAGE;
  }
  const char *cmd = argv[1];
  if (is_help(cmd)) {
    fputs(usage_main, stdout);
    return EXIT_OK;
  }
  if (strcmp(cmd, "--version") == 0) {
    printf("%s: library %s, ABI %d, %s\n", PROG, qelm_version(), qelm_abi_version(), QELM_SONAME);
    return EXIT_OK;
  }
  argc -= 2;
  argv += 2;
  if (strcmp(cmd, "scan") == 0) return cmd_scan(argc, argv);
  if (strcmp(cmd, "check") == 0) return cmd_check(argc, argv);
  if (strcmp(cmd, "name") == 0) return cmd_name(argc, argv);
  if (strcmp(cmd, "size") == 0) return cmd_size(argc, argv);
  if (strcmp(cmd, "selftest") == 0) return cmd_selftest(argc, argv);
  return usage_error(usage_main, "unknown command '%s'", cmd);
}
