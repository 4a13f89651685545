/* qelm-cache: the names that every part of the tool shares. Each source
 * file includes only headers of its own level or below, in this order:
 * tool.h; output.h; judge.h, args.h; cache.h, table.h; plan.h; audit.h;
 * commands.h (the command files include it and what is below); main.c on
 * top. */
#ifndef QELM_TOOL_H
#define QELM_TOOL_H

#define PROG "qelm-cache"

/* A number from a header as help text: TEXT_OF(QELM_DEFAULT_MIN_BYTES). */
#define TEXT_OF(x) TEXT_OF_TOKEN(x)
#define TEXT_OF_TOKEN(x) #x

enum { EXIT_OK = 0, EXIT_BAD = 1, EXIT_USAGE = 2 };

/* The end of every help text: the options' syntax, escaping, where output
 * goes and the exit status. */
extern const char common_help[];

#endif
