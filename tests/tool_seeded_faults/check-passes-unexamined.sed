# in tools/check.c
# check exits 0 for entries whose status query failed.
s/ || j->verdict == VERDICT_NO_STATUS;/;/
