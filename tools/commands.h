/* The commands of the tool, one row each; main.c lists them. */
#ifndef QELM_TOOL_COMMANDS_H
#define QELM_TOOL_COMMANDS_H

#include "args.h"

extern const Command scan_command;     /* scan.c */
extern const Command check_command;    /* check.c */
extern const Command name_command;     /* helpers.c */
extern const Command size_command;     /* helpers.c */
extern const Command selftest_command; /* helpers.c */

#endif
