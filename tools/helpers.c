/* qelm-cache name, size and selftest: the library's download helpers and
 * its self-test, one call each. */
#include <stdlib.h>

#include "commands.h"
#include "qelm.h"

/* Puts three library calls on the command line: operands are checked first, results go to stdout
   in operand order, and the return value becomes the exit status unless writing the output fails.
   The commands share no state; main.c finds each by name through its Command row at the end. */
static int run_name(const Command *cmd, const Args *a) {
  if (a->operand_count == 0) return usage_error(cmd, "%s", "missing URL");
  for (size_t i = 0; i < a->operand_count; i++) {
    char *name = qelm_safe_filename(a->operands[i]);
    /* Names of earlier operands are already printed by now; later operands are not tried. */
    if (name == NULL) {
      out_of_memory();
      return EXIT_BAD;
    }
    say(stdout, "%s\n", name);
    qelm_free(name);
  }
  return EXIT_OK;
}

static int run_size(const Command *cmd, const Args *a) {
  if (a->operand_count == 0) return usage_error(cmd, "%s", "missing BYTES");
  int64_t bytes = 0;
  /* Every count is checked before any is printed. */
  for (size_t i = 0; i < a->operand_count; i++)
    if (!parse_count(a->operands[i], &bytes))
      return usage_error(cmd, "not a byte count (0 or more): '%s'", a->operands[i]);
  for (size_t i = 0; i < a->operand_count; i++) {
    char text[QELM_FORMAT_BYTES_MAX];
    /* The result can go unchecked: the loop above accepted this same operand, and parsing again
       avoids storing the counts. */
    parse_count(a->operands[i], &bytes);
    qelm_format_bytes(bytes, text, sizeof text);
    say(stdout, "%s\n", text);
  }
  return EXIT_OK;
}

static int run_selftest(const Command *cmd, const Args *a) {
  if (a->operand_count > 0) return usage_error(cmd, "unexpected argument '%s'", a->operands[0]);
  const int code = qelm_selftest();
  if (code == 0)
    put_text(stdout, "self-test passed\n");
  else
    say(stdout, "self-test failed: check %d\n", code);
  /* The number of the failed check appears only in the message; every nonzero code gives the same
     exit status. */
  return code == 0 ? EXIT_OK : EXIT_BAD;
}

const Command name_command = {
    "name", "name [--] URL...", "  The safe local file name of each stream URL.\n", NULL, 0, run_name,
};

const Command size_command = {
    "size", "size [--] BYTES...", "  Each byte count (0 or more) as short text, \"14.7 MB\".\n", NULL, 0, run_size,
};

const Command selftest_command = {
    "selftest", "selftest", "  Runs the library's built-in self-test.\n", NULL, 0, run_selftest,
};
