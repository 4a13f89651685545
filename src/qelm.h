/*
 * qelm: the offline audio cache model of an Android music app.
 *
 * Shared object: libvantrel-dulmora-offline-cache-model.so
 * Symbol version: QELM_1.0 (every function below, as its default version)
 *
 * Conventions shared by all twelve functions:
 *  - An int result of -1 means the call failed; 0 is a well-formed negative
 *    answer. A pointer result of NULL means the call failed.
 *  - Only qelm_validate_file() and qelm_scan_dir_json() write the calling
 *    thread's last-error text; both clear it to "" when they succeed. Every
 *    other function leaves it exactly as it found it.
 *  - NULL pointers and empty strings are answered like any other input;
 *    no function stops the process.
 *  - Any thread may call any function at any time. The library starts no
 *    threads, takes no locks and keeps nothing between calls except one
 *    last-error text per thread.
 *  - Strings are bytes; no character encoding is assumed, except that a
 *    file name listed in a scan report must be well-formed UTF-8.
 */
#ifndef QELM_H
#define QELM_H

#include <stddef.h>
#include <stdint.h>

#define QELM_API __attribute__((visibility("default")))

/* The version of this header. A host that loads the library at run time
 * compares QELM_ABI_VERSION with qelm_abi_version(): the same number means
 * that every declaration below matches the loaded library. */
#define QELM_VERSION_MAJOR 1
#define QELM_VERSION_MINOR 0
#define QELM_VERSION_PATCH 0
#define QELM_VERSION_STRING "1.0.0"
#define QELM_ABI_VERSION 1

