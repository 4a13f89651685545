/* After a purge: what a directory lost and got back, read off the
 * directory (by identity, links not followed) and held against its plan. */
#ifndef QELM_TOOL_AUDIT_H
#define QELM_TOOL_AUDIT_H

#include <stdint.h>

#include "plan.h"

/* Lists the names of d that went and the leftovers given back (on stdout,
 * or with `json` on stderr, as the report has stdout); says on stderr a
 * planned removal or give-back that did not happen, a name that went
 * against the plan, or a count that differs from the plan's. `purged` is
 * the report's count (-1 without a report); *gone gets the number of
 * names that went. Returns EXIT_OK when the purge did what the plan said. */
int report_removals(const Dir *d, int json, enum sort_key sort, int exact, int64_t purged, uint64_t *gone);

#endif
