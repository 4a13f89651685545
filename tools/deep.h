/* The deep check: whether a file whose header the library recognises holds
 * its whole container, read through a reader so that a file, a buffer in a
 * test or a fuzzer's input all go through the same code.
 *
 * The header check lets a download cut off after its first bytes through;
 * the container's own structure says how long the file should be. Each
 * format is walked only as far as its structure needs: boxes, chunks and
 * metadata blocks are seeked over, FLAC is read at its start and its tail,
 * MPEG audio, ADTS and Ogg frame by frame (Ogg pages carry a checksum of
 * every byte). Every size read from the file is checked before it is used,
 * and every loop moves forward. */
#ifndef QELM_TOOL_DEEP_H
#define QELM_TOOL_DEEP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Up to `len` bytes at `offset` into buf: the count read, fewer only at the
 * end of the data, or -1 when the read failed. */
typedef int64_t (*deep_read_fn)(void *ctx, int64_t offset, void *buf, size_t len);

typedef struct {
  deep_read_fn read;
  void *ctx;
  int64_t size; /* the bytes the data holds */
} DeepReader;

enum deep_verdict {
  DEEP_COMPLETE,
  DEEP_TRUNCATED,
  DEEP_DAMAGED,
  DEEP_NOT_CHECKED,
};

/* How much the structure says of the size it should have. */
enum deep_promise {
  PROMISE_UNKNOWN, /* only that more should follow */
  PROMISE_EXACT,   /* the size the structure states */
  PROMISE_AT_LEAST,
  PROMISE_ABOUT, /* estimated from the share of the audio held */
};

typedef struct {
  enum deep_verdict verdict;
  enum deep_promise promise;
  int64_t promised;    /* truncated: the size the structure promises */
  int64_t held;        /* the bytes the data holds */
  int64_t at;          /* damaged: where; else -1 */
  char what[80];       /* truncated, damaged: what; not checked: why */
  uint64_t bytes_read; /* what the check read, in all */
} DeepResult;

/* Checks the data of `r` as a file of format `fmt` (QELM_FORMAT_*), the
 * format the library's header check gave it. Never reads past r->size.
 * A read that fails is "not checked". */
DeepResult deep_check(const DeepReader *r, int fmt);

/* "complete", "truncated", "damaged" or "not checked". */
const char *deep_verdict_word(enum deep_verdict v);

/* A whole number with thousands separators: "1,234,567". */
void deep_number(int64_t n, char *buf, size_t size);

/* The verdict with its detail: "truncated: 1.1 MB of 4.2 MB (the mdat box
 * runs past the end)", "damaged: bad page checksum at 1,234,567". */
#define DEEP_TEXT_MAX 192
void deep_describe(const DeepResult *res, char *buf, size_t size);

/* The check of the file at `path` (opened read-only, never written). */
DeepResult deep_check_path(const char *path, int fmt);

#ifdef __cplusplus
}
#endif

#endif
