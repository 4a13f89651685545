/* The names of a purge's removals and of its give-backs, as the library
 * makes and reads them and as qelm-cache predicts them: one copy of each
 * rule, compiled by both. Header only, C and C++; docs/purge.md says the
 * same rules as a host sees them.
 *
 * A purging scan moves each entry it removes into a hidden directory of its
 * own, ".qelm-<pid>-<start>-<tid>-<t>", under the entry's own name: <pid>
 * and <start> are the process and its start time (clock ticks after boot,
 * field 22 of /proc/<pid>/stat; 0 where /proc cannot be read), <tid> the
 * thread, <t> the scan's CLOCK_REALTIME in nanoseconds at its first
 * removal. A killed scan leaves that directory behind, with the entries it
 * holds under their whole names. A library of the first release renamed
 * each entry to a hidden name of its own instead,
 * ".qelm-<pid>-<tid>-<t>-<n>-<name>"; such a name is a leftover too. */
#ifndef QELM_LEFTOVER_H
#define QELM_LEFTOVER_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "qelm.h"

/* Room for a removal directory's name and for a tag, NUL included. */
#define LEFTOVER_NAME_BYTES 96

/* Who made a removal, and when its scan made its first one. */
typedef struct {
  uint64_t pid, start, tid, t_ns;
} LeftoverOwner;

enum leftover_kind {
  LEFTOVER_NONE,
  LEFTOVER_DIRECTORY, /* ".qelm-<pid>-<start>-<tid>-<t>": a directory of removals */
  LEFTOVER_ENTRY,     /* ".qelm-<pid>-<tid>-<t>-<n>-<name>": one entry (first release) */
};

/* What a hidden name says. */
typedef struct {
  enum leftover_kind kind;
  uint64_t pid;
  uint64_t start; /* the process's start time; 0: unknown (always for an entry) */
  uint64_t tid;
  uint64_t t_ns;
  uint64_t removal; /* an entry's number in its scan; 0 for a directory */
  const char *name; /* an entry's name to come back under (inside the hidden name); else NULL */
  const char *tag;  /* "qelm-...", tag_len bytes (inside the hidden name, past its '.') */
  size_t tag_len;
} Leftover;

