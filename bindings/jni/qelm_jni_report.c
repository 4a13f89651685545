/* The JNI bridge's typed view of a scan report: the library's JSON read
 * into plain arrays in the call that made it, so that Java gets the same
 * scan as values and needs no JSON parser. No JNI here, so that the
 * reader is fuzzed on its own (fuzz/fuzz_jni_report.cpp) against the
 * strict reader of the tests. */
#include "qelm_jni_report.h"

#include <stdlib.h>
#include <string.h>

#include "qelm.h"
#include "utf8.h"

typedef struct {
  const char *p, *end;
} cursor;

void qelm_typed_report_free(qelm_typed_report *t) {
  free(t->name_at);
  free(t->name_len);
  free(t->sizes);
  free(t->formats);
  free(t->names);
}

static int take(cursor *c, char ch) {
  if (c->p == c->end || *c->p != ch) return 0;
  c->p++;
  return 1;
}

/* A count as the library writes one: a JSON integer from 0 to INT64_MAX
 * (Java's long), without sign or leading zero. */
static int read_integer(cursor *c, int64_t *out) {
  unsigned long long v = 0;
  const char *start = c->p;
  if (c->end - c->p > 1 && c->p[0] == '0' && c->p[1] >= '0' && c->p[1] <= '9') return 0;
  while (c->p != c->end && *c->p >= '0' && *c->p <= '9') {
    unsigned digit = (unsigned)(*c->p++ - '0');
    if (v > (9223372036854775807ULL - digit) / 10) return 0;
    v = v * 10 + digit;
  }
  if (c->p == start) return 0;
  *out = (int64_t)v;
  return 1;
}

/* The four hex digits of a \u escape. */
static int read_hex4(cursor *c, unsigned *out) {
  unsigned v = 0;
  for (int i = 0; i < 4; i++) {
    if (c->p == c->end) return 0;
    char h = *c->p++;
    if (h >= '0' && h <= '9') {
      v = v << 4 | (unsigned)(h - '0');
    } else if ((h | 0x20) >= 'a' && (h | 0x20) <= 'f') {
      v = v << 4 | (unsigned)((h | 0x20) - 'a' + 10);
    } else {
      return 0;
    }
  }
  *out = v;
  return 1;
}

/* A JSON string, as yyjson writes one by default: UTF-8 as it is, '"' and
 * '\\' escaped, and the control characters as \b \f \n \r \t or \u00XX.
 * Anything else (another escape, a NUL, bytes that are not UTF-8) is
 * refused, never guessed at.
 * Decoded at dst, which has room for the rest of the input; *len is its
 * length. */
static int read_string(cursor *c, char *dst, size_t *len) {
  static const char kEscape[] = "\"\\bfnrt", kMeaning[] = "\"\\\b\f\n\r\t";
  if (!take(c, '"')) return 0;
  size_t n = 0;
  for (;;) {
    if (c->p == c->end) return 0;
    unsigned char ch = (unsigned char)*c->p++;
    if (ch == '"') break;
    if (ch < 0x20) return 0;
    if (ch != '\\') {
      dst[n++] = (char)ch;
      continue;
    }
    if (c->p == c->end) return 0;
    char e = *c->p++;
    const char *simple = e != '\0' ? strchr(kEscape, e) : NULL;
    unsigned cp;
    if (simple != NULL) {
      dst[n++] = kMeaning[simple - kEscape];
    } else if (e == 'u' && read_hex4(c, &cp) && cp > 0 && cp < 0x20) {
      dst[n++] = (char)cp;
    } else {
      return 0;
    }
  }
  *len = n;
  return utf8_well_formed(dst, n);
}

/* The index of the member name among keys (plain ASCII), after its ':';
 * -1 for any other name. */
static int read_key(cursor *c, const char *const *keys, int nkeys) {
  if (!take(c, '"')) return -1;
  const char *start = c->p;
  while (c->p != c->end && *c->p != '"' && *c->p != '\\') c->p++;
  size_t n = (size_t)(c->p - start);
  if (!take(c, '"') || !take(c, ':')) return -1;
  for (int i = 0; i < nkeys; i++)
    if (strlen(keys[i]) == n && memcmp(keys[i], start, n) == 0) return i;
  return -1;
}

static int format_code(const char *name, size_t len) {
  for (int f = 1; f <= QELM_FORMAT_LAST; f++) {
    const char *known = qelm_format_name(f);
    if (strlen(known) == len && memcmp(known, name, len) == 0) return f;
  }
  return -1;
}

static int grow(qelm_typed_report *t) {
  size_t cap = t->capacity ? t->capacity * 2 : 16;
  size_t *at = realloc(t->name_at, cap * sizeof *at);
  if (at != NULL) t->name_at = at;
  size_t *len = at != NULL ? realloc(t->name_len, cap * sizeof *len) : NULL;
  if (len != NULL) t->name_len = len;
  int64_t *sizes = len != NULL ? realloc(t->sizes, cap * sizeof *sizes) : NULL;
  if (sizes != NULL) t->sizes = sizes;
  int32_t *formats = sizes != NULL ? realloc(t->formats, cap * sizeof *formats) : NULL;
  if (formats == NULL) {
    t->out_of_memory = 1;
    return 0;
  }
  t->formats = formats;
  t->capacity = cap;
  return 1;
}

/* One {"name":S,"bytes":N,"format":S} as file t->count. */
static int read_file_entry(cursor *c, qelm_typed_report *t) {
  static const char *const kKeys[] = {"name", "bytes", "format"};
  if (t->count == t->capacity && !grow(t)) return 0;
  size_t i = t->count, len;
  unsigned seen = 0;
  if (!take(c, '{')) return 0;
  do {
    int key = read_key(c, kKeys, 3);
    if (key < 0 || (seen & 1u << key)) return 0;
    seen |= 1u << key;
    /* Strings are decoded after the names read so far; only a name stays. */
    char *scratch = t->names + t->names_len;
    if (key == 0) {
      if (!read_string(c, scratch, &len)) return 0;
      t->name_at[i] = t->names_len;
      t->name_len[i] = len;
      t->names_len += len;
    } else if (key == 1) {
      if (!read_integer(c, &t->sizes[i])) return 0;
    } else if (!read_string(c, scratch, &len) || (t->formats[i] = format_code(scratch, len)) < 0) {
      return 0;
    }
  } while (take(c, ','));
  if (!take(c, '}') || seen != 7u) return 0;
  t->count++;
  return 1;
}

int qelm_typed_report_read(const char *report, qelm_typed_report *t) {
  static const char *const kKeys[] = {"validCount", "purgedCount", "totalBytes", "files"};
  size_t n = strlen(report);
  cursor c = {report, report + n};
  t->names = malloc(n + 1);
  if (t->names == NULL) {
    t->out_of_memory = 1;
    return 0;
  }
  unsigned seen = 0;
  if (!take(&c, '{')) return 0;
  do {
    int key = read_key(&c, kKeys, 4);
    if (key < 0 || (seen & 1u << key)) return 0;
    seen |= 1u << key;
    if (key < 3) {
      if (!read_integer(&c, &t->counts[key])) return 0;
    } else if (!take(&c, '[')) {
      return 0;
    } else if (!take(&c, ']')) {
      do {
        if (!read_file_entry(&c, t)) return 0;
      } while (take(&c, ','));
      if (!take(&c, ']')) return 0;
    }
  } while (take(&c, ','));
  return take(&c, '}') && c.p == c.end && seen == 15u;
}