#ifdef __cplusplus
extern "C" {
#endif

/* Format codes returned by sniffing and validation. */
#define QELM_FORMAT_NONE 0 /* no recognized audio header */
#define QELM_FORMAT_M4A 1  /* ISO base media box at offset 4 */
#define QELM_FORMAT_MP3 2  /* "ID3" tag */
#define QELM_FORMAT_AAC 3  /* 11-bit MPEG audio frame sync */
#define QELM_FORMAT_FLAC 4 /* "fLaC" */
#define QELM_FORMAT_OGG 5  /* "OggS" */
#define QELM_FORMAT_WAV 6  /* "RIFF" or "FORM" */

#define QELM_FORMAT_LAST QELM_FORMAT_WAV /* codes 1 to this are valid */

/* Always suffices for qelm_format_bytes(): "8589934592.00 GB" + NUL. */
#define QELM_FORMAT_BYTES_MAX 17

/* The minimum size that qelm_validate_file() applies when min_bytes <= 0,
 * and the one that qelm_scan_dir_json() applies to every file. */
#define QELM_DEFAULT_MIN_BYTES 1024

/* A purge's removals move entries into a hidden directory of the scan's
 * own whose name begins with this prefix (see qelm_scan_dir_json()); no
 * name that qelm_safe_filename() makes begins with it. */
#define QELM_HIDDEN_PREFIX ".qelm-"

/* A removal directory whose scan began removing more than this many
 * seconds away from the clock (either way) belongs to no removal in
 * progress: a later purging scan finishes or undoes it (see
 * qelm_scan_dir_json()). */
#define QELM_LEFTOVER_AGE_SECONDS 600

/* The longest name the library makes (a safe file name, a name given back
 * by a purge): NAME_MAX of every file system a phone has. A name shortened
 * to fit keeps a final extension of at most QELM_EXTENSION_BYTES_MAX bytes
 * ('.' included) whole. */
#define QELM_NAME_BYTES_MAX 255
#define QELM_EXTENSION_BYTES_MAX 16

/* A purge gives an entry back under "name (n).ext", n = 1 to this, when
 * another file took its name meanwhile (see qelm_scan_dir_json()). */
#define QELM_PUT_BACK_SIBLINGS 99

/* The phrases of the last-error text, exactly as the library writes them;
 * hosts log and compare them, so they never change within an ABI. */
#define QELM_ERR_EMPTY_PATH "empty path"
#define QELM_ERR_STAT_FAILED "stat failed"
#define QELM_ERR_NOT_REGULAR "not regular file"
#define QELM_ERR_TOO_SMALL "file below minimum size"
/* Any failed open for reading. The phrase predates the descriptor-based
 * open that the library makes now, and hosts match it as it stands. */
#define QELM_ERR_OPEN_FAILED "fopen failed"
#define QELM_ERR_UNRECOGNIZED "unrecognized audio header"
#define QELM_ERR_EMPTY_DIR_PATH "empty dir_path"
#define QELM_ERR_OPENDIR_FAILED "opendir failed"

/* ---- Library frame ---------------------------------------------------- */

/* The version text "1.0.0" (QELM_VERSION_STRING): a static string, the
 * same pointer on every call, never NULL. Never release it. Last-error
 * text unchanged. */
QELM_API const char *qelm_version(void);

/* The ABI number, 1 (QELM_ABI_VERSION). Last-error text unchanged. */
QELM_API int qelm_abi_version(void);

/* The calling thread's last-error text: "" until the thread's first call
 * of qelm_validate_file() or qelm_scan_dir_json(), then the phrase (or "")
 * that the thread's latest such call left. Never NULL; the same address on
 * every call from one thread, a different one in each thread. Read only,
 * never release it; it changes with the thread's next reporting call, so
 * copy it to keep it. */
QELM_API const char *qelm_last_error(void);

/* Releases a string returned by qelm_safe_filename() or
 * qelm_scan_dir_json(), exactly once, on any thread. NULL does nothing.
 * Last-error text unchanged. */
QELM_API void qelm_free(void *ptr);

/* Runs four built-in checks (sniffing an M4A header, rejecting an HTML
 * header, a safe file name, a byte count) and returns 0 when all pass, or
 * the code of the first that fails: 1, 2, 4 or 5. Code 3 is never
 * returned: the codes are part of the ABI, and 3 stays reserved rather
 * than 4 and 5 being renumbered. Touches no file, releases all it
 * allocates. Last-error text unchanged. */
QELM_API int qelm_selftest(void);

/* ---- Audio file recognition ------------------------------------------ */

/* Classifies the first bytes of a file into a format code, 0 to 6.
 * Returns 0 when buf is NULL, len is below 12 or no signature matches.
 * Reads at most bytes 0 to 7 of buf; constant time, no allocation.
 * Last-error text unchanged. */
QELM_API int qelm_has_valid_audio_magic(const uint8_t *buf, size_t len);

/* The static name of a format code: "m4a", "mp3", "aac", "flac", "ogg",
 * "wav" for 1 to 6, "invalid" for every other value. Never NULL, the same
 * pointer for the same code; never release it. Last-error text unchanged. */
QELM_API const char *qelm_format_name(int fmt);

/* Validates one cached file: a regular file (symbolic links are followed)
 * of at least min_bytes bytes (QELM_DEFAULT_MIN_BYTES when min_bytes <= 0)
 * whose first bytes carry a recognized audio header. Only a file whose
 * status by path says regular and big enough is opened, and the opened file
 * is what is judged: its own status gives type and size, its first 64
 * bytes (read until 64 bytes or the end of the file, however few each read
 * returns) its header (a FIFO put in place meanwhile is "not regular file",
 * never read). Never modifies the file; allocates nothing. A status query,
 * open or read interrupted by a signal (EINTR) is tried up to four times.
 * Returns the format code 1 to 6 and clears the last-error text, or
 *   -1 "empty path"                path is NULL or ""
 *   -1 "stat failed"               a status query failed
 *    0 "not regular file"
 *    0 "file below minimum size"
 *   -1 "fopen failed"              the file could not be opened for reading
 *    0 "unrecognized audio header" (also when a read fails or the file
 *                                  holds fewer than 12 bytes)
 * with that phrase as the last-error text. */
QELM_API int qelm_validate_file(const char *path, int64_t min_bytes);

/* Scans one cache directory (not recursively) into a JSON report, one line
 * of compact UTF-8:
 *   {"validCount":N,"purgedCount":N,"totalBytes":N,
 *    "files":[{"name":"...","bytes":N,"format":"m4a"},...]}
 * Entries whose names begin with '.' are never listed. Every other regular
 * file (links followed) of at least QELM_DEFAULT_MIN_BYTES bytes with a
 * recognized header is listed, in directory order, with the size of the
 * file whose header was read. A file that could not be examined (out of
 * descriptors, an I/O error) is neither listed nor removed: under such
 * faults a report lists fewer files, and a later scan may list them.
 * When purge_invalid is non-zero, each visible regular file that was
 * examined and found invalid (too small, unrecognized header, or refused
 * for reading with EACCES, and that refusal proven of that very file) is
 * removed, but only while its name still leads to that very file, which is
 * held open from its judgement to its removal; a file whose open is
 * refused with EPERM is left. A file still being written can be judged
 * invalid and removed (it is the file judged). A link is removed, never
 * its target; directories, FIFOs, sockets and devices are never removed,
 * and a device behind a link is not opened. "purgedCount" counts the
 * removals that took place.
 * Guarantees of a purge, whatever other writers do meanwhile and wherever
 * the process is killed: nothing but a judged file is removed; whatever
 * took a name between the judgement and the removal comes back under
 * exactly that name, whole (1 to QELM_NAME_BYTES_MAX bytes), replacing
 * nothing (a directory replaces at most an empty directory); only when
 * another entry holds the name meanwhile does it come back under
 * "name (n).ext", n = 1 to QELM_PUT_BACK_SIBLINGS, and only on a file
 * system with neither rename flags nor hard links does a file come back
 * under "name (qelm-...).ext", a name no one else uses. A removal that
 * fails part-way is undone and ends the purge for that call.
 * A purging scan works in a hidden directory of its own (QELM_HIDDEN_PREFIX
 * "<pid>-<start>-<tid>-<t>"), made at its first removal and removed at its
 * end. It also finishes or undoes what other scans left unfinished (a
 * process killed, a disk failing): once no removal in progress can own
 * such a leftover (its process has ended, told from a later one with its
 * pid by its start time, or its first removal was more than
 * QELM_LEFTOVER_AGE_SECONDS away from the clock), each entry in it is
 * judged like any entry: an invalid file is removed and counted, anything
 * else given back under its own name. A scan that does not purge touches
 * no hidden name. docs/purge.md has the protocol and these rules in full.
 * "totalBytes" saturates at INT64_MAX.
 * Returns the report, released with qelm_free(), and "" as the last-error
 * text; or NULL with
 *   "empty dir_path"   dir_path is NULL or ""; nothing is touched
 *   "opendir failed"   the directory cannot be opened; nothing is touched
 *   ""                 the walk and removals took place but no report could
 *                      be built: memory ran out, or a listed name is not
 *                      well-formed UTF-8. */
QELM_API char *qelm_scan_dir_json(const char *dir_path, int purge_invalid);

/* ---- Download helpers ------------------------------------------------ */

/* Derives a safe file name from a stream URL: the last path segment before
 * any '?' or '#' (trailing slashes dropped), percent-decoded in one pass,
 * with control bytes, 0x7F and " * / : < > ? \ | replaced by '_', trailing
 * dots and spaces removed, shortened to at most QELM_NAME_BYTES_MAX bytes
 * (keeping a final extension of at most QELM_EXTENSION_BYTES_MAX bytes and
 * whole UTF-8 sequences), and "track.m4a" when nothing usable remains
 * (also for NULL or ""). The name may begin with '.', but never with
 * QELM_HIDDEN_PREFIX, which is a purge's own: there the '.' becomes '_'
 * (".qelm-1-2-3-4-song.mp3" gives "_qelm-1-2-3-4-song.mp3"). Returns a heap
 * string, released with qelm_free(); NULL only when memory runs out.
 * Last-error text unchanged. */
QELM_API char *qelm_safe_filename(const char *stream_url);

/* Returns 0 when status_code is 200 to 299, else -1.
 * Last-error text unchanged. */
QELM_API int qelm_validate_http_status(int status_code);

/* Writes bytes as a short text into buf: "%lld B" below 1024, else one
 * decimal of KB or MB, or two decimals of GB (units of 1024, chosen from
 * the integer before rounding, ties to even; negative counts show as 0).
 * The decimal separator is always '.', whatever the process's locale.
 * Returns the text's length without its NUL, or -1 when buf is NULL or
 * buf_len is 0 (nothing written) or the text does not fit (buf then holds
 * its first buf_len - 1 characters and a NUL). QELM_FORMAT_BYTES_MAX bytes
 * always suffice. Allocates nothing. Last-error text unchanged. */
QELM_API int qelm_format_bytes(int64_t bytes, char *buf, size_t buf_len);

#ifdef __cplusplus
}
#endif

#endif /* QELM_H */
