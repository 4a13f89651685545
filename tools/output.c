#include "output.h"

#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "utf8.h"

static int first_stdout_error;

/* Remembers the first error of stdout; the exit status reports it. */
static void note_errors(FILE *out) {
  if (out == stdout && first_stdout_error == 0 && ferror(stdout)) first_stdout_error = errno != 0 ? errno : EIO;
}

int stdout_error(void) {
  if (fflush(stdout) != 0 || ferror(stdout)) note_errors(stdout);
  return first_stdout_error;
}

void put_text(FILE *out, const char *text) {
  fputs(text, out);
  note_errors(out);
}

void put_spaces(FILE *out, size_t n) {
  while (n-- > 0) putc(' ', out);
  note_errors(out);
}

void put_escaped(FILE *out, const char *text) {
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
  note_errors(out);
}

void vsay(FILE *out, const char *fmt, va_list ap) {
  for (const char *p = fmt; *p != '\0'; p++) {
    if (*p != '%') {
      putc(*p, out);
      continue;
    }
    p++;
    if (*p == 's') {
      put_escaped(out, va_arg(ap, const char *));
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

void say(FILE *out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsay(out, fmt, ap);
  va_end(ap);
}

/* Outside its strings the report is ASCII, so only names are touched. */
void put_report(FILE *out, const char *report, int terminal) {
  if (!terminal) {
    put_text(out, report);
    put_text(out, "\n");
    return;
  }
  const unsigned char *p = (const unsigned char *)report;
  const size_t n = strlen(report);
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    size_t len = utf8_decode(p + i, n - i, &cp);
    if (len == 0) len = 1, cp = p[i]; /* the library writes UTF-8 only */
    if (utf8_is_unseen(cp) && cp > 0xFFFF)
      fprintf(out, "\\u%04" PRIx32 "\\u%04" PRIx32, 0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + ((cp - 0x10000) & 0x3FF));
    else if (utf8_is_unseen(cp))
      fprintf(out, "\\u%04" PRIx32, cp);
    else
      fwrite(p + i, 1, len, out);
    i += len;
  }
  put_text(out, "\n");
}

void path_problem(const char *path, const char *reason) {
  if (path[0] == '\0')
    say(stderr, PROG ": '': %s\n", reason);
  else
    say(stderr, PROG ": %s: %s\n", path, reason);
}

void out_of_memory(void) { put_text(stderr, PROG ": out of memory\n"); }

static void *checked(void *p) {
  if (p != NULL) return p;
  out_of_memory();
  exit(EXIT_BAD);
}

void *xmalloc(size_t size) { return checked(malloc(size > 0 ? size : 1)); }
void *xcalloc(size_t count, size_t size) { return checked(calloc(count > 0 ? count : 1, size > 0 ? size : 1)); }
void *xrealloc(void *p, size_t size) { return checked(realloc(p, size > 0 ? size : 1)); }
char *xstrdup(const char *s) { return checked(strdup(s)); }
char *xstrndup(const char *s, size_t n) { return checked(strndup(s, n)); }

const char *plural(uint64_t n, const char *one, const char *many) { return n == 1 ? one : many; }
