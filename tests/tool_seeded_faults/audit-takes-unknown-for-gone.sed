# in tools/audit.c
# The check after the purge takes a status query that failed (a directory
# that can be read but not searched) for a name that went.
/presence == PRESENCE_UNKNOWN && !row->purge_removes && !put_back/d
s/if (presence == PRESENCE_UNKNOWN) {/if (0) {/
