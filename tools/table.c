#include "table.h"

#include <stdlib.h>
#include <string.h>

static int row_name_order(const void *a, const void *b) {
  const Row *x = a, *y = b;
  const int c = strcmp(x->prefix, y->prefix);
  return c != 0 ? c : strcmp(x->name, y->name);
}

static int row_size_order(const void *a, const void *b) {
  const Row *x = a, *y = b;
  if (x->bytes != y->bytes) return x->bytes > y->bytes ? -1 : 1;
  return row_name_order(a, b);
}

void sort_rows(Row *rows, size_t n, enum sort_key key) {
  if (n > 1 && key == SORT_NAME) qsort(rows, n, sizeof *rows, row_name_order);
  if (n > 1 && key == SORT_SIZE) qsort(rows, n, sizeof *rows, row_size_order);
}

const char *bytes_text(int64_t bytes, int exact, char *buf) {
  if (bytes < 0)
    snprintf(buf, BYTES_TEXT_MAX, "?");
  else if (exact)
    snprintf(buf, BYTES_TEXT_MAX, "%lld", (long long)bytes);
  else
    qelm_format_bytes(bytes, buf, BYTES_TEXT_MAX);
  return buf;
}

void put_bytes(FILE *out, int64_t bytes, int exact) {
  char buf[BYTES_TEXT_MAX];
  put_text(out, bytes_text(bytes, exact, buf));
  if (exact) put_text(out, " bytes");
}

int64_t add_bytes(int64_t a, int64_t b) {
  if (b < 0) return a;
  return a > INT64_MAX - b ? INT64_MAX : a + b;
}

/* The tags are the tool's own ASCII text (formats, verdicts, strerror in
 * the C locale), so bytes are columns. Names come last and are never
 * padded: their width on a terminal is not theirs to say. */
void print_table(FILE *out, const TableStyle *style, const Row *rows, size_t n) {
  if (n == 0) return;
  char buf[BYTES_TEXT_MAX];
  size_t size_width = strlen("SIZE"), tag_width = strlen(style->tag_head);
  for (size_t i = 0; i < n; i++) {
    const size_t w = strlen(bytes_text(rows[i].bytes, style->exact, buf));
    if (w > size_width) size_width = w;
    if (strlen(rows[i].tag) > tag_width) tag_width = strlen(rows[i].tag);
  }
  put_text(out, style->indent);
  if (!style->without_size) {
    put_spaces(out, size_width - strlen("SIZE"));
    put_text(out, "SIZE  ");
  }
  put_text(out, style->tag_head);
  put_spaces(out, tag_width - strlen(style->tag_head));
  put_text(out, "  NAME\n");
  for (size_t i = 0; i < n; i++) {
    const Row *r = &rows[i];
    put_text(out, style->indent);
    if (!style->without_size) {
      const char *size = bytes_text(r->bytes, style->exact, buf);
      put_spaces(out, size_width - strlen(size));
      put_text(out, size);
      put_text(out, "  ");
    }
    put_text(out, r->tag);
    put_spaces(out, tag_width - strlen(r->tag));
    if (r->prefix[0] != '\0')
      say(out, "  %s/%s", r->prefix, r->name);
    else
      say(out, "  %s", r->name);
    if (r->mark != NULL) say(out, "  %s", r->mark);
    put_text(out, "\n");
  }
}

void add_totals(Totals *sum, const Totals *t) {
  sum->dirs += t->dirs;
  sum->valid += t->valid;
  for (int f = 0; f <= QELM_FORMAT_LAST; f++) sum->per_format[f] += t->per_format[f];
  sum->valid_bytes = add_bytes(sum->valid_bytes, t->valid_bytes);
  sum->invalid += t->invalid;
  sum->invalid_bytes = add_bytes(sum->invalid_bytes, t->invalid_bytes);
  sum->leftovers_removed += t->leftovers_removed;
  sum->leftovers_removed_bytes = add_bytes(sum->leftovers_removed_bytes, t->leftovers_removed_bytes);
  sum->put_back += t->put_back;
  sum->purged += t->purged;
  for (int v = 0; v < VERDICT_COUNT; v++) sum->left[v] += t->left[v];
}

void print_totals(FILE *out, const char *lead, const Totals *t, int purged, int exact) {
  put_text(out, lead);
  say(out, "%lld valid %s", (long long)t->valid, plural(t->valid, "file", "files"));
  if (t->valid > 0) {
    const char *sep = " (";
    for (int f = 1; f <= QELM_FORMAT_LAST; f++) {
      if (t->per_format[f] == 0) continue;
      say(out, "%s%lld %s", sep, (long long)t->per_format[f], qelm_format_name(f));
      sep = ", ";
    }
    put_text(out, "), ");
    put_bytes(out, t->valid_bytes, exact);
  }
  if (purged) {
    say(out, "; %lld purged", (long long)t->purged);
  } else if (t->invalid > 0) {
    say(out, "; %lld invalid %s, ", (long long)t->invalid, plural(t->invalid, "file", "files"));
    put_bytes(out, t->invalid_bytes, exact);
  } else {
    put_text(out, "; 0 invalid files");
  }
  put_text(out, "\n");
}

uint64_t planned_removals(const Totals *t) { return t->invalid + t->leftovers_removed; }

int64_t planned_removal_bytes(const Totals *t) { return add_bytes(t->invalid_bytes, t->leftovers_removed_bytes); }

void print_also_here(FILE *out, const Totals *t) {
  const char *sep = "also here: ";
  for (int v = 0; v < VERDICT_COUNT; v++) {
    if (t->left[v] == 0) continue;
    const VerdictRow *row = verdict_row((enum verdict)v);
    say(out, "%s%lld %s", sep, (long long)t->left[v], plural(t->left[v], row->noun_one, row->noun_many));
    sep = ", ";
  }
  /* Last, since its words hold a comma. */
  const uint64_t finished = t->leftovers_removed + t->put_back;
  if (finished > 0) {
    const VerdictRow *row = verdict_row(VERDICT_PUT_BACK);
    say(out, "%s%lld %s", sep, (long long)finished, plural(finished, row->noun_one, row->noun_many));
    sep = ", ";
  }
  if (sep[0] == ',') put_text(out, "\n");
}
