/* How the library examines a directory entry: the bytes of a header it
 * reads, the flags it opens with, how often it repeats a call that only
 * looks when EINTR interrupts it, and which failed status query means a
 * link that leads nowhere. qelm-cache judges each entry as a purge would,
 * so it takes these from here too; C and C++ alike. */
#ifndef QELM_COMMON_EXAMINE_H
#define QELM_COMMON_EXAMINE_H

#include <errno.h>
#include <fcntl.h>

/* A header is read up to this many bytes (or the end of the file). */
#define EXAMINE_HEADER_BYTES 64

/* O_NONBLOCK keeps an open from hanging on a FIFO put in place of a file;
 * on a regular file it changes nothing. O_NOCTTY keeps a terminal from
 * becoming the process's own. */
#define EXAMINE_OPEN_FLAGS (O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)

/* A call that only looks (a status query, an open for reading, a read) is
 * made at most this many times while EINTR interrupts it. */
#define EXAMINE_ATTEMPTS 4

/* Whether a status query that failed with `err` found a link that leads
 * to no file (nothing at its end, a loop, or a part of its path that is
 * no directory; or an entry another scan took away), rather than an entry
 * it could not examine, such as one on a failing disk. */
static inline int examine_leads_nowhere(int err) { return err == ENOENT || err == ELOOP || err == ENOTDIR; }

#endif
