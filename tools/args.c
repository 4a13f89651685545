#include "args.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

static const char tool_intro[] = "usage: " PROG
                                 " COMMAND [OPTION...] [--] OPERAND...\n"
                                 "\n"
                                 "Looks at an offline audio cache as the app's library sees it. Every verdict\n"
                                 "comes from the library: its validation (qelm_validate_file) judges single\n"
                                 "files, its directory scan (qelm_scan_dir_json) makes the listing and does\n"
                                 "the purge. Where validation gives one answer to two questions (a header\n"
                                 "not recognized or a read that failed; an open refused or failed), the tool\n"
                                 "asks the file again; what a purge would remove follows the purge's rule,\n"
                                 "in the order the purge walks the directory.\n"
                                 "\n";

const char common_help[] = PROG
    " --version\n"
    "  The versions of the tool and the library, its ABI and soname.\n"
    "\n"
    "Options go before or after the operands; an option's value follows '=' or\n"
    "comes as the next argument. '--' ends the options: put it before names\n"
    "from a glob (" PROG
    " check -- *). -h and --help ask for help only when\n"
    "no operand is given; among operands they are names.\n"
    "\n"
    "Unreadable files count as invalid, as they do for the app, and a purge\n"
    "removes them: a cache copied with the wrong permissions looks all invalid.\n"
    "Fix the permissions first; --dry-run shows what would go.\n"
    "\n"
    "Text from outside (names, paths, arguments) is shown escaped where it\n"
    "could mislead or disturb a terminal: a byte that is not UTF-8, a C0\n"
    "control or DEL as \\xNN, other controls and invisible or direction-changing\n"
    "characters (U+0080-U+009F, U+200B-U+200F, U+202A-U+202E, U+2066-U+2069,\n"
    "U+FEFF, ...) as \\u{XXXX}, a backslash as \\\\.\n"
    "\n"
    "Data goes to stdout; messages and the purge's question to stderr, a problem\n"
    "with a path as \"" PROG
    ": PATH: reason\".\n"
    "Exit status: 0 done; 1 an invalid or unjudged file found (check), a\n"
    "truncated or damaged one (--deep), a purge that did other than its plan, a\n"
    "path that cannot be used, a scan without a report, a declined purge, or\n"
    "output that cannot be written; 2 a usage error.\n";

int usage_error(const Command *cmd, const char *fmt, ...) {
  put_text(stderr, PROG ": ");
  va_list ap;
  va_start(ap, fmt);
  vsay(stderr, fmt, ap);
  va_end(ap);
  if (cmd != NULL)
    say(stderr, "\nusage: " PROG " %s\nmore: " PROG " %s --help\n", cmd->synopsis, cmd->name);
  else
    put_text(stderr, "\nusage: " PROG " COMMAND [OPTION...] [--] OPERAND...\nmore: " PROG " --help\n");
  return EXIT_USAGE;
}

int is_help(const char *arg) { return strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0; }

/* The row of `cmd` whose name is the first name_len bytes of arg. */
static const Option *find_option(const Command *cmd, const char *arg, size_t name_len) {
  for (size_t k = 0; k < cmd->option_count; k++) {
    const Option *o = &cmd->options[k];
    if (strlen(o->name) == name_len && strncmp(o->name, arg, name_len) == 0) return o;
  }
  return NULL;
}

int parse_args(const Command *cmd, int argc, char **argv, Args *args) {
  memset(args, 0, sizeof *args);
  args->operands = xcalloc((size_t)argc + 1, sizeof *args->operands);
  size_t helps = 0;
  int options_end = 0;
  int status = 0;
  for (int i = 0; i < argc && status == 0; i++) {
    const char *arg = argv[i];
    /* A lone "-" and a negative number ("-1") are operands: no option
     * begins with a digit. */
    if (options_end || arg[0] != '-' || arg[1] == '\0' || (arg[1] >= '0' && arg[1] <= '9')) {
      args->operands[args->operand_count++] = arg;
      continue;
    }
    if (strcmp(arg, "--") == 0) {
      options_end = 1;
      continue;
    }
    if (is_help(arg)) {
      args->operands[args->operand_count++] = arg;
      helps++;
      continue;
    }
    const char *eq = arg[1] == '-' ? strchr(arg, '=') : NULL;
    const Option *o = find_option(cmd, arg, eq != NULL ? (size_t)(eq - arg) : strlen(arg));
    if (o == NULL) {
      status = usage_error(cmd, "unknown option '%s' (an operand that begins with '-' goes after '--')", arg);
    } else if (o->takes_value && eq == NULL && i + 1 >= argc) {
      status = usage_error(cmd, "option '%s' needs a value", arg);
    } else if (!o->takes_value && eq != NULL) {
      status = usage_error(cmd, "option '%s' takes no value", arg);
    } else {
      if (o->id < 0 || o->id >= MAX_OPTIONS) abort(); /* a row out of range: a bug here */
      args->given[o->id] = 1;
      args->value[o->id] = !o->takes_value ? NULL : eq != NULL ? eq + 1 : argv[++i];
    }
  }
  if (status != 0) {
    free_args(args);
    return status;
  }
  args->help = helps > 0 && helps == args->operand_count;
  return 0;
}

void free_args(Args *args) {
  free(args->operands);
  args->operands = NULL;
}

int parse_count(const char *text, int64_t *out) {
  int64_t v = 0;
  if (text[0] == '\0') return 0;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return 0;
    if (v > (INT64_MAX - (*p - '0')) / 10) return 0;
    v = v * 10 + (*p - '0');
  }
  *out = v;
  return 1;
}

void print_command_help(const Command *cmd) {
  say(stdout, "usage: " PROG " %s\n", cmd->synopsis);
  put_text(stdout, cmd->about);
  put_text(stdout, "\n");
  put_text(stdout, common_help);
}

void print_tool_help(const Command *const *commands, size_t count) {
  put_text(stdout, tool_intro);
  for (size_t i = 0; i < count; i++) {
    say(stdout, PROG " %s\n", commands[i]->synopsis);
    put_text(stdout, commands[i]->about);
    put_text(stdout, "\n");
  }
  put_text(stdout, common_help);
}
