/* The JNI bridge's reader of a scan report, {"validCount":N,"purgedCount":N,
 * "totalBytes":N,"files":[{"name":S,"bytes":N,"format":S},...]}, as the
 * library writes it: it takes what the library writes (members in any
 * order, each once) and refuses anything else. */
#ifndef QELM_JNI_REPORT_H
#define QELM_JNI_REPORT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int64_t counts[3]; /* validCount, purgedCount, totalBytes */
  size_t count, capacity;
  size_t *name_at, *name_len; /* into names */
  int64_t *sizes;
  int32_t *formats; /* format codes */
  char *names;      /* every name's UTF-8 bytes, one after another */
  size_t names_len;
  int out_of_memory;
} qelm_typed_report;

/* Reads report into *t, which starts zeroed: 1, or 0 when it is not a
 * report of the library's, or memory ran out (t->out_of_memory). Either
 * way t is released with qelm_typed_report_free. */
int qelm_typed_report_read(const char *report, qelm_typed_report *t);
void qelm_typed_report_free(qelm_typed_report *t);

#ifdef __cplusplus
}
#endif

#endif
