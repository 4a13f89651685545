#include "deep_show.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <yyjson.h>

#include "cache.h"
#include "utf8.h"

int deep_fails(const DeepResult *res) { return res->verdict == DEEP_TRUNCATED || res->verdict == DEEP_DAMAGED; }

DeepResult deep_count(const char *path, int fmt, DeepCounts *counts) {
  const DeepResult res = deep_check_path(path, fmt);
  if (counts != NULL) {
    counts->files++;
    counts->by_verdict[res.verdict]++;
  }
  return res;
}

void deep_put_suffix(FILE *out, const DeepResult *res) {
  char text[DEEP_TEXT_MAX];
  deep_describe(res, text, sizeof text);
  put_text(out, ", ");
  put_text(out, text);
}

/* A JSON string. Text that is not UTF-8 has no JSON form: each byte
 * outside UTF-8 becomes U+FFFD. Code points that a terminal would not show
 * as themselves are \u escapes, so the line is safe to print. */
static void put_json_string(FILE *out, const char *text) {
  const unsigned char *p = (const unsigned char *)text;
  const size_t n = strlen(text);
  putc('"', out);
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    size_t len = utf8_decode(p + i, n - i, &cp);
    if (len == 0) {
      fputs("\\ufffd", out);
      len = 1;
    } else if (cp == '"' || cp == '\\') {
      fprintf(out, "\\%c", (int)cp);
    } else if (utf8_is_unseen(cp) && cp > 0xFFFF) {
      fprintf(out, "\\u%04" PRIx32 "\\u%04" PRIx32, 0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else if (utf8_is_unseen(cp)) {
      fprintf(out, "\\u%04" PRIx32, cp);
    } else {
      fwrite(p + i, 1, len, out);
    }
    i += len;
  }
  putc('"', out);
}

static const char *promise_word(enum deep_promise p) {
  switch (p) {
    case PROMISE_EXACT:
      return "exact";
    case PROMISE_AT_LEAST:
      return "at least";
    case PROMISE_ABOUT:
      return "about";
    case PROMISE_UNKNOWN:
      break;
  }
  return NULL;
}

void deep_put_json(FILE *out, const char *key, const char *path, int fmt, const DeepResult *res) {
  char text[DEEP_TEXT_MAX];
  deep_describe(res, text, sizeof text);
  fprintf(out, "{\"%s\":", key);
  put_json_string(out, path);
  fprintf(out, ",\"format\":\"%s\",\"deep\":\"%s\",\"text\":", qelm_format_name(fmt), deep_verdict_word(res->verdict));
  put_json_string(out, text);
  fprintf(out, ",\"heldBytes\":%lld", (long long)res->held);
  const char *promise = res->verdict == DEEP_TRUNCATED ? promise_word(res->promise) : NULL;
  if (promise != NULL)
    fprintf(out, ",\"promisedBytes\":%lld,\"promise\":\"%s\"", (long long)res->promised, promise);
  else
    fputs(",\"promisedBytes\":null,\"promise\":null", out);
  if (res->verdict == DEEP_DAMAGED)
    fprintf(out, ",\"at\":%lld", (long long)res->at);
  else
    fputs(",\"at\":null", out);
  fprintf(out, ",\"bytesRead\":%" PRIu64 "}", res->bytes_read);
  put_text(out, ""); /* notes a write error */
}

void deep_put_json_unchecked(FILE *out, const char *path, const char *text) {
  fputs("{\"path\":", out);
  put_json_string(out, path);
  fputs(",\"format\":null,\"deep\":null,\"text\":", out);
  put_json_string(out, text);
  fputs("}", out);
  put_text(out, "");
}

int deep_put_report_json(FILE *out, const char *dir, const char *report) {
  yyjson_doc *doc = yyjson_read(report, strlen(report), 0);
  if (doc == NULL) {
    path_problem(dir, "the library's report cannot be read");
    return 1;
  }
  DeepCounts counts = {0};
  int failed = 0;
  fputs("{\"deep\":[", out);
  yyjson_val *files = yyjson_obj_get(yyjson_doc_get_root(doc), "files");
  size_t idx, max;
  yyjson_val *f;
  yyjson_arr_foreach(files, idx, max, f) {
    const char *name = yyjson_get_str(yyjson_obj_get(f, "name"));
    const char *format = yyjson_get_str(yyjson_obj_get(f, "format"));
    int fmt = QELM_FORMAT_NONE;
    for (int k = 1; k <= QELM_FORMAT_LAST; k++)
      if (format != NULL && strcmp(format, qelm_format_name(k)) == 0) fmt = k;
    if (name == NULL) continue;
    char *path = join(dir, name);
    const DeepResult res = deep_count(path, fmt, &counts);
    free(path);
    if (idx > 0) putc(',', out);
    deep_put_json(out, "name", name, fmt, &res);
    failed |= deep_fails(&res);
  }
  fprintf(out, "],\"truncatedCount\":%" PRIu64 ",\"damagedCount\":%" PRIu64 ",\"notCheckedCount\":%" PRIu64 "}\n",
          counts.by_verdict[DEEP_TRUNCATED], counts.by_verdict[DEEP_DAMAGED], counts.by_verdict[DEEP_NOT_CHECKED]);
  put_text(out, "");
  yyjson_doc_free(doc);
  return failed;
}

void deep_column(DeepColumn *c, const char *dir, Row *rows, size_t n, DeepCounts *counts) {
  c->tags = xmalloc((n + 1) * sizeof *c->tags);
  c->results = xmalloc((n + 1) * sizeof *c->results);
  for (size_t i = 0; i < n; i++) {
    int fmt = QELM_FORMAT_NONE;
    for (int k = 1; k <= QELM_FORMAT_LAST; k++)
      if (strcmp(rows[i].tag, qelm_format_name(k)) == 0) fmt = k;
    char *path = join(dir, rows[i].name);
    c->results[i] = deep_count(path, fmt, counts);
    free(path);
    char text[DEEP_TEXT_MAX];
    deep_describe(&c->results[i], text, sizeof text);
    snprintf(c->tags[i], sizeof c->tags[i], "%-6s  %s", rows[i].tag, text);
  }
  for (size_t i = 0; i < n; i++) rows[i].tag = c->tags[i];
  c->n = n;
}

void deep_column_free(DeepColumn *c) {
  free(c->tags);
  free(c->results);
  c->tags = NULL;
  c->results = NULL;
  c->n = 0;
}

void deep_put_counts(FILE *out, const char *lead, const DeepCounts *counts) {
  const uint64_t truncated = counts->by_verdict[DEEP_TRUNCATED];
  const uint64_t damaged = counts->by_verdict[DEEP_DAMAGED];
  const uint64_t unchecked = counts->by_verdict[DEEP_NOT_CHECKED];
  put_text(out, lead);
  say(out, "deep check: %lld of %lld valid %s %s truncated", (long long)truncated, (long long)counts->files,
      plural(counts->files, "file", "files"), truncated == 1 ? "is" : "are");
  if (damaged > 0) say(out, "; %lld %s damaged", (long long)damaged, damaged == 1 ? "is" : "are");
  if (unchecked > 0) say(out, "; %lld %s not checked", (long long)unchecked, unchecked == 1 ? "was" : "were");
  put_text(out, "\n");
}
