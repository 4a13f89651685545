#include "judge.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "examine.h"
#include "output.h"
#include "qelm.h"

#define REMOVES "a purge removes it"
#define LEAVES "a purge leaves it"

/* The one verdict table: a row per verdict, in the enum's order. */
static const VerdictRow verdicts[VERDICT_COUNT] = {
    {.verdict = VERDICT_VALID, .standing = STANDING_VALID, .phrase = "", .words = "valid", .puts_back_leftover = 1},
    {.verdict = VERDICT_TOO_SMALL,
     .standing = STANDING_INVALID,
     .phrase = QELM_ERR_TOO_SMALL,
     .words = QELM_ERR_TOO_SMALL,
     .purge_removes = 1,
     .consequence = REMOVES},
    {.verdict = VERDICT_UNRECOGNIZED,
     .standing = STANDING_INVALID,
     .phrase = QELM_ERR_UNRECOGNIZED,
     .words = QELM_ERR_UNRECOGNIZED,
     .purge_removes = 1,
     .consequence = REMOVES},
    {.verdict = VERDICT_UNREADABLE,
     .standing = STANDING_INVALID,
     .phrase = QELM_ERR_OPEN_FAILED,
     .words = QELM_ERR_OPEN_FAILED " (permission denied)",
     .purge_removes = 1,
     .consequence = REMOVES},
    {.verdict = VERDICT_UNOPENED,
     .standing = STANDING_NOT_JUDGED,
     .phrase = QELM_ERR_OPEN_FAILED,
     .words = QELM_ERR_OPEN_FAILED,
     .tells_errno = 1,
     .consequence = LEAVES,
     .noun_one = "file that could not be opened now",
     .noun_many = "files that could not be opened now"},
    /* Validation says "unrecognized audio header" of a file whose header
     * read failed; the scan, rightly, leaves such a file. */
    {.verdict = VERDICT_UNREAD,
     .standing = STANDING_NOT_JUDGED,
     .phrase = QELM_ERR_UNRECOGNIZED,
     .words = "could not be read now",
     .tells_errno = 1,
     .consequence = LEAVES,
     .noun_one = "file that could not be read now",
     .noun_many = "files that could not be read now"},
    {.verdict = VERDICT_DIRECTORY,
     .standing = STANDING_LEFT,
     .phrase = QELM_ERR_NOT_REGULAR,
     .words = QELM_ERR_NOT_REGULAR " (a directory)",
     .puts_back_leftover = 1,
     .consequence = LEAVES,
     .noun_one = "subdirectory",
     .noun_many = "subdirectories"},
    {.verdict = VERDICT_FIFO,
     .standing = STANDING_LEFT,
     .phrase = QELM_ERR_NOT_REGULAR,
     .words = QELM_ERR_NOT_REGULAR " (a FIFO)",
     .puts_back_leftover = 1,
     .consequence = LEAVES,
     .noun_one = "FIFO",
     .noun_many = "FIFOs"},
    {.verdict = VERDICT_SOCKET,
     .standing = STANDING_LEFT,
     .phrase = QELM_ERR_NOT_REGULAR,
     .words = QELM_ERR_NOT_REGULAR " (a socket)",
     .puts_back_leftover = 1,
     .consequence = LEAVES,
     .noun_one = "socket",
     .noun_many = "sockets"},
    {.verdict = VERDICT_DEVICE,
     .standing = STANDING_LEFT,
     .phrase = QELM_ERR_NOT_REGULAR,
     .words = QELM_ERR_NOT_REGULAR " (a device)",
     .puts_back_leftover = 1,
     .consequence = LEAVES,
     .noun_one = "device",
     .noun_many = "devices"},
    {.verdict = VERDICT_DANGLING,
     .standing = STANDING_LEFT,
     .phrase = QELM_ERR_STAT_FAILED,
     .words = QELM_ERR_STAT_FAILED " (a dangling link)",
     .puts_back_leftover = 1,
     .consequence = LEAVES,
     .noun_one = "dangling link",
     .noun_many = "dangling links"},
    /* When the purge comes to such a link, its status query fails. */
    {.verdict = VERDICT_TARGET_GONE,
     .standing = STANDING_LEFT,
     .phrase = QELM_ERR_STAT_FAILED,
     .words = "a link whose target the purge removes first",
     .puts_back_leftover = 1,
     .consequence = LEAVES ": it removes the link's target first, and the link then dangles",
     .noun_one = "link that a purge leaves dangling",
     .noun_many = "links that a purge leaves dangling"},
    {.verdict = VERDICT_HIDDEN,
     .standing = STANDING_LEFT,
     .words = "hidden: a scan never examines it",
     .noun_one = "hidden entry",
     .noun_many = "hidden entries"},
    {.verdict = VERDICT_NO_STATUS,
     .standing = STANDING_LEFT,
     .phrase = QELM_ERR_STAT_FAILED,
     .words = QELM_ERR_STAT_FAILED,
     .tells_errno = 1,
     .consequence = LEAVES,
     .noun_one = "entry that could not be examined",
     .noun_many = "entries that could not be examined"},
    /* Its consequence goes on with the name it comes back under. The "also
     * here" line counts under its nouns every leftover that a purge
     * finishes: those it puts back and those it removes. */
    {.verdict = VERDICT_PUT_BACK,
     .standing = STANDING_LEFT,
     .words = "left by an interrupted removal",
     .consequence = "a purge puts it back as",
     .noun_one = "leftover of an interrupted removal, which a purge finishes",
     .noun_many = "leftovers of interrupted removals, which a purge finishes"},
    {.verdict = VERDICT_IN_PROGRESS,
     .standing = STANDING_LEFT,
     .words = "leftover of a removal in progress",
     .consequence = LEAVES,
     .noun_one = "leftover of a removal in progress",
     .noun_many = "leftovers of removals in progress"},
};

