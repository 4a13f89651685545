/* Commands, their options and the command line, the way Unix tools read
 * it: options anywhere until "--", "--opt=value" or "--opt value"; -h and
 * --help ask for help only when they are all the operands there are. */
#ifndef QELM_TOOL_ARGS_H
#define QELM_TOOL_ARGS_H

#include <stddef.h>
#include <stdint.h>

#include "output.h"

/* Each command numbers its own options from 0; an option's row carries its
 * number, and the parsed arguments are kept under it. */
#define MAX_OPTIONS 8

typedef struct {
  int id;
  const char *name; /* "--sort" */
  int takes_value;
} Option;

typedef struct {
  int given[MAX_OPTIONS];
  const char *value[MAX_OPTIONS];
  const char **operands;
  size_t operand_count;
  int help; /* only -h or --help among the operands */
} Args;

typedef struct Command Command;
struct Command {
  const char *name;
  const char *synopsis; /* after "qelm-cache " */
  const char *about;    /* the command's part of the help */
  const Option *options;
  size_t option_count;
  int (*run)(const Command *self, const Args *args);
};

/* Splits argv into options and operands. Returns 0, or an exit status
 * after saying why not; *args is then released. */
int parse_args(const Command *cmd, int argc, char **argv, Args *args);
void free_args(Args *args);

/* A usage error on stderr, with the usage of `cmd` (or of the tool, when
 * NULL) and where to read more; returns EXIT_USAGE. The %s arguments are
 * outside text, as for say(). */
__attribute__((format(printf, 2, 3))) int usage_error(const Command *cmd, const char *fmt, ...);

int is_help(const char *arg);

/* A byte count: decimal digits only, no sign, within int64. Returns 1 and
 * sets *out, or 0. */
int parse_count(const char *text, int64_t *out);

/* The help of one command, or of the tool and all of `commands`. */
void print_command_help(const Command *cmd);
void print_tool_help(const Command *const *commands, size_t count);

#endif
