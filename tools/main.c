/* qelm-cache: looks at an offline audio cache with the library's own eyes.
 *
 * Every verdict comes from the library: qelm_validate_file() judges single
 * files and what a purge would remove, qelm_scan_dir_json() makes the
 * listing and does the purge (the tool never deletes a file itself). Uses
 * only the library's public header, yyjson to read the report, and utf8.h
 * to show outside text safely.
 *
 *   main.c      the commands, dispatch, the ABI check, the exit status
 *   args.c      options, operands, usage errors, help
 *   output.c    checked writes, the escaper
 *   judge.c     the verdict table, one file's judgement, hidden names
 *   cache.c     a directory tree judged, and the purge's plan
 *   table.c     tables and totals
 *   plan.c      the plan's rows and totals, the dry run
 *   audit.c     a purge held against its plan, read off the directory
 *   deep.c      the deep check: a container's structure to its end
 *   deep_show.c the deep check in a line, a table's column and JSON
 *   scan.c, check.c, helpers.c   one command (or a close family) each */
#include <errno.h>
#include <string.h>

#include "commands.h"
#include "qelm.h"

static const Command *const commands[] = {&scan_command, &check_command, &name_command, &size_command,
                                          &selftest_command};
#define COMMAND_COUNT (sizeof commands / sizeof commands[0])

static int run(int argc, char **argv) {
  if (argc < 2) return usage_error(NULL, "%s", "missing COMMAND");
  const char *first = argv[1];
  if (is_help(first) || strcmp(first, "--version") == 0) {
    if (argc > 2) return usage_error(NULL, "unexpected argument '%s'", argv[2]);
    if (is_help(first))
      print_tool_help(commands, COMMAND_COUNT);
    else
      say(stdout, PROG " " QELM_VERSION_STRING "\nlibrary %s, ABI %d, %s\n", qelm_version(), qelm_abi_version(),
          QELM_SONAME);
    return EXIT_OK;
  }
  for (size_t i = 0; i < COMMAND_COUNT; i++) {
    const Command *cmd = commands[i];
    if (strcmp(first, cmd->name) != 0) continue;
    Args a;
    int status = parse_args(cmd, argc - 2, argv + 2, &a);
    if (status != 0) return status;
    if (a.help)
      print_command_help(cmd);
    else
      status = cmd->run(cmd, &a);
    free_args(&a);
    return status;
  }
  return usage_error(NULL, "unknown command '%s'", first);
}

int main(int argc, char **argv) {
  /* Unbuffered, stderr would go out a byte per system call: a message or
   * the question torn apart by anything else writing to the terminal. */
  setvbuf(stderr, NULL, _IOLBF, BUFSIZ);
  if (qelm_abi_version() != QELM_ABI_VERSION) {
    fprintf(stderr,
            PROG
            ": the loaded %s has ABI %d, but this tool was built for ABI %d; "
            "use the tool and the library of one build\n",
            QELM_SONAME, qelm_abi_version(), QELM_ABI_VERSION);
    return EXIT_BAD;
  }
  const int status = run(argc, argv);
  const int write_error = stdout_error();
  if (write_error != 0) {
    /* A reader that went away (| head) is no news; anything else is. */
    if (write_error != EPIPE) say(stderr, PROG ": cannot write the output: %s\n", strerror(write_error));
    return EXIT_BAD;
  }
  return status;
}