const VerdictRow *verdict_row(enum verdict v) {
  if ((unsigned)v >= VERDICT_COUNT || verdicts[v].verdict != v) abort(); /* the table is out of order: a bug */
  return &verdicts[v];
}

const char *standing_word(enum standing s) {
  switch (s) {
    case STANDING_INVALID:
      return "invalid";
    case STANDING_NOT_JUDGED:
      return "not judged";
    case STANDING_VALID:
    case STANDING_LEFT:
      break;
  }
  return "";
}

void describe(char *buf, size_t size, enum verdict v, const Judgement *j, int64_t min_bytes, int standing) {
  const VerdictRow *row = verdict_row(v);
  const char *word = standing ? standing_word(row->standing) : "";
  const char *sep = word[0] != '\0' ? ": " : "";
  if (v == VERDICT_TOO_SMALL && j->bytes >= 0)
    snprintf(buf, size, "%s%s%s (%lld bytes; at least %lld)", word, sep, row->words, (long long)j->bytes,
             (long long)(min_bytes > 0 ? min_bytes : QELM_DEFAULT_MIN_BYTES));
  else if (row->tells_errno && v == j->verdict && j->err != 0)
    snprintf(buf, size, "%s%s%s (%s)", word, sep, row->words, strerror(j->err));
  else
    snprintf(buf, size, "%s%s%s", word, sep, row->words);
}

int scan_minimum(int64_t min_bytes) { return min_bytes <= 0 || min_bytes == QELM_DEFAULT_MIN_BYTES; }

int scan_examines(const char *name, int purging) {
  /* A scan never lists an entry whose name begins with '.'; a purging one
   * examines the hidden names of removals, to finish or undo them, and no
   * other. */
  Leftover l;
  return name[0] != '.' || (purging && parse_leftover(name, &l));
}

/* As the library opens a file to judge it: never blocking, never taking a
 * terminal. */
static int open_as_library(const char *path) { return openat(AT_FDCWD, path, EXAMINE_OPEN_FLAGS); }

/* The errno of opening path now, or 0 when it opens. */
static int open_errno(const char *path) {
  const int fd = open_as_library(path);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

/* Validation gives one answer for a header that was read and not
 * recognized and for a read that failed; the purge tells them apart. So
 * the header is read again, as the purge reads it: until EXAMINE_HEADER_BYTES or
 * the end of the file, a read interrupted by a signal tried again. Returns the
 * errno of a failed read, or 0 (also when the file cannot be opened now:
 * then validation's answer stands). */
static int header_read_errno(const char *path) {
  const int fd = open_as_library(path);
  if (fd < 0) return 0;
  unsigned char header[EXAMINE_HEADER_BYTES];
  size_t got = 0;
  int err = 0;
  for (int interrupted = 0; got < sizeof header;) {
    const ssize_t n = read(fd, header + got, sizeof header - got);
    if (n > 0) {
      got += (size_t)n;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR || ++interrupted == EXAMINE_ATTEMPTS) {
      err = errno;
      break;
    }
  }
  close(fd);
  return err;
}

static enum verdict kind_of(const struct stat *st) {
  if (S_ISDIR(st->st_mode)) return VERDICT_DIRECTORY;
  if (S_ISFIFO(st->st_mode)) return VERDICT_FIFO;
  if (S_ISSOCK(st->st_mode)) return VERDICT_SOCKET;
  if (S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode)) return VERDICT_DEVICE;
  return VERDICT_NO_STATUS; /* it changed while it was judged */
}

static int said(const char *why, const char *phrase) { return strcmp(why, phrase) == 0; }

