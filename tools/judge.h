/* What the library makes of one file, and what a purge then does with it.
 *
 * judge() asks the library's validation and tells apart what its answer
 * leaves open (a refused open from one that failed otherwise, an
 * unrecognized header from a failed read, the kind of thing that is not a
 * regular file). The verdict table then says everything else: the
 * library's phrase, the words the tool shows, and whether a purge removes
 * the file. Every command reads the table; no other code knows what a
 * purge removes. Below it, the rule for the leftovers of interrupted
 * removals: which hidden names they are, when a purge takes one, and how
 * it judges it. */
#ifndef QELM_TOOL_JUDGE_H
#define QELM_TOOL_JUDGE_H

#include <stddef.h>
#include <stdint.h>

#include "leftover.h"

enum verdict {
  VERDICT_VALID,
  VERDICT_TOO_SMALL,
  VERDICT_UNRECOGNIZED,
  VERDICT_UNREADABLE, /* the open was refused for lack of permission */
  VERDICT_UNOPENED,   /* the open failed otherwise */
  VERDICT_UNREAD,     /* the header read failed */
  VERDICT_DIRECTORY,
  VERDICT_FIFO,
  VERDICT_SOCKET,
  VERDICT_DEVICE,
  VERDICT_DANGLING,    /* a link to nothing */
  VERDICT_TARGET_GONE, /* in a purge's plan: a link that dangles once the purge has removed its target */
  VERDICT_HIDDEN,      /* a name that a scan never examines */
  VERDICT_NO_STATUS,   /* the status query failed, not a link: gone, or cannot be reached */
  VERDICT_PUT_BACK,    /* in a purge's plan: a leftover of an interrupted removal, given back under its name */
  VERDICT_IN_PROGRESS, /* a leftover that a removal in progress may still own */
  VERDICT_COUNT
};

/* What a verdict means to the person at the terminal. */
enum standing {
  STANDING_VALID,
  STANDING_INVALID,    /* "invalid": examined and found wanting */
  STANDING_NOT_JUDGED, /* "not judged": a later scan may find it valid */
  STANDING_LEFT,       /* not a cached file a scan examines */
};

typedef struct {
  enum verdict verdict;
  enum standing standing;
  /* The library's last-error text for such a file (what the app logs);
   * NULL where the library never sees it (a hidden name). */
  const char *phrase;
  /* The tool's words, ahead of any detail of the one file. */
  const char *words;
  int purge_removes;
  /* A purge that finishes an interrupted removal gives back a leftover
   * that it judges so (it removes those that purge_removes). */
  int puts_back_leftover;
  /* The failed call's errno is the detail. */
  int tells_errno;
  /* What a purge does, as the tool says it after the verdict. */
  const char *consequence;
  /* The entry counted on a scan's "also here" line. */
  const char *noun_one, *noun_many;
} VerdictRow;

const VerdictRow *verdict_row(enum verdict v);

/* "invalid", "not judged", or "" (valid, left). */
const char *standing_word(enum standing s);

typedef struct {
  enum verdict verdict;
  int fmt;       /* the format, when valid */
  int err;       /* errno of the failed open, read or status query; else 0 */
  int is_link;   /* the path itself is a symbolic link */
  int64_t bytes; /* the size of what the path leads to; -1 when unknown */
} Judgement;

/* Whether min_bytes judges by the scan's own minimum size (0 or less, or
 * QELM_DEFAULT_MIN_BYTES itself): only then is what a purge does known. */
int scan_minimum(int64_t min_bytes);

/* Judges the file at `path` as the library does (min_bytes <= 0: the
 * scan's minimum). */
Judgement judge(const char *path, int64_t min_bytes);

/* The words of verdict v for the file judged as *j, with its detail:
 * "file below minimum size (16 bytes; at least 1024)"; with `standing`,
 * after the standing's word ("invalid: ..."). */
void describe(char *buf, size_t size, enum verdict v, const Judgement *j, int64_t min_bytes, int standing);

/* Enough for any description. */
#define DESCRIBE_MAX 192

/* The one rule for names that begin with '.': whether a scan examines the
 * entry `name` at all (`purging`: a purging scan, or its dry run). */
int scan_examines(const char *name, int purging);

/* ---- Leftovers of interrupted removals -------------------------------- */

/* The rules (names, staleness, the identity of the removing process) are
 * common/leftover.h's, which the library compiles too. */

/* Whether `name`, an entry of a directory's plan, is a leftover of an
 * interrupted removal, and fills *l when it is: a first-release hidden
 * name, a removal directory's name, or "<removal directory>/<name>", an
 * entry that directory holds (then l->name is that name). */
int parse_leftover(const char *name, Leftover *l);

/* CLOCK_REALTIME in whole seconds, as a purge reads it. */
int64_t realtime_seconds(void);

/* Judges the leftover *l at `path` as a purge that meets it at `now_s`
 * does: VERDICT_IN_PROGRESS while a removal may own it; else a directory,
 * FIFO, socket or device by its own type, never opened; anything else by
 * judge(), a link that leads nowhere being a dangling one. */
Judgement judge_leftover(const char *path, const Leftover *l, int64_t now_s);

/* What a purge does with a stale leftover that it meets as `met`: `met`
 * itself when it removes or leaves it, VERDICT_PUT_BACK when it gives it
 * back. */
enum verdict leftover_plan(enum verdict met);

#endif
