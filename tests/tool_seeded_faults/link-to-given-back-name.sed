# in tools/cache.c
# A link to a name that a leftover takes back earlier in the purge is
# judged by what the name leads to now, not by the entry that comes back.
s/if (latest != NULL && latest->came_from != NULL) {/if (0) {/