Judgement judge(const char *path, int64_t min_bytes) {
  Judgement j = {VERDICT_VALID, 0, 0, 0, -1};
  struct stat st;
  j.is_link = lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
  j.fmt = qelm_validate_file(path, min_bytes);
  const char *why = qelm_last_error();
  const int status_err = stat(path, &st) == 0 ? 0 : errno;
  if (status_err == 0 && S_ISREG(st.st_mode)) j.bytes = (int64_t)st.st_size;
  if (j.fmt > 0) return j;
  if (said(why, QELM_ERR_TOO_SMALL)) {
    /* Validation judges a short file by its status alone; a purge opens it
     * too, to hold it until its removal, and leaves one that will not
     * open (but for lack of permission, which it proves otherwise). */
    j.err = scan_minimum(min_bytes) ? open_errno(path) : 0;
    if (j.err == EACCES) j.err = 0;
    j.verdict = j.err != 0 ? VERDICT_UNOPENED : VERDICT_TOO_SMALL;
  } else if (said(why, QELM_ERR_UNRECOGNIZED)) {
    j.err = header_read_errno(path);
    j.verdict = j.err != 0 ? VERDICT_UNREAD : VERDICT_UNRECOGNIZED;
  } else if (said(why, QELM_ERR_OPEN_FAILED)) {
    /* Only a refusal for lack of permission makes a purge remove a file
     * it could not open; anything else (EPERM from an on-access scanner,
     * no descriptors left) leaves it. */
    j.err = open_errno(path);
    j.verdict = j.err == EACCES ? VERDICT_UNREADABLE : VERDICT_UNOPENED;
  } else if (said(why, QELM_ERR_NOT_REGULAR) && status_err == 0) {
    j.verdict = kind_of(&st);
  } else {
    /* The status query failed, or the file changed meanwhile: a purge
     * never touches what it could not examine. */
    j.err = status_err;
    j.verdict = j.is_link && status_err == ENOENT ? VERDICT_DANGLING : VERDICT_NO_STATUS;
  }
  return j;
}

/* ---- Leftovers of interrupted removals ----------------------------------- */

int parse_leftover(const char *name, Leftover *l) {
  const char *slash = strchr(name, '/');
  if (slash == NULL) return leftover_parse(name, l) != LEFTOVER_NONE;
  char directory[LEFTOVER_NAME_BYTES];
  const size_t len = (size_t)(slash - name);
  const char *inner = slash + 1;
  if (len >= sizeof directory || inner[0] == '\0' || inner[0] == '.' || strchr(inner, '/') != NULL) return 0;
  memcpy(directory, name, len);
  directory[len] = '\0';
  if (leftover_parse(directory, l) != LEFTOVER_DIRECTORY) return 0;
  l->tag = name + 1;
  l->name = inner;
  return 1;
}

int64_t realtime_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (int64_t)now.tv_sec;
}

/* A link that a removal directory holds ("DIR/.qelm-.../name") is judged
 * by where it leads from DIR, where it comes back: its text, from DIR.
 * NULL when it cannot be read. */
static char *link_from_top(const char *path) {
  char text[4096];
  const ssize_t n = readlink(path, text, sizeof text);
  if (n < 0 || (size_t)n >= sizeof text) return NULL;
  text[n] = '\0';
  if (text[0] == '/') return xstrdup(text);
  const char *removal_dir_end = strrchr(path, '/');
  const char *top_end = removal_dir_end;
  while (top_end > path && top_end[-1] != '/') top_end--;
  /* "DIR/" as it stands in path, or "./" for a path of the working directory. */
  const size_t top_len = (size_t)(top_end - path);
  const char *top = top_len > 0 ? path : "./";
  const size_t prefix_len = top_len > 0 ? top_len : 2;
  char *out = xmalloc(prefix_len + (size_t)n + 1);
  memcpy(out, top, prefix_len);
  memcpy(out + prefix_len, text, (size_t)n + 1);
  return out;
}

Judgement judge_leftover(const char *path, const Leftover *l, int64_t now_s) {
  Judgement j = {VERDICT_IN_PROGRESS, 0, 0, 0, -1};
  if (!leftover_is_stale(l, now_s)) return j;
  /* The purge takes the type that the directory gives, and gives back what
   * is not a regular file or a link without opening it. */
  struct stat st;
  const int queried = lstat(path, &st) == 0;
  if (queried && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    j.verdict = kind_of(&st);
    return j;
  }
  char *from_top = queried && l->kind == LEFTOVER_DIRECTORY && S_ISLNK(st.st_mode) ? link_from_top(path) : NULL;
  j = judge(from_top != NULL ? from_top : path, 0);
  if (from_top != NULL) {
    j.is_link = 1;
    free(from_top);
  }
  if (j.verdict == VERDICT_NO_STATUS && j.is_link && examine_leads_nowhere(j.err)) j.verdict = VERDICT_DANGLING;
  return j;
}

enum verdict leftover_plan(enum verdict met) { return verdict_row(met)->puts_back_leftover ? VERDICT_PUT_BACK : met; }
