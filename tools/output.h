/* Output that cannot lie or steer a terminal: every write is checked, and
 * every string from outside (names, paths, arguments, the report) goes
 * through one escaper. */
#ifndef QELM_TOOL_OUTPUT_H
#define QELM_TOOL_OUTPUT_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "tool.h"

/* The first write error on stdout, or 0 while there is none. */
int stdout_error(void);

/* Text of the tool's own, written as it is. */
void put_text(FILE *out, const char *text);

/* n spaces. */
void put_spaces(FILE *out, size_t n);

/* Outside text, shown as what it is: printable UTF-8 as it is; a byte
 * outside well-formed UTF-8, a C0 control or DEL as \xNN; any other code
 * point that a terminal does not show as itself (utf8.h) as \u{XXXX}; a
 * backslash as \\, so that every escape reads one way. */
void put_escaped(FILE *out, const char *text);

/* printf for messages and rows: every %s is outside text and goes through
 * put_escaped(). Knows %s, %d, %zu, %lld and %%; anything else is a bug
 * of the caller and aborts. */
__attribute__((format(printf, 2, 3))) void say(FILE *out, const char *fmt, ...);
__attribute__((format(printf, 2, 0))) void vsay(FILE *out, const char *fmt, va_list ap);

/* The library's JSON report on one line. Written as it is, except on a
 * terminal (`terminal` non-zero), where the code points that
 * put_escaped() would escape become JSON \u escapes: the same JSON value,
 * and the terminal takes no orders from a file name. */
void put_report(FILE *out, const char *report, int terminal);

/* A problem with a path, in the one form every command uses:
 * "qelm-cache: PATH: reason" on stderr. */
void path_problem(const char *path, const char *reason);

/* "qelm-cache: out of memory" on stderr: what the tool says when the
 * library's answer is that its memory ran out. */
void out_of_memory(void);

/* The tool's one rule for memory: an allocation that fails says "out of
 * memory" on stderr and ends the tool with EXIT_BAD. (The library keeps
 * its own rule: a failed allocation there is an answer, never an exit.)
 * A size of 0 asks for 1 byte. */
void *xmalloc(size_t size);
void *xcalloc(size_t count, size_t size);
void *xrealloc(void *p, size_t size);
char *xstrdup(const char *s);
char *xstrndup(const char *s, size_t n);

const char *plural(uint64_t n, const char *one, const char *many);

#endif