/* Writes the decimal digits of v ending at `end`; returns the first. */
static inline char *leftover_put_u64(char *end, uint64_t v) {
  do {
    *--end = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

/* Writes the name of the removal directory of *o into out
 * (LEFTOVER_NAME_BYTES) and returns its length. */
static inline size_t leftover_directory_name(char *out, const LeftoverOwner *o) {
  char text[LEFTOVER_NAME_BYTES];
  char *p = text + sizeof text - 1;
  *p = '\0';
  const uint64_t parts[] = {o->t_ns, o->tid, o->start};
  p = leftover_put_u64(p, parts[0]);
  for (size_t i = 1; i < 3; i++) {
    *--p = '-';
    p = leftover_put_u64(p, parts[i]);
  }
  *--p = '-';
  p = leftover_put_u64(p, o->pid);
  const size_t prefix_len = sizeof QELM_HIDDEN_PREFIX - 1;
  p -= prefix_len;
  memcpy(p, QELM_HIDDEN_PREFIX, prefix_len);
  const size_t len = (size_t)(text + sizeof text - 1 - p);
  memcpy(out, p, len + 1);
  return len;
}

/* Reads a decimal number of 1 to 19 digits at *p, advancing *p past it. */
static inline int leftover_read_number(const char **p, uint64_t *out) {
  const char *s = *p;
  uint64_t v = 0;
  int digits = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    if (++digits > 19) return 0;
    v = v * 10 + (uint64_t)(*s - '0');
  }
  if (digits == 0) return 0;
  *out = v;
  *p = s;
  return 1;
}

/* Which leftover, if any, the hidden name `name` is; fills *l when it is
 * one. Four numbers of 1 to 19 digits after QELM_HIDDEN_PREFIX, the first
 * (the pid) from 1 to 2^31-1, joined by '-': a directory when nothing
 * follows, an entry when a '-' and a name follow that is not empty and
 * does not begin with '.'. Whether a directory name is a directory is for
 * the caller to see. */
static inline enum leftover_kind leftover_parse(const char *name, Leftover *l) {
  const size_t prefix_len = sizeof QELM_HIDDEN_PREFIX - 1;
  if (strncmp(name, QELM_HIDDEN_PREFIX, prefix_len) != 0) return LEFTOVER_NONE;
  const char *p = name + prefix_len;
  uint64_t v[4];
  for (int i = 0; i < 4; i++) {
    if (i > 0 && *p++ != '-') return LEFTOVER_NONE;
    if (!leftover_read_number(&p, &v[i])) return LEFTOVER_NONE;
  }
  if (v[0] == 0 || v[0] > INT32_MAX) return LEFTOVER_NONE;
  l->pid = v[0];
  l->tag = name + 1;
  l->tag_len = (size_t)(p - l->tag);
  if (*p == '\0') {
    l->kind = LEFTOVER_DIRECTORY;
    l->start = v[1];
    l->tid = v[2];
    l->t_ns = v[3];
    l->removal = 0;
    l->name = NULL;
    return l->kind;
  }
  if (p[0] != '-' || p[1] == '\0' || p[1] == '.') return LEFTOVER_NONE;
  l->kind = LEFTOVER_ENTRY;
  l->start = 0;
  l->tid = v[1];
  l->t_ns = v[2];
  l->removal = v[3];
  l->name = p + 1;
  return l->kind;
}

/* The start time (field 22) in the text of a /proc/<pid>/stat, n bytes;
 * 0 when the text does not hold one. The command name (field 2, in
 * parentheses) may hold spaces and ')', so fields are counted after the
 * last ')'. */
static inline uint64_t leftover_stat_start_time(const char *text, size_t n) {
  const char *close = NULL;
  for (size_t i = 0; i < n; i++)
    if (text[i] == ')') close = text + i;
  if (close == NULL) return 0;
  const char *p = close + 1, *end = text + n;
  for (int field = 2; field < 22; field++) {
    if (p >= end || *p != ' ') return 0;
    p++;
    if (field == 21) break;
    while (p < end && *p != ' ') p++;
  }
  uint64_t v = 0;
  int digits = 0;
  for (; p < end && *p >= '0' && *p <= '9'; p++) {
    if (++digits > 19) return 0;
    v = v * 10 + (uint64_t)(*p - '0');
  }
  return digits > 0 && (p == end || *p == ' ' || *p == '\n') ? v : 0;
}

/* The start time of the process `pid` as /proc tells it, or 0 when it
 * cannot be read (no /proc, no such process, a process hidden from this
 * one). Three calls. */
static inline uint64_t leftover_process_start(uint64_t pid) {
  char path[40];
  char *end = path + sizeof path - 1;
  *end = '\0';
  char *p = end - 5;
  memcpy(p, "/stat", 5);
  p = leftover_put_u64(p, pid);
  p -= 6;
  memcpy(p, "/proc/", 6);
  const int fd = openat(AT_FDCWD, p, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 0;
  char text[1024];
  ssize_t n;
  do n = read(fd, text, sizeof text);
  while (n < 0 && errno == EINTR);
  close(fd);
  return n > 0 ? leftover_stat_start_time(text, (size_t)n) : 0;
}

/* Whether the process that made the removal *l has ended: kill() answers
 * ESRCH, or the pid now belongs to a process that started at another time
 * (the pid was reused). Where the start time is unknown (a leftover of the
 * first release, no /proc when it was made or now, a process that /proc
 * hides), a pid that answers counts as alive, whoever holds it: then only
 * the age frees the leftover. */
static inline int leftover_owner_ended(const Leftover *l) {
  if (kill((pid_t)l->pid, 0) != 0 && errno == ESRCH) return 1;
  if (l->start == 0) return 0;
  const uint64_t now_start = leftover_process_start(l->pid);
  return now_start != 0 && now_start != l->start;
}

/* Whether the scan that made the removal *l made its first removal more
 * than QELM_LEFTOVER_AGE_SECONDS away from `now_s`, either way. */
static inline int leftover_is_aged(const Leftover *l, int64_t now_s) {
  const int64_t age = now_s - (int64_t)(l->t_ns / 1000000000u);
  return age > QELM_LEFTOVER_AGE_SECONDS || age < -QELM_LEFTOVER_AGE_SECONDS;
}

/* Whether no removal in progress can own the leftover *l, so that a purge
 * takes it: it is aged, or its process has ended. */
static inline int leftover_is_stale(const Leftover *l, int64_t now_s) {
  return leftover_is_aged(l, now_s) || leftover_owner_ended(l);
}

/* ---- One file under two names ------------------------------------------------ */

/* Reads up to n bytes at *p from fd, however few each read returns; the
 * count, or -1 when a read fails. */
static inline ssize_t leftover_read_full(int fd, unsigned char *p, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += (size_t)r;
  }
  return (ssize_t)got;
}

/* Whether the regular files a and b of dir_fd (links not followed) may be
 * taken for one file that a FUSE file system shows under a different inode
 * number for each of its hard links: both have more than one link, the
 * same type, owner, size and modification time, and the same bytes. Where
 * that holds of two distinct files, dropping one name loses nothing: its
 * bytes are under the other, and its file under its other links. */
static inline int leftover_same_file(int dir_fd, const char *a, const char *b) {
  struct stat sa, sb;
  if (fstatat(dir_fd, a, &sa, AT_SYMLINK_NOFOLLOW) != 0 || fstatat(dir_fd, b, &sb, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!S_ISREG(sa.st_mode) || sa.st_mode != sb.st_mode || sa.st_uid != sb.st_uid || sa.st_size != sb.st_size ||
      sa.st_nlink < 2 || sb.st_nlink < 2 || sa.st_mtim.tv_sec != sb.st_mtim.tv_sec ||
      sa.st_mtim.tv_nsec != sb.st_mtim.tv_nsec)
    return 0;
  const int fa = openat(dir_fd, a, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  const int fb = fa < 0 ? -1 : openat(dir_fd, b, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  int same = fb >= 0;
  unsigned char ba[4096], bb[4096];
  while (same) {
    const ssize_t na = leftover_read_full(fa, ba, sizeof ba), nb = leftover_read_full(fb, bb, sizeof bb);
    same = na >= 0 && na == nb && memcmp(ba, bb, (size_t)na) == 0;
    if (na <= 0) break;
  }
  if (fb >= 0) close(fb);
  if (fa >= 0) close(fa);
  return same;
}

/* ---- Names a give-back composes ------------------------------------------ */

/* Writes into out (QELM_NAME_BYTES_MAX + 1 bytes) the name `name` with
 * `infix` (infix_len bytes) before its final extension (a '.' within its
 * last QELM_EXTENSION_BYTES_MAX bytes, not its first byte): "song.m4a" and
 * " (1)" give "song (1).m4a". When the whole would pass
 * QELM_NAME_BYTES_MAX bytes, the part before the extension is shortened,
 * without splitting a UTF-8 sequence, keeping its first byte. */
static inline size_t leftover_name_with_infix(char *out, const char *name, const char *infix, size_t infix_len) {
  const size_t len = strlen(name);
  const size_t room = len - 1 < QELM_EXTENSION_BYTES_MAX ? len - 1 : QELM_EXTENSION_BYTES_MAX;
  size_t ext_len = 0;
  for (size_t i = len; i-- > len - room;)
    if (name[i] == '.') {
      ext_len = len - i;
      break;
    }
  size_t stem_len = len - ext_len;
  if (stem_len + infix_len + ext_len > QELM_NAME_BYTES_MAX) {
    stem_len = QELM_NAME_BYTES_MAX - infix_len - ext_len;
    for (int back = 0; back < 3 && stem_len > 1 && ((unsigned char)name[stem_len] & 0xC0) == 0x80; back++) stem_len--;
  }
  memcpy(out, name, stem_len);
  memcpy(out + stem_len, infix, infix_len);
  memcpy(out + stem_len + infix_len, name + len - ext_len, ext_len);
  out[stem_len + infix_len + ext_len] = '\0';
  return stem_len + infix_len + ext_len;
}

/* "name (n).ext": the numbered sibling n (1 to QELM_PUT_BACK_SIBLINGS) that
 * an entry comes back under when another entry holds its name. */
static inline size_t leftover_sibling_name(char *out, const char *name, unsigned n) {
  char infix[16];
  char *end = infix + sizeof infix;
  *--end = ')';
  char *p = leftover_put_u64(end, n);
  *--p = '(';
  *--p = ' ';
  return leftover_name_with_infix(out, name, p, (size_t)(infix + sizeof infix - p));
}

/* "name (tag).ext", or "name (tag-k).ext" when k is not 0: the name no one
 * else uses, under which a file comes back where nothing can give it back
 * without replacing (no rename flags, no hard links). `tag` is a removal
 * directory's name past its '.' with the give-back's number k in its scan,
 * or a first-release leftover's own tag with k 0. */
static inline size_t leftover_fallback_name(char *out, const char *name, const char *tag, size_t tag_len, unsigned k) {
  char infix[LEFTOVER_NAME_BYTES + 32];
  infix[0] = ' ';
  infix[1] = '(';
  memcpy(infix + 2, tag, tag_len);
  size_t len = 2 + tag_len;
  if (k != 0) {
    char digits[12];
    char *end = digits + sizeof digits;
    char *p = leftover_put_u64(end, k);
    infix[len++] = '-';
    memcpy(infix + len, p, (size_t)(end - p));
    len += (size_t)(end - p);
  }
  infix[len++] = ')';
  return leftover_name_with_infix(out, name, infix, len);
}

#endif
